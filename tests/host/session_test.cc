// One interpreter session: every way a fresh start can end, with what it
// writes, and what the program finds in sys.argv and sys.path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "child_process.h"
#include "dart_side.h"
#include "scenario.h"

namespace {

using namespace norvale_test;
namespace fs = std::filesystem;

// A scratch directory that the scenario process creates beside the test.
std::string scratch(const std::string& name) {
  // The directory is named after the calling process's pid, so each scenario process gets its own.
  // create_directories does nothing if it already exists, and nothing here removes it.
  fs::path dir = fs::temp_directory_path() / ("norvale_session_" + std::to_string(getpid()));
  fs::create_directories(dir);
  return (dir / name).string();
}

// The ofstream is a temporary that is destroyed at the end of this statement, which closes the
// file, so the text is on disk before the path is returned and run.
std::string write_file(const std::string& name, const std::string& text) {
  std::string path = scratch(name);
  std::ofstream(path) << text;
  return path;
}

// name is the scenario key and also the test name suffix, so it must be unique and made of
// letters, digits and underscores. result is the exit code expected of the scenario process.
struct SessionCase {
  const char* name;
  std::function<RunRequest()> request;
  int result;
  // Standard error must equal `err`, or contain every one of `err_has`.
  std::optional<std::string> err;
  // Checked in addition to err, so a case may give both.
  std::vector<std::string> err_has;
  // Standard output is always compared exactly; most cases expect nothing.
  std::string out = "";
};

// A function-local static, so one vector serves both the scenario registration and the
// parameterised suite. The registered lambdas keep references to its elements, which stay valid
// for the whole program.
const std::vector<SessionCase>& session_cases() {
  static const std::vector<SessionCase> cases = {
      {"env_empty_name", [] { return std::move(RunRequest().source("pass").env("NORVALE_FIRST", "1").env("", "x")); },
       1, "[kestrune_run] failed to set env var \n", {}},
      {"env_name_with_equals", [] { return std::move(RunRequest().source("pass").env("A=B", "x")); },
       1, "[kestrune_run] failed to set env var A=B\n", {}},
      {"argv_not_utf8", [] { return std::move(RunRequest().source("pass").program_name("bad\xff")); },
       1, std::nullopt, {"UnicodeDecodeError"}},
      {"module_path_not_utf8", [] { return std::move(RunRequest().source("pass").module_paths({"/tmp", "bad\xff"})); },
       1, std::nullopt, {"UnicodeDecodeError", "\n[kestrune_run] sys.path injection failed\n"}},
      {"source_absent", [] { return std::move(RunRequest().mode(1)); }, 1, "", {}},
      {"source_syntax_error", [] { return std::move(RunRequest().source("def (:\n")); },
       1, std::nullopt, {"File \"<kestrune_script>\", line 1\n", "\nSyntaxError: invalid syntax\n"}},
      {"source_raises", [] { return std::move(RunRequest().source("x = 1\nraise KeyError('k')\n")); },
       1, std::nullopt, {"Traceback (most recent call last):\n", "File \"<kestrune_script>\", line 2", "KeyError: 'k'\n"}},
      {"source_runs", [] { return std::move(RunRequest().source("print('ran')")); }, 0, "", {}, "ran\n"},
      {"path_absent", [] { return std::move(RunRequest().mode(0)); }, 1, "", {}},
      {"path_unopenable", [] { return std::move(RunRequest().script("/nonexistent/dir/prog.py")); },
       1, "[kestrune_run] cannot open /nonexistent/dir/prog.py\n", {}},
      {"path_is_a_directory", [] { return std::move(RunRequest().script(fs::temp_directory_path().string())); },
       1, "", {}},
      {"script_empty", [] { return std::move(RunRequest().script(write_file("empty.py", ""))); }, 0, "", {}},
      {"script_runs", [] { return std::move(RunRequest().script(write_file("ok.py", "import sys\nprint(sys.argv)\n"))); },
       0, "", {}, "['python']\n"},
      {"script_raises", [] { return std::move(RunRequest().script(write_file("bad.py", "pass\nraise OSError('o')\n"))); },
       1, std::nullopt, {"bad.py\", line 2", "OSError: o\n"}},
      // The interpreter's own error display, not its fallback: the line, the
      // text and where in it.
      {"script_syntax_error", [] { return std::move(RunRequest().script(write_file("broken.py", "pass\ndef broken(:\n"))); },
       1, std::nullopt, {"broken.py\", line 2\n    def broken(:\n               ^\nSyntaxError: invalid syntax\n"}},
      {"system_exit", [] { return std::move(RunRequest().source("raise SystemExit(3)")); }, 3, "", {}},
  };
  // The cases' request lambdas run only inside the scenario process, never while this list is
  // built.
  return cases;
}

// Each case runs in a process of its own; the session must end with the
// interpreter finalised.
[[maybe_unused]] const bool session_cases_registered = [] {
  // Runs during static initialisation, so every case is in scenarios() before any test or scenario
  // starts.
  for (const SessionCase& c : session_cases()) {
    scenarios()[c.name] = [&c] {
      // The request is built here, in the scenario process, so files written by write_file and
      // directories named by scratch belong to that process.
      int result = c.request().run_sync();
      // Holds for every ending, including failures that come before any script runs, such as a bad
      // environment name.
      SCENARIO_CHECK(norvale_is_python_initialized() == 0);
      // NORVALE_FIRST is set before the empty name fails, so this shows that variables set before
      // the failure are still set.
      if (std::string(c.name) == "env_empty_name") {
        SCENARIO_CHECK(getenv("NORVALE_FIRST") != nullptr);
      }
      return result;
    };
  }
  // The bool is only there so the lambda runs once; its value is never read.
  return true;
}();

// gtest uses this to print a parameter, and the std::function member has nothing readable to show.
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class FreshStart : public testing::TestWithParam<SessionCase> {};

TEST_P(FreshStart, EndsWithItsResultAndMessages) {
  const SessionCase& c = GetParam();
  auto result = run_scenario(c.name);
  // Standard error goes into the failure message, since it usually tells why the code differs.
  EXPECT_EQ(result.exit_code(), c.result) << result.err;
  if (c.err) {
    EXPECT_EQ(result.err, *c.err);
  }
  for (const std::string& part : c.err_has) {
    EXPECT_NE(result.err.find(part), std::string::npos) << "missing: " << part << "\n" << result.err;
  }
  EXPECT_EQ(result.out, c.out);
}

// The name generator gives each case the test name Session/FreshStart.<name>.
INSTANTIATE_TEST_SUITE_P(Session, FreshStart, testing::ValuesIn(session_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The program name holds a space and a non-ASCII character. The Python source spells that
// character as an escape, so the comparison sees the interpreter's decoding of the bytes passed
// in.
NORVALE_SCENARIO(argv_is_the_program_name) {
  return RunRequest()
      .program_name("my prog \u00e9")
      .source("import sys\nassert sys.argv == ['my prog \\u00e9'], sys.argv\n")
      .run_sync();
}

TEST(Session, ArgvHoldsExactlyTheProgramName) {
  auto result = run_scenario("argv_is_the_program_name");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

NORVALE_SCENARIO(print_executable) {
  return RunRequest()
      .source("import sys\nprint(sys.executable, sys._base_executable == sys.executable)\n")
      .run_sync();
}

// sys.executable is the interpreter entry "python3" beside the executable
// where that is the executable itself under another name; anything else
// there (nothing, another program, a link elsewhere) leaves the executable.
TEST(Session, ExecutableIsTheInterpreterEntryBesideTheExecutableWhereThereIsOne) {
  // The test binary itself; each case runs it again under another path.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry)> make;
    bool is_entry;
  };
  // "link" is a relative symlink to app, so it resolves to the same file; "link elsewhere" points
  // to another program.
  const Case cases[] = {
      {"link", [](const fs::path& entry) { fs::create_symlink("app", entry); }, true},
      {"hard link", [&](const fs::path& entry) { fs::create_hard_link(self, entry); }, true},
      {"none", [](const fs::path&) {}, false},
      {"another program", [](const fs::path& entry) { std::ofstream(entry) << "#!/bin/sh\n"; }, false},
      {"link elsewhere", [](const fs::path& entry) { fs::create_symlink("/bin/sh", entry); }, false},
  };
  // Beside the tests' folder, at its depth: the executable finds its
  // libraries relative to itself.
  const fs::path dir =
      self.parent_path().parent_path() / ("executable_entry_" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, because create_symlink and create_hard_link fail
    // if python3 is already there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path app = dir / "app";
    fs::create_hard_link(self, app);  // the same file, run as dir/app
    c.make(dir / "python3");
    // The child is this same test binary, run as dir/app, executing the print_executable scenario.
    auto result = run_child({app.string(), "--scenario", "print_executable"});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    // The second field is always " True": sys._base_executable follows sys.executable in every
    // case.
    EXPECT_EQ(result.out, ((c.is_entry ? dir / "python3" : app).string() + " True\n"));
  }
  fs::remove_all(dir);
}

// Read by the module_paths_go_to_the_front scenario through its REQUESTED and PTH_TARGET
// variables. The last assert checks that no helper names are left behind in __main__'s globals.
constexpr const char kPathCheck[] = R"(
import os, sys
requested = os.environ["REQUESTED"].split(os.pathsep)
assert sys.path[:len(requested)] == requested, sys.path
norm = lambda p: os.path.normcase(os.path.abspath(p))
rest = [norm(p) for p in sys.path[len(requested):]]
for p in requested:
    # Only the requested spelling remains, at the front.
    assert norm(p) not in rest, (p, sys.path)
# site.addsitedir ran for the existing directory: its .pth file was read.
assert os.environ["PTH_TARGET"] in sys.path, sys.path
g = globals()
assert "_kestrune_paths" not in g and "_kestrune_norm" not in g and "_p" not in g
)";

NORVALE_SCENARIO(module_paths_go_to_the_front) {
  std::string site_dir = scratch("site");
  std::string target = scratch("from_pth");
  fs::create_directories(site_dir);
  fs::create_directories(target);
  // addsitedir reads this .pth file, and the one line in it adds target to sys.path.
  std::ofstream(site_dir + "/extra.pth") << target << "\n";
  // Normalises to site_dir, which PYTHONPATH already puts on sys.path, so the check can see that
  // only this spelling remains and that it stands at the front.
  std::string respelled = site_dir + "/../site";
  // Never created: it must still stand at the front, but as a missing directory it has no .pth
  // file to read.
  std::string missing = scratch("does_not_exist");
  // The existing directory is on sys.path already, spelled differently.
  return RunRequest()
      .env("PYTHONPATH", site_dir)
      .module_paths({respelled, missing})
      .env("REQUESTED", respelled + ":" + missing)
      .env("PTH_TARGET", target)
      .source(kPathCheck)
      .run_sync();
}

TEST(Session, ModulePathsStandAtTheFrontOnceAndExistingOnesAreSiteDirs) {
  auto result = run_scenario("module_paths_go_to_the_front");
  EXPECT_EQ(result.exit_code(), 0) << result.err;
}

constexpr const char kPrintPath[] = "import sys\nprint(sys.path)\n";

NORVALE_SCENARIO(path_without_module_paths) {
  return RunRequest().source(kPrintPath).run_sync();
}
// An empty list, unlike no call at all, must still leave sys.path as the interpreter built it.
NORVALE_SCENARIO(path_with_empty_module_paths) {
  return RunRequest().module_paths({}).source(kPrintPath).run_sync();
}

TEST(Session, AbsentAndEmptyModulePathsLeaveSysPathAsBuilt) {
  auto absent = run_scenario("path_without_module_paths");
  auto empty = run_scenario("path_with_empty_module_paths");
  EXPECT_EQ(absent.exit_code(), 0) << absent.err;
  EXPECT_EQ(empty.exit_code(), 0) << empty.err;
  // Without this, two empty outputs would also count as equal.
  EXPECT_NE(absent.out, "");
  EXPECT_EQ(absent.out, empty.out);
}

}  // namespace
