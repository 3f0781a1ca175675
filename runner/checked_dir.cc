#include "checked_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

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

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The next name of the path `*rest`, which moves past it; NULL at its end.
char* take_name(const char** rest) {
  while (**rest == '/') ++*rest;
  const char* end = std::strchr(*rest, '/');
  if (end == nullptr) end = *rest + std::strlen(*rest);
  if (end == *rest) return nullptr;
  char* name = g_strndup(*rest, static_cast<gsize>(end - *rest));
  *rest = end;
  return name;
}

// Whether `uid` is the ID that the kernel shows for owners that this user
// namespace does not map (root's files, seen from a user's namespace).
bool is_unmapped_owner(uid_t uid) {
  unsigned long overflow = 0;
  if (std::FILE* file = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
    const bool read = std::fscanf(file, "%lu", &overflow) == 1;
    std::fclose(file);
    if (!read) return false;
  }
  if (uid != overflow) return false;
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 0, outside = 0, count = 0;
  bool mapped = false;
  while (!mapped && std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    mapped = uid >= inside && uid - inside < count;
  }
  std::fclose(map);
  return !mapped;
}

// Whoever owns a directory may rename what is in it, sticky bit or not.
bool owned_by_user_or_root(const struct stat& info) {
  return info.st_uid == geteuid() || info.st_uid == 0 || is_unmapped_owner(info.st_uid);
}

// Why a directory passed on the way may not be trusted, or NULL: whoever
// else may write it could put a directory or a link of the user's found
// elsewhere in place of the next name.
const char* distrust_on_the_way(int dir) {
  struct stat info;
  if (fstat(dir, &info) != 0) return "is reached through a directory that cannot be checked";
  if (!owned_by_user_or_root(info)) return "is reached through a directory of another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    return "is reached through a directory that other users may change";
  }
  return nullptr;
}

// The target of the link `name` in `dir`; NULL on failure.
char* read_link_at(int dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t length = readlinkat(dir, name, target, sizeof target);
  if (length < 0) return nullptr;
  if (static_cast<size_t>(length) == sizeof target) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return g_strndup(target, static_cast<gsize>(length));
}

// `name` in `dir` without following it, made first as a directory when
// `create` and it is missing.
bool stat_name(int dir, const char* name, bool create, struct stat* info) {
  if (fstatat(dir, name, info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT || !create) return false;
  if (mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return false;
  return fstatat(dir, name, info, AT_SYMLINK_NOFOLLOW) == 0;
}

int open_root_or_current(const char* path) {
  return open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int checked_dir_open_path(const char* path, bool create, GError** refusal) {
  ScopedFd dir(open_root_or_current(path));
  if (dir.get() < 0) return -1;
  // What is left to walk: the path, and in place of each link, its target.
  g_autofree char* rest_owned = g_strdup(path);
  const char* rest = rest_owned;
  int links = 0;
  while (char* taken = take_name(&rest)) {
    g_autofree char* name = taken;
    if (std::strcmp(name, ".") == 0) continue;
    if (const char* why = distrust_on_the_way(dir.get())) {
      refuse(refusal, why);
      errno = EPERM;
      return -1;
    }
    struct stat info;
    if (!stat_name(dir.get(), name, create, &info)) return -1;
    if (S_ISLNK(info.st_mode)) {
      if (!owned_by_user_or_root(info)) {
        refuse(refusal, "is reached through a symbolic link of another user");
        errno = EPERM;
        return -1;
      }
      g_autofree char* target = read_link_at(dir.get(), name);
      if (target == nullptr) return -1;
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (target[0] == '/') dir.reset(open_root_or_current(target));
      if (dir.get() < 0) return -1;
      char* joined = g_strconcat(target, "/", rest, nullptr);
      g_free(rest_owned);
      rest_owned = joined;
      rest = rest_owned;
      continue;
    }
    dir.reset(openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return -1;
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
  if (fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes, length) ||
      renameat(dir, temporary, dir, name) != 0) {
    const int saved_errno = errno;
    unlinkat(dir, temporary, 0);
    errno = saved_errno;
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
