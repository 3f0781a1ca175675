#ifndef RUNNER_CHECKED_DIR_H_
#define RUNNER_CHECKED_DIR_H_

// Directories in shared places that only this user may change. Each is
// opened once without following a symbolic link and checked through its
// descriptor; what lies inside is made, opened and removed relative to that
// descriptor, never through a path joined again, so that a link put in
// between is never followed.

#include <dirent.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

// A descriptor, closed when the owner goes out of scope; -1 for none.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  // Takes `fd` in place of the descriptor held so far, which is closed.
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor on; the owner keeps none.
  int release() { return g_steal_fd(&fd_); }

 private:
  int fd_;
};

// Opens the directory `name` in the directory `parent` (or, with AT_FDCWD,
// the path `name`), first making it with mode 0700 when `create` and it is
// missing. It must be a directory itself, not a symbolic link, owned by
// this process's user and writable by nobody else. Returns a close-on-exec
// descriptor that serves only as the directory for the calls below, or -1.
// A directory refused by the checks sets `refusal` (which may be NULL) to
// why, such as "is a symbolic link", for the caller's one warning, which
// names the directory; any other failure (missing, a file in the way, no
// permission) leaves `refusal` alone, with errno set.
int checked_dir_open(int parent, const char* name, bool create, GError** refusal);

// Opens the directory at `path` as checked_dir_open opens one, following
// the symbolic links on the way one name at a time, as a dotfiles setup
// links a folder of the user's elsewhere: each link must belong to this
// process's user (or to root, as a system's own links do), and each
// directory passed on the way must be writable by nobody else, unless only
// the owner of a name may move it (the sticky bit of /tmp). With `create`,
// missing directories are made with mode 0700 as the walk comes to them.
// The same results as checked_dir_open, the refusal telling why.
int checked_dir_open_path(const char* path, bool create, GError** refusal);

// Opens the regular file `name` in the checked directory `dir` with the
// access `flags` of open (O_CREAT makes it with `mode`; O_TRUNC empties it
// once it is known to be a regular file). A symbolic link is never followed
// and a FIFO never waited for. Close-on-exec; -1 with errno set on failure,
// EINVAL for something that is no regular file.
int checked_dir_open_file(int dir, const char* name, int flags, mode_t mode);

// Puts a new file `name` holding `bytes` into the checked directory `dir`
// in one step: written under a temporary name, then renamed over whatever
// `name` was, so that a file linked there (a hard link to another file of
// the user's) is replaced, never written through. The file gets `mode`
// exactly, whatever the umask. false on failure, with errno set and nothing
// left behind.
bool checked_dir_replace_file(int dir, const char* name, const char* bytes, gsize length,
                              mode_t mode);

// Opens the checked directory `dir` for reading its names; NULL on failure.
// Free with closedir.
DIR* checked_dir_list(int dir);

// Removes the file `name` from the checked directory `dir`; false on
// failure.
bool checked_dir_remove_file(int dir, const char* name);

// Removes the directory `name` from the checked directory `dir` if it is
// empty; false on failure.
bool checked_dir_remove_dir(int dir, const char* name);

#endif  // RUNNER_CHECKED_DIR_H_
