// The installed bundle: `cmake --install` lays out the same bundle as the
// build tree, with its interpreter entry, and it runs from wherever it was
// installed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace norvale_test;

// Everything the test creates, the installed prefix included, lies under the XdgTree's path, so
// installing writes nowhere else.
TEST(InstalledBundle, HasRunnerAndItsLibrariesAndRunsInPlace) {
  XdgTree tree;
  std::string prefix = tree.path("installed");
  // The bundle is installed from the build tree into a new prefix; a failed install stops the
  // test, since every later check reads the installed files.
  auto install =
      run_child({NORVALE_CMAKE_COMMAND, "--install", NORVALE_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exit_code(), 0) << install.out << install.err;

  // Each file must be a regular file at its place in the prefix; the Python library's name comes
  // from NORVALE_PYTHON_VERSIONED_NAME, so the list follows the configured CPython.
  std::vector<std::string> expected = {"bin/runner",
                                       "lib/libnorvale.so",
                                       "lib/libflutter_linux_gtk.so",
                                       "lib/libaudioplayers_linux_plugin.so",
                                       "lib/libpasteboard_plugin.so",
                                       "lib/libscreen_retriever_linux_plugin.so",
                                       "lib/libkestrune_linux_plugin.so",
                                       "lib/liburl_launcher_linux_plugin.so",
                                       "lib/libwindow_manager_plugin.so",
                                       std::string("lib/") + NORVALE_PYTHON_VERSIONED_NAME};
  for (const std::string& file : expected) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/" + file)) << file;
  }

  std::string runner = prefix + "/bin/runner";
  // The installed runner, not the build tree's, runs here: its argument must reach Dart unchanged
  // and exactly one window report must end.
  RunnerRun window = run_runner(RunnerOptions().args({"installed"}).runner(runner));
  EXPECT_EQ(window.result.exit_code(), 0) << window.result.err;
  EXPECT_EQ(window.trace.only("dart-entrypoint-arguments"), "installed");
  EXPECT_EQ(window.trace.all("window-report-end").size(), 1u);

  ChildOptions child;
  child.env = runner_env(tree);
  // The interpreter entry: a link to runner beside it, which runs Python.
  const std::string entry = prefix + "/bin/python3";
  // /proc/self/exe names the executable the kernel really runs behind the entry; it must be the
  // canonical path of the installed runner, so the entry resolves inside the prefix.
  auto interpreter = run_child({entry, "-c", "import norvale, os; print(os.readlink('/proc/self/exe'))"},
                               child);
  EXPECT_EQ(interpreter.exit_code(), 0) << interpreter.err;
  EXPECT_EQ(interpreter.out, std::filesystem::canonical(runner).string() + "\n");

  EXPECT_TRUE(std::filesystem::is_symlink(entry));
  // The exists check comes first so that equivalent is only asked about a path that is there;
  // without the entry the last run means nothing.
  ASSERT_TRUE(std::filesystem::exists(entry) && std::filesystem::equivalent(entry, runner));
  // sys.executable must be the entry's own path and not runner's, so that what the program starts
  // from sys.executable goes through the interpreter's name again.
  auto by_entry = run_child({entry, "-c", "import norvale, sys; print(sys.executable)"}, child);
  EXPECT_EQ(by_entry.exit_code(), 0) << by_entry.err;
  EXPECT_EQ(by_entry.out, entry + "\n");
}

}  // namespace
