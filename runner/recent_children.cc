#include "recent_children.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A small owner of a file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ProcessStart {
  pid_t parent = 0;
  char state = '\0';
  unsigned long long start_ticks = 0;  // clock ticks of the boot clock
};

// The fields of /proc/PID/stat that tell whose child a process is and when
// it started. The command name in parentheses may hold anything, so the
// fields are read after its last ')'.
bool read_process_start(pid_t pid, ProcessStart* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char text[1024];
  const ssize_t n = read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* fields = std::strrchr(text, ')');
  if (fields == nullptr) return false;
  return std::sscanf(fields + 1,
                     " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                     &start->state, &start->parent, &start->start_ticks) == 3;
}

bool runs_file(pid_t pid, const struct stat& executable) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  struct stat info;
  return stat(path, &info) == 0 && info.st_dev == executable.st_dev &&
         info.st_ino == executable.st_ino;
}

bool is_recent_child(pid_t pid, unsigned long long since_ticks, const struct stat& executable) {
  ProcessStart start;
  return read_process_start(pid, &start) && start.parent == getpid() && start.state != 'Z' &&
         start.start_ticks >= since_ticks && runs_file(pid, executable);
}

// The descriptor keeps `pid` from naming another process once this child
// has been waited for, between the check and the signal. (Called through
// syscall: glibc 2.36's <sys/pidfd.h> declares its wrappers without C
// linkage.)
void signal_if_recent_child(pid_t pid, unsigned long long since_ticks,
                            const struct stat& executable, int signum) {
  if (!is_recent_child(pid, since_ticks, executable)) return;
  Descriptor child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (child.get() < 0 || !is_recent_child(pid, since_ticks, executable)) return;
  syscall(SYS_pidfd_send_signal, child.get(), signum, nullptr, 0);
}

}  // namespace

std::int64_t boot_clock_nanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void signal_children_started_since(std::int64_t since, int signum) {
  struct stat executable;
  if (stat("/proc/self/exe", &executable) != 0) return;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return;
  const std::int64_t nanoseconds_per_tick = 1'000'000'000 / ticks_per_second;
  const unsigned long long since_ticks =
      since > 0 ? static_cast<unsigned long long>(since / nanoseconds_per_tick) : 0;
  g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
  if (proc == nullptr) return;
  while (const char* name = g_dir_read_name(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (end == name || *end != '\0' || pid <= 0) continue;
    signal_if_recent_child(static_cast<pid_t>(pid), since_ticks, executable, signum);
  }
}
