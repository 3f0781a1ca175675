#ifndef TESTS_SHELL_KWIN_H_
#define TESTS_SHELL_KWIN_H_

// Asking a running KWin how it sees the windows of a process, through its
// scripting interface on the session bus: a script of ours lists the
// windows and sends the list back with callDBus, which this connection
// catches. The display harness (with_display --wayland=kwin) starts KWin.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace shell_test {

// One window as KWin sees it.
struct KWinWindow {
  std::string desktop_file_name;  // the entry KWin took for the window
  std::string resource_class;
  std::string resource_name;
};

class KWin {
 public:
  KWin();  // on the bus of DBUS_SESSION_BUS_ADDRESS
  ~KWin();
  KWin(const KWin&) = delete;
  KWin& operator=(const KWin&) = delete;

  // The windows of process `pid`; nothing when KWin did not answer.
  std::optional<std::vector<KWinWindow>> windows_of(pid_t pid);
  // "5.27.5", as KWin reports itself; "" when it did not answer.
  std::string version();
  const std::string& error() const { return error_; }

  struct Reports;

 private:
  std::optional<std::string> run_script(const std::string& code, const std::string& token);

  GDBusConnection* bus_ = nullptr;
  std::shared_ptr<Reports> reports_;
  std::string error_;
};

// The entry that KDE's service lookup gives a window, as Plasma's task
// manager asks it.
struct KdeService {
  std::string entry_path;
  std::string name;
  std::string icon;
};

// Looks up the application of a window whose app ID (KWin's
// desktopFileName, or the resource class without one) and X11 class name
// are given, with the helper `lookup` built against KDE's service library.
// Nothing when no entry matches or the helper failed (`error` says which).
std::optional<KdeService> kde_service_of(const std::string& lookup, const std::string& app_id,
                                         const std::string& wm_class_name, std::string* error);

}  // namespace shell_test

#endif  // TESTS_SHELL_KWIN_H_
