#ifndef RUNNER_WINDOW_CLOSE_H_
#define RUNNER_WINDOW_CLOSE_H_

// The user's close of the main window goes to the Python program first, so
// that it can end cleanly (its finally blocks and atexit handlers run); the
// application then ends with the program's status. Main thread only.

#include <gtk/gtk.h>

// Takes over the user's close of `window` (borrowed; watched, not held).
void hand_window_close_to_program(GtkWindow* window);

// Where the application shuts down: after a close that the program answered
// by ending, ends the process with the program's status; otherwise returns.
void end_with_status_of_closed_program();

#endif  // RUNNER_WINDOW_CLOSE_H_
