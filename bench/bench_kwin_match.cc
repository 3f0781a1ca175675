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

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app_instance.h"
#include "match_rounds.h"
#include "kwin.h"

namespace {

using match_bench::Clock;
using match_bench::poll;
using match_bench::seconds_since;
using shell_test::AppInstance;
using shell_test::KWin;

constexpr int kRounds = 3;

struct Round {
  double named = 0;     // start -> KWin's desktopFileName is the entry
  double resolved = 0;  // start -> KDE's service lookup gives the entry
};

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
  std::printf("\nKWin %s, headless on Wayland: a first instance, %d rounds\n\n", version.c_str(),
              kRounds);
  match_bench::print_header();
  match_bench::print_row("Start to KWin's desktopFileName naming the entry", rounds, &Round::named);
  match_bench::print_row("Start to KDE's service lookup giving the entry (name and icon)",
                         rounds, &Round::resolved);
  return 0;
}
