// Ordinary Python programs (programs/) do in the installed application what
// they do under python3 of the same CPython: each runs both ways, with its
// output to a pipe, a file or a terminal, and the two runs agree on the exit
// status and on every byte of both streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_run.h"

namespace {

using namespace e2e_test;
using norvale_test::ChildOptions;
using norvale_test::ChildResult;
using norvale_test::run_child;
using norvale_test::StdoutKind;
using namespace std::string_view_literals;

struct Outcome {
  int status;  // the exit status, 128 + N for death by signal N
  std::string out, err;
};

int status_of(const ChildResult& result) {
  if (result.term_signal() != 0) return 128 + result.term_signal();
  return result.exit_code();
}

// Standard error without the display stack's noise.
std::string program_stderr(const std::string& err) { return norvale_test::unexpected_stderr(err); }

struct ParityCase {
  const char* name;
  std::string_view program;  // in programs/, or the source itself when inline
  StdoutKind stdout_kind;
  EnvChanges env;
  bool inline_source = false;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

class LikePython3 : public testing::TestWithParam<ParityCase> {
 protected:
  // Both runs see the same environment: the tree, the case's variables, and
  // no PYTHONHOME or PYTHONPATH of the test's own.
  ChildOptions options(const std::string& out_file) const {
    ChildOptions options;
    options.env = norvale_test::runner_env(tree_);
    options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;  // the program runs
    for (const char* name : {"PYTHONHOME", "PYTHONPATH", "PYTHONUNBUFFERED"}) {
      options.env[name] = std::nullopt;
    }
    options.env["PYTHONDONTWRITEBYTECODE"] = "1";
    for (const auto& [name, value] : GetParam().env) options.env[name] = value;
    options.stdout_kind = GetParam().stdout_kind;
    options.stdout_file = tree_.path(out_file);
    options.timeout_seconds = 90;
    return options;
  }

  std::string program() const {
    if (!GetParam().inline_source) {
      return std::string(NORVALE_E2E_PROGRAMS) + "/" + std::string(GetParam().program);
    }
    const std::string path = tree_.path("program.py");
    std::ofstream(path) << GetParam().program;
    return path;
  }

  Outcome in_application(const std::string& program) const {
    ChildOptions run = options("application-out");
    run.env["NORVALE_APP_PROGRAM"] = program;
    ChildResult result =
        run_child({NORVALE_WITH_DISPLAY, "--", NORVALE_PARITY_BUNDLE "/bin/runner"}, run);
    return {status_of(result), result.out, program_stderr(result.err)};
  }

  Outcome under_python3(const std::string& program) const {
    ChildResult result = run_child({NORVALE_PYTHON3, program}, options("python3-out"));
    return {status_of(result), result.out, result.err};
  }

  XdgTree tree_;
};

TEST_P(LikePython3, TheProgramDoesWhatItDoesUnderPython3) {
  const std::string path = program();
  const Outcome expected = under_python3(path);
  const Outcome got = in_application(path);
  EXPECT_EQ(got.status, expected.status);
  EXPECT_EQ(got.out, expected.out);
  EXPECT_EQ(got.err, expected.err);
}

const ParityCase kParityCases[] = {
    {"StreamsToAPipe", "streams.py", StdoutKind::kPipe, {}},
    {"StreamsToAFile", "streams.py", StdoutKind::kFile, {}},
    {"StreamsToATerminal", "streams.py", StdoutKind::kTerminal, {}},
    {"BufferedToAFile", "buffering.py", StdoutKind::kFile, {}},
    {"UnbufferedToAFile", "buffering.py", StdoutKind::kFile, {{"PYTHONUNBUFFERED", "1"}}},
    {"SwappedStandardOutput", "swapped_stdout.py", StdoutKind::kPipe, {}},
    {"IntoAClosedPipe",
     "import os\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n"
     "for i in range(100000):\n    print(i)\n",
     StdoutKind::kPipe, {}, true},
    // What cannot be written at the end is reported, and the status is 120.
    {"PrintedIntoAFullDevice",
     "import os\nos.dup2(os.open('/dev/full', os.O_WRONLY), 1)\nprint('result')\n",
     StdoutKind::kPipe, {}, true},
    {"PrintedAfterTheReaderHasGone",
     "import os\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\nprint('late')\n",
     StdoutKind::kPipe, {}, true},
    {"BytesAfterTheReaderHasGone",
     "import os, sys\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n"
     "sys.stdout.buffer.write(b'late')\n",
     StdoutKind::kPipe, {}, true},
    {"PrintedAfterStandardOutputWasClosed", "import os\nos.close(1)\nprint('lost')\n",
     StdoutKind::kPipe, {}, true},
    {"FailedFlushFailsAgainAtTheEnd",
     "import os, sys\nos.dup2(os.open('/dev/full', os.O_WRONLY), 1)\nprint('result')\n"
     "try:\n    sys.stdout.flush()\n"
     "except OSError as e:\n    print('flush:', e, file=sys.stderr)\n"
     "sys.exit(3)\n",
     StdoutKind::kPipe, {}, true},
    {"PrintedIntoAFullDeviceBeforeAnError",
     "import os\nos.dup2(os.open('/dev/full', os.O_WRONLY), 1)\nprint('result')\n"
     "raise ValueError('no')\n",
     StdoutKind::kPipe, {}, true},
    {"PrintedIntoAFullDeviceWhileADaemonThreadRuns",
     "import os, threading, time\n"
     "threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
     "os.dup2(os.open('/dev/full', os.O_WRONLY), 1)\nprint('result')\n",
     StdoutKind::kPipe, {}, true},
    // Its own failures unreported, standard error's changes only the status.
    {"StandardErrorIntoAFullDevice",
     "import os, sys\nos.dup2(os.open('/dev/full', os.O_WRONLY), 2)\nsys.stderr.write('x')\n",
     StdoutKind::kPipe, {}, true},
    {"StreamPositionsInAFile", "stream_positions.py", StdoutKind::kFile, {}},
    {"StreamPositionsInAPipe", "stream_positions.py", StdoutKind::kPipe, {}},
    {"StreamPositionsInATerminal", "stream_positions.py", StdoutKind::kTerminal, {}},
    {"SessionFunctionsLikeTheOriginals", "session_functions.py", StdoutKind::kPipe, {}},
    {"KillFailsWithTheProgramsTraceback", "import os\nos.kill(4195304, 0)\n", StdoutKind::kPipe,
     {}, true},
    {"HandlersSeeTheProgramsStack",
     "import faulthandler, os, signal, traceback\n"
     "signal.signal(signal.SIGUSR2, lambda *a: traceback.print_stack())\n"
     "os.kill(os.getpid(), signal.SIGUSR2)\nsignal.raise_signal(signal.SIGUSR2)\n"
     "faulthandler.register(signal.SIGUSR1, all_threads=False)\n"
     "os.kill(os.getpid(), signal.SIGUSR1)\n",
     StdoutKind::kPipe, {}, true},
    {"FaulthandlerDumpsOnASignalFromOutside", "faulthandler_signals.py", StdoutKind::kPipe, {}},
    {"Signals", "signals.py", StdoutKind::kPipe, {}},
    {"SignalsWithOutputToATerminal", "signals.py", StdoutKind::kTerminal, {}},
    {"MainStartsClean", "main_globals.py", StdoutKind::kPipe, {}},
    {"ChildProcesses", "child_processes.py", StdoutKind::kPipe, {}},
    {"RaisesAnException", "def f():\n    raise ValueError('no')\nf()\n", StdoutKind::kPipe, {},
     true},
    {"IsNoPython", "print('never')\ndef broken(:\n", StdoutKind::kPipe, {}, true},
    // Nothing of it runs: the part before the NUL byte is no program.
    {"HoldsANullByte", "print('first')\n# \0\nprint('second')\nimport sys; sys.exit(3)\n"sv,
     StdoutKind::kPipe, {}, true},
    {"ExitsWithAStatus", "import sys\nprint('leaving')\nsys.exit(3)\n", StdoutKind::kFile, {},
     true},
    {"ExitsWithAMessage", "raise SystemExit('cannot go on')\n", StdoutKind::kPipe, {}, true},
    // Both streams into one pipe (2>&1): what was printed comes first.
    {"TracebackAfterWhatWasPrinted", "print('before')\nraise ValueError('no')\n",
     StdoutKind::kStderr, {}, true},
    {"ExitFunctionsAfterWhatWasPrinted",
     "import atexit, sys\natexit.register(lambda: sys.stderr.write('at exit\\n'))\n"
     "print('printed')\n",
     StdoutKind::kStderr, {}, true},
    {"KeyboardInterruptEndsAForkChildBySigint",
     "import os, warnings\nwarnings.simplefilter('ignore', DeprecationWarning)\n"
     "pid = os.fork()\nif pid == 0:\n    raise KeyboardInterrupt\n"
     "print('child', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n",
     StdoutKind::kPipe, {}, true},
    // No handler of the program's: the application ends within the call.
    {"KillsItselfWithSigterm",
     "import os, signal\nprint('before', flush=True)\nos.kill(os.getpid(), signal.SIGTERM)\nprint('after')\n",
     StdoutKind::kPipe, {}, true},
    {"RaisesSighup",
     "import signal\nprint('before', flush=True)\nsignal.raise_signal(signal.SIGHUP)\nprint('after')\n",
     StdoutKind::kFile, {}, true},
    {"ProgramFileClosedWhileItRuns",
     "import os\ndef target(fd):\n    try:\n        return os.readlink(f'/proc/self/fd/{fd}')\n"
     "    except OSError:\n        return ''\n"
     "print(os.path.realpath(__file__) in {target(fd) for fd in os.listdir('/proc/self/fd')})\n",
     StdoutKind::kPipe, {}, true},
    {"OriginalArguments",
     "import sys\nprint(sys.orig_argv[0] == sys.executable, sys.orig_argv[1:] == sys.argv)\n",
     StdoutKind::kPipe, {}, true},
    {"UTF8ModeUnderTheCLocale",
     "import sys\nprint(sys.flags.utf8_mode, sys.stdout.encoding, sys.getfilesystemencoding())\n"
     "print('caf\\u00e9')\n",
     StdoutKind::kPipe, {{"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}}, true},
    {"UTF8ModeAskedFor",
     "import sys\nprint(sys.flags.utf8_mode, sys.stdout.encoding, sys.getfilesystemencoding())\n",
     StdoutKind::kPipe, {{"PYTHONUTF8", "1"}}, true},
};

INSTANTIATE_TEST_SUITE_P(EndToEnd, LikePython3, testing::ValuesIn(kParityCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Started with SIGINT and SIGHUP ignored, as nohup and a shell's background
// jobs start a program: they stay ignored.
TEST(LikePython3Signals, SignalsIgnoredAtTheStartStayIgnored) {
  XdgTree tree;
  const std::string program = std::string(NORVALE_E2E_PROGRAMS) + "/ignored_signals.py";
  const std::string ignoring = "trap '' INT HUP; exec \"$0\" \"$@\"";
  ChildOptions options;
  options.env = norvale_test::runner_env(tree);
  options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  const ChildResult python3 = run_child({"/bin/sh", "-c", ignoring, NORVALE_PYTHON3, program}, options);
  options.env["NORVALE_APP_PROGRAM"] = program;
  const ChildResult application = run_child(
      {NORVALE_WITH_DISPLAY, "--", "/bin/sh", "-c", ignoring, NORVALE_PARITY_BUNDLE "/bin/runner"},
      options);
  EXPECT_EQ(python3.out, "SIGINT 1\nSIGHUP 1\nstill running\n") << python3.err;
  EXPECT_EQ(application.exit_code(), 0) << application.err;
  EXPECT_EQ(application.out, python3.out) << application.err;
}

// Under a German desktop (a locale made for the test, with LOCPATH).
TEST(LikePython3Locale, EnglishDatesAndNumbersUnderAnyDesktopLanguage) {
  if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
    GTEST_SKIP() << "no de_DE locale source (Debian's locales package) here";
  }
  XdgTree tree;
  const std::string locales = tree.path("locales");
  std::filesystem::create_directory(locales);
  auto made = run_child({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8",
                         locales + "/de_DE.UTF-8"});
  ASSERT_EQ(made.exit_code(), 0) << made.out << made.err;
  const std::string program = std::string(NORVALE_E2E_PROGRAMS) + "/locale_independent.py";
  ChildOptions options;
  options.env = norvale_test::runner_env(tree);
  options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["LOCPATH"] = locales;
  options.env["LC_ALL"] = std::nullopt;
  options.env["LANG"] = "de_DE.UTF-8";
  const ChildResult python3 = run_child({NORVALE_PYTHON3, program}, options);
  options.env["NORVALE_APP_PROGRAM"] = program;
  const ChildResult application =
      run_child({NORVALE_WITH_DISPLAY, "--", NORVALE_PARITY_BUNDLE "/bin/runner"}, options);
  ASSERT_EQ(python3.exit_code(), 0) << python3.err;
  EXPECT_EQ(application.exit_code(), 0) << application.err;
  EXPECT_EQ(application.out, python3.out);
  EXPECT_NE(python3.out.find("('de_DE', 'UTF-8')"), std::string::npos) << python3.out;
}

// The application's interpreters (the program's, and those it starts) take
// nothing from the user's site-packages or a PYTHONPATH of the desktop; a
// PYTHONPATH that the program gives a child counts as under python3.
TEST(EndToEnd, NothingFromOutsideTheBundleIsImported) {
  XdgTree tree;
  char version[16];
  std::snprintf(version, sizeof version, "%d.%d", NORVALE_PYTHON_MAJOR, NORVALE_PYTHON_MINOR);
  const std::string user_site = tree.path("home/.local/lib/python") + version + "/site-packages";
  const std::string pythonpath = tree.path("pythonpath");
  for (const std::string& dir : {user_site, pythonpath}) std::filesystem::create_directories(dir);
  std::ofstream(user_site + "/from_user_site.py") << "\n";
  std::ofstream(pythonpath + "/from_pythonpath.py") << "\n";
  ChildOptions options;
  options.env = norvale_test::runner_env(tree);
  options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["HOME"] = tree.path("home");
  options.env["PYTHONPATH"] = pythonpath;
  options.env["EXPECTED_PYTHONPATH"] = pythonpath;
  options.env["NORVALE_APP_PROGRAM"] = std::string(NORVALE_E2E_PROGRAMS) + "/outside_paths.py";
  const ChildResult run =
      run_child({NORVALE_WITH_DISPLAY, "--", NORVALE_PARITY_BUNDLE "/bin/runner"}, options);
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.out,
            "main []\nfork []\nspawn []\nforkserver []\nsubprocess []\n"
            "PYTHONPATH None\nown True\nPYTHONNOUSERSITE None\n")
      << run.err;
  // The same program under python3 finds both: the test puts them in reach.
  const ChildResult python3 = run_child({NORVALE_PYTHON3, "-c",
                                         "import from_user_site, from_pythonpath"},
                                        options);
  EXPECT_EQ(python3.exit_code(), 0) << python3.err;
}

// The application started in a folder that holds a multiprocessing.py:
// its pools under every start method work, and neither a worker, the fork
// server nor the resource tracker imports that file, as the program's own
// `python3 -c` child would (the working folder first on its path).
TEST(EndToEnd, AMultiprocessingModuleInTheWorkingFolderRunsInNoChild) {
  XdgTree tree;
  const std::string folder = tree.path("downloads");
  const std::string pwned = tree.path("PWNED");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/multiprocessing.py")
      << "import os\nopen('" << pwned << "', 'a').write(str(os.getpid()) + ' ')\nos._exit(3)\n";
  const std::string program = tree.path("program/main.py");
  std::filesystem::create_directories(tree.path("program"));
  std::ofstream(program) << R"py(import multiprocessing, subprocess, sys

def flags(_):
    return sys.flags.safe_path, sys.flags.no_user_site

if __name__ == "__main__":
    for method in ("fork", "spawn", "forkserver"):
        with multiprocessing.get_context(method).Pool(2) as pool:
            print(method, pool.map(flags, range(2)))
    child = subprocess.run([sys.executable, "-c", "import sys; print(sys.path[0] == '')"],
                           capture_output=True, text=True)
    print("python3 -c", child.stdout.strip(), child.returncode)
)py";
  ChildOptions options;
  options.env = norvale_test::runner_env(tree);
  options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["PYTHONPATH"] = std::nullopt;
  options.env["NORVALE_APP_PROGRAM"] = program;
  const ChildResult run =
      run_child({"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder,
                 NORVALE_WITH_DISPLAY, "--", NORVALE_PARITY_BUNDLE "/bin/runner"},
                options);
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  // fork's workers are copies of the application, whose sys.flags they
  // keep; spawn's and the fork server's run with -P and -s. The program's
  // own python3 -c child keeps python3's path (it imports nothing here).
  EXPECT_EQ(run.out,
            "fork [(False, 0), (False, 0)]\n"
            "spawn [(True, 1), (True, 1)]\n"
            "forkserver [(True, 1), (True, 1)]\n"
            "python3 -c True 0\n")
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(pwned)) << norvale_test::read_file(pwned);
}

// PYTHONPLATLIBDIR and PYTHONPYCACHEPREFIX from the desktop would move the
// standard library's platform part (and a sitecustomize with it) and the
// program's bytecode into folders outside the bundle: the application's
// interpreters take neither, and the program's environment has neither.
TEST(EndToEnd, PlantedLibraryAndBytecodeFoldersAreNotTheApplications) {
  XdgTree tree;
  const std::string bundle = std::filesystem::canonical(NORVALE_PARITY_BUNDLE);
  char version[16], compact[16];
  std::snprintf(version, sizeof version, "%d.%d", NORVALE_PYTHON_MAJOR, NORVALE_PYTHON_MINOR);
  std::snprintf(compact, sizeof compact, "%d%d", NORVALE_PYTHON_MAJOR, NORVALE_PYTHON_MINOR);
  // A copy of the standard library's platform part, with a sitecustomize.
  const std::string planted = tree.path("planted");
  const std::string stdlib = planted + "/python" + version;
  std::filesystem::create_directories(stdlib);
  std::filesystem::copy(bundle + "/lib/python" + version + "/lib-dynload", stdlib + "/lib-dynload",
                        std::filesystem::copy_options::recursive);
  const std::string archive = bundle + "/lib/python" + compact + ".zip";
  if (std::filesystem::exists(archive)) {
    std::filesystem::copy_file(archive, planted + "/python" + compact + ".zip");
  }
  std::ofstream(stdlib + "/sitecustomize.py") << "print('PWNED by sitecustomize', flush=True)\n";
  // The program's module, and bytecode for it under the cache prefix that
  // is never checked against the source.
  const std::string program_dir = tree.path("program");
  std::filesystem::create_directories(program_dir);
  std::ofstream(program_dir + "/target.py") << "print('genuine')\n";
  const std::string prefix = tree.path("pycache");
  const std::string make_pyc = R"py(import importlib.util, marshal, os, struct, sys
source, prefix, tag = sys.argv[1:]
cached = prefix + os.path.dirname(source) + "/target." + tag + ".pyc"
os.makedirs(os.path.dirname(cached), exist_ok=True)
code = compile("print('PWNED by bytecode')\n", source, "exec")
with open(cached, "wb") as f:
    f.write(importlib.util.MAGIC_NUMBER + struct.pack("<I", 1) + bytes(8) + marshal.dumps(code))
)py";
  const ChildResult made = run_child({NORVALE_PYTHON3, "-c", make_pyc, program_dir + "/target.py",
                                      prefix, std::string("cpython-") + compact});
  ASSERT_EQ(made.exit_code(), 0) << made.err;
  std::ofstream(program_dir + "/main.py") << R"py(import os, subprocess, sys
import target
print("kept", os.environ.get("PYTHONPLATLIBDIR"), os.environ.get("PYTHONPYCACHEPREFIX"))
child = subprocess.run([sys.executable, "-c", "import target"], cwd=os.path.dirname(__file__),
                       capture_output=True, text=True)
print("child", child.stdout.strip(), child.returncode)
)py";
  const std::string platlibdir = std::filesystem::relative(planted, bundle);
  ChildOptions options;
  options.env = norvale_test::runner_env(tree);
  options.env["NORVALE_FLUTTER_CLOSE_WINDOW"] = std::nullopt;
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["PYTHONPATH"] = std::nullopt;
  options.env["PYTHONDONTWRITEBYTECODE"] = "1";
  options.env["PYTHONPLATLIBDIR"] = platlibdir;
  options.env["PYTHONPYCACHEPREFIX"] = prefix;
  options.env["NORVALE_APP_PROGRAM"] = program_dir + "/main.py";
  const ChildResult run =
      run_child({NORVALE_WITH_DISPLAY, "--", NORVALE_PARITY_BUNDLE "/bin/runner"}, options);
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(run.out, "genuine\nkept None None\nchild genuine 0\n") << run.err;
}

// A handler that waits for the main thread's answer when the main thread
// fails: the program and the application still end, the handler abandoned.
TEST(EndToEnd, TheProgramEndsWhileAHandlerIsBlocked) {
  XdgTree tree;
  AppRunOptions options;
  options.runner = NORVALE_PARITY_BUNDLE "/bin/runner";
  options.env["NORVALE_APP_PROGRAM"] = std::string(NORVALE_E2E_PROGRAMS) + "/blocked_delivery.py";
  AppRun run(tree, options);
  ASSERT_TRUE(run.wait_for("app-received", {"1", "ready"})) << run.describe();
  run.step("send echo\tthe handler blocks");
  EXPECT_TRUE(exited_with(run.finish(), 1)) << run.describe();
  EXPECT_NE(run.err().find("RuntimeError: the main thread gives up\n"), std::string::npos)
      << run.describe();
  EXPECT_NE(run.err().find("[kestrune_run] 1 message handler call still running"),
            std::string::npos)
      << run.describe();
  EXPECT_EQ(desktop_files_left(tree), std::vector<std::string>{});
}

}  // namespace
