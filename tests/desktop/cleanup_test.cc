// remove_desktop_entry and on_terminate_signal: who removes what, with other
// instances alive or gone, and the ways a process ends.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "desktop_fixture.h"
#include "desktop_scenarios.h"
#include "recent_children.h"

namespace {

using namespace desktop_test;

// A process ID that no process can have: the kernel hands out IDs below
// pid_max only.
pid_t never_a_process() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  file >> pid_max;
  return static_cast<pid_t>(pid_max);
}

struct Installed {
  XdgTree tree;
  FakeBundle bundle = make_bundle(tree.root + "/bundle");
  norvale_test::ChildOptions options = tree.options();

  Installed() {
    write_file(bundle.first_template(), template_text("App"));
    write_file(bundle.icon(), "icon");
  }
  void add_marker(const std::string& name) { write_file(tree.runtime_area() + "/" + name, ""); }
  // A marker that this process holds locked, as a live instance holds its
  // own; `lock` is F_OFD_SETLK or F_SETLK. The descriptor keeps the lock.
  int add_locked_marker(const std::string& name, int lock) {
    add_marker(name);
    const int fd = open((tree.runtime_area() + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, lock, &whole), 0);
    return fd;
  }
  Outcome run(const char* scenario) { return run_desktop_scenario(scenario, bundle.executable, options); }

  std::string record_of(const Outcome& o) const {
    return tree.user_entry() + " " + tree.runtime_area() + " " + tree.marker(o.pid);
  }
};

TEST(Cleanup, WithoutAnInstallationTouchesNothing) {
  Installed s;
  Outcome o = s.run("clean_up_only");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, std::vector<std::string>{kEmptyRecord});
  EXPECT_FALSE(exists(s.tree.base_dir()));
}

TEST(Cleanup, LastInstanceRemovesEntryIconAndDirectoryButNotTheLock) {
  Installed s;
  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, (std::vector<std::string>{s.record_of(o), kEmptyRecord}));
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.runtime_area()));
  EXPECT_TRUE(exists(s.tree.lock_file()));
  EXPECT_EQ(list_dir(s.tree.base_dir()), std::vector<std::string>{APPLICATION_ID ".lock"});
}

TEST(Cleanup, TheExitHandlerCleansUpOnAnOrdinaryExit) {
  Installed s;
  Outcome o = s.run("install_and_exit");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, std::vector<std::string>{s.record_of(o)});
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.runtime_area()));
}

struct MarkerCase {
  const char* name;
  std::vector<std::string> before;  // names put into the runtime directory first
  std::vector<std::string> locked;  // of those, the ones that a live instance holds
  std::vector<std::string> after;   // what the cleanup leaves there
  bool entry_stays;
  int lock = F_OFD_SETLK;  // how the live instances hold theirs
};

// The lock alone tells a live instance: the process ID in a marker's name
// is soon another process's (here this test's own, or 1, which every
// sandbox's PID namespace has).
TEST(Cleanup, ScansTheMarkersOfOtherInstances) {
  const std::string live = std::to_string(getpid());
  const std::string stale = std::to_string(never_a_process());
  const std::string parent = std::to_string(getppid());
  const MarkerCase cases[] = {
      {"another live instance", {live}, {live}, {live, "icon.png"}, true},
      {"another live instance of an older version, with a process's lock",
       {live}, {live}, {live, "icon.png"}, true, F_SETLK},
      {"a stale marker", {stale}, {}, {}, false},
      {"a stale marker after a live one", {live, stale}, {live}, {live, "icon.png"}, true},
      {"a stale marker of a process ID that runs now", {parent}, {}, {}, false},
      {"a stale marker of process 1", {"1", "2-1"}, {}, {}, false},
      {"names that are no instance",
       {"0", "-3", "12abc", "007x", "4294967295", "99999999999999999999", stale},
       {},
       {"-3", "0", "007x", "12abc", "4294967295", "99999999999999999999"},
       false},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Installed s;
    for (const std::string& name : c.before) s.add_marker(name);
    std::vector<int> held;
    for (const std::string& name : c.locked) held.push_back(s.add_locked_marker(name, c.lock));
    Outcome o = s.run("install_and_clean_up");
    for (int fd : held) close(fd);
    EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
    EXPECT_EQ(o.records, (std::vector<std::string>{s.record_of(o), kEmptyRecord}));
    EXPECT_EQ(list_dir(s.tree.runtime_area()), c.after);
    EXPECT_EQ(exists(s.tree.user_entry()), c.entry_stays);
    EXPECT_FALSE(exists(s.tree.marker(o.pid)));
  }
}

TEST(Cleanup, LeavesAReplacedEntryInPlace) {
  struct Replacement {
    const char* between;
    bool (*still_there)(const std::string& path);
  };
  const Replacement replacements[] = {
      {"foreign-entry",
       [](const std::string& p) { return read_file(p).value_or("").find("Name=Mine") != std::string::npos; }},
      {"symlinked-entry",
       [](const std::string& p) { return g_file_test(p.c_str(), G_FILE_TEST_IS_SYMLINK) != 0; }},
  };
  for (const Replacement& r : replacements) {
    SCOPED_TRACE(r.between);
    Installed s;
    s.options.env["DESKTOP_TEST_BETWEEN"] = r.between;
    Outcome o = s.run("install_and_clean_up");
    EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
    EXPECT_EQ(o.records, (std::vector<std::string>{s.record_of(o), kEmptyRecord}));
    EXPECT_TRUE(r.still_there(s.tree.user_entry()));
    EXPECT_FALSE(exists(s.tree.runtime_area()));
  }
}

TEST(Cleanup, UnreadableRuntimeDirectoryMakesTheInstanceTheLast) {
  Installed s;
  const std::string live = std::to_string(getpid());
  s.add_marker(live);
  s.options.env["DESKTOP_TEST_BETWEEN"] = "unopenable-dir";
  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, (std::vector<std::string>{s.record_of(o), kEmptyRecord}));
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.icon_copy()));
  EXPECT_TRUE(exists(s.tree.marker(getpid())));
  EXPECT_FALSE(exists(s.tree.marker(o.pid)));
}

TEST(Cleanup, WithoutTheLockKeepsTheRecordForALaterTry) {
  Installed s;
  s.options.env["DESKTOP_TEST_BETWEEN"] = "lock-blocked";
  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  // Installed; the blocked try leaves everything; the later one cleans up.
  EXPECT_EQ(o.records,
            (std::vector<std::string>{s.record_of(o), s.record_of(o), kEmptyRecord}));
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.runtime_area()));
}

TEST(Cleanup, TerminationSignalsCleanUpAndThenEndTheProcessByTheSignal) {
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    Installed s;
    s.options.env["DESKTOP_TEST_SIGNAL"] = std::to_string(signum);
    Outcome o = s.run("install_and_signal");
    EXPECT_EQ(o.child.term_signal(), signum) << o.child.err;
    EXPECT_EQ(o.records, std::vector<std::string>{s.record_of(o)});
    EXPECT_FALSE(exists(s.tree.user_entry()));
    EXPECT_FALSE(exists(s.tree.runtime_area()));
    EXPECT_TRUE(exists(s.tree.lock_file()));
  }
}

// Ctrl-C ended a pool's workers, and the pool made new ones before the main
// loop ended the application: nothing else would end them afterwards.
// Also where the forking thread blocks the signal, and no thread has taken
// it yet when the fork comes (the program's threads may block it).
TEST(Cleanup, AChildMadeByForkAfterTheEndingSignalCameEndsByItToo) {
  for (const bool blocked : {false, true}) {
    for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(signum)) + (blocked ? ", blocked" : ""));
      Installed s;
      s.options.env["DESKTOP_TEST_SIGNAL"] = std::to_string(signum);
      if (blocked) s.options.env["DESKTOP_TEST_BLOCKED"] = "1";
      Outcome o = s.run("install_signal_and_fork");
      EXPECT_EQ(o.child.term_signal(), signum) << o.child.err;
      EXPECT_NE(o.child.out.find("child " + std::to_string(signum) + "\n"), std::string::npos)
          << o.child.out;
      EXPECT_FALSE(exists(s.tree.runtime_area()));
    }
  }
}

// The number on the scenario's line "`label` N" (a process ID), or 0.
int printed_number(const std::string& out, const std::string& label) {
  const std::string line_start = "\n" + label + " ";
  const size_t at = ("\n" + out).find(line_start);
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + line_start.size() - 1);
}

// The scenario's children are the test's once the scenario is gone, so that
// one that ended at once is still there to be asked how it ended.
struct AdoptingOrphans {
  AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

struct Watched {
  pid_t pid;
  int pidfd;
  explicit Watched(pid_t child)
      : pid(child), pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0))) {}
  ~Watched() {
    if (pidfd < 0) return;
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    waitpid(pid, nullptr, 0);
    close(pidfd);
  }
  // The signal that ended it within that time; 0 if it still runs, -1 if it
  // exited.
  int ended_by_within(int milliseconds) {
    const int status = status_within(milliseconds);
    if (status == -1) return 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  // Its exit status within that time; -1 if it still runs or did not exit.
  int exited_with_within(int milliseconds) {
    const int status = status_within(milliseconds);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Its wait status, or -1 if it still runs after that time.
  int status_within(int milliseconds) {
    struct pollfd entry = {pidfd, POLLIN, 0};
    if (poll(&entry, 1, milliseconds) != 1) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    close(pidfd);
    pidfd = -1;
    return status;
  }
};

// The signal came, but the thread that it woke had yet to run when another
// thread started a child (a pool replacing the workers Ctrl-C ended): that
// child ends too. Children that were there before, or that run another
// program, are left alone, as the signal would leave them.
// Which children count is a matter of time, so a run where the scenario
// itself was kept waiting too long for that (a loaded machine) is run again.
TEST(Cleanup, ChildrenOfThisExecutableStartedAsTheEndingSignalCameEndToo) {
  AdoptingOrphans adopting;
  for (int attempt = 1;; ++attempt) {
    Installed s;
    s.options.env["DESKTOP_TEST_SIGNAL"] = std::to_string(SIGTERM);
    Outcome o = s.run("install_start_children_and_signal");
    EXPECT_EQ(o.child.term_signal(), SIGTERM) << o.child.err;
    Watched earlier(printed_number(o.child.out, "earlier copy"));
    Watched copy(printed_number(o.child.out, "copy"));
    Watched other(printed_number(o.child.out, "other program"));
    ASSERT_GE(earlier.pidfd, 0) << o.child.out;
    ASSERT_GE(copy.pidfd, 0) << o.child.out;
    ASSERT_GE(other.pidfd, 0) << o.child.out;
    // Well within the latency, with room for the start time's clock ticks.
    constexpr int kPromptMicroseconds = kSignalLatencyNanoseconds / 1000 / 2;
    if (printed_number(o.child.out, "copy started") > kPromptMicroseconds) {
      if (attempt < 5) continue;
      GTEST_SKIP() << "the scenario never signalled promptly: " << o.child.out;
    }
    // SIGINT, whatever the application ends by: Python's KeyboardInterrupt
    // lets a pool's worker give up the locks it shares with the older ones.
    EXPECT_EQ(copy.ended_by_within(10'000), SIGINT);
    EXPECT_EQ(earlier.ended_by_within(500), 0);
    EXPECT_EQ(other.ended_by_within(0), 0);
    EXPECT_FALSE(exists(s.tree.runtime_area()));
    return;
  }
}

// A copy made by fork shares the marker's open file, and with it the lock:
// one that outlives the instance must not keep it alive for the others.
TEST(Cleanup, AChildMadeByForkDoesNotKeepAnEndedInstanceAlive) {
  AdoptingOrphans adopting;
  Installed s;
  Outcome vanished = s.run("install_fork_and_vanish");
  EXPECT_EQ(vanished.child.exit_code(), 0) << vanished.child.err;
  Watched copy(printed_number(vanished.child.out, "copy"));
  ASSERT_GE(copy.pidfd, 0) << vanished.child.out;
  ASSERT_EQ(copy.ended_by_within(0), 0);
  ASSERT_TRUE(exists(s.tree.marker(vanished.pid)));

  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.runtime_area()));
}

// Ctrl-C reaches every process of the foreground group once: a child that
// was in the group when it came, started a moment before, is not given a
// second one (which would break into what its KeyboardInterrupt does).
TEST(Cleanup, AChildInTheGroupGetsCtrlCOnce) {
  AdoptingOrphans adopting;
  Installed s;
  Outcome o = s.run("install_fork_and_interrupt_the_group");
  EXPECT_EQ(o.child.term_signal(), SIGINT) << o.child.err;
  Watched copy(printed_number(o.child.out, "copy"));
  ASSERT_GE(copy.pidfd, 0) << o.child.out;
  EXPECT_EQ(copy.exited_with_within(10'000), 1);
}

}  // namespace
