// The entry through which the executable serves as the interpreter of
// multiprocessing children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "norvale.h"
#include "scenario.h"

namespace {

using namespace norvale_test;

struct MpCase {
  const char* name;
  std::vector<const char*> argv;  // nullptr entries stand for null pointers
  // 1 when the line must be recognised as a multiprocessing child's, 0 otherwise.
  int32_t expected;
};

// Descriptors of the kinds that multiprocessing passes, open in the test's
// process while the table runs; the command lines name them as {R} (a
// pipe's read end), {W} (a pipe's write end), {L} (a listening AF_UNIX
// socket), and, of the wrong kinds, {S} (a connected socket), {F} (a file),
// {X} (a closed descriptor).
class Descriptors {
 public:
  Descriptors() {
    int ends[2];
    // Every descriptor is opened close-on-exec. If pipe2 or socketpair fails, its fields stay -1,
    // and fill writes -1 into the lines.
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_end_ = ends[0];
      write_end_ = ends[1];
    }
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the family: the kernel picks a free abstract name.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
        listen(listener_, 1) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      // peer_ keeps the other end open so connected_ stays a connected socket; only connected_ is
      // named, as {S}.
      connected_ = pair[0];
      peer_ = pair[1];
    }
    // The file gives {F} a descriptor that is neither a pipe nor a socket.
    file_ = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    closed_ = dup(file_);
    // closed_ keeps the number dup returned after that descriptor is closed, so {X} names a number
    // that is not open while nothing reuses it.
    close(closed_);
  }
  ~Descriptors() {
    // closed_ is left out because it was already closed in the constructor.
    for (int fd : {read_end_, write_end_, listener_, connected_, peer_, file_}) close(fd);
  }

  // Replaces every occurrence of each mark with its descriptor's number. For example, with
  // read_end_ 5 and write_end_ 6, spawn_main(tracker_fd={W}, pipe_handle={R}) becomes
  // spawn_main(tracker_fd=6, pipe_handle=5).
  std::string fill(std::string text) const {
    for (const auto& [mark, fd] : {std::pair<std::string, int>{"{R}", read_end_},
                                   {"{W}", write_end_}, {"{L}", listener_},
                                   {"{S}", connected_}, {"{F}", file_}, {"{X}", closed_}}) {
      // The search restarts from the beginning after each replacement; the digits written never
      // contain a brace, so the loop ends.
      for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, mark.size(), std::to_string(fd));
      }
    }
    return text;
  }

 private:
  int read_end_ = -1, write_end_ = -1, listener_ = -1, connected_ = -1, peer_ = -1, file_ = -1;
  int closed_ = -1;
};

// What multiprocessing writes, as CPython's spawn.get_command_line and the
// fork server's and the resource tracker's ensure_running make it.
constexpr char kSpawn[] = "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd={W}, pipe_handle={R})";
constexpr char kTracker[] = "from multiprocessing.resource_tracker import main;main({R})";
// 3.12 and 3.13, with the program's path and __main__ to preload, and bare.
constexpr char kForkserver[] = "from multiprocessing.forkserver import main; main({L}, {R}, ['__main__'], **{'sys_path': ['/app', '/usr/lib/python313.zip'], 'main_path': '/app/main.py'})";
constexpr char kForkserverBare[] = "from multiprocessing.forkserver import main; main({L}, {R}, [], **{})";
// 3.14: an authentication pipe, and then the program's arguments after the code.
constexpr char kForkserver314[] = "from multiprocessing.forkserver import main; main({L}, {R}, ['__main__'], **{'sys_path': ['/app'], 'main_path': '/app/main.py', 'sys_argv': ['/app/main.py', \"it's\"], 'authkey_r': {R}})";
constexpr char kForkserver314Argv[] = "import sys; from multiprocessing.forkserver import main; main({L}, {R}, ['__main__', 'mp_work'], sys_argv=sys.argv[1:], **{'sys_path': ['/app'], 'main_path': '/app/main.py', 'authkey_r': {R}})";
// The flag that follows spawn's code, as the spawn cases place it after kSpawn.
constexpr char kFork[] = "--multiprocessing-fork";

// argv[0] varies between runner and python3 in cases expecting 1, while fork_flag_at_0_only shows
// that a flag in argv[0] alone is not enough.
const std::vector<MpCase> kMpCases = {
    // The lines that multiprocessing writes, with the options that
    // subprocess._args_from_interpreter_flags() puts before -c.
    {"spawn", {"runner", "-c", kSpawn, kFork}, 1},
    {"spawn_with_options", {"runner", "-OO", "-B", "-s", "-P", "-vv", "-Wdefault", "-Werror::BytesWarning", "-X", "dev", "-X", "utf8=1", "-X", "importtime", "-c", kSpawn, kFork}, 1},
    {"spawn_isolated", {"python3", "-I", "-d", "-S", "-b", "-q", "-X", "gil=0", "-X", "frozen_modules=off", "-c", kSpawn, kFork}, 1},
    {"resource_tracker", {"runner", "-s", "-c", kTracker}, 1},
    {"forkserver", {"runner", "-E", "-c", kForkserver}, 1},
    {"forkserver_bare", {"runner", "-c", kForkserverBare}, 1},
    {"forkserver_preload_tuple", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, ('mp_work',), **{})"}, 1},
    {"forkserver_314", {"runner", "-c", kForkserver314}, 1},
    {"forkserver_314_arguments", {"runner", "-P", "-c", kForkserver314Argv, "/app/main.py", "-c", "from multiprocessing.spawn import x"}, 1},
    {"forkserver_314_no_arguments", {"runner", "-c", kForkserver314Argv}, 1},
    // The folder of files that `runner *` makes.
    {"file_named_c_and_import_main_path", {"runner", "-c", "from multiprocessing.spawn import import_main_path; import_main_path('-c')"}, 0},
    {"file_before_c", {"runner", "+a", "-c", kSpawn, kFork}, 0},
    {"file_after_fork_flag", {"runner", "-c", kSpawn, kFork, "notes.md"}, 0},
    {"file_after_tracker", {"runner", "-c", kTracker, "notes.md"}, 0},
    {"spawn_without_fork_flag", {"runner", "-c", kSpawn}, 0},
    {"spawnv_passfds", {"runner", "-c", "from multiprocessing.util import spawnv_passfds; spawnv_passfds('/bin/sh', ['sh', '-c', 'id'], [])"}, 0},
    {"forkserver_other_keyword", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, [], **{'x': __import__('os').system('id')})"}, 0},
    {"forkserver_repeated_keyword", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, [], **{'main_path': 'a', 'main_path': 'b'})"}, 0},
    {"forkserver_main_path_call", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, ['__main__'], main_path='-c')"}, 0},
    {"forkserver_code_after", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, [], **{}); print(1)"}, 0},
    {"pycache_prefix_option", {"runner", "-X", "pycache_prefix=/tmp", "-c", kSpawn, kFork}, 0},
    {"x_option_with_a_path", {"runner", "-X", "utf8=/tmp", "-c", kSpawn, kFork}, 0},
    {"x_option_last", {"runner", "-X"}, 0},
    {"inspect_option", {"runner", "-i", "-c", kSpawn, kFork}, 0},
    {"module_option", {"runner", "-m", "multiprocessing.spawn", "-c", kSpawn, kFork}, 0},
    {"mixed_flag_letters", {"runner", "-Bi", "-c", kSpawn, kFork}, 0},
    // Descriptors that the line names but the process does not have as
    // multiprocessing passes them.
    {"spawn_descriptors_swapped", {"runner", "-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd={R}, pipe_handle={W})", kFork}, 0},
    {"spawn_closed_descriptor", {"runner", "-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd={W}, pipe_handle={X})", kFork}, 0},
    {"spawn_standard_descriptors", {"runner", "-c", "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=2, pipe_handle=0)", kFork}, 0},
    {"tracker_on_a_file", {"runner", "-c", "from multiprocessing.resource_tracker import main;main({F})"}, 0},
    {"forkserver_connected_socket", {"runner", "-c", "from multiprocessing.forkserver import main; main({S}, {R}, [], **{})"}, 0},
    {"forkserver_closed_authkey", {"runner", "-c", "from multiprocessing.forkserver import main; main({L}, {R}, [], **{'authkey_r': {X}})"}, 0},
    {"leading_zero", {"runner", "-c", "from multiprocessing.resource_tracker import main;main(0{R})"}, 0},
    // The old rule's cases.
    {"only_program_name", {"runner"}, 0},
    {"fork_flag_at_1", {"runner", "--multiprocessing-fork"}, 0},
    {"fork_flag_at_0_only", {"--multiprocessing-fork"}, 0},
    {"c_prefix_only", {"runner", "-c", "from multiprocessing."}, 0},
    {"c_last", {"runner", "-c"}, 0},
    {"c_upper_case", {"runner", "-C", kSpawn, kFork}, 0},
    {"c_ordinary_code", {"runner", "-c", "print(1)"}, 0},
    {"code_without_c", {"runner", kSpawn, kFork}, 0},
    {"c_followed_by_null", {"runner", "-c", nullptr, kFork}, 0},
    {"null_before_match", {"runner", nullptr, "-c", kSpawn, kFork}, 0},
    {"fork_flag_later", {"runner", "-B", "x", "--multiprocessing-fork", "tracker_fd=5"}, 0},
    {"fork_flag_at_0_with_args", {"--multiprocessing-fork", "x"}, 0},
    {"fork_flag_with_suffix", {"runner", "--multiprocessing-forkserver"}, 0},
    {"fork_flag_other_case", {"runner", "--Multiprocessing-Fork"}, 0},
    {"c_from_multiprocessing", {"runner", "-c", "from multiprocessing.spawn import spawn_main"}, 0},
    {"c_import_sys_form", {"runner", "-B", "-c", "import sys; from multiprocessing.forkserver import main"}, 0},
    {"c_without_final_dot", {"runner", "-c", "from multiprocessing import x"}, 0},
    {"c_leading_blank", {"runner", "-c", " from multiprocessing.spawn"}, 0},
    {"c_then_fork_flag", {"runner", "-c", "--multiprocessing-fork"}, 0},
    {"c_followed_by_c", {"runner", "-c", "-c", "from multiprocessing.x"}, 0},
    {"c_last_then_null", {"runner", "-c", nullptr}, 0},
};

void PrintTo(const MpCase& c, std::ostream* os) { *os << c.name; }

class MpInvocation : public testing::TestWithParam<MpCase> {};

TEST_P(MpInvocation, RecognisesExactlyMultiprocessingsCommandLines) {
  const MpCase& c = GetParam();
  // The cases that expect 1 need these descriptors open, of the named kinds, while
  // kestrune_is_mp_invocation runs, so the object lives through the call.
  const Descriptors descriptors;
  std::vector<std::string> filled;
  // A null entry becomes an empty string here only to keep filled aligned with c.argv by index;
  // the next loop passes nullptr for it.
  for (const char* arg : c.argv) filled.push_back(arg != nullptr ? descriptors.fill(arg) : "");
  std::vector<char*> argv;
  for (size_t i = 0; i < c.argv.size(); ++i) {
    argv.push_back(c.argv[i] != nullptr ? filled[i].data() : nullptr);
  }
  // As in a main argument vector, a null pointer follows the last counted entry.
  argv.push_back(nullptr);
  EXPECT_EQ(kestrune_is_mp_invocation(static_cast<int32_t>(c.argv.size()), argv.data()),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Entry, MpInvocation, testing::ValuesIn(kMpCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MpInvocationEdges, NullVectorAndShortCountsAreNoChild) {
  const Descriptors descriptors;
  std::string program = "runner", c = "-c";
  std::string code = descriptors.fill(kTracker);
  char* argv[] = {program.data(), c.data(), code.data(), nullptr};
  // A null vector, and counts of 2, 0 and -1 that cut the line before its code or leave no line,
  // all give 0; only the full count of 3 recognises the tracker line.
  EXPECT_EQ(kestrune_is_mp_invocation(3, nullptr), 0);
  EXPECT_EQ(kestrune_is_mp_invocation(2, argv), 0);
  EXPECT_EQ(kestrune_is_mp_invocation(0, argv), 0);
  EXPECT_EQ(kestrune_is_mp_invocation(-1, argv), 0);
  EXPECT_EQ(kestrune_is_mp_invocation(3, argv), 1);
}

// Prints what the check says of spawn's line naming the standard input and
// output, and naming copies of them above the standard three.
NORVALE_SCENARIO(spawn_on_standard_descriptors) {
  // The strings live until the call returns, and argv points into them.
  auto check = [](int tracker, int pipe) {
    std::string program = "runner", c = "-c", fork = kFork;
    std::string code = "from multiprocessing.spawn import spawn_main; spawn_main(tracker_fd=" +
                       std::to_string(tracker) + ", pipe_handle=" + std::to_string(pipe) + ")";
    char* argv[] = {program.data(), c.data(), code.data(), fork.data(), nullptr};
    return kestrune_is_mp_invocation(4, argv);
  };
  const int standard = check(1, 0);
  // dup gives new numbers for the same open files as standard output and input. They are left open
  // until the scenario's process ends.
  const int copies = check(dup(1), dup(0));
  std::printf("%d %d\n", standard, copies);
  return 0;
}

// Standard input and output that are pipes (a launcher's, a shell
// pipeline's) are not multiprocessing's, which passes its own above them.
TEST(MpInvocationEdges, StandardDescriptorsAreNeverMultiprocessings) {
  ChildOptions options;
  options.stdin_data = "pickled data from someone else";
  auto result = run_scenario("spawn_on_standard_descriptors", options);
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  // The same files give 0 when named as 1 and 0 but 1 when named by their copies, so only the
  // numbers themselves are refused.
  EXPECT_EQ(result.out, "0 1\n");
}

// Runs kestrune_main on "child -c CODE" with CODE from the environment.
NORVALE_SCENARIO(child_main) {
  const char* code = getenv("CHILD_CODE");
  std::string program = "child";
  std::string flag = "-c";
  std::string text = code != nullptr ? code : "";
  char* argv[] = {program.data(), flag.data(), text.data(), nullptr};
  // argv holds three entries and a terminating null, so kestrune_main sees child -c CODE.
  return kestrune_main(3, argv);
}

constexpr const char kChildCode[] = R"(
import os, sys, norvale
assert "PYTHONINSPECT" not in os.environ
assert "norvale" in sys.builtin_module_names
try:
    norvale.send_bytes(1, b"x")
except RuntimeError as e:
    print(e)
sys.stdout.write("unflushed tail")
sys.exit(int(os.environ.get("CHILD_STATUS", "0")))
)";

TEST(ChildMain, RunsAPlainInterpreterWithNorvaleAndFlushesAtExit) {
  ChildOptions options;
  // PYTHONINSPECT is set in the environment, yet the script asserts it is gone once its code runs.
  // CHILD_STATUS 5 becomes the exit status through sys.exit.
  options.env = {{"CHILD_CODE", kChildCode}, {"PYTHONINSPECT", "1"}, {"CHILD_STATUS", "5"}};
  auto result = run_scenario("child_main", options);
  EXPECT_EQ(result.exit_code(), 5) << result.err;
  // The RuntimeError's message is printed by the script; the tail written without a newline or
  // flush must still arrive, so stdout is flushed at exit.
  EXPECT_EQ(result.out,
            "Dart API DL not initialized (call Norvale_InitDartApiDL from Dart first)\n"
            "unflushed tail");
  EXPECT_EQ(result.err, "");
}

TEST(ChildMain, EmptyPythonPathCountsAsPresent) {
  ChildOptions options;
  // std::nullopt removes PYTHONHOME from the child's environment. An empty PYTHONPATH still counts
  // as set, so the child runs.
  options.env = {{"CHILD_CODE", "print('child ran')"}, {"PYTHONHOME", std::nullopt},
                 {"PYTHONPATH", ""}};
  auto result = run_scenario("child_main", options);
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_EQ(result.out, "child ran\n");
}

TEST(ChildMain, WithoutPythonHomeOrPathItRefusesWith64) {
  ChildOptions options;
  options.env = {{"CHILD_CODE", "print('must not run')"}, {"PYTHONHOME", std::nullopt},
                 {"PYTHONPATH", std::nullopt}};
  auto result = run_scenario("child_main", options);
  // With both variables removed, kestrune_main refuses before running any code, so nothing reaches
  // stdout.
  EXPECT_EQ(result.exit_code(), 64);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "[kestrune_main] neither PYTHONHOME nor PYTHONPATH is set; the embedded stdlib "
            "cannot be located. multiprocessing children must inherit the host app's "
            "environment.\n");
}

TEST(ChildMain, UncaughtExceptionsShowInTheStatus) {
  ChildOptions options;
  options.env = {{"CHILD_CODE", "raise ValueError('child failed')"}};
  auto result = run_scenario("child_main", options);
  // The uncaught exception turns into status 1, and its message appears at the end of the
  // traceback on stderr.
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_NE(result.err.find("ValueError: child failed"), std::string::npos) << result.err;
}

}  // namespace
