#ifndef RUNNER_RECENT_CHILDREN_H_
#define RUNNER_RECENT_CHILDREN_H_

// The children that the application started about the time a signal that
// ends it came.

#include <cstdint>

// How long before the ending signal's handler ran the signal may have come,
// as the thread that it woke waits for a processor. A thread of the
// application that blocks the signals can start a child in between (a
// spawn pool replacing the workers that Ctrl-C ended: CPython blocks every
// signal around its vfork). Longer would give the children started just
// before a signal to the group, which got it, a second one.
inline constexpr std::int64_t kSignalLatencyNanoseconds = 50'000'000;

// Nanoseconds on the clock of the kernel's process start times (boot time).
// Safe in a signal handler.
std::int64_t boot_clock_nanoseconds();

// Sends `signum` to each live child of this process that runs this
// executable (a copy made by fork, or an interpreter it started) and was
// started at `since` (boot clock) or later.
void signal_children_started_since(std::int64_t since, int signum);

#endif  // RUNNER_RECENT_CHILDREN_H_
