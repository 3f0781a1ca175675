// The user closes the window as the window manager passes it on: the
// program is told, its finally blocks and exit handlers run, and the
// application ends with its status; one that ignores the close is ended
// after a grace, as before.

#include <gtest/gtest.h>

#include <filesystem>

#include "app_run.h"
#include "window_manager.h"

namespace {

using namespace e2e_test;

struct CloseCase {
  const char* name;
  const char* wait;    // how the program waits for the close
  const char* answer;  // what it does when told
  int status;          // the application's exit status
  bool saved;          // its finally block and exit handler ran
  bool told = true;    // the close came while its main thread ran
};

// Test names and failure messages show the case by its name.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class WindowClose : public testing::TestWithParam<CloseCase> {};

TEST_P(WindowClose, TellsTheProgramAndEndsWithItsStatus) {
  const CloseCase& c = GetParam();
  XdgTree tree;
  const std::string state = tree.path("state");
  std::filesystem::create_directory(state);
  AppRunOptions options;
  options.env["NORVALE_APP_PROGRAM"] = std::string(NORVALE_E2E_PROGRAMS) + "/saves_on_close.py";
  options.env["STATE_DIR"] = state;
  options.env["WAIT"] = c.wait;
  options.env["ANSWER"] = c.answer;
  AppRun run(tree, options);
  ASSERT_TRUE(run.wait_for("app-window-mapped")) << run.describe();

  std::string error;
  ASSERT_EQ(close_windows_of(run.runner_pid(), &error), 1) << error << run.describe();
  const int status = run.finish();

  EXPECT_TRUE(exited_with(status, c.status)) << status << run.describe();
  EXPECT_EQ(run.out(), c.told ? "told of the close\n" : "") << run.describe();
  EXPECT_EQ(run.err().find("Traceback"), std::string::npos) << run.describe();
  EXPECT_EQ(std::filesystem::exists(state + "/finally"), c.saved);
  EXPECT_EQ(std::filesystem::exists(state + "/at-exit"), c.saved);
  EXPECT_EQ(run.err().find("The program did not end within") != std::string::npos, !c.saved)
      << run.describe();
  EXPECT_EQ(desktop_files_left(tree), std::vector<std::string>{});
}

const CloseCase kCloseCases[] = {
    {"SleepingProgramSavesAndEnds", "sleep", "nothing", 0, true},
    {"ProgramWaitingOnAQueueEndsWithItsOwnStatus", "queue", "status", 4, true},
    {"ProgramWaitingOnAnEventSavesAndEnds", "event", "nothing", 0, true},
    {"ProgramThatIgnoresTheCloseIsEndedAfterTheGrace", "event", "ignore", 0, false},
    {"ProgramWaitingForItsThreadsAtTheEndSavesAndEnds", "end", "nothing", 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, WindowClose, testing::ValuesIn(kCloseCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
