#ifndef TESTS_E2E_WINDOW_MANAGER_H_
#define TESTS_E2E_WINDOW_MANAGER_H_

// What a window manager does when the user closes a window, done by the
// test: the close asked of the client (ICCCM's WM_DELETE_WINDOW), which the
// toolkit hands to the application as a delete event. Apart from the rest
// of the tests: Xlib's macros would reach their names.

#include <sys/types.h>

#include <string>

namespace e2e_test {

// Asks every mapped top-level window of process `pid` on its X display
// (its DISPLAY) to close; the number of windows asked, or -1 with the
// reason in `error`.
int close_windows_of(pid_t pid, std::string* error);

}  // namespace e2e_test

#endif  // TESTS_E2E_WINDOW_MANAGER_H_
