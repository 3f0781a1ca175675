// What the window-matching benchmarks share: the clock, polling a desktop
// shell until it tells what is measured, and the table of rounds.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace match_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls until `condition` holds; false after two minutes.
template <typename Condition>
bool poll(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    struct timespec pause {0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

inline void print_header() { std::printf("| Time | Median | Min | Max |\n|---|---|---|---|\n"); }

// One row: the median, least and greatest of one figure over the rounds.
template <typename Round>
void print_row(const char* what, const std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(round.*field);
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  std::printf("| %s | %.2f s | %.2f s | %.2f s |\n", what, values[values.size() / 2],
              values.front(), values.back());
}

}  // namespace match_bench
