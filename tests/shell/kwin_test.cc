// The desktop entry as KDE Plasma uses it: the real KWin, headless on
// Wayland with Xwayland, takes the entry that the runner keeps as the
// window's desktopFileName, and KDE's service lookup, as Plasma's task
// manager makes it, gives that window the entry's name and icon. Each test
// runs inside `with_display --wayland=kwin --xdg-tree`: a KWin of its own
// that shares this process's throwaway XDG tree.

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "app_instance.h"
#include "gnome_shell.h"
#include "kwin.h"

namespace {

using shell_test::AppInstance;
using shell_test::KdeService;
using shell_test::KWin;
using shell_test::KWinWindow;
using shell_test::within;

// KWin names a window's entry at once; the bound only covers a loaded
// machine.
constexpr std::chrono::seconds kBound{40};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string user_entry() {
  return env("XDG_DATA_HOME") + "/applications/" + APPLICATION_ID + ".desktop";
}
std::string icon_copy() { return env("XDG_RUNTIME_DIR") + "/zemtra/" APPLICATION_ID "/icon.png"; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool same_ignoring_case(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// KWin 5 names the entry without ".desktop", KWin 6 may keep it.
std::string entry_id(std::string desktop_file_name) {
  const std::string suffix = ".desktop";
  if (desktop_file_name.size() > suffix.size() &&
      desktop_file_name.compare(desktop_file_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    desktop_file_name.resize(desktop_file_name.size() - suffix.size());
  }
  return desktop_file_name;
}

std::string describe(const KWinWindow& w) {
  return "desktopFileName " + w.desktop_file_name + ", resourceClass " + w.resource_class +
         ", resourceName " + w.resource_name;
}

struct Case {
  const char* name;
  const char* gdk_backend;
  bool x11;
};

// The case's name in test listings.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"Wayland", "wayland", false},
    {"X11", "x11", true},
};

class KWinMatch : public testing::TestWithParam<Case> {
 protected:
  // Plasma's task manager asks with the window's desktopFileName, or its
  // resource class where KWin has none, and the X11 class name.
  static std::optional<KdeService> service_of(const KWinWindow& w, std::string* error) {
    const std::string app_id = w.desktop_file_name.empty() ? w.resource_class : w.desktop_file_name;
    return shell_test::kde_service_of(KDE_SERVICE_LOOKUP, app_id, w.resource_name, error);
  }

  // The entry's name and the icon copy.
  static void expect_entry(const std::optional<KdeService>& service, const std::string& error) {
    ASSERT_TRUE(service) << error;
    EXPECT_EQ(service->entry_path, user_entry());
    EXPECT_EQ(service->name, APPLICATION_TITLE);
    EXPECT_EQ(service->icon, icon_copy());
  }

  KWin kwin_;
};

TEST_P(KWinMatch, FirstInstanceIsTheEntrysAppForKWinAndForKdesServiceLookup) {
  const Case& c = GetParam();
  ASSERT_FALSE(env("WAYLAND_DISPLAY").empty()) << "not inside with_display --wayland=kwin";
  if (c.x11 && env("DISPLAY").empty()) {
    GTEST_SKIP() << "KWin " << kwin_.version() << " has no Xwayland (its --help lists no --xwayland)";
  }
  // The session's service cache, made before the entry exists, as at login.
  std::string error;
  ASSERT_FALSE(shell_test::kde_service_of(KDE_SERVICE_LOOKUP, APPLICATION_ID, "", &error));

  AppInstance instance(NORVALE_RUNNER, {{"GDK_BACKEND", c.gdk_backend}},
                       env("HOME") + "/instance-" + c.name);
  ASSERT_GT(instance.pid(), 0);
  ASSERT_TRUE(instance.wait_for("app-window-shown")) << instance.err();
  ASSERT_TRUE(exists(user_entry()));

  std::optional<KWinWindow> window;
  within(kBound, [&] {
    auto windows = kwin_.windows_of(instance.pid());
    if (windows && windows->size() == 1) window = windows->front();
    return window && !window->desktop_file_name.empty();
  });
  ASSERT_TRUE(window) << "KWin lists no window of the instance: " << kwin_.error();
  EXPECT_EQ(entry_id(window->desktop_file_name), APPLICATION_ID) << describe(*window);
  EXPECT_TRUE(same_ignoring_case(window->resource_class, APPLICATION_ID)) << describe(*window);
  if (c.x11) {
    EXPECT_TRUE(same_ignoring_case(window->resource_name, APPLICATION_ID)) << describe(*window);
  }

  // The lookup sees the entry written after the cache was made.
  expect_entry(service_of(*window, &error), error);
  if (c.x11) {
    // Plasma on X11 goes by WM_CLASS alone: GTK's program class (the
    // program name capitalised) and name.
    std::string program_class = APPLICATION_ID;
    program_class[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(program_class[0])));
    expect_entry(shell_test::kde_service_of(KDE_SERVICE_LOOKUP, program_class,
                                            window->resource_name, &error),
                 error);
  }

  instance.close_window();
  const int status = instance.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << instance.err();
  EXPECT_FALSE(exists(user_entry()));
}

INSTANTIATE_TEST_SUITE_P(KWin, KWinMatch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& item) { return item.param.name; });

}  // namespace
