#include "desktop_integration.h"

#include <fcntl.h>
#include <pthread.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "checked_dir.h"
#include "desktop_internal.h"
#include "recent_children.h"

char* installed_entry = nullptr;
char* runtime_dir = nullptr;
char* instance_marker = nullptr;

namespace {

constexpr char kDesktopGroup[] = "Desktop Entry";
constexpr char kGeneratedKey[] = "X-Zemtra-Generated";
constexpr char kIconCopyName[] = "icon.png";

// How long an instance waits for another process's lock before it goes on
// without desktop integration: a holder that keeps it longer is stuck or
// foreign, and activation must not wait for it.
constexpr gint64 kLockWaitMicroseconds = 5 * G_USEC_PER_SEC;
// How many names an instance tries for its marker: its process ID, then the
// ID with "-1", "-2" and so on, taken when instances in other PID
// namespaces with the same ID hold the names before.
constexpr int kMarkerNames = 64;

// This process's marker, open and locked for as long as the process lives:
// the lock, not the process ID, tells other instances that it runs, also
// across PID namespaces. -1 while there is no marker. Atomic for the fork
// handler, which may run on any thread.
std::atomic<int> instance_marker_fd{-1};

// Reads what is left of `fd`, which must be a regular file, and adds a NUL.
bool read_whole_regular_file(int fd, char** contents, gsize* length) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  g_autoptr(GByteArray) bytes = g_byte_array_new();
  guint8 buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n > 0) {
      g_byte_array_append(bytes, buffer, static_cast<guint>(n));
    } else if (errno != EINTR) {
      return false;
    }
  }
  *length = bytes->len;
  g_byte_array_append(bytes, reinterpret_cast<const guint8*>(""), 1);
  *contents = reinterpret_cast<char*>(g_byte_array_free(g_steal_pointer(&bytes), FALSE));
  return true;
}

// As g_file_get_contents, for regular files only. Opening a FIFO would wait
// for a writer and a device might never end, with the lock held and every
// other instance waiting for it; O_NONBLOCK keeps the open from waiting.
bool read_regular_file(const char* path, int extra_flags, char** contents, gsize* length) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) return false;
  const bool read = read_whole_regular_file(fd, contents, length);
  close(fd);
  return read;
}

// user_entry_owner for the entry `name` in the directory `dir`, also
// telling the file's full length, so that an entry with bytes after a NUL
// is not taken for the text before it.
UserEntryOwner inspect_entry_in(int dir, const char* name, char** contents, gsize* length) {
  struct stat info;
  if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? UserEntryOwner::kAbsent : UserEntryOwner::kForeign;
  }
  // Only a regular file is opened: a device might act on being opened.
  if (!S_ISREG(info.st_mode)) return UserEntryOwner::kForeign;
  g_autofree char* text = nullptr;
  gsize size = 0;
  // Not following a link either: the name may have changed since fstatat.
  ScopedFd fd(checked_dir_open_file(dir, name, O_RDONLY, 0));
  if (fd.get() < 0 || !read_whole_regular_file(fd.get(), &text, &size)) {
    return UserEntryOwner::kForeign;
  }
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_data(key_file, text, static_cast<gsize>(-1), G_KEY_FILE_NONE,
                                 nullptr) ||
      !g_key_file_has_key(key_file, kDesktopGroup, kGeneratedKey, nullptr)) {
    return UserEntryOwner::kForeign;
  }
  if (contents != nullptr) *contents = g_steal_pointer(&text);
  if (length != nullptr) *length = size;
  return UserEntryOwner::kOurs;
}

bool is_sandboxed() { return g_getenv("FLATPAK_ID") != nullptr || g_getenv("SNAP") != nullptr; }

// g_key_file_load_from_file without flags, for a regular file only.
bool load_key_file(GKeyFile* key_file, const char* path) {
  g_autofree char* text = nullptr;
  gsize length = 0;
  return read_regular_file(path, 0, &text, &length) &&
         g_key_file_load_from_data(key_file, text, length, G_KEY_FILE_NONE, nullptr);
}

// Loads the bundle's template entry: beside the executable first, then one
// level up. NULL when neither loads.
GKeyFile* load_template(const char* executable_dir, const char* entry_name,
                        char** template_path) {
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  g_autofree char* first =
      g_build_filename(executable_dir, "share", "applications", entry_name, nullptr);
  if (load_key_file(key_file, first)) {
    *template_path = g_steal_pointer(&first);
    return static_cast<GKeyFile*>(g_steal_pointer(&key_file));
  }
  g_autofree char* second =
      g_build_filename(executable_dir, "..", "share", "applications", entry_name, nullptr);
  if (load_key_file(key_file, second)) {
    *template_path = g_steal_pointer(&second);
    return static_cast<GKeyFile*>(g_steal_pointer(&key_file));
  }
  return nullptr;
}

bool same_file(const char* a, const char* b) {
  struct stat info_a, info_b;
  return stat(a, &info_a) == 0 && stat(b, &info_b) == 0 && info_a.st_dev == info_b.st_dev &&
         info_a.st_ino == info_b.st_ino;
}

// True when the application is installed system-wide. An AppImage whose own
// data directory is among the system ones finds its template there, which
// does not count.
bool installed_system_wide(const char* entry_name, bool appimage_mode,
                           const char* template_path) {
  for (const char* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    g_autofree char* system_entry = g_build_filename(*dir, "applications", entry_name, nullptr);
    if (!g_file_test(system_entry, G_FILE_TEST_EXISTS)) continue;
    if (!appimage_mode || !same_file(system_entry, template_path)) return true;
  }
  return false;
}

// Takes a record lock on the whole of `fd` without waiting.
bool try_lock_whole_file(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &whole) == 0;
}

// Takes a lock on the whole of `fd` that belongs to its open file
// description rather than to the process: closing some other descriptor of
// the same file (the program reading the marker) keeps it.
bool try_lock_description(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// True when a lock on `fd`'s file is held through another open file
// description, or by a process (an instance of an older version).
bool locked_by_another(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
}

// Gives up this process's marker, and with it the lock. Also the fork
// handler of the child: a child made by fork shares the marker's open file
// description, and with it the lock, which would keep the instance alive
// after the instance ended.
void close_instance_marker() {
  const int fd = instance_marker_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

// Makes this process's marker in the runtime directory `area` and locks it
// for the life of the process, into instance_marker_fd. The first name that
// no live instance holds is taken: a marker left by an instance that is
// gone is simply reused. The marker's name, or NULL.
char* make_instance_marker(int area) {
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, close_instance_marker) == 0;
  if (!fork_handler) return nullptr;
  const int pid = static_cast<int>(getpid());
  for (int attempt = 0; attempt < kMarkerNames; ++attempt) {
    g_autofree char* name = attempt == 0 ? g_strdup_printf("%d", pid)
                                         : g_strdup_printf("%d-%d", pid, attempt);
    ScopedFd marker(checked_dir_open_file(area, name, O_RDWR | O_CREAT, 0600));
    if (marker.get() < 0) return nullptr;
    if (try_lock_description(marker.get())) {
      instance_marker_fd = marker.release();
      return static_cast<char*>(g_steal_pointer(&name));
    }
  }
  return nullptr;
}

// Copies the bundle icon into the runtime directory `area`.
bool copy_icon(int area, const char* bytes, gsize length) {
  return checked_dir_replace_file(area, kIconCopyName, bytes, length, 0644);
}

// Points "Icon" at a copy of the bundle icon in the runtime directory `dir`
// (open as `area`), which outlives a bundle that is moved or unmounted
// while the entry is in use.
void set_icon_key(GKeyFile* entry, const char* executable_dir, const char* dir, int area) {
  g_autofree char* bundle_icon = g_build_filename(executable_dir, "data", "app_icon.png", nullptr);
  g_autofree char* bytes = nullptr;
  gsize length = 0;
  if (!read_regular_file(bundle_icon, 0, &bytes, &length)) return;
  g_autofree char* copy = g_build_filename(dir, kIconCopyName, nullptr);
  const bool copied = copy_icon(area, bytes, length);
  g_key_file_set_string(entry, kDesktopGroup, "Icon", copied ? copy : bundle_icon);
}

// The entry's text for this instance.
char* render_entry(GKeyFile* entry, const char* launch_target, const char* executable_dir,
                   const char* dir, int area) {
  g_autofree char* quoted = quote_exec_argument(launch_target);
  g_autofree char* exec = g_strconcat(quoted, " %U", nullptr);
  g_key_file_set_string(entry, kDesktopGroup, "Exec", exec);
  set_icon_key(entry, executable_dir, dir, area);
  g_key_file_set_boolean(entry, kDesktopGroup, "NoDisplay", TRUE);
  g_key_file_set_boolean(entry, kDesktopGroup, kGeneratedKey, TRUE);
  g_key_file_remove_comment(entry, nullptr, nullptr, nullptr);
  return g_key_file_to_data(entry, nullptr, nullptr);
}

bool entry_is_current(const char* text, const char* existing, gsize existing_length) {
  return existing != nullptr && std::strlen(existing) == existing_length &&
         g_strcmp0(text, existing) == 0;
}

// Whatever the umask: writable by the user alone, so that no one else
// changes its Exec, and readable as the desktop's entries are.
constexpr mode_t kEntryMode = 0644;

void warn_install_failed(const char* path, int error) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Failed to install desktop entry %s: %s", path,
        g_strerror(error));
}

// Writes the entry `text` as `path`, whose checked directory is `apps`.
bool write_entry(int apps, const char* path, const char* text) {
  g_autofree char* name = g_path_get_basename(path);
  if (!checked_dir_replace_file(apps, name, text, std::strlen(text), kEntryMode)) {
    warn_install_failed(path, errno);
    return false;
  }
  return true;
}


constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The process that made the installation. A child made by fork inherits the
// record but is no instance: the cleanup stays with the installing process.
pid_t installing_process = 0;

// GLib's handlers of the termination signals, once they are claimed.
struct sigaction glib_signal_actions[NSIG] = {};

// The termination signal that the application is ending by, from its arrival
// on (the main loop has yet to dispatch it), and when it came. It lives in
// memory that the children made by fork share with the application, so that
// a child whose fork was under way when the signal came still sees it.
struct EndingSignal {
  std::atomic<int> signum{0};
  std::atomic<std::int64_t> arrival{0};  // boot clock, nanoseconds
};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);
EndingSignal* ending = nullptr;
// True in each child made by fork: its own children were not made by the
// application.
bool made_by_fork = false;

void map_ending_signal() {
  static EndingSignal unshared;
  void* page = mmap(nullptr, sizeof(EndingSignal), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ending = page == MAP_FAILED ? &unshared : new (page) EndingSignal;
}

// The first signal's arrival counts: the application ends by that one.
void note_ending_signal(int signum) {
  std::int64_t no_arrival = 0;
  ending->arrival.compare_exchange_strong(no_arrival, boot_clock_nanoseconds());
  int no_signal = 0;
  ending->signum.compare_exchange_strong(no_signal, signum);
}

void take_default_action(int signum) {
  signal(signum, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signum);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signum);
  // Still here: the first process of a PID namespace (a container without
  // an init, bwrap --as-pid-1), which the kernel spares its own default
  // actions. It ends as a shell reports a death by the signal.
  _exit(128 + signum);
}

// In a child made by fork there is no main loop to dispatch the claimed
// signals: GLib's handler would swallow them, and terminate() or Ctrl-C would
// no longer end the child. The fork handler below gives the child the default
// actions back, but a signal may come before it runs (a pool terminated as
// soon as it started its workers): this relay, the disposition in place of
// GLib's handler, takes the default action itself outside the installing
// process. getpid is a system call, safe in a handler.
void relay_termination_signal(int signum, siginfo_t* info, void* context) {
  if (getpid() == installing_process) {
    note_ending_signal(signum);
    const struct sigaction& glib = glib_signal_actions[signum];
    if ((glib.sa_flags & SA_SIGINFO) != 0) {
      glib.sa_sigaction(signum, info, context);
    } else if (glib.sa_handler != SIG_DFL && glib.sa_handler != SIG_IGN) {
      glib.sa_handler(signum);
    }
    return;
  }
  take_default_action(signum);
}

bool is_relay(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == relay_termination_signal;
}

// The mask of the thread that is forking, while the fork handlers have
// opened it for the ending signals.
thread_local sigset_t mask_before_fork;
thread_local bool mask_opened_for_fork = false;

// A fork cannot complete while a signal that its thread can take is pending:
// the kernel delivers the signal first and then forks. So the thread that
// forks takes the ending signals for the fork's duration, where the relay is
// their disposition (not where the program handles or blocks them itself):
// one that came and waits for a thread, possibly this one that blocked it,
// is relayed (and recorded) here before the child exists, and the child ends
// by it. Only one already taken by another thread, whose relay has yet to
// record it, escapes: the sweep at the end finds that child.
void open_mask_for_fork() {
  if (getpid() != installing_process) return;
  sigset_t relayed;
  sigemptyset(&relayed);
  for (const int signum : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) == 0 && is_relay(current)) sigaddset(&relayed, signum);
  }
  mask_opened_for_fork = pthread_sigmask(SIG_UNBLOCK, &relayed, &mask_before_fork) == 0;
}

void restore_mask_after_fork() {
  if (!mask_opened_for_fork) return;
  mask_opened_for_fork = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
}

// The child gets the default actions back, unless the program has put
// handlers of its own in place meanwhile. A child made after the signal that
// ends the application came (a pool replacing the workers that Ctrl-C ended)
// ends by it too, as if it had been there to get it: nothing else would end
// it once the application is gone.
void release_claims_in_child() {
  restore_mask_after_fork();
  const bool made_by_application = !made_by_fork;
  made_by_fork = true;
  for (const int signum : kTerminationSignals) {
    struct sigaction current {};
    if (sigaction(signum, nullptr, &current) == 0 && is_relay(current)) {
      signal(signum, SIG_DFL);
    }
  }
  if (!made_by_application) return;
  const int ending_signum = ending->signum.load();
  if (ending_signum != 0) take_default_action(ending_signum);
}

bool is_ignored(int signum) {
  struct sigaction current {};
  return sigaction(signum, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// GLib's handler stays what the relay calls; the relay keeps GLib's flags
// and mask.
void put_relay_in_place(int signum) {
  struct sigaction& glib = glib_signal_actions[signum];
  if (sigaction(signum, nullptr, &glib) != 0) return;
  struct sigaction relay = glib;
  relay.sa_sigaction = relay_termination_signal;
  relay.sa_flags |= SA_SIGINFO;
  sigaction(signum, &relay, nullptr);
}

// A signal that the process was started with ignored stays ignored, as
// nohup and a shell's background jobs want it (SIGHUP, SIGINT).
void claim_termination_signals() {
  if (ending == nullptr) map_ending_signal();  // before the relay can run
  bool claimed = false;
  for (const int signum : kTerminationSignals) {
    if (is_ignored(signum)) continue;
    g_unix_signal_add(signum, on_terminate_signal, GINT_TO_POINTER(signum));
    put_relay_in_place(signum);
    claimed = true;
  }
  if (claimed) pthread_atfork(open_mask_for_fork, restore_mask_after_fork, release_claims_in_child);
}

// Takes ownership of the three paths and arranges for the cleanup.
void record_installation(char* entry_path, char* dir, char* marker) {
  installing_process = getpid();
  installed_entry = entry_path;
  runtime_dir = dir;
  instance_marker = marker;
  // Once per process: claimed again, the relay would take itself for
  // GLib's handler and call itself for ever.
  static bool cleanup_arranged = false;
  if (cleanup_arranged) return;
  cleanup_arranged = true;
  std::atexit(remove_desktop_entry);
  claim_termination_signals();
}

// The one warning of a start or an end without desktop integration, for
// a place that is not this user's own or a lock that stays taken.
void warn_refused(const GError* refusal) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Desktop integration disabled: %s", refusal->message);
}

// The same for an end whose cleanup leaves the shared files as they are.
void warn_cleanup_refused(const GError* refusal) {
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Desktop entry left in place: %s", refusal->message);
}

// The runtime directory `dir` in the checked base directory, checked in
// turn; -1 when it cannot be used, after a warning when it is refused.
int open_runtime_area(int base_dir, const char* dir, bool create) {
  g_autofree char* name = g_path_get_basename(dir);
  g_autoptr(GError) refusal = nullptr;
  const int area = checked_dir_open(base_dir, name, create, &refusal);
  if (refusal != nullptr) {
    g_prefix_error(&refusal, "%s ", dir);
    warn_refused(refusal);
  }
  return area;
}

// The directory of the per-user entry at `entry_path`, checked, made when
// `create` and it is missing; -1 when it cannot be used, after a warning by
// `warn` when it is refused.
int open_applications_dir(const char* entry_path, bool create, void (*warn)(const GError*)) {
  g_autofree char* path = g_path_get_dirname(entry_path);
  g_autoptr(GError) refusal = nullptr;
  const int apps = checked_dir_open_path(path, create, &refusal);
  if (refusal != nullptr) {
    g_prefix_error(&refusal, "%s ", path);
    warn(refusal);
    errno = EPERM;
  }
  return apps;
}

// write_entry, making the entry's directory first when `*apps` is none yet.
bool make_applications_dir_and_write(ScopedFd* apps, const char* path, const char* text) {
  if (apps->get() < 0) {
    apps->reset(open_applications_dir(path, true, warn_refused));
    if (apps->get() < 0) {
      if (errno != EPERM) warn_install_failed(path, errno);
      return false;
    }
  }
  return write_entry(apps->get(), path, text);
}

// The installation's steps that run under the lock; takes `dir_owned`.
void install_locked(const char* executable_path, const char* launch_target, bool appimage_mode,
                    char* dir_owned, int base_dir) {
  g_autofree char* dir = dir_owned;
  g_autofree char* entry_name = g_strconcat(APPLICATION_ID, ".desktop", nullptr);
  g_autofree char* entry_path =
      g_build_filename(g_get_user_data_dir(), "applications", entry_name, nullptr);
  // Missing yet (then made when the entry is written), or checked.
  ScopedFd apps(open_applications_dir(entry_path, false, warn_refused));
  if (apps.get() < 0 && errno != ENOENT) return;
  g_autofree char* existing = nullptr;
  gsize existing_length = 0;
  const UserEntryOwner owner =
      apps.get() < 0 ? UserEntryOwner::kAbsent
                     : inspect_entry_in(apps.get(), entry_name, &existing, &existing_length);
  if (owner == UserEntryOwner::kForeign) return;

  g_autofree char* executable_dir = g_path_get_dirname(executable_path);
  g_autofree char* template_path = nullptr;
  g_autoptr(GKeyFile) entry = load_template(executable_dir, entry_name, &template_path);
  if (entry == nullptr) return;
  if (installed_system_wide(entry_name, appimage_mode, template_path)) {
    if (owner == UserEntryOwner::kOurs) checked_dir_remove_file(apps.get(), entry_name);
    return;
  }

  ScopedFd area(open_runtime_area(base_dir, dir, true));
  if (area.get() < 0) return;
  g_autofree char* marker_name = make_instance_marker(area.get());
  if (marker_name == nullptr) return;
  g_autofree char* text = render_entry(entry, launch_target, executable_dir, dir, area.get());
  if (!entry_is_current(text, existing, existing_length) &&
      !make_applications_dir_and_write(&apps, entry_path, text)) {
    checked_dir_remove_file(area.get(), marker_name);
    close_instance_marker();
    return;
  }
  g_autofree char* marker = g_build_filename(dir, marker_name, nullptr);
  record_installation(static_cast<char*>(g_steal_pointer(&entry_path)),
                      static_cast<char*>(g_steal_pointer(&dir)),
                      static_cast<char*>(g_steal_pointer(&marker)));
}

// The process ID in a marker's name: the ID alone, or the ID, '-' and a
// number that make_instance_marker may choose; 0 when `name` is no marker.
// Values past the range of a process ID would wrap into process groups.
pid_t marker_pid(const char* name) {
  char* end = nullptr;
  const gint64 value = g_ascii_strtoll(name, &end, 10);
  if (end == name || value < 1 || value > G_MAXINT32) return 0;
  if (*end == '-' && g_ascii_isdigit(end[1])) {
    const char* suffix = end + 1;
    const gint64 number = g_ascii_strtoll(suffix, &end, 10);
    if (number < 1 || number >= kMarkerNames) return 0;
  }
  return *end == '\0' ? static_cast<pid_t>(value) : 0;
}

// An instance holds its marker locked for as long as it lives, in whatever
// PID namespace it runs; the lock alone tells. A process ID would not: the
// number of a marker left behind is soon another process's, or that of
// every sandbox's first processes.
bool marker_alive(int area, const char* name) {
  ScopedFd marker(checked_dir_open_file(area, name, O_RDONLY, 0));
  return marker.get() >= 0 && locked_by_another(marker.get());
}

// Removes from the runtime directory `area` the markers of instances that
// have ended, all but `own`; true when another instance is still alive. An
// unreadable directory counts as none alive.
bool prune_markers(int area, const char* own) {
  DIR* listing = checked_dir_list(area);
  if (listing == nullptr) return false;
  bool other_alive = false;
  while (const struct dirent* item = readdir(listing)) {
    const char* name = item->d_name;
    if (marker_pid(name) == 0 || std::strcmp(name, own) == 0) continue;
    if (marker_alive(area, name)) {
      other_alive = true;
      continue;
    }
    checked_dir_remove_file(area, name);
  }
  closedir(listing);
  return other_alive;
}

// Removes the entry that this process installed, if it is still ours.
void remove_user_entry() {
  ScopedFd apps(open_applications_dir(installed_entry, false, warn_cleanup_refused));
  if (apps.get() < 0) return;
  g_autofree char* name = g_path_get_basename(installed_entry);
  if (inspect_entry_in(apps.get(), name, nullptr, nullptr) == UserEntryOwner::kOurs) {
    checked_dir_remove_file(apps.get(), name);
  }
}

// The last instance's cleanup of the runtime directory `area`, named
// `name` in the checked `base_dir`: only the icon copy, then the directory
// if nothing else is left in it.
void remove_runtime_area(int base_dir, int area, const char* name) {
  checked_dir_remove_file(area, kIconCopyName);
  checked_dir_remove_dir(base_dir, name);
}

// Withdraws this instance's marker and, when no other instance is alive,
// the shared files. A runtime directory that cannot be opened holds no other
// instance that could be seen; one that is refused is left alone.
void withdraw_instance(int base_dir) {
  g_autofree char* own = g_path_get_basename(instance_marker);
  g_autofree char* area_name = g_path_get_basename(runtime_dir);
  g_autoptr(GError) refusal = nullptr;
  ScopedFd area(checked_dir_open(base_dir, area_name, false, &refusal));
  if (refusal != nullptr) {
    g_prefix_error(&refusal, "%s ", runtime_dir);
    warn_cleanup_refused(refusal);
    return;
  }
  if (area.get() < 0) {
    remove_user_entry();
    return;
  }
  checked_dir_remove_file(area.get(), own);
  if (prune_markers(area.get(), own)) return;
  remove_user_entry();
  remove_runtime_area(base_dir, area.get(), area_name);
}

enum class LockWait { kTaken, kFailed, kTimedOut };

// Takes a record lock on the whole of `fd`, waiting a few seconds at most.
// A record lock is the process's own and no child made by fork shares it;
// it has no wait with a time limit, so the wait is short sleeps, which a
// signal only cuts short.
LockWait lock_within_bound(int fd) {
  const gint64 deadline = g_get_monotonic_time() + kLockWaitMicroseconds;
  gulong pause = 1000;
  while (!try_lock_whole_file(fd)) {
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return LockWait::kFailed;
    if (g_get_monotonic_time() >= deadline) return LockWait::kTimedOut;
    g_usleep(pause);
    pause = std::min<gulong>(pause * 2, 50'000);
  }
  return LockWait::kTaken;
}

}  // namespace

DesktopEntryLock::DesktopEntryLock(const char* dir, GError** refusal) : fd_(-1), base_dir_(-1) {
  g_autofree char* base = g_path_get_dirname(dir);
  g_autofree char* user_runtime_dir = g_path_get_dirname(base);
  if (g_mkdir_with_parents(user_runtime_dir, 0700) != 0) return;
  ScopedFd base_dir(checked_dir_open(AT_FDCWD, base, true, refusal));
  if (base_dir.get() < 0) {
    g_prefix_error(refusal, "%s ", base);
    return;
  }
  g_autofree char* name = g_path_get_basename(dir);
  g_autofree char* lock_name = g_strconcat(name, ".lock", nullptr);
  ScopedFd fd(checked_dir_open_file(base_dir.get(), lock_name, O_RDWR | O_CREAT, 0600));
  if (fd.get() < 0) {
    // Something that is no file of ours in its place (a link, a FIFO) is
    // refused as the directories are.
    if (errno == ELOOP || errno == EINVAL || errno == EISDIR) {
      g_set_error(refusal, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s.lock is no regular file", dir);
    }
    return;
  }
  const LockWait wait = lock_within_bound(fd.get());
  if (wait == LockWait::kTimedOut) {
    g_set_error(refusal, G_FILE_ERROR, G_FILE_ERROR_AGAIN,
                "%s.lock stays locked by another process", dir);
  }
  if (wait != LockWait::kTaken) return;
  fd_ = fd.release();
  base_dir_ = base_dir.release();
}

DesktopEntryLock::~DesktopEntryLock() {
  if (fd_ >= 0) close(fd_);
  if (base_dir_ >= 0) close(base_dir_);
}

UserEntryOwner user_entry_owner(const char* path, char** contents) {
  g_autofree char* parent = g_path_get_dirname(path);
  ScopedFd dir(open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? UserEntryOwner::kAbsent : UserEntryOwner::kForeign;
  g_autofree char* name = g_path_get_basename(path);
  return inspect_entry_in(dir.get(), name, contents, nullptr);
}

char* quote_exec_argument(const char* argument) {
  GString* quoted = g_string_new("\"");
  for (const char* byte = argument; *byte != '\0'; ++byte) {
    if (std::strchr("\"$\\`", *byte) != nullptr) g_string_append_c(quoted, '\\');
    g_string_append_c(quoted, *byte);
  }
  g_string_append_c(quoted, '"');
  return g_string_free(quoted, FALSE);
}

char* desktop_runtime_dir_path() {
  return g_build_filename(g_get_user_runtime_dir(), "zemtra", APPLICATION_ID, nullptr);
}

// The AppImage file that the desktop should start in place of the
// executable, or NULL. Its runtime exports APPIMAGE and APPDIR (where the
// image is mounted) to everything started from inside, other programs'
// AppImages included: only an executable inside APPDIR runs from that image.
const char* appimage_launch_target(const char* executable_path) {
  const char* appimage = g_getenv("APPIMAGE");
  if (appimage == nullptr || appimage[0] == '\0') return nullptr;
  const char* appdir = g_getenv("APPDIR");
  if (appdir == nullptr || appdir[0] != '/') return nullptr;
  size_t length = std::strlen(appdir);
  while (length > 0 && appdir[length - 1] == '/') --length;
  const bool inside = length > 0 && std::strncmp(executable_path, appdir, length) == 0 &&
                      executable_path[length] == '/';
  return inside ? appimage : nullptr;
}

void install_desktop_entry(const char* executable_path) {
  if (is_sandboxed()) return;
  if (instance_marker != nullptr && getpid() == installing_process) return;  // installed already
  const char* appimage = appimage_launch_target(executable_path);
  const bool appimage_mode = appimage != nullptr;
  const char* launch_target = appimage_mode ? appimage : executable_path;
  // A '%' would be read as a field code of the "Exec" key, and a path that
  // is not UTF-8 makes an entry that key-file readers refuse to read.
  if (std::strchr(launch_target, '%') != nullptr || !g_utf8_validate(launch_target, -1, nullptr)) {
    return;
  }

  g_autofree char* dir = desktop_runtime_dir_path();
  g_autoptr(GError) refusal = nullptr;
  DesktopEntryLock lock(dir, &refusal);
  if (!lock.held()) {
    if (refusal != nullptr) warn_refused(refusal);
    return;
  }
  install_locked(executable_path, launch_target, appimage_mode,
                 static_cast<char*>(g_steal_pointer(&dir)), lock.base_dir());
}

void remove_desktop_entry() {
  if (instance_marker == nullptr || getpid() != installing_process) return;
  g_autoptr(GError) refusal = nullptr;
  DesktopEntryLock lock(runtime_dir, &refusal);
  if (!lock.held()) {
    if (refusal != nullptr) warn_cleanup_refused(refusal);
    return;
  }
  withdraw_instance(lock.base_dir());
  // Closing the marker ends this instance for the others.
  close_instance_marker();
  g_clear_pointer(&instance_marker, g_free);
  g_clear_pointer(&installed_entry, g_free);
  g_clear_pointer(&runtime_dir, g_free);
}

namespace {

// A child started after the signal came would not have been there to get
// it. Where it escaped the fork handler too (started with every signal
// blocked, as CPython's vfork starts spawn workers, or forked just as
// another thread took the signal, before its relay recorded it), nothing
// would end it once the application is gone (a pool's new worker, and the
// resource tracker it keeps waiting). Which children came after the signal
// is known only within the latency of its handler; the children that a
// signal to the whole group reached were there before it, so a short
// latency keeps them from getting it twice.
// They get SIGINT, whatever the application ends by: Python raises
// KeyboardInterrupt in them, so they let go of the locks they share with
// older children (a pool's queue). A default action would leave such a lock
// held, and where the signal came to the application alone, the older
// children, which end by themselves once it is gone, would wait for ever.
void end_children_started_after_the_signal() {
  if (ending == nullptr || getpid() != installing_process) return;
  std::int64_t arrival = ending->arrival.load();
  if (arrival == 0) arrival = boot_clock_nanoseconds();
  signal_children_started_since(arrival - kSignalLatencyNanoseconds, SIGINT);
}

}  // namespace

gboolean on_terminate_signal(gpointer user_data) {
  const int signum = GPOINTER_TO_INT(user_data);
  end_children_started_after_the_signal();
  remove_desktop_entry();
  // What the program printed last must not be lost with the buffers: its
  // output often goes to a file or the journal.
  std::fflush(stdout);
  std::fflush(stderr);
  // The default action ends the process by this very signal, so whoever
  // waits for it sees why it ended.
  take_default_action(signum);
  return G_SOURCE_REMOVE;
}
