/*
 * Does from the test what a window manager does when the user closes a window. close_windows_of
 * reads the DISPLAY that the target process started with and opens its own connection to that X
 * server. It walks the window tree three levels down and sends a WM_DELETE_WINDOW client message
 * to each viewable window whose _NET_WM_PID is the process. Each helper takes the open Display and
 * frees what Xlib hands back to it. The connection is synced and closed before the count is
 * returned.
 */
#include "window_manager.h"

#include <vector>

// Before Xlib, whose macros would reach its names.
#include "runner_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace e2e_test {

namespace {

// The value of `name` in the environment that process `pid` started with.
std::string environment_of(pid_t pid, const std::string& name) {
  // /proc/<pid>/environ holds the environment the process was started with, as NAME=value entries
  // each ended by a NUL byte, so later setenv calls in that process do not show here.
  const std::string text = norvale_test::read_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string prefix = name + "=";
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    // The prefix must match at an entry's start, so looking for DISPLAY= does not match
    // FOO_DISPLAY=x. An absent name and an empty value both give an empty string, which the caller
    // treats as no display.
    if (text.compare(start, prefix.size(), prefix) == 0) {
      return text.substr(start + prefix.size(), end - start - prefix.size());
    }
    start = end + 1;
  }
  return "";
}

bool belongs_to(Display* display, Window window, pid_t pid) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  // Asks for one 32-bit CARDINAL. Xlib returns format-32 data as an array of long, hence the
  // unsigned long read. A missing property or one of another type leaves data null or count 0,
  // which counts as not belonging.
  bool found = XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type,
                                  &format, &count, &after, &data) == Success &&
               data != nullptr && count == 1 &&
               static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  if (data != nullptr) XFree(data);
  return found;
}

bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

// The root's children and, below a window manager's frames, theirs.
void collect_windows(Display* display, Window parent, int depth, std::vector<Window>* found) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; ++i) {
    found->push_back(children[i]);
    // With depth 3 from the root this collects the root's children, their children and their
    // grandchildren, so a client window inside a frame, even one nested in a further frame, is
    // still found.
    if (depth > 1) collect_windows(display, children[i], depth - 1, found);
  }
  if (children != nullptr) XFree(children);
}

void ask_to_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace

int close_windows_of(pid_t pid, std::string* error) {
  const std::string name = environment_of(pid, "DISPLAY");
  if (name.empty()) {
    *error = "process " + std::to_string(pid) + " has no DISPLAY";
    return -1;
  }
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    *error = "cannot open display " + name;
    return -1;
  }
  std::vector<Window> windows;
  collect_windows(display, DefaultRootWindow(display), 3, &windows);
  int asked = 0;
  for (Window window : windows) {
    // A window is asked only if it both carries the pid and is viewable, so unmapped windows of
    // the same process are passed over and not counted.
    if (!belongs_to(display, window, pid) || !is_viewable(display, window)) continue;
    ask_to_close(display, window);
    ++asked;
  }
  // XSync flushes the queued client messages and waits until the server has processed them, so the
  // requests have gone out before the connection closes.
  XSync(display, False);
  XCloseDisplay(display);
  return asked;
}

}  // namespace e2e_test
