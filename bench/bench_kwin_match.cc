// How long KDE Plasma takes to match the application's window to its
// desktop entry: from the start of a first instance (no entry yet) to the
// moment KWin lists the window with the entry as its desktopFileName, and
// to the moment KDE's service lookup, as Plasma's task manager makes it,
// resolves that entry (the lookup checks the service cache against the
// applications folders and rebuilds it first, as it would in the session).
//
// Runs inside `with_display --wayland=kwin --xdg-tree`, which `make bench`
// does; the runner of the bundle is started as a user starts it.

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app_instance.h"
#include "kwin.h"

namespace {

using Clock = std::chrono::steady_clock;
using shell_test::AppInstance;
using shell_test::KWin;

constexpr int kRounds = 3;

struct Round {
  double named = 0;     // start -> KWin's desktopFileName is the entry
  double resolved = 0;  // start -> KDE's service lookup gives the entry
};

double seconds_since(Clock::time_point start) {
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

std::optional<Round> measure(KWin& kwin, int number) {
  Round round;
  const char* home = std::getenv("HOME");
  std::string error;
  // The session's service cache, made before the entry exists.
  shell_test::kde_service_of(BENCH_KDE_SERVICE_LOOKUP, APPLICATION_ID, "", &error);
  const auto start = Clock::now();
  AppInstance instance(BENCH_RUNNER, {}, std::string(home) + "/bench-kwin-" + std::to_string(number));
  std::string desktop_file_name;
  if (!poll([&] {
        auto windows = kwin.windows_of(instance.pid());
        if (!windows || windows->size() != 1) return false;
        desktop_file_name = windows->front().desktop_file_name;
        return desktop_file_name == APPLICATION_ID ||
               desktop_file_name == std::string(APPLICATION_ID) + ".desktop";
      })) {
    std::fprintf(stderr, "bench_kwin_match: KWin did not name the entry (%s): %s\n%s\n",
                 desktop_file_name.c_str(), kwin.error().c_str(), instance.err().c_str());
    return std::nullopt;
  }
  round.named = seconds_since(start);
  if (!poll([&] {
        return shell_test::kde_service_of(BENCH_KDE_SERVICE_LOOKUP, desktop_file_name, "", &error)
            .has_value();
      })) {
    std::fprintf(stderr, "bench_kwin_match: the lookup found no entry: %s\n", error.c_str());
    return std::nullopt;
  }
  round.resolved = seconds_since(start);
  instance.close_window();
  const int status = instance.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_kwin_match: the instance failed\n%s\n", instance.err().c_str());
    return std::nullopt;
  }
  return round;
}

void print_row(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("| %s | %.2f s | %.2f s | %.2f s |\n", what, values[values.size() / 2],
              values.front(), values.back());
}

}  // namespace

int main() {
  KWin kwin;
  const std::string version = kwin.version();
  if (version.empty()) {
    std::fprintf(stderr, "bench_kwin_match: no KWin to ask: %s\n", kwin.error().c_str());
    return 1;
  }
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) {
    auto round = measure(kwin, i);
    if (!round) return 1;
    rounds.push_back(*round);
  }
  auto column = [&](double Round::*field) {
    std::vector<double> values;
    for (const Round& round : rounds) values.push_back(round.*field);
    return values;
  };
  std::printf("\nKWin %s, headless on Wayland: a first instance, %d rounds\n\n", version.c_str(),
              kRounds);
  std::printf("| Time | Median | Min | Max |\n|---|---|---|---|\n");
  print_row("Start to KWin's desktopFileName naming the entry", column(&Round::named));
  print_row("Start to KDE's service lookup giving the entry (name and icon)",
            column(&Round::resolved));
  return 0;
}
