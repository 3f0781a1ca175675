// The headless driver as authors use it: the display harness explains
// itself, a scripted run whose step fails says which step and what it
// expected, and ends with a failing status, and the transcript goes where
// it is named.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_run.h"

namespace {

using namespace e2e_test;
using norvale_test::read_file;
using norvale_test::run_child;

TEST(DisplayHarness, HelpPrintsItsUsageAndOptions) {
  for (const char* help : {"--help", "-h"}) {
    auto run = run_child({NORVALE_WITH_DISPLAY, help, "--", "false"});
    EXPECT_EQ(run.exit_code(), 0) << help << run.err;
    EXPECT_EQ(run.out.rfind("Usage: with_display [OPTION...] [--] COMMAND [ARG...]\n", 0), 0u)
        << help << run.out;
    for (const char* option : {"--x11", "--wayland", "--wayland=gnome-shell", "--wm=openbox",
                               "--wm=gnome-shell", "--wm-name=NAME", "--compositor",
                               "--no-session-bus", "--xdg-tree", "--help"}) {
      EXPECT_NE(run.out.find(" " + std::string(option) + " "), std::string::npos)
          << option << "\n" << run.out;
    }
    EXPECT_EQ(run.err, "") << help;
  }
}

struct StepsCase {
  const char* name;
  const char* script;  // NORVALE_APP_SCRIPT, for the program driven.py
  const char* await_timeout;
  int status;
  const char* failure;  // the failed step and why, or "" when none fails
  // When none fails: the steps among the messages, as the transcript has
  // them, in this order (the program's other messages may come between).
  std::vector<std::string> transcribed = {};
};

// Test names and failure messages show the case by its name.
void PrintTo(const StepsCase& c, std::ostream* os) { *os << c.name; }

class ScriptedRun : public testing::TestWithParam<StepsCase> {};

TEST_P(ScriptedRun, AFailedStepIsNamedAndFailsTheRun) {
  const StepsCase& c = GetParam();
  XdgTree tree;
  AppRunOptions options;
  options.env["NORVALE_APP_PROGRAM"] = std::string(NORVALE_E2E_PROGRAMS) + "/driven.py";
  options.env["NORVALE_APP_SCRIPT"] = c.script;
  options.env["NORVALE_APP_AWAIT_TIMEOUT"] = c.await_timeout;
  AppRun run(tree, options);
  const int status = run.finish();
  const std::string transcript = read_file(tree.path("transcript"));

  EXPECT_TRUE(exited_with(status, c.status)) << status << run.describe();
  const std::string failure = c.failure;
  if (failure.empty()) {
    size_t at = 0;
    for (const std::string& lines : c.transcribed) {
      const size_t found = transcript.find(lines, at);
      ASSERT_NE(found, std::string::npos) << lines << "\n" << transcript;
      at = found + lines.size();
    }
    EXPECT_EQ(transcript.find("failed"), std::string::npos) << transcript;
    return;
  }
  EXPECT_NE(run.err().find(failure + "\n"), std::string::npos) << run.describe();
  // The transcript has it after the step, as "[step N] failed: REASON".
  const std::string number = failure.substr(5, failure.find(' ', 5) - 5);
  const std::string reason = failure.substr(failure.find("`: ") + 3);
  EXPECT_NE(transcript.find("[step " + number + "] failed: " + reason + "\n"), std::string::npos)
      << transcript;
  // Nothing after a failed step is done.
  EXPECT_EQ(transcript.find("dart -> python  greet\tlater"), std::string::npos) << transcript;
}

const StepsCase kStepsCases[] = {
    {"AllStepsPass", "await ready; send greet\tyou; await greeted; close", "", 0, "",
     {"[step 3] await greeted\n",
      "[session 1] python -> dart  greeted\tyou\n[step 4] close\n"}},
    // The program sends its button right after `ready`: the click finds it.
    {"ClickOfAButtonSentWithReady", "await ready; click go; await clicked; close", "", 0, "",
     {"[step 2] click go\n", "[session 1] dart -> python  click\tgo\n",
      "[session 1] python -> dart  clicked\tgo\n", "[step 4] close\n"}},
    // The button comes only after the step: the click waits for it.
    {"ClickOfAButtonStillToCome", "await ready; send offer\tlate; click late; await clicked; close",
     "", 0, "",
     {"[step 3] click late\n",
      "[session 1] python -> dart  button\tlate\tlate\n[session 1] dart -> python  click\tlate\n",
      "[session 1] python -> dart  clicked\tlate\n", "[step 5] close\n"}},
    // The steps after an await run once the messages queued behind the
    // awaited one are handled; an await among them still counts those.
    {"AwaitOfTheMessageSentRightAfterTheAwaitedOne", "await ready; await button; close", "", 0,
     "", {"[step 1] await ready\n", "[step 3] close\n"}},
    {"ProgramEndsBeforeTheAwaitedMessage",
     "await ready; send end\t0; await greeted; send greet\tlater", "", 1,
     "step 3 `await greeted`: the program ended before sending greeted"},
    {"ProgramFailsBeforeTheAwaitedMessageKeepsItsStatus",
     "await ready; send end\t3; await greeted", "", 3,
     "step 3 `await greeted`: the program ended before sending greeted"},
    {"AwaitedMessageNeverComes", "await ready\n\n# a comment\nawait greeted; send greet\tlater",
     "1", 1, "step 2 `await greeted`: no greeted within 1 s"},
    {"ButtonNeverComes", "await ready; click missing; send greet\tlater", "1", 1,
     "step 2 `click missing`: no button missing within 1 s"},
    {"ProgramEndsBeforeTheButton", "await ready; send end\t0; click missing; send greet\tlater",
     "", 1, "step 3 `click missing`: the program ended before sending button missing"},
    {"NoSuchStep", "await ready; wave; send greet\tlater", "", 1,
     "step 2 `wave`: not a step (await KIND, click NAME, send MESSAGE, restart, screenshot "
     "PATH, close)"},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, ScriptedRun, testing::ValuesIn(kStepsCases),
                         [](const auto& param) { return std::string(param.param.name); });

struct TranscriptCase {
  const char* name;
  const char* transcript;  // NORVALE_APP_TRANSCRIPT, in the tree
  const char* in_the_way;  // a file made there first, or nullptr
  const char* warning;     // what standard error says after the path, or "" when written
};

void PrintTo(const TranscriptCase& c, std::ostream* os) { *os << c.name; }

class TranscriptPath : public testing::TestWithParam<TranscriptCase> {};

// The folders that a transcript's path names are made when missing, for
// the user alone; a file in the way is left alone, and the run says why
// there is no transcript.
TEST_P(TranscriptPath, MissingFoldersAreMadeAndNothingIsReplaced) {
  const TranscriptCase& c = GetParam();
  XdgTree tree;
  if (c.in_the_way != nullptr) std::ofstream(tree.path(c.in_the_way)) << "kept";
  const std::string transcript = tree.path(c.transcript);
  AppRunOptions options;
  options.env["NORVALE_APP_PROGRAM"] = std::string(NORVALE_E2E_PROGRAMS) + "/driven.py";
  options.env["NORVALE_APP_SCRIPT"] = "await ready; send greet\tyou; await greeted; close";
  options.env["NORVALE_APP_TRANSCRIPT"] = transcript;
  AppRun run(tree, options);
  EXPECT_TRUE(exited_with(run.finish(), 0)) << run.describe();

  if (c.in_the_way != nullptr) {
    EXPECT_EQ(read_file(tree.path(c.in_the_way)), "kept");
    EXPECT_NE(run.err().find("Cannot write the transcript " + transcript + ": " + c.warning +
                             "\n"),
              std::string::npos)
        << run.describe();
    return;
  }
  EXPECT_NE(read_file(transcript).find("[step 3] await greeted\n"), std::string::npos)
      << run.describe();
  const mode_t umask_now = umask(0);
  umask(umask_now);
  for (auto folder = std::filesystem::path(transcript).parent_path();
       folder != std::filesystem::path(tree.root()); folder = folder.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700 & ~umask_now) << folder;
  }
}

const TranscriptCase kTranscriptCases[] = {
    {"InFoldersThatDoNotExist", "runs/run 1/transcript.txt", nullptr, ""},
    {"UnderAFile", "runs/transcript.txt", "runs",
     "its folder cannot be made: Not a directory"},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, TranscriptPath, testing::ValuesIn(kTranscriptCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
