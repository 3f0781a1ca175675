#include "desktop_scenarios.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "desktop_fixture.h"
#include "desktop_integration.h"
#include "desktop_internal.h"
#include "recent_children.h"
#include "scenario.h"

namespace desktop_test {

namespace {

const char* level_name(GLogLevelFlags level) {
  switch (level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR: return "ERROR";
    case G_LOG_LEVEL_CRITICAL: return "CRITICAL";
    case G_LOG_LEVEL_WARNING: return "WARNING";
    case G_LOG_LEVEL_MESSAGE: return "MESSAGE";
    case G_LOG_LEVEL_INFO: return "INFO";
    case G_LOG_LEVEL_DEBUG: return "DEBUG";
    default: return "OTHER";
  }
}

}  // namespace

static GLogWriterOutput print_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                                  gpointer) {
  const char* domain = "-";
  const char* message = "";
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      domain = static_cast<const char*>(fields[i].value);
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = static_cast<const char*>(fields[i].value);
    }
  }
  // Debug and informational messages of the stack's own domains (GLib, GIO,
  // GDK) come and go with its versions: GLib 2.90 logs at debug level that
  // GDK's display start unsets DESKTOP_STARTUP_ID after GLib's threads
  // exist, and GIO which VFS it chose, in any GTK program. Ours have no
  // domain; warnings and criticals are shown whatever their domain.
  const bool own = std::strcmp(domain, "-") == 0;
  if (!own && (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) return G_LOG_WRITER_HANDLED;
  std::printf("log %s %s %s\n", level_name(level), domain, message);
  std::fflush(stdout);
  return G_LOG_WRITER_HANDLED;
}

void print_logs_to_stdout() { g_log_set_writer_func(print_log, nullptr, nullptr); }

namespace {

const char* or_dash(const char* s) { return s != nullptr ? s : "-"; }

void print_record() {
  std::printf("record %s %s %s\n", or_dash(installed_entry), or_dash(runtime_dir),
              or_dash(instance_marker));
  std::fflush(stdout);
}

void install_from_environment() {
  print_logs_to_stdout();
  std::printf("pid %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  const char* executable = g_getenv("DESKTOP_TEST_EXE");
  SCENARIO_CHECK(executable != nullptr);
  if (g_getenv("DESKTOP_TEST_OBEY_MODES") != nullptr) SCENARIO_CHECK(obey_file_modes());
  if (const char* mask = g_getenv("DESKTOP_TEST_UMASK")) umask(static_cast<mode_t>(std::strtol(mask, nullptr, 8)));
  install_desktop_entry(executable);
  print_record();
}

// Replaces the lock file by a directory, so that no lock can be taken.
void block_lock() {
  g_autofree char* lock = g_strconcat(runtime_dir, ".lock", nullptr);
  g_autofree char* aside = g_strconcat(lock, ".aside", nullptr);
  SCENARIO_CHECK(rename(lock, aside) == 0);
  SCENARIO_CHECK(mkdir(lock, 0700) == 0);
  remove_desktop_entry();
  print_record();
  SCENARIO_CHECK(rmdir(lock) == 0);
  SCENARIO_CHECK(rename(aside, lock) == 0);
}

// What DESKTOP_TEST_BETWEEN asks for between installation and cleanup.
void between_install_and_cleanup() {
  const std::string action = g_getenv("DESKTOP_TEST_BETWEEN") ? g_getenv("DESKTOP_TEST_BETWEEN") : "";
  if (action == "foreign-entry") {
    write_file(installed_entry, "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");
  } else if (action == "symlinked-entry") {
    std::string target = std::string(installed_entry) + ".real";
    SCENARIO_CHECK(rename(installed_entry, target.c_str()) == 0);
    SCENARIO_CHECK(symlink(target.c_str(), installed_entry) == 0);
  } else if (action == "unopenable-dir") {
    SCENARIO_CHECK(obey_file_modes());
    SCENARIO_CHECK(chmod(runtime_dir, 0300) == 0);
  } else if (action == "lock-blocked") {
    block_lock();
  } else if (action == "read-own-marker") {
    // As a program reading the files of its process might.
    g_autofree char* contents = nullptr;
    SCENARIO_CHECK(g_file_get_contents(instance_marker, &contents, nullptr, nullptr));
  } else if (action == "symlinked-area") {
    // The area moved aside, and a link to it in its place.
    const std::string aside = std::string(runtime_dir) + ".aside";
    SCENARIO_CHECK(rename(runtime_dir, aside.c_str()) == 0);
    SCENARIO_CHECK(symlink(aside.c_str(), runtime_dir) == 0);
  } else {
    SCENARIO_CHECK(action.empty());
  }
}

}  // namespace

// The installation alone; the process then ends as runner does, without
// exit handlers.
NORVALE_SCENARIO(install) {
  install_from_environment();
  std::_Exit(0);
}

// The installation, then the ordinary exit: the exit handler cleans up.
NORVALE_SCENARIO(install_and_exit) {
  install_from_environment();
  return 0;
}

// The installation, DESKTOP_TEST_BETWEEN, the cleanup; then the cleanup once
// more after the files were put back, which must find nothing to do.
NORVALE_SCENARIO(install_and_clean_up) {
  install_from_environment();
  between_install_and_cleanup();
  g_autofree char* marker = g_strdup(instance_marker);
  remove_desktop_entry();
  print_record();
  if (marker != nullptr && g_strcmp0(g_getenv("DESKTOP_TEST_BETWEEN"), "unopenable-dir") != 0) {
    // The marker put back must survive a second call, which has no record.
    g_autofree char* dir = g_path_get_dirname(marker);
    const bool dir_existed = exists(dir);
    write_file(marker, "");
    remove_desktop_entry();
    SCENARIO_CHECK(exists(marker));
    SCENARIO_CHECK(std::remove(marker) == 0);
    if (!dir_existed) SCENARIO_CHECK(rmdir(dir) == 0);
  }
  std::_Exit(0);
}

// The installation and DESKTOP_TEST_BETWEEN, after which it prints
// "waiting"; then, once standard input has ended, the cleanup.
NORVALE_SCENARIO(install_and_wait) {
  install_from_environment();
  between_install_and_cleanup();
  std::printf("waiting\n");
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  remove_desktop_entry();
  print_record();
  std::_Exit(0);
}

// The installation while another process holds the lock and keeps it.
NORVALE_SCENARIO(install_while_the_lock_is_held) {
  g_autofree char* dir = desktop_runtime_dir_path();
  int held[2], release[2];
  SCENARIO_CHECK(pipe(held) == 0 && pipe(release) == 0);
  const pid_t holder = fork();
  if (holder == 0) {
    DesktopEntryLock lock(dir);
    SCENARIO_CHECK(lock.held() && write(held[1], "h", 1) == 1);
    char byte;
    (void)!read(release[0], &byte, 1);
    std::_Exit(0);
  }
  char byte;
  SCENARIO_CHECK(read(held[0], &byte, 1) == 1);
  alarm(60);  // rather than a wait without end
  install_from_environment();
  SCENARIO_CHECK(write(release[1], "r", 1) == 1);
  SCENARIO_CHECK(waitpid(holder, nullptr, 0) == holder);
  std::_Exit(0);
}

// A cleanup without an installation: nothing may be touched.
NORVALE_SCENARIO(clean_up_only) {
  print_logs_to_stdout();
  remove_desktop_entry();
  remove_desktop_entry();
  print_record();
  std::_Exit(0);
}

// The installation, then DESKTOP_TEST_SIGNAL sent to itself while the main
// loop runs.
NORVALE_SCENARIO(install_and_signal) {
  install_from_environment();
  const int signum = std::atoi(g_getenv("DESKTOP_TEST_SIGNAL"));
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  SCENARIO_CHECK(kill(getpid(), signum) == 0);
  g_main_loop_run(loop);
  return 3;  // not reached: the signal ends the process
}

// The installation, DESKTOP_TEST_SIGNAL sent to itself, and before the main
// loop has dispatched it, a child made by fork: prints "child N", N the
// signal that ended the child (0 if none did), then lets the main loop end
// the process.
// With DESKTOP_TEST_BLOCKED set, the thread blocks the signal throughout,
// so that it is still waiting for a thread to take it when the fork comes.
NORVALE_SCENARIO(install_signal_and_fork) {
  const int signum = std::atoi(g_getenv("DESKTOP_TEST_SIGNAL"));
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signum);
  const bool blocked = g_getenv("DESKTOP_TEST_BLOCKED") != nullptr;
  if (blocked) SCENARIO_CHECK(pthread_sigmask(SIG_BLOCK, &only, nullptr) == 0);
  install_from_environment();
  SCENARIO_CHECK(kill(getpid(), signum) == 0);
  const pid_t child = fork();
  if (child == 0) std::_Exit(0);
  int status = 0;
  SCENARIO_CHECK(waitpid(child, &status, 0) == child);
  std::printf("child %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  std::fflush(stdout);
  if (blocked) SCENARIO_CHECK(pthread_sigmask(SIG_UNBLOCK, &only, nullptr) == 0);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 3;  // not reached: the signal ends the process
}

namespace {

// Lets the scenario's output end with the scenario, not with its children.
void leave_output() {
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
}

// A copy made by fork that waits for a signal to end it, returned once its
// fork handlers have run (until then the child is still taking the
// application's signal state over).
pid_t fork_waiting_copy() {
  int ready[2];
  SCENARIO_CHECK(pipe2(ready, O_CLOEXEC) == 0);
  const pid_t child = fork();
  if (child == 0) {
    leave_output();
    close(ready[0]);
    close(ready[1]);
    for (;;) pause();
  }
  SCENARIO_CHECK(child > 0);
  close(ready[1]);
  char byte;
  SCENARIO_CHECK(read(ready[0], &byte, 1) == 0);
  close(ready[0]);
  return child;
}

// A child that runs another program, returned once it runs it.
pid_t start_other_program() {
  int ready[2];
  SCENARIO_CHECK(pipe2(ready, O_CLOEXEC) == 0);
  const pid_t child = fork();
  if (child == 0) {
    leave_output();
    execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  SCENARIO_CHECK(child > 0);
  close(ready[1]);
  char byte;
  SCENARIO_CHECK(read(ready[0], &byte, 1) == 0);  // closed by the exec
  close(ready[0]);
  return child;
}

volatile sig_atomic_t interrupts = 0;

void count_interrupt(int) { interrupts = interrupts + 1; }

// A copy made by fork that counts the SIGINTs it gets: it waits for the
// first, then a while longer for any more, and exits with their number.
pid_t fork_interrupt_counting_copy() {
  const pid_t child = fork();
  if (child == 0) {
    leave_output();
    sigset_t interrupt, waiting;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &waiting);
    sigdelset(&waiting, SIGINT);
    struct sigaction counting {};
    counting.sa_handler = count_interrupt;
    sigaction(SIGINT, &counting, nullptr);
    while (interrupts == 0) sigsuspend(&waiting);
    sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    struct timespec rest = {2, 0};
    while (nanosleep(&rest, &rest) != 0) {
    }
    std::_Exit(interrupts);
  }
  SCENARIO_CHECK(child > 0);
  return child;
}

}  // namespace

// The installation, a copy made by fork that waits for a signal to end it,
// and the end of the process without a cleanup, as SIGKILL ends it. Prints
// "copy P".
NORVALE_SCENARIO(install_fork_and_vanish) {
  install_from_environment();
  const pid_t copy = fork_waiting_copy();
  std::printf("copy %d\n", static_cast<int>(copy));
  std::fflush(stdout);
  std::_Exit(0);
}

// The installation in a process group of its own; a copy made by fork that
// counts SIGINTs, and a moment later SIGINT to the whole group, as Ctrl-C
// sends it. Prints "copy P" and lets the main loop end the process.
NORVALE_SCENARIO(install_fork_and_interrupt_the_group) {
  SCENARIO_CHECK(setpgid(0, 0) == 0);
  install_from_environment();
  const pid_t copy = fork_interrupt_counting_copy();
  std::printf("copy %d\n", static_cast<int>(copy));
  std::fflush(stdout);
  g_usleep(300'000);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  SCENARIO_CHECK(kill(0, SIGINT) == 0);
  g_main_loop_run(loop);
  return 3;  // not reached: the signal ends the process
}

// The installation; a copy made by fork, then, past the ending signal's
// latency, a child that runs another program and another copy; then
// DESKTOP_TEST_SIGNAL sent to itself. Prints "earlier copy P", "copy P",
// "other program P" and "copy started U us before the signal" (at most:
// a loaded machine may have kept this process waiting longer than the
// latency), and lets the main loop end the process.
NORVALE_SCENARIO(install_start_children_and_signal) {
  install_from_environment();
  const int signum = std::atoi(g_getenv("DESKTOP_TEST_SIGNAL"));
  const pid_t earlier = fork_waiting_copy();
  g_usleep(kSignalLatencyNanoseconds / 1000 + 200'000);
  const pid_t other = start_other_program();
  const std::int64_t before_copy = boot_clock_nanoseconds();
  const pid_t copy = fork_waiting_copy();
  std::printf("earlier copy %d\ncopy %d\nother program %d\n", static_cast<int>(earlier),
              static_cast<int>(copy), static_cast<int>(other));
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  std::printf("copy started %lld us before the signal\n",
              static_cast<long long>((boot_clock_nanoseconds() - before_copy) / 1000));
  std::fflush(stdout);
  SCENARIO_CHECK(kill(getpid(), signum) == 0);
  g_main_loop_run(loop);
  return 3;  // not reached: the signal ends the process
}

Outcome run_desktop_scenario(const std::string& scenario, const std::string& executable,
                             norvale_test::ChildOptions options) {
  options.env["DESKTOP_TEST_EXE"] = executable;
  Outcome outcome;
  outcome.child = norvale_test::run_scenario(scenario, options);
  std::istringstream lines(outcome.child.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("pid ", 0) == 0) outcome.pid = std::atoi(line.c_str() + 4);
    if (line.rfind("log ", 0) == 0) outcome.logs.push_back(line.substr(4));
    if (line.rfind("record ", 0) == 0) outcome.records.push_back(line.substr(7));
  }
  return outcome;
}

}  // namespace desktop_test
