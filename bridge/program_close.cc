// The user's close of the application, told to the program.
//
// A close ends a program as a sys.exit() in its main thread would: its
// finally blocks and atexit handlers run, and it ends with status 0 unless
// it says otherwise. The program learns of it through a Python handler of a
// real-time signal of its own, sent to the program's thread: a blocking call
// there (sleep, a lock, a queue, select) is interrupted as Ctrl-C interrupts
// it under python3, which no pending call or asynchronous exception would
// do. The host hears of the session's end through the caller's function.

#include <Python.h>
#include <signal.h>

#include <atomic>
#include <mutex>

#include "norvale.h"
#include "norvale_internal.h"

namespace {

// Not SIGINT: the application ends on that one (Ctrl-C), and the program
// may have a handler of its own for it.
int close_signal() { return SIGRTMAX - 1; }

// The program may put a handler of its own in place of this one. A signal
// that comes after the last check before a blocking call only interrupts
// the next one: the caller repeats the request until the session ends, and
// the program is told once.
constexpr const char kCloseSetUpSource[] =
    "import _signal\n"
    "_told = []\n"
    "def _close_requested(signum, frame):\n"
    "    if not _told:\n"
    "        _told.append(True)\n"
    "        raise SystemExit\n"
    "_signal.signal(_close_signal, _close_requested)\n";

struct end_listener {
  std::mutex lock;
  kestrune_session_end on_end = nullptr;
  void* data = nullptr;
};

std::atomic<bool> told_of_close{false};

end_listener& listener() {
  static end_listener* instance = new end_listener;  // lives as long as the process
  return *instance;
}

void listen_for_end(kestrune_session_end on_end, void* data) {
  std::lock_guard<std::mutex> held(listener().lock);
  listener().on_end = on_end;
  listener().data = data;
}

}  // namespace

bool program_close_set_up(void) {
  told_of_close.store(false);
  PyObject* scope = new_private_scope();
  PyObject* number = scope != nullptr ? PyLong_FromLong(close_signal()) : nullptr;
  const bool ok = number != nullptr && PyDict_SetItemString(scope, "_close_signal", number) == 0 &&
                  run_in_scope(kCloseSetUpSource, "<kestrune_close>", scope);
  Py_XDECREF(number);
  Py_XDECREF(scope);
  return ok;
}

bool program_close_told(void) { return told_of_close.load(); }

void program_close_session_ended(int32_t status) {
  kestrune_session_end on_end = nullptr;
  void* data = nullptr;
  {
    std::lock_guard<std::mutex> held(listener().lock);
    on_end = listener().on_end;
    data = listener().data;
    listener().on_end = nullptr;
    listener().data = nullptr;
  }
  if (on_end != nullptr) on_end(status, data);
}

int32_t kestrune_request_close(kestrune_session_end on_end, void* data) {
  if (!Py_IsInitialized()) return -1;
  python_entry entry;
  // Inside, the session cannot end before the listener is in place.
  if (!python_enter(&entry)) return -1;
  bool told = false;
  // A program that took the signal over with SIG_DFL or SIG_IGN is not told:
  // the default action would end the process at once.
  if (signal_routing_python_handles(close_signal())) {
    listen_for_end(on_end, data);
    told = signal_routing_send_to_program(close_signal());
    if (told) told_of_close.store(true);
    if (!told) listen_for_end(nullptr, nullptr);
  }
  python_leave(&entry);
  return told ? 0 : -1;
}
