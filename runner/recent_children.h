#ifndef RUNNER_RECENT_CHILDREN_H_
#define RUNNER_RECENT_CHILDREN_H_

// The children that the application started about the time a signal that
// ends it came.

#include <cstdint>

// How long before the ending signal's handler ran the signal may have come.
// A thread of the application can start a child in between (a pool
// replacing the workers that Ctrl-C ended) while the thread that the signal
// woke waits for a processor.
inline constexpr std::int64_t kSignalLatencyNanoseconds = 1'000'000'000;

// Nanoseconds on the clock of the kernel's process start times (boot time).
// Safe in a signal handler.
std::int64_t boot_clock_nanoseconds();

// Sends `signum` to each live child of this process that runs this
// executable (a copy made by fork, or an interpreter it started) and was
// started at `since` (boot clock) or later.
void signal_children_started_since(std::int64_t since, int signum);

#endif  // RUNNER_RECENT_CHILDREN_H_
