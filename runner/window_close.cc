// The user's close of the main window, told to the Python program.
//
// The window goes out of sight at once; the program gets a grace to end (it
// sees SystemExit in its main thread), and the application then ends with
// its status. A program that has not ended within the grace, or a second
// close meanwhile, ends the application as a close without a program does.
// The signals that end the application (Ctrl-C among them) are not closes.

#include "window_close.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "norvale.h"

namespace {

// Long enough to write out a program's state, short enough that a program
// which ignores the close does not keep a closed application running.
constexpr guint kCloseGraceMilliseconds = 3000;
// How often the program is told again while it has not ended: a notice that
// came just before it entered a blocking call reaches it only with the next.
constexpr guint kCloseRepeatMilliseconds = 100;

struct PendingClose {
  GtkWidget* window = nullptr;  // weak: NULL once destroyed
  guint grace_source = 0;
  guint repeat_source = 0;
  bool told = false;           // the program has been told of a close
  bool program_ended = false;  // and has ended since, with `status`
  int status = 0;
};

PendingClose& pending_close() {
  static PendingClose close;
  return close;
}

void destroy_window() {
  PendingClose& close = pending_close();
  g_clear_handle_id(&close.grace_source, g_source_remove);
  g_clear_handle_id(&close.repeat_source, g_source_remove);
  if (close.window != nullptr) gtk_widget_destroy(close.window);
}

gboolean on_grace_over(gpointer) {
  pending_close().grace_source = 0;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "The program did not end within %u ms of the close",
        kCloseGraceMilliseconds);
  destroy_window();
  return G_SOURCE_REMOVE;
}

gboolean on_program_ended(gpointer status) {
  pending_close().program_ended = true;
  pending_close().status = GPOINTER_TO_INT(status);
  destroy_window();
  return G_SOURCE_REMOVE;
}

// Looked up, not linked: a libnorvale without it means a close as before.
int32_t request_close(kestrune_session_end on_end) {
  using RequestClose = int32_t (*)(kestrune_session_end, void*);
  auto request = reinterpret_cast<RequestClose>(dlsym(RTLD_DEFAULT, "kestrune_request_close"));
  return request != nullptr ? request(on_end, nullptr) : -1;
}

// On the session's thread, once the interpreter is finalised.
void hand_program_end_to_main_thread(int32_t status, void*) {
  g_idle_add(on_program_ended, GINT_TO_POINTER(status));
}

gboolean on_repeat(gpointer) {
  if (request_close(hand_program_end_to_main_thread) == 0) return G_SOURCE_CONTINUE;
  pending_close().repeat_source = 0;  // the session is ending
  return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
  PendingClose& close = pending_close();
  if (close.told) return FALSE;  // closed again: the user will not wait
  if (request_close(hand_program_end_to_main_thread) != 0) return FALSE;
  close.told = true;
  gtk_widget_hide(window);
  close.grace_source = g_timeout_add(kCloseGraceMilliseconds, on_grace_over, nullptr);
  close.repeat_source = g_timeout_add(kCloseRepeatMilliseconds, on_repeat, nullptr);
  return TRUE;
}

}  // namespace

void hand_window_close_to_program(GtkWindow* window) {
  PendingClose& close = pending_close();
  close.window = GTK_WIDGET(window);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&close.window));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
}

void end_with_status_of_closed_program() {
  const PendingClose& close = pending_close();
  if (!close.program_ended) return;
  // As main ends the process after the run: no exit handlers, but nothing
  // that the program printed last is lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(close.status);
}
