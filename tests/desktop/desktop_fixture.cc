/*
 * Builds a throwaway XDG directory tree under TMPDIR (or /tmp), plus the helpers tests use to lay
 * out files in it and inspect what a child process left behind. XdgTree creates root with run,
 * data and system below it. It derives the application's expected paths from them and gives a
 * child an environment that points the XDG variables and HOME into the tree. Its destructor gives
 * back write permission throughout and deletes the tree. FakeBundle names the template and icon
 * paths inside a bundle directory. The file helpers wrap GLib; setup failures abort the test
 * binary instead of returning errors.
 */
#include "desktop_fixture.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace desktop_test {

namespace {

// Joins with exactly one slash and no normalising: join("/a", "b") gives "/a/b", while a trailing
// slash in a would give a double slash.
std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

// Aborts instead of returning, so callers never see a failure value; the reason goes to stderr
// first.
void die(const std::string& what) {
  std::fprintf(stderr, "desktop fixture: %s\n", what.c_str());
  std::abort();
}

// Gives back every mode bit that a test took away, so the tree can go.
void make_removable(const std::string& path) {
  // lstat, not stat, so a symbolic link is never followed and chmod below only reaches real
  // directories inside the tree. Files keep their modes, since unlinking needs write permission
  // only on the parent.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // Owner rwx is needed both to list a directory (read, search) and to unlink its entries (write);
  // a test may have left 0500 or 0300.
  chmod(path.c_str(), 0700);
  for (const std::string& name : list_dir(path)) make_removable(join(path, name));
}

}  // namespace

XdgTree::XdgTree() {
  // The application refuses directories that others may write; a developer's
  // umask of 002 must not make the tree's own directories such.
  umask(022);
  // TMPDIR is used only when it is set and not empty; mkdtemp rewrites the six X's in place, which
  // is why the string's own buffer is passed.
  const char* tmp = g_getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/desktop-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
  root = pattern;
  runtime = join(root, "run");
  data_home = join(root, "data");
  system_dir = join(root, "system");
  // make_dirs uses 0755, so under the 022 umask these come out as 0755.
  make_dirs(data_home);
  make_dirs(system_dir);
  make_dirs(runtime);
  // The runtime directory is narrowed to owner-only after creation, as XDG_RUNTIME_DIR is
  // specified; make_dirs alone would leave it 0755.
  chmod(runtime.c_str(), 0700);
}

XdgTree::~XdgTree() {
  // Must come first: remove_tree ignores failures, so a directory a test left at 0500 would
  // otherwise survive together with its contents.
  make_removable(root);
  remove_tree(root);
}

// These helpers only compute names and create nothing. With runtime R they give R/zemtra,
// R/zemtra/<APPLICATION_ID>, that same path plus ".lock" (a sibling of the area, not inside it), a
// marker R/zemtra/<APPLICATION_ID>/<pid>, and .../icon.png.
std::string XdgTree::base_dir() const { return join(runtime, "zemtra"); }
std::string XdgTree::runtime_area() const { return join(base_dir(), APPLICATION_ID); }
std::string XdgTree::lock_file() const { return runtime_area() + ".lock"; }
std::string XdgTree::marker(pid_t pid) const {
  return join(runtime_area(), std::to_string(pid));
}
std::string XdgTree::icon_copy() const { return join(runtime_area(), "icon.png"); }
// The user entry is data_home/applications/<id>.desktop; system_entry is the same under
// system_dir, which options() puts first in XDG_DATA_DIRS.
std::string XdgTree::user_entry() const {
  return join(join(data_home, "applications"), entry_file_name());
}
std::string XdgTree::system_entry() const {
  return join(join(system_dir, "applications"), entry_file_name());
}

// Besides the XDG paths, FLATPAK_ID, SNAP, APPIMAGE, APPDIR and G_MESSAGES_DEBUG get no value
// here. Tests set them to strings afterwards to pick a case, as
// FlatpakIdSetToEmptyStringIsSandboxed does.
norvale_test::ChildOptions XdgTree::options() const {
  norvale_test::ChildOptions options;
  options.env["XDG_RUNTIME_DIR"] = runtime;
  options.env["XDG_DATA_HOME"] = data_home;
  // system_dir comes before /usr/share, so a test can plant an entry there that the application
  // finds as a system entry.
  options.env["XDG_DATA_DIRS"] = system_dir + ":/usr/share";
  options.env["XDG_CONFIG_HOME"] = join(root, "config");
  options.env["XDG_CACHE_HOME"] = join(root, "cache");
  // HOME is the root too, so a child that falls back from XDG_DATA_HOME to HOME/.local/share still
  // stays inside the tree.
  options.env["HOME"] = root;
  options.env["FLATPAK_ID"] = std::nullopt;
  options.env["SNAP"] = std::nullopt;
  options.env["APPIMAGE"] = std::nullopt;
  options.env["APPDIR"] = std::nullopt;
  options.env["G_MESSAGES_DEBUG"] = std::nullopt;
  options.env["NO_AT_BRIDGE"] = "1";
  options.env["GTK_A11Y"] = "none";
  return options;
}

std::string entry_file_name() { return std::string(APPLICATION_ID) + ".desktop"; }

// Two template places, bin/share/applications and share/applications one level up; the tests
// expect the first to win when both exist.
std::string FakeBundle::first_template() const {
  return dir + "/bin/share/applications/" + entry_file_name();
}
std::string FakeBundle::second_template() const {
  return dir + "/share/applications/" + entry_file_name();
}
std::string FakeBundle::icon() const { return dir + "/bin/data/app_icon.png"; }

// Only bin/ is created; the template, the icon and the executable are left for each test, and the
// executable file need not exist at all.
FakeBundle make_bundle(const std::string& dir, const std::string& executable_name) {
  FakeBundle bundle{dir, dir + "/bin/" + executable_name};
  make_dirs(dir + "/bin");
  return bundle;
}

// Name carries the argument so a test can tell which template was used; the comment line, Exec and
// Icon are what the installer is expected to drop or replace.
std::string template_text(const std::string& name) {
  return "# Template comment\n"
         "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Exec=runner\n"
         "Icon=template-icon\n"
         "Terminal=false\n";
}

void write_file(const std::string& path, const std::string& contents) {
  // Parent directories are created first. g_file_set_contents writes a temporary file and renames
  // it over path, so a FIFO or link at path is replaced, not written through.
  g_autofree char* parent = g_path_get_dirname(path.c_str());
  make_dirs(parent);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                           &error)) {
    die(error->message);
  }
}

std::optional<std::string> read_file(const std::string& path) {
  g_autofree char* contents = nullptr;
  gsize length = 0;
  // Any failure gives nullopt, whether the path is missing or is a directory. The length is kept
  // so embedded NULs survive, which EntryWithBytesAfterANulIsRewritten relies on.
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  return std::string(contents, length);
}

bool exists(const std::string& path) {
  struct stat info;
  // lstat, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

// Names come back sorted, since directory order is arbitrary, so tests can compare against a
// literal vector; a missing or unopenable directory gives an empty list, not an error.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir == nullptr) return names;
  while (const char* name = g_dir_read_name(dir)) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void make_dirs(const std::string& path) {
  // Missing parents are made too, with 0755 less the umask; a directory that already exists counts
  // as success.
  if (g_mkdir_with_parents(path.c_str(), 0755) != 0) die("cannot create " + path);
}

void remove_tree(const std::string& path) {
  struct stat info;
  // Recursive delete that ignores every failure; lstat keeps it from descending through a symbolic
  // link into the bundle or out of the tree.
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    for (const std::string& name : list_dir(path)) remove_tree(join(path, name));
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

// Drops CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from the calling thread's effective
// set (pid 0 in the header), so that mode bits bind even when tests run as root; false if either
// call fails.
bool obey_file_modes() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    // Version 3 data is two 32-bit words: cap / 32 picks the word and cap % 32 the bit, e.g.
    // CAP_FOWNER, 3, is bit 3 of word 0.
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Parses text as a key file and returns key from the Desktop Entry group, already unescaped;
// nullopt if the text does not parse or the key is absent. Tests compare this value instead of its
// escaped spelling.
std::optional<std::string> entry_string(const std::string& text, const char* key) {
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  if (!g_key_file_load_from_data(key_file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return std::nullopt;
  }
  g_autofree char* value = g_key_file_get_string(key_file, "Desktop Entry", key, nullptr);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace desktop_test
