// The two paths through runner's entry: a multiprocessing child's command
// line or an interpreter's name makes it a Python interpreter, anything else
// the application; and how each path ends the process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner_fixture.h"

namespace {

using namespace norvale_test;

// A child's environment: no display at all, and the tree.
ChildOptions child_options(const XdgTree& tree) {
  ChildOptions options;
  options.env = runner_env(tree);
  return options;
}

// The bundle's interpreter entry, which the program's sys.executable names.
std::string interpreter_entry() {
  return std::filesystem::path(NORVALE_RUNNER).parent_path() / "python3";
}

// Output left in the buffers of Python and of the C library when the
// interpreter exits: the ordinary exit flushes both.
constexpr char kTail[] =
    "import sys, ctypes\n"
    "sys.stdout.write('python tail|')\n"
    "ctypes.CDLL(None).printf(b'stdio tail')\n"
    "sys.exit(7)\n";

TEST(InterpreterChild, RunsTheCodeWithNorvaleAndWithoutADisplayAndEndsWithItsStatus) {
  XdgTree tree;
  ChildOptions options = child_options(tree);
  options.env["PYTHONINSPECT"] = "1";
  const std::string code = std::string(
                               "import os, sys, ctypes, norvale\n"
                               "assert 'PYTHONINSPECT' not in os.environ\n"
                               "try:\n"
                               "    norvale.send_bytes(1, b'x')\n"
                               "except RuntimeError as e:\n"
                               "    print('RuntimeError:', e, flush=True)\n"
                               "print(os.readlink('/proc/self/exe') == os.path.realpath('"
                               NORVALE_RUNNER "'), flush=True)\n") +
                           kTail;
  auto result = run_child({interpreter_entry(), "-c", code}, options);
  EXPECT_EQ(result.exit_code(), 7) << result.err;
  // Both buffers written out at exit, in the order python3 of the same
  // CPython writes them in the same environment: the C library's first
  // while sys.stdout is buffered, Python's first under PYTHONUNBUFFERED.
  ChildOptions python3_options = options;
  python3_options.env["PYTHONINSPECT"] = std::nullopt;  // runner drops it; python3 would not
  auto python3 = run_child({NORVALE_PYTHON_EXECUTABLE, "-c", kTail}, python3_options);
  EXPECT_EQ(python3.exit_code(), 7) << python3.err;
  ASSERT_TRUE(python3.out == "python tail|stdio tail" || python3.out == "stdio tailpython tail|")
      << python3.out;
  EXPECT_EQ(result.out,
            "RuntimeError: Dart API DL not initialized (call Norvale_InitDartApiDL from Dart "
            "first)\nTrue\n" + python3.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Trace::read(tree.path("trace")).lines().size(), 0u) << "the embedding was used";
}

// runner knows its own home: the program's children find the bundle's
// standard library with nothing in the environment, and a PYTHONHOME that
// names that home is not handed on to what they start in turn.
TEST(InterpreterChild, FindsItsOwnStandardLibraryAndHandsOnNoPythonHome) {
  const std::string bundle = std::filesystem::canonical(NORVALE_RUNNER).parent_path().parent_path();
  const std::string code =
      "import os, sys, json\n"
      "print(sys.prefix, 'PYTHONHOME' in os.environ)\n";
  for (const std::vector<std::string>& environment :
       {std::vector<std::string>{}, {"PYTHONHOME=" + bundle}}) {
    SCOPED_TRACE(environment.empty() ? "empty environment" : environment[0]);
    // -B: the build tree's standard library stays without bytecode caches.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {interpreter_entry(), "-B", "-c", code});
    auto result = run_child(argv);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, bundle + " False\n") << result.err;
  }
}

// What the program started through its interpreter entry is an interpreter
// wherever it runs: after the application ended, as an orphan of a double
// fork with an empty environment, in a group of its own.
TEST(InterpreterChild, RecognisedAfterTheApplicationEndedAndAfterADoubleForkWithNoEnvironment) {
  XdgTree tree;
  ASSERT_TRUE(std::filesystem::equivalent(interpreter_entry(), NORVALE_RUNNER));
  auto late = run_child({"/usr/bin/env", "-i", interpreter_entry(), "-B", "-c", "print(42)"});
  EXPECT_EQ(late.exit_code(), 0) << late.err;
  EXPECT_EQ(late.out, "42\n") << late.err;

  const std::string out = tree.path("orphan-out");
  const std::string parent =
      "import os, subprocess, time\n"
      "subprocess.run(\"( setsid env -i '" + interpreter_entry() + "' -B -c 'print(42)' > '" + out +
      "' 2>&1 & )\", shell=True)\n"
      "for _ in range(600):\n"
      "    if os.path.exists('" + out + "') and os.path.getsize('" + out + "') > 0:\n"
      "        break\n"
      "    time.sleep(0.1)\n"
      "print(open('" + out + "').read(), end='')\n";
  auto orphan = run_child({interpreter_entry(), "-B", "-c", parent}, child_options(tree));
  EXPECT_EQ(orphan.exit_code(), 0) << orphan.err;
  EXPECT_EQ(orphan.out, "42\n") << orphan.err;
}

// A document that the desktop opens with the application (gio open,
// xdg-open, a file manager) starts the application with the document as its
// argument, whoever asked for it: also a process of a running application,
// whose environment the start inherits, and the application's own
// executable, in its process group. The document is never run as Python.
struct OpenedDocumentCase {
  const char* name;
  bool application_environment;  // what a running application's processes had
  bool from_application_group;   // started by the application's executable, in its group
};

void PrintTo(const OpenedDocumentCase& c, std::ostream* os) { *os << c.name; }

class OpenedDocument : public testing::TestWithParam<OpenedDocumentCase> {};

TEST_P(OpenedDocument, StartsTheApplicationAndIsNeverRunAsPython) {
  XdgTree scratch;
  const std::string document = scratch.path("report.doc");
  const std::string pwned = scratch.path("PWNED");
  std::ofstream(document) << "open('" << pwned << "', 'w').write('ran')\n";
  RunnerOptions options;
  options.args({document});
  if (GetParam().application_environment) {
    options.env("ZEMTRA_NORVALE_APPLICATION_PID", std::to_string(getpid()));
  }
  if (GetParam().from_application_group) {
    // An interpreter of the application's leads a group and starts runner,
    // as the desktop would, with everything it has.
    options.runner(interpreter_entry());
    options.args({"-B", "-c",
                  "import os, subprocess, sys\nos.setpgid(0, 0)\n"
                  "sys.exit(subprocess.run(['" NORVALE_RUNNER "', '" + document +
                      "']).returncode)\n"});
  }
  RunnerRun run = run_runner(options);
  EXPECT_EQ(run.result.exit_code(), 0) << run.result.err;
  EXPECT_FALSE(std::filesystem::exists(pwned));
  EXPECT_EQ(run.trace.all("dart-entrypoint-arguments"),
            std::vector<std::vector<std::string>>{{document}})
      << run.result.err;
  EXPECT_EQ(run.trace.all("window-report-end").size(), 1u) << run.result.err;
}

// Files opened together (a folder's files, `runner *`), named like the
// command lines that multiprocessing makes on the interpreter: the
// application, with every file as its argument; no file and no name runs.
TEST(OpenedDocuments, NamedLikeMultiprocessingsCommandLinesDoNotMakeAnInterpreter) {
  XdgTree scratch;
  const std::string document = scratch.path("README");
  const std::string pwned = scratch.path("PWNED");
  std::ofstream(document) << "open('" << pwned << "', 'w').write('ran')\n";
  const std::string code_in_a_name = "open('" + pwned + "', 'w').write('ran')";
  const std::vector<std::vector<std::string>> cases = {
      {document, "--multiprocessing-fork", "notes.md"},
      {"-c", "from multiprocessing.spawn import spawn_main;" + code_in_a_name, "photo.jpg"},
      {"-c", "from multiprocessing.spawn import spawn_main; spawn_main(" + code_in_a_name + ")"},
      {"-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, x=" +
                 code_in_a_name + ")"},
      {"-c", "from multiprocessing.forkserver import main; main(3, 4, [], **{'a': " +
                 code_in_a_name + "})"},
      {"-X", "pycache_prefix=" + scratch.root(), "-c",
       "from multiprocessing.resource_tracker import main;main(0)"},
      {"-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=1, pipe_handle=0)",
       "--multiprocessing-fork"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    RunnerRun run = run_runner(RunnerOptions().args(args));
    EXPECT_EQ(run.result.exit_code(), 0) << run.result.err;
    EXPECT_FALSE(std::filesystem::exists(pwned));
    EXPECT_EQ(run.trace.all("dart-entrypoint-arguments"),
              std::vector<std::vector<std::string>>{args})
        << run.result.err;
  }
}

// `runner *` in a folder whose files someone else named: the files spell a
// command line that multiprocessing's code begins like, with a script
// among them. The application starts with every file as its argument, and
// nothing in the folder runs.
TEST(OpenedDocuments, AFolderOfFilesNamedAsACommandLineStartsTheApplication) {
  XdgTree scratch;
  struct Folder {
    const char* name;
    std::vector<std::string> scripts;  // files that hold the script
    std::vector<std::string> empty;    // files that are only names
    bool executable = false;           // the scripts are programs of the shell
  };
  const std::vector<Folder> folders = {
      {"import_main_path",
       {"-c"},
       {"from multiprocessing.spawn import import_main_path; import_main_path('-c')"}},
      {"spawn_main_with_a_script_before",
       {"+a"},
       {"-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=7)"}},
      {"forkserver_preloading_a_file",
       {"-c"},
       {"from multiprocessing.forkserver import main; main(3, 4, ['__main__'], **{'main_path': '-c'})"}},
      {"forkserver_main_path_keyword",
       {"-c"},
       {"from multiprocessing.forkserver import main; main(3, 4, ['__main__'], main_path='-c')"}},
      {"spawnv_passfds",
       {"-c"},
       {"from multiprocessing.util import spawnv_passfds; spawnv_passfds('-c', [], [])"},
       true},
  };
  for (const Folder& folder : folders) {
    SCOPED_TRACE(folder.name);
    const std::string pwned = scratch.path(std::string("PWNED-") + folder.name);
    const std::string script = folder.executable ? "#!/bin/sh\necho ran > '" + pwned + "'\n"
                                                 : "open('" + pwned + "', 'w').write('ran')\n";
    const std::string dir = scratch.path(folder.name);
    std::filesystem::create_directory(dir);
    for (const std::string& name : folder.scripts) {
      std::ofstream(dir + "/" + name) << script;
      if (folder.executable) {
        std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_exec,
                                     std::filesystem::perm_options::add);
      }
    }
    for (const std::string& name : folder.empty) std::ofstream(dir + "/" + name).flush();
    RunnerRun run = run_runner(RunnerOptions().runner("/bin/sh").args(
        {"-c", "cd \"$1\" && exec \"$2\" *", "sh", dir, NORVALE_RUNNER}));
    EXPECT_EQ(run.result.exit_code(), 0) << run.result.err;
    EXPECT_FALSE(std::filesystem::exists(pwned));
    const auto arguments = run.trace.all("dart-entrypoint-arguments");
    EXPECT_EQ(arguments.size(), 1u) << run.result.err;
    if (!arguments.empty()) {
      EXPECT_EQ(arguments[0].size(), folder.scripts.size() + folder.empty.size());
    }
    EXPECT_EQ(run.trace.all("window-report-end").size(), 1u) << run.result.err;
  }
}

const OpenedDocumentCase kOpenedDocuments[] = {
    {"WithTheEnvironmentOfARunningApplication", true, false},
    {"ByTheApplicationsExecutableInItsGroup", false, true},
    {"ByTheApplicationsExecutableInItsGroupWithItsEnvironment", true, true},
};

INSTANTIATE_TEST_SUITE_P(Entry, OpenedDocument, testing::ValuesIn(kOpenedDocuments),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// runner started with a libnorvale that lacks entries, or whose check
// answers no: which path it takes, and which fake entries were called.
struct BridgeCase {
  const char* name;
  const char* variant;  // directory of the fake libnorvale
  bool application;
  std::string calls;  // what the fake entries said on standard error
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<BridgeCase> kBridges = {
    {"check_without_main", "check_only", true, ""},
    {"main_without_check", "main_only", true, ""},
    {"check_says_no", "says_no", true, "fake kestrune_is_mp_invocation called\n"},
    {"check_says_yes", "says_yes", false,
     "fake kestrune_is_mp_invocation called\nfake kestrune_main called\n"},
};

class BridgeLookup : public testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeLookup, UsesTheChildEntryOnlyWhenBothExistAndTheCheckSaysYes) {
  const BridgeCase& c = GetParam();
  std::vector<std::string> args = {
      "-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, pipe_handle=7)",
      "with blank", "", "--multiprocessing-fork"};
  RunnerRun run = run_runner(RunnerOptions().args(args).env(
      "LD_LIBRARY_PATH", std::string(NORVALE_FAKE_BRIDGES) + "/" + c.variant));
  EXPECT_EQ(unexpected_stderr(run.result.err), c.calls);
  if (c.application) {
    EXPECT_EQ(run.result.exit_code(), 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.trace.all("dart-entrypoint-arguments"),
              std::vector<std::vector<std::string>>{args});
    EXPECT_EQ(run.trace.all("window-report-end").size(), 1u);
  } else {
    // The child entry gets the command line unchanged, and its status
    // ends the process.
    EXPECT_EQ(run.result.exit_code(), 42);
    EXPECT_EQ(run.result.out,
              "6 [-c] [from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=5, "
              "pipe_handle=7)] [with blank] [] [--multiprocessing-fork]\n");
    EXPECT_TRUE(run.trace.lines().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Entry, BridgeLookup, testing::ValuesIn(kBridges),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ApplicationExit, FlushesWhatWasPrintedButRunsNoExitHandlersOrStaticDestructors) {
  RunnerRun run = run_runner(RunnerOptions().env("GTK_MODULES", NORVALE_EXIT_PROBE));
  EXPECT_EQ(run.result.exit_code(), 0);
  EXPECT_EQ(run.result.out, "exit probe: printed during the run, never flushed\n");
  EXPECT_EQ(unexpected_stderr(run.result.err), "");
  EXPECT_EQ(run.trace.all("window-close").size(), 1u);
}

}  // namespace
