// An application whose program needs real packages from PyPI (numpy with
// its OpenBLAS, pydantic, cryptography, Pillow, certifi, psutil), a local
// wheel and a local folder: the whole project built with the tests' program
// (packages/program) by the fixture package.packages_bundle, installed and
// packaged. Its programs run in the installed bundle as the application
// runs them, read-only, with the build's Python hidden. The program brings
// an identity of its own (packages/program/application.cmake), which its
// package follows, so that it installs and runs beside the demo's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_run.h"
#include "installed_checks.h"

namespace {

using e2e_test::AppRun;
using e2e_test::AppRunOptions;
using e2e_test::exited_with;
using norvale_test::read_file;
using norvale_test::run_child;
using norvale_test::XdgTree;
using package_test::lines_of;

const std::string kWork = NORVALE_PACKAGES_WORK;
const std::string kInstalled = kWork + "/installed";
const std::string kSitePackages = kInstalled + "/" NORVALE_PYTHON_SITE_PACKAGES;
const std::string kProgram = kInstalled + "/share/norvale/program";
// The identity of packages/program/application.cmake.
#define SECOND_ID "org.example.packagedfigures"
#define SECOND_NAME "packaged-figures"
#define SECOND_TITLE "Packaged \"Figures\" & Co's #1"
const std::string kDeb = kWork + "/build/package/" SECOND_NAME "_1.2.0_amd64.deb";
const std::string kIcon = read_file(NORVALE_PACKAGES_SOURCE "/program/icon.png");

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The application started from the installed bundle with `program`,
// the install read-only and the build's Python gone.
AppRunOptions read_only_run(const std::string& program) {
  AppRunOptions options;
  options.runner = kInstalled + "/bin/runner";
  options.wrapper = package_test::hiding_builds_python_and_protecting(kInstalled);
  options.env["NORVALE_APP_PROGRAM"] = program;
  // As on a user's machine.
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["PYTHONDONTWRITEBYTECODE"] = std::nullopt;
  return options;
}

TEST(BundleWithPackages, InstallsEveryDistributionLeanWithItsMetadata) {
  // pip's choice for this CPython, and what the markers leave out.
  std::set<std::string> dist_infos;
  for (const auto& entry : std::filesystem::directory_iterator(kSitePackages)) {
    const std::string name = entry.path().filename().string();
    if (ends_with(name, ".dist-info")) dist_infos.insert(name.substr(0, name.find('-')));
  }
  for (const char* wanted : {"numpy", "pydantic", "pydantic_core", "cryptography", "pillow",
                             "certifi", "psutil", "norvale_zstd_probe", "norvale_local_probe"}) {
    EXPECT_EQ(dist_infos.count(wanted), 1u) << wanted;
  }
  EXPECT_EQ(dist_infos.count("colorama"), 0u);
  // No scripts naming the build's interpreter, no state of the build.
  EXPECT_FALSE(std::filesystem::exists(kSitePackages + "/bin"));
  EXPECT_FALSE(std::filesystem::exists(kSitePackages + "/.norvale-requirements"));

  // Every module has its bytecode beside it, not checked against the
  // source (flags 1), so that nothing is read or compiled at import.
  int modules = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSitePackages)) {
    const auto& path = entry.path();
    if (path.extension() != ".py") continue;
    ++modules;
    const auto pyc = path.parent_path() / "__pycache__" /
                     (path.stem().string() + "." NORVALE_PYTHON_CACHE_TAG ".pyc");
    const std::string header = read_file(pyc.string()).substr(0, 8);
    ASSERT_EQ(header.size(), 8u) << pyc;
    EXPECT_EQ(header.substr(4), std::string("\x01\0\0\0", 4)) << pyc;
  }
  EXPECT_GT(modules, 500);

  // Libraries and modules are not executable; what lintian would call
  // a shared library is plain data to the loader.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSitePackages)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || (!ends_with(name, ".py") && name.find(".so") == std::string::npos)) {
      continue;
    }
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none)
        << entry.path();
  }
  // The wheels' binaries, their own libraries (numpy.libs, pillow.libs)
  // included, are stripped, and search for libraries only in the bundle.
  EXPECT_GT(package_test::expect_lean_elf_files(kInstalled, kWork + "/build/debug"), 60);
  EXPECT_EQ(read_file(NORVALE_PACKAGES_WORK "/build/python/lean-site-packages.unstripped.txt"), "");
}

TEST(BundleWithPackages, ProgramUsesThePackagesFromAReadOnlyInstallWithTheBuildsPythonHidden) {
  XdgTree tree;
  AppRun run(tree, read_only_run(kProgram + "/main.py"));
  EXPECT_TRUE(exited_with(run.finish(), 0)) << run.describe();
  const std::vector<std::string> expected = {
      "numpy solve [0.8, 1.4] with OpenBLAS inside the bundle",
      "pydantic Ada 36, refused ('age',)",
      "fernet norvale (token of 100 bytes)",
      "pillow (64, 48) -> (16, 12) JPEG True",
      "certifi inside the bundle, True",
      "metadata numpy True, missing [], colorama False",
      "entry point f2py ['numpy.f2py.f2py2e:main'] loads True",
      "entry point local ['hello from a local folder']",
      "local wheel zstd True, local folder 'hello from a local folder'",
      "libraries from elsewhere []",
      "sys.path outside the bundle []",
      "executable inside the bundle True",
      "compiled []",
  };
  EXPECT_EQ(lines_of(run.out()), expected) << run.describe();
}

// Each interpreter's line: where its numpy comes from, a computation, the
// modules from outside the bundle it can import, the sys.path entries
// outside the bundle, and the modules it compiled.
const char kEveryInterpreter[] =
    "numpy=bundle sum=53 leaks=none path=inside compiled=0";

std::vector<std::string> every_interpreter_expected() {
  std::vector<std::string> expected;
  for (const char* who : {"main", "spawn", "forkserver", "fork", "executor", "subprocess"}) {
    expected.push_back(std::string(who) + " " + kEveryInterpreter);
  }
  return expected;
}

TEST(BundleWithPackages, EveryInterpreterThatTheApplicationStartsUsesThePackages) {
  XdgTree tree;
  AppRun run(tree, read_only_run(kProgram + "/children.py"));
  EXPECT_TRUE(exited_with(run.finish(), 0)) << run.describe();
  EXPECT_EQ(lines_of(run.out()), every_interpreter_expected()) << run.describe();
  EXPECT_EQ(run.err().find("Traceback"), std::string::npos) << run.err();
}

// Where a desktop may put modules in reach of every Python: a module of
// the same name as one of the bundle's packages, and a probe.
struct OutsideCase {
  const char* name;
  bool user_site;    // in ~/.local/lib/python3.X/site-packages (HOME is the tree's)
  bool python_path;  // in a folder that PYTHONPATH names
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

void plant_outsiders(const std::string& directory) {
  std::filesystem::create_directories(directory);
  std::ofstream(directory + "/numpy.py") << "raise ImportError('numpy from outside the bundle')\n";
  std::ofstream(directory + "/norvale_leak_probe.py") << "LEAKED = True\n";
}

class OutsideTheBundle : public testing::TestWithParam<OutsideCase> {};

TEST_P(OutsideTheBundle, NothingReachesAnyInterpreterThatTheApplicationStarts) {
  XdgTree tree;
  AppRunOptions options = read_only_run(kProgram + "/children.py");
  if (GetParam().user_site) {
    plant_outsiders(tree.path("home/.local/lib/python" NORVALE_PYTHON_MAJOR_MINOR "/site-packages"));
  }
  if (GetParam().python_path) {
    plant_outsiders(tree.path("pythonpath"));
    options.env["PYTHONPATH"] = tree.path("pythonpath");
  }
  AppRun run(tree, options);
  EXPECT_TRUE(exited_with(run.finish(), 0)) << run.describe();
  EXPECT_EQ(lines_of(run.out()), every_interpreter_expected()) << run.describe();
}

const OutsideCase kOutsideCases[] = {
    {"UserSitePackages", true, false},
    {"PythonPath", false, true},
};

INSTANTIATE_TEST_SUITE_P(BundleWithPackages, OutsideTheBundle, testing::ValuesIn(kOutsideCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(BundleWithPackages, DebianPackageCarriesThePackagesAndDependsOnWhatTheirLibrariesNeed) {
  auto contents = run_child({"/usr/bin/dpkg-deb", "--contents", kDeb});
  ASSERT_EQ(contents.exit_code(), 0) << contents.err;
  for (const char* part : {"/numpy/_core/__pycache__/", "/numpy.libs/libscipy_openblas",
                           "/pillow.libs/", "/pydantic_core/_pydantic_core.",
                           "/cryptography/hazmat/bindings/_rust.abi3.so",
                           "/norvale_zstd_probe/libnorvale_zstd_probe.so"}) {
    EXPECT_NE(contents.out.find(NORVALE_PYTHON_SITE_PACKAGES + std::string(part)),
              std::string::npos)
        << part;
  }
  // The local wheel's library links zstd, which nothing else in the bundle
  // does: dpkg-shlibdeps found it through the packages.
  auto depends = run_child({"/usr/bin/dpkg-deb", "--field", kDeb, "Depends"});
  ASSERT_EQ(depends.exit_code(), 0) << depends.err;
  EXPECT_NE(depends.out.find("libzstd1 (>= "), std::string::npos) << depends.out;

  // The wheels draw lintian's attention (vendored libraries, their
  // folders' names, extension modules): each override is written where
  // it is needed and says why.
  package_test::expect_lintian_clean(kDeb);
  XdgTree tree;
  ASSERT_EQ(run_child({"/usr/bin/dpkg-deb", "-x", kDeb, tree.path("unpacked")}).exit_code(), 0);
  package_test::expect_overrides_with_reasons(
      tree.path("unpacked/usr/share/lintian/overrides/" SECOND_NAME));
}

std::string field(const std::string& name) {
  auto result = run_child({"/usr/bin/dpkg-deb", "--field", kDeb, name});
  EXPECT_EQ(result.exit_code(), 0) << name << result.err;
  return result.out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string gunzipped(const std::string& path) {
  auto result = run_child({"/usr/bin/gzip", "-dc", path});
  EXPECT_EQ(result.exit_code(), 0) << path << result.err;
  return result.out;
}

TEST(SecondIdentity, PackageLauncherEntryIconMetainfoAndManualPageFollowIt) {
  EXPECT_EQ(field("Package"), SECOND_NAME "\n");
  EXPECT_EQ(field("Version"), "1.2.0\n");
  EXPECT_EQ(field("Maintainer"), "Figures Maintainers <figures@example.org>\n");
  EXPECT_EQ(field("Homepage"), "https://figures.example.org/\n");
  const std::string description = field("Description");
  EXPECT_EQ(description.rfind("Figures computed with packages from PyPI\n Packaged Figures", 0), 0u)
      << description;
  EXPECT_TRUE(contains(description, "\n .\n It is <the> second application")) << description;

  XdgTree tree;
  const std::string root = tree.path("unpacked");
  ASSERT_EQ(run_child({"/usr/bin/dpkg-deb", "-x", kDeb, root}).exit_code(), 0);
  const std::string bundle = "/usr/lib/" SECOND_ID;
  EXPECT_EQ(std::filesystem::read_symlink(root + "/usr/bin/" SECOND_NAME),
            "../lib/" SECOND_ID "/bin/runner");
  const std::string entry = read_file(root + "/usr/share/applications/" SECOND_ID ".desktop");
  for (const char* line : {"\nName=" SECOND_TITLE "\n",
                           "\nComment=Figures computed with packages from PyPI\n",
                           "\nExec=" SECOND_NAME " %U\n", "\nIcon=" SECOND_ID "\n",
                           "\nStartupWMClass=" SECOND_ID "\n", "\nCategories=Science;Math;\n"}) {
    EXPECT_TRUE(contains(entry, line)) << line << " in " << entry;
  }
  // The icon, at its own size in the theme and beside runner for its window.
  EXPECT_EQ(read_file(root + "/usr/share/icons/hicolor/64x64/apps/" SECOND_ID ".png"), kIcon);
  EXPECT_EQ(read_file(root + bundle + "/bin/data/app_icon.png"), kIcon);
  // The bundle's template, which the per-user entry copies.
  const std::string template_entry =
      read_file(root + bundle + "/share/applications/" SECOND_ID ".desktop");
  for (const char* line : {"\nName=" SECOND_TITLE "\n",
                           "\nComment=Figures computed with packages from PyPI\n",
                           "\nCategories=Science;Math;\n"}) {
    EXPECT_TRUE(contains(template_entry, line)) << line << " in " << template_entry;
  }
  const std::string metainfo = read_file(root + "/usr/share/metainfo/" SECOND_ID ".metainfo.xml");
  for (const char* part : {"<id>" SECOND_ID "</id>", "<name>Packaged &quot;Figures&quot; &amp; Co's #1</name>",
                           "<binary>" SECOND_NAME "</binary>", "<project_license>MIT</project_license>",
                           "It is &lt;the&gt; second application",
                           "<release version=\"1.2.0\" date=\"2027-01-15\"/>"}) {
    EXPECT_TRUE(contains(metainfo, part)) << part << " in " << metainfo;
  }
  const std::string manual =
      gunzipped(root + "/usr/share/man/man1/" SECOND_NAME ".1.gz");
  EXPECT_EQ(manual.rfind(".TH " SECOND_NAME " 1 2027-01-15 \"" SECOND_NAME " 1.2.0\"", 0), 0u)
      << manual;
  // The author's changelog, whose entry dates the package's files.
  EXPECT_EQ(gunzipped(root + "/usr/share/doc/" SECOND_NAME "/changelog.gz"),
            read_file(NORVALE_PACKAGES_SOURCE "/program/changelog"));
  struct stat runner_stat {};
  ASSERT_EQ(lstat((root + bundle + "/bin/runner").c_str(), &runner_stat), 0);
  EXPECT_EQ(runner_stat.st_mtime, 1800005400);  // Fri, 15 Jan 2027 09:30:00 +0000
  const std::string copyright = read_file(root + "/usr/share/doc/" SECOND_NAME "/copyright");
  EXPECT_TRUE(contains(copyright, "\nLicense: MIT\n Permission is hereby granted")) << copyright;
  // The host is not the author's to license, nor are the packages from
  // PyPI, whose licenses their metadata holds: the last stanza, so that it
  // wins over every other that matches them.
  EXPECT_TRUE(contains(copyright, "\nFiles: usr/lib/" SECOND_ID "/bin/runner\n")) << copyright;
  const size_t packages_stanza =
      copyright.find("\nFiles: usr/lib/" SECOND_ID "/" NORVALE_PYTHON_SITE_PACKAGES "/*\n");
  EXPECT_NE(packages_stanza, std::string::npos) << copyright;
  EXPECT_EQ(copyright.rfind("\nFiles: "), packages_stanza) << copyright;
  EXPECT_TRUE(contains(copyright.substr(packages_stanza), ".dist-info folder")) << copyright;
  // The identity file and its icon are the build's, not the program's.
  EXPECT_TRUE(std::filesystem::exists(root + bundle + "/share/norvale/program/main.py"));
  EXPECT_FALSE(std::filesystem::exists(root + bundle + "/share/norvale/program/application.cmake"));
  EXPECT_FALSE(std::filesystem::exists(root + bundle + "/share/norvale/program/icon.png"));
  EXPECT_FALSE(std::filesystem::exists(kProgram + "/application.cmake"));
  EXPECT_FALSE(std::filesystem::exists(kProgram + "/icon.png"));
  EXPECT_FALSE(std::filesystem::exists(kProgram + "/changelog"));

  package_test::expect_metainfo_and_entries_valid(root, SECOND_ID, bundle);
}

// What the author's program folder holds beside the program
// (build_bundle.py puts it there), none of which the program's copies hold.
const char* const kNotTheProgram[] = {
    ".git", ".env", ".vscode", "figures/.notes", "tests", "figures/__init__.py.orig",
    "demo-script.txt", "changelog", "application.cmake", "icon.png"};

TEST(SecondIdentity, ProgramShipsWithoutWhatTheAuthorsFolderHoldsBesideIt) {
  auto contents = run_child({"/usr/bin/dpkg-deb", "--contents", kDeb});
  ASSERT_EQ(contents.exit_code(), 0) << contents.err;
  const std::string in_package = "./usr/lib/" SECOND_ID "/share/norvale/program/";
  for (const char* part : {"main.py", "figures/__init__.py", "figures/__pycache__/"}) {
    EXPECT_TRUE(contains(contents.out, in_package + part + "\n")) << part;
  }
  const std::string build_tree = kWork + "/build/bundle/share/norvale/program/";
  EXPECT_TRUE(std::filesystem::exists(build_tree + "figures/__init__.py"));
  for (const char* name : kNotTheProgram) {
    EXPECT_FALSE(contains(contents.out, in_package + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(kProgram + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(build_tree + name)) << name;
  }
  // The driver's steps stay beside the build tree's program, for the demo.
  EXPECT_EQ(read_file(kWork + "/build/bundle/share/norvale/demo-script.txt"), "close\n");
}

// Reads `path` until it holds `part` (true) or the hang guard fires.
bool wait_for_text(const std::string& path, const std::string& part) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(read_file(path), part)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// On the run's X display.
norvale_test::ChildResult on_display(const std::string& display, std::vector<std::string> argv) {
  std::vector<std::string> command = {"/usr/bin/env", "DISPLAY=" + display};
  command.insert(command.end(), argv.begin(), argv.end());
  return run_child(command);
}

// Each top-level window whose instance name (WM_CLASS) is `id`: its title,
// and whether GTK gave it that application ID too.
std::string windows_of(const std::string& display, const std::string& id) {
  std::string windows;
  auto found = on_display(display, {"xdotool", "search", "--onlyvisible", "--classname", "^" + id + "$"});
  for (const auto& window : lines_of(found.out)) {
    windows += on_display(display, {"xdotool", "getwindowname", window}).out;
    const std::string property =
        on_display(display, {"xprop", "-id", window, "-notype", "_GTK_APPLICATION_ID"}).out;
    windows += contains(property, " = \"" + id + "\"") ? "application ID\n" : property;
  }
  return windows;
}

TEST(SecondIdentity, InstallsBesideTheDemoAndBothRunAtOnceEachWithItsEntryIconAndWindow) {
  XdgTree tree;
  const std::string scratch = tree.path("overlay"), seen = tree.path("seen"),
                    second = tree.path("second");
  for (const auto& folder : {scratch, seen, second}) std::filesystem::create_directory(folder);
  // dpkg installs both packages over /usr, /var and /etc in an overlay whose
  // changes vanish with the namespace, and the test gets a copy of what
  // each installed for the desktop.
  const std::string install_both =
      "mount -t tmpfs none \"$0\" && for d in usr var etc; do "
      "mkdir \"$0/$d\" \"$0/$d.work\" && mount -t overlay overlay "
      "-o lowerdir=/$d,upperdir=\"$0/$d\",workdir=\"$0/$d.work\" /$d || exit 97; done; "
      "dpkg -i \"$1\" \"$2\" >\"$0/dpkg.log\" 2>&1 || { cat \"$0/dpkg.log\" >&2; exit 98; }; "
      "[ \"$(dpkg-query -W -f='${Status}\\n' " NORVALE_PACKAGE_NAME " " SECOND_NAME " | "
      "grep -c 'install ok installed')\" = 2 ] || exit 99; "
      "cp /usr/share/applications/" NORVALE_APPLICATION_ID ".desktop "
      "/usr/share/applications/" SECOND_ID ".desktop "
      "/usr/share/icons/hicolor/256x256/apps/" NORVALE_APPLICATION_ID ".png "
      "/usr/share/icons/hicolor/64x64/apps/" SECOND_ID ".png \"$3\"/ || exit 96; "
      "shift 3; exec \"$@\"";
  // On the demo's display and session bus, the second application starts
  // first, with a trace of its own and no steps, and runs a program that
  // waits until it is ended.
  const std::string start_second =
      "echo \"$DISPLAY\" >\"$0/display\"; "
      "env -u NORVALE_APP_CONTROL_FD NORVALE_FLUTTER_TRACE=\"$0/trace\" "
      "NORVALE_APP_TRANSCRIPT=\"$0/transcript\" NORVALE_APP_PROGRAM=\"$1\" "
      "/usr/bin/" SECOND_NAME " >\"$0/out\" 2>\"$0/err\" 3>&- 4<&- & "
      "shift; exec \"$@\"";
  AppRunOptions options;
  options.runner = "/usr/bin/" NORVALE_LAUNCHER;
  options.wrapper = {"unshare", "-m", "sh", "-c", install_both, scratch,
                     NORVALE_PACKAGE_FILE, kDeb, seen};
  options.launcher = {"sh", "-c", start_second, second,
                      NORVALE_SOURCE_DIR "/tests/e2e/programs/driven.py"};
  options.env["PYTHONHOME"] = std::nullopt;
  options.env["PYTHONDONTWRITEBYTECODE"] = std::nullopt;
  AppRun run(tree, options);
  ASSERT_TRUE(run.wait_for("app-window-mapped"))
      << run.describe() << "status " << run.finish() << "\n" << read_file(second + "/err");
  ASSERT_TRUE(wait_for_text(second + "/trace", "\napp-window-mapped\n"))
      << read_file(second + "/trace") << read_file(second + "/err") << run.describe();
  EXPECT_EQ(norvale_test::Trace::read(second + "/trace").only("window-title"),
            SECOND_TITLE);

  // Each has its window, with its program name, its application ID and its
  // title: neither took the other's place.
  const std::string display = lines_of(read_file(second + "/display")).at(0);
  EXPECT_EQ(windows_of(display, NORVALE_APPLICATION_ID), "Norvale\napplication ID\n");
  EXPECT_EQ(windows_of(display, SECOND_ID), SECOND_TITLE "\napplication ID\n");

  // Each its own entry, starting its own launcher, and its own icon.
  EXPECT_TRUE(contains(read_file(seen + "/" NORVALE_APPLICATION_ID ".desktop"),
                       "\nExec=" NORVALE_LAUNCHER " %U\n"));
  EXPECT_TRUE(contains(read_file(seen + "/" SECOND_ID ".desktop"), "\nExec=" SECOND_NAME " %U\n"));
  EXPECT_EQ(read_file(seen + "/" SECOND_ID ".png"), kIcon);
  EXPECT_NE(read_file(seen + "/" NORVALE_APPLICATION_ID ".png"), kIcon);

  const auto start = norvale_test::Trace::read(second + "/trace").all("app-start");
  ASSERT_FALSE(start.empty());
  kill(static_cast<pid_t>(std::stol(start.at(0).at(0))), SIGTERM);
  ASSERT_TRUE(run.click("quit")) << run.describe();
  EXPECT_TRUE(exited_with(run.finish(), 0)) << run.describe();
  EXPECT_EQ(norvale_test::unexpected_stderr(run.err()), "");
}

}  // namespace
