#include "checked_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

void refuse(GError** refusal, const char* why) {
  g_set_error_literal(refusal, G_FILE_ERROR, G_FILE_ERROR_PERM, why);
}

// Why the directory that `dir` names may not be trusted, or NULL.
const char* distrust(int dir) {
  struct stat info;
  if (fstat(dir, &info) != 0 || !S_ISDIR(info.st_mode)) return "is not a directory";
  if (info.st_uid != geteuid()) return "belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by other users";
  return nullptr;
}

}  // namespace

int checked_dir_open(int parent, const char* name, bool create, GError** refusal) {
  if (create && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  // O_PATH: a directory that may be written but not read (the cleanup's
  // own, made so by hand) still serves for creating and removing names.
  ScopedFd dir(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int saved_errno = errno;
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      refuse(refusal, "is a symbolic link");
    }
    errno = saved_errno;
    return -1;
  }
  if (const char* why = distrust(dir.get())) {
    refuse(refusal, why);
    errno = EPERM;
    return -1;
  }
  return dir.release();
}

namespace {

// Writes all of `bytes` to `fd`.
bool write_all(int fd, const char* bytes, gsize length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<gsize>(n);
  }
  return true;
}

}  // namespace

bool checked_dir_replace_file(int dir, const char* name, const char* bytes, gsize length,
                              mode_t mode) {
  g_autofree char* temporary = g_strdup_printf(".%s.%d.new", name, static_cast<int>(getpid()));
  unlinkat(dir, temporary, 0);  // left by an instance that was killed while writing
  ScopedFd fd(openat(dir, temporary,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return false;
  if (!write_all(fd.get(), bytes, length) || renameat(dir, temporary, dir, name) != 0) {
    unlinkat(dir, temporary, 0);
    return false;
  }
  return true;
}

int checked_dir_open_file(int dir, const char* name, int flags, mode_t mode) {
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  ScopedFd fd(openat(dir, name, open_flags, mode));
  if (fd.get() < 0) return -1;
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_TRUNC) != 0 && ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

DIR* checked_dir_list(int dir) {
  ScopedFd readable(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) return nullptr;
  DIR* listing = fdopendir(readable.get());
  if (listing != nullptr) readable.release();
  return listing;
}

bool checked_dir_remove_file(int dir, const char* name) { return unlinkat(dir, name, 0) == 0; }

bool checked_dir_remove_dir(int dir, const char* name) {
  return unlinkat(dir, name, AT_REMOVEDIR) == 0;
}
