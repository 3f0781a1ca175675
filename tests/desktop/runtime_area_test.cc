// The runtime area in the user's runtime directory and the user's
// applications folder, which other users and other PID namespaces may
// reach: what is refused, and what an instance leaves alone of files it did
// not make and of instances it cannot see.

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "desktop_scenarios.h"

namespace {

using namespace desktop_test;

struct Scene {
  XdgTree tree;
  FakeBundle bundle = make_bundle(tree.root + "/bundle");
  norvale_test::ChildOptions options = tree.options();
  // Files of the user's that a link may point at.
  std::string photos = tree.root + "/Photos";

  Scene() {
    write_file(bundle.first_template(), template_text("App"));
    write_file(bundle.icon(), "icon");
    write_file(photos + "/icon.png", "a photo");
    write_file(photos + "/2024", "another photo");
  }
  Outcome run(const char* scenario) {
    return run_desktop_scenario(scenario, bundle.executable, options);
  }
  void expect_photos_untouched() const {
    EXPECT_EQ(list_dir(photos), (std::vector<std::string>{"2024", "icon.png"}));
    EXPECT_EQ(read_file(photos + "/icon.png"), "a photo");
  }
};

// A start without desktop integration: one warning, no entry, no marker.
void expect_refused(const Scene& s, const Outcome& o, const std::string& warning) {
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, (std::vector<std::string>{kEmptyRecord, kEmptyRecord}));
  EXPECT_EQ(o.logs, std::vector<std::string>{"WARNING - Desktop integration disabled: " + warning});
  EXPECT_FALSE(exists(s.tree.user_entry()));
}

struct RefusedCase {
  const char* name;
  std::function<void(Scene&)> arrange;
  std::function<std::string(const Scene&)> warning;
  std::function<void(const Scene&)> check;
};

TEST(RuntimeArea, ADirectoryThatIsNotTheUsersOwnIsRefused) {
  const RefusedCase cases[] = {
      {"runtime directory is a link to the user's photos",
       [](Scene& s) {
         make_dirs(s.tree.base_dir());
         ASSERT_EQ(symlink(s.photos.c_str(), s.tree.runtime_area().c_str()), 0);
       },
       [](const Scene& s) { return s.tree.runtime_area() + " is a symbolic link"; },
       [](const Scene& s) { s.expect_photos_untouched(); }},
      {"base directory is a link to the user's photos",
       [](Scene& s) {
         ASSERT_EQ(symlink(s.photos.c_str(), s.tree.base_dir().c_str()), 0);
       },
       [](const Scene& s) { return s.tree.base_dir() + " is a symbolic link"; },
       [](const Scene& s) { s.expect_photos_untouched(); }},
      {"base directory writable by everyone, as another user may leave it",
       [](Scene& s) {
         make_dirs(s.tree.base_dir());
         chmod(s.tree.base_dir().c_str(), 0777);
       },
       [](const Scene& s) { return s.tree.base_dir() + " is writable by other users"; },
       [](const Scene& s) { EXPECT_EQ(list_dir(s.tree.base_dir()), std::vector<std::string>{}); }},
      {"lock file is a link to the user's photo",
       [](Scene& s) {
         make_dirs(s.tree.base_dir());
         ASSERT_EQ(symlink((s.photos + "/icon.png").c_str(), s.tree.lock_file().c_str()), 0);
       },
       [](const Scene& s) { return s.tree.lock_file() + " is no regular file"; },
       [](const Scene& s) { s.expect_photos_untouched(); }},
      {"lock file is a FIFO",
       [](Scene& s) {
         make_dirs(s.tree.base_dir());
         ASSERT_EQ(mkfifo(s.tree.lock_file().c_str(), 0600), 0);
       },
       [](const Scene& s) { return s.tree.lock_file() + " is no regular file"; },
       [](const Scene&) {}},
      {"runtime directory writable by the group",
       [](Scene& s) {
         make_dirs(s.tree.runtime_area());
         chmod(s.tree.runtime_area().c_str(), 0770);
         write_file(s.tree.runtime_area() + "/icon.png", "theirs");
       },
       [](const Scene& s) { return s.tree.runtime_area() + " is writable by other users"; },
       [](const Scene& s) {
         EXPECT_EQ(list_dir(s.tree.runtime_area()), std::vector<std::string>{"icon.png"});
         EXPECT_EQ(read_file(s.tree.icon_copy()), "theirs");
       }},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    c.arrange(s);
    Outcome o = s.run("install_and_clean_up");
    expect_refused(s, o, c.warning(s));
    c.check(s);
  }
}

TEST(RuntimeArea, ABaseDirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a directory of another user needs root";
  Scene s;
  make_dirs(s.tree.base_dir());
  ASSERT_EQ(chown(s.tree.base_dir().c_str(), 65534, 65534), 0);
  chmod(s.tree.base_dir().c_str(), 0700);
  Outcome o = s.run("install_and_clean_up");
  expect_refused(s, o, s.tree.base_dir() + " belongs to another user");
  EXPECT_EQ(list_dir(s.tree.base_dir()), std::vector<std::string>{});
}

// The area became a link after the installation: the cleanup follows it
// nowhere, and leaves the entry, since it cannot tell who else runs.
TEST(RuntimeArea, ACleanupFindingALinkInPlaceOfTheAreaRemovesNothing) {
  Scene s;
  s.options.env["DESKTOP_TEST_BETWEEN"] = "symlinked-area";
  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  ASSERT_EQ(o.records.size(), 2u) << o.child.out;
  EXPECT_EQ(o.records[1], kEmptyRecord);
  EXPECT_EQ(o.logs, std::vector<std::string>{"WARNING - Desktop entry left in place: " +
                                             s.tree.runtime_area() + " is a symbolic link"});
  // The scenario took the marker itself afterwards, through the link.
  EXPECT_EQ(list_dir(s.tree.runtime_area() + ".aside"), std::vector<std::string>{"icon.png"});
  EXPECT_TRUE(exists(s.tree.user_entry()));
}

// A file of the user's linked in under the icon copy's name (a hard link,
// which the area's checks cannot see) is replaced, not written through.
TEST(RuntimeArea, TheIconCopyReplacesAHardLinkInsteadOfWritingThroughIt) {
  Scene s;
  make_dirs(s.tree.runtime_area());
  const std::string victim = s.tree.base_dir() + "/victim";
  write_file(victim, "precious");
  ASSERT_EQ(link(victim.c_str(), s.tree.icon_copy().c_str()), 0);
  Outcome o = s.run("install_and_clean_up");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.logs, std::vector<std::string>{});
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(exists(s.tree.runtime_area()));
}

// Another process keeps the lock (a stuck instance, or another user who
// can read the lock file): the start goes on without desktop integration
// after a short wait, instead of waiting for ever with no window.
TEST(RuntimeArea, ALockThatStaysTakenMeansNoDesktopIntegration) {
  Scene s;
  Outcome o = s.run("install_while_the_lock_is_held");
  EXPECT_EQ(o.child.exit_code(), 0) << o.child.err;
  EXPECT_EQ(o.records, std::vector<std::string>{kEmptyRecord});
  EXPECT_EQ(o.logs, std::vector<std::string>{"WARNING - Desktop integration disabled: " +
                                             s.tree.lock_file() +
                                             " stays locked by another process"});
  EXPECT_FALSE(exists(s.tree.user_entry()));
  EXPECT_FALSE(exists(s.tree.runtime_area()));
}

// The scenario `name` of this executable in the background, behind the
// command `prefix`: the test reads its output line by line and ends it by
// closing its standard input.
class Background {
 public:
  Background(const std::vector<std::string>& prefix, const std::string& name,
             const norvale_test::EnvChanges& env) {
    std::vector<std::string> argv = prefix;
    argv.push_back(self_executable());
    argv.push_back("--scenario");
    argv.push_back(name);
    std::vector<std::string> environment = norvale_test::environment_with(env);
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      execvpe(argv[0].c_str(), norvale_test::c_strings(argv).data(),
              norvale_test::c_strings(environment).data());
      std::_Exit(127);
    }
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = fdopen(output[0], "r");
  }
  ~Background() {
    end();
    if (output_ != nullptr) fclose(output_);
  }

  // The next line that starts with `start`, or "" once the output ends.
  std::string line_starting(const std::string& start) {
    char line[4096];
    while (fgets(line, sizeof line, output_) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind(start, 0) == 0) return text;
    }
    return "";
  }
  // Ends it; its exit status.
  int end() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  static std::string self_executable() {
    char self[4096] = {};
    return readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? self : "";
  }
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  int status_ = -1;
};

// The command that runs a program in a PID namespace of its own, as
// sandboxing tools do; empty when this machine does not allow it.
std::vector<std::string> own_pid_namespace() {
  g_autofree char* unshare = g_find_program_in_path("unshare");
  if (unshare == nullptr) return {};
  std::vector<std::string> command = {unshare, "--pid", "--fork", "--mount-proc"};
  if (geteuid() != 0) command.insert(command.begin() + 1, {"--user", "--map-root-user"});
  std::vector<std::string> probe = command;
  probe.push_back("true");
  if (norvale_test::run_child(probe).exit_code() != 0) return {};
  return command;
}

struct NamespaceCase {
  const char* name;
  bool first_in_a_namespace;
};

// Two instances that cannot see each other's process: the one that ends
// first leaves the other's marker and the shared files alone. Both may
// even have the same process ID (the first process of each namespace).
TEST(RuntimeArea, AnInstanceInAnotherPidNamespaceLeavesTheLiveOnesFilesAlone) {
  const std::vector<std::string> unshare = own_pid_namespace();
  if (unshare.empty()) GTEST_SKIP() << "unshare cannot make a PID namespace here, nor find one to make";
  const NamespaceCase cases[] = {
      {"the first in this namespace", false},
      {"both in namespaces of their own, with the same process ID", true},
  };
  for (const NamespaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    s.options.env["DESKTOP_TEST_EXE"] = s.bundle.executable;
    Background first(c.first_in_a_namespace ? unshare : std::vector<std::string>{},
                     "install_and_wait", s.options.env);
    const std::string record = first.line_starting("record ");
    const std::string marker = record.substr(record.rfind(' ') + 1);
    ASSERT_TRUE(exists(marker)) << record;
    g_autofree char* marker_name = g_path_get_basename(marker.c_str());

    std::vector<std::string> second = unshare;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    second.insert(second.end(), {self, "--scenario", "install_and_clean_up"});
    norvale_test::ChildResult r = norvale_test::run_child(second, s.options);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.out.find("record " + s.tree.user_entry() + " "), std::string::npos) << r.out;

    EXPECT_EQ(list_dir(s.tree.runtime_area()),
              (std::vector<std::string>{marker_name, "icon.png"}));
    EXPECT_TRUE(exists(s.tree.user_entry()));

    const int status = first.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(s.tree.runtime_area()));
    EXPECT_FALSE(exists(s.tree.user_entry()));
  }
}

// The first process of a PID namespace (a container without an init, bwrap
// --as-pid-1) is spared the default action of its own signal: it still
// ends, as a shell reports a death by the signal, once it has cleaned up.
TEST(RuntimeArea, TheFirstProcessOfAPidNamespaceEndsByATerminationSignalToo) {
  const std::vector<std::string> unshare = own_pid_namespace();
  if (unshare.empty()) GTEST_SKIP() << "unshare cannot make a PID namespace here, nor find one to make";
  for (int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    Scene s;
    s.options.env["DESKTOP_TEST_EXE"] = s.bundle.executable;
    s.options.env["DESKTOP_TEST_SIGNAL"] = std::to_string(signum);
    s.options.timeout_seconds = 30;
    std::vector<std::string> command = unshare;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    command.insert(command.end(), {self, "--scenario", "install_and_signal"});
    norvale_test::ChildResult r = norvale_test::run_child(command, s.options);
    EXPECT_EQ(r.exit_code(), 128 + signum) << r.err;
    EXPECT_FALSE(exists(s.tree.runtime_area()));
    EXPECT_FALSE(exists(s.tree.user_entry()));
  }
}

std::string applications(const Scene& s) { return s.tree.data_home + "/applications"; }

// Makes `path` a directory of another user's; false when only root could.
bool give_to_another_user(const std::string& path) {
  if (geteuid() != 0) return false;
  return lchown(path.c_str(), 65534, 65534) == 0;
}

struct FolderCase {
  const char* name;
  // Arranges the case; false when this machine cannot (not root).
  std::function<bool(Scene&)> arrange;
  const char* why;  // the warning's end, after the folder's path
};

// The user's applications folder, or the directory that a link in its
// place leads to, must be the user's own and writable by nobody else, and
// so must the links on the way to it; else one warning and no entry.
TEST(RuntimeArea, AnApplicationsFolderThatIsNotTheUsersOwnIsRefused) {
  const FolderCase cases[] = {
      {"writable by everyone",
       [](Scene& s) {
         make_dirs(applications(s));
         return chmod(applications(s).c_str(), 0777) == 0;
       },
       "is writable by other users"},
      {"writable by the group",
       [](Scene& s) {
         make_dirs(applications(s));
         return chmod(applications(s).c_str(), 0770) == 0;
       },
       "is writable by other users"},
      {"of another user",
       [](Scene& s) {
         make_dirs(applications(s));
         return give_to_another_user(applications(s));
       },
       "belongs to another user"},
      {"a link to a directory of another user",
       [](Scene& s) {
         make_dirs(s.tree.root + "/theirs");
         make_dirs(s.tree.data_home);
         return symlink((s.tree.root + "/theirs").c_str(), applications(s).c_str()) == 0 &&
                give_to_another_user(s.tree.root + "/theirs");
       },
       "belongs to another user"},
      {"a link to a directory writable by everyone",
       [](Scene& s) {
         make_dirs(s.tree.root + "/open");
         chmod((s.tree.root + "/open").c_str(), 0777);
         make_dirs(s.tree.data_home);
         return symlink((s.tree.root + "/open").c_str(), applications(s).c_str()) == 0;
       },
       "is writable by other users"},
      {"another user's link to the user's own autostart folder",
       [](Scene& s) {
         make_dirs(s.photos);
         make_dirs(s.tree.data_home);
         return symlink(s.photos.c_str(), applications(s).c_str()) == 0 &&
                give_to_another_user(applications(s));
       },
       "is reached through a symbolic link of another user"},
      {"a data folder of another user",
       [](Scene& s) {
         make_dirs(s.tree.data_home);
         return give_to_another_user(s.tree.root + "/data");
       },
       "is reached through a directory of another user"},
      {"the user's link in a data folder that everyone may change",
       [](Scene& s) {
         make_dirs(s.tree.data_home);
         return chmod(s.tree.data_home.c_str(), 0777) == 0 &&
                symlink(s.photos.c_str(), applications(s).c_str()) == 0;
       },
       "is reached through a directory that other users may change"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    if (!c.arrange(s)) {
      std::printf("skipped \"%s\": only root can make it\n", c.name);
      continue;
    }
    Outcome o = s.run("install_and_clean_up");
    expect_refused(s, o, applications(s) + " " + c.why);
    EXPECT_FALSE(exists(s.tree.marker(o.pid)));
    s.expect_photos_untouched();
    EXPECT_EQ(list_dir(s.tree.root + "/theirs"), std::vector<std::string>{});
    EXPECT_EQ(list_dir(s.tree.root + "/open"), std::vector<std::string>{});
    chmod(s.tree.data_home.c_str(), 0755);
  }
}

struct AcceptedFolderCase {
  const char* name;
  std::function<void(Scene&)> arrange;
  std::string (*folder)(const Scene&);  // where the entry goes
};

// What a user's own setup does is fine: links of the user's to the user's
// directories (dotfiles), and any umask; the entry is 0644 all the same.
TEST(RuntimeArea, TheUsersOwnApplicationsFolderIsUsedWhereverItsLinksLead) {
  const AcceptedFolderCase cases[] = {
      {"missing, made with the umask cleared",
       [](Scene& s) { s.options.env["DESKTOP_TEST_UMASK"] = "000"; },
       [](const Scene& s) { return applications(s); }},
      {"the user's link to a folder in the user's dotfiles",
       [](Scene& s) {
         make_dirs(s.tree.root + "/dotfiles/applications");
         make_dirs(s.tree.data_home);
         ASSERT_EQ(symlink("../dotfiles/applications", applications(s).c_str()), 0);
         s.options.env["DESKTOP_TEST_UMASK"] = "000";
       },
       [](const Scene& s) { return s.tree.root + "/dotfiles/applications"; }},
      {"a data folder that is the user's link to the user's own",
       [](Scene& s) {
         make_dirs(s.tree.root + "/dotfiles/share/applications");
         ASSERT_EQ(symlink((s.tree.root + "/dotfiles/share").c_str(), s.tree.data_home.c_str()), 0);
       },
       [](const Scene& s) { return s.tree.root + "/dotfiles/share/applications"; }},
  };
  for (const AcceptedFolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    remove_tree(s.tree.data_home);
    c.arrange(s);
    s.options.env["DESKTOP_TEST_EXE"] = s.bundle.executable;
    Background instance({}, "install_and_wait", s.options.env);
    ASSERT_NE(instance.line_starting("waiting"), "");
    const std::string entry = c.folder(s) + "/" + entry_file_name();
    struct stat info;
    ASSERT_EQ(lstat(entry.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(c.folder(s).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 022, 0u);
    EXPECT_EQ(list_dir(c.folder(s)), std::vector<std::string>{entry_file_name()});
    const int status = instance.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(entry));
  }
}

// Reading its own marker, as a program reading its process's files might,
// opens and closes another descriptor of the file: the instance keeps its
// lock all the same.
TEST(RuntimeArea, AnInstanceKeepsItsMarkerLockedWhenItReadsTheMarker) {
  Scene s;
  s.options.env["DESKTOP_TEST_EXE"] = s.bundle.executable;
  s.options.env["DESKTOP_TEST_BETWEEN"] = "read-own-marker";
  Background instance({}, "install_and_wait", s.options.env);
  const std::string record = instance.line_starting("record ");
  const std::string marker = record.substr(record.rfind(' ') + 1);
  ASSERT_NE(instance.line_starting("waiting"), "");
  const int fd = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << record;
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &whole), 0);
  close(fd);
  EXPECT_NE(whole.l_type, F_UNLCK);
  const int status = instance.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
