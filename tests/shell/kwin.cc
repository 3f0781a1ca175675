/*
 * Asks a running KWin for the windows of a process by writing a JavaScript file, loading and
 * starting it through KWin's scripting interface, and waiting for the script to call back on this
 * object's own session bus connection with a JSON list. The message filter installed by the
 * constructor catches those calls on the bus's worker thread and files them by token in the shared
 * Reports, where run_script waits for them under its mutex. Each windows_of call uses a fresh
 * token, so a late answer is never taken for a newer one. version reads KWin's support
 * information, and kde_service_of runs the lookup helper as a child process after making sure an
 * applications menu exists, then splits its three output lines.
 */
#include "kwin.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "session_bus.h"

namespace shell_test {

namespace {

// The interface that the script's callDBus names; catch_report handles only method calls on it.
constexpr char kReportInterface[] = "org.zemtra.NorvaleTest.KWinReport";

// KWin 5 lists its windows with clientList(), KWin 6 with windowList(); the
// resource names are byte arrays in KWin 5 (an ArrayBuffer here) and
// strings in KWin 6. Every value a string, so that the JSON answer reads as
// a GVariant of type aa{ss}.
constexpr char kWindowsOfPid[] = R"((function () {
  function text(value) {
    if (value === undefined || value === null) return '';
    if (value instanceof ArrayBuffer) return String.fromCharCode.apply(null, new Uint8Array(value));
    return String(value);
  }
  const all = typeof workspace.windowList === 'function' ? workspace.windowList()
                                                         : workspace.clientList();
  const found = [];
  for (let i = 0; i < all.length; ++i) {
    const w = all[i];
    if (w.pid !== PID) continue;
    found.push({desktop_file_name: text(w.desktopFileName), resource_class: text(w.resourceClass),
                resource_name: text(w.resourceName)});
  }
  callDBus(SERVICE, '/', INTERFACE, 'Report', TOKEN, JSON.stringify(found));
})();
)";

// How long run_script waits for the report once KWin has started the script.
constexpr auto kAnswerBound = std::chrono::seconds(20);

// Search resumes after the inserted value, so a value that contains the key is not scanned again.
void replace(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

// A string as a JavaScript string literal (GVariant's text form of a
// string is one).
std::string literal(const std::string& value) {
  // Printed without type annotation, a GVariant string comes out quoted and escaped, e.g. abc
  // becomes 'abc'.
  g_autoptr(GVariant) variant = g_variant_new_string(value.c_str());
  g_autofree char* text = g_variant_print(variant, FALSE);
  return text;
}

// Gives "" when the key is missing or is not a string; "&s" borrows from dict, and the text is
// copied into the returned string while dict still lives.
std::string lookup(GVariant* dict, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(dict, key, "&s", &value) ? value : "";
}

}  // namespace

// What the scripts sent back, by token. The bus's worker thread fills it.
struct KWin::Reports {
  // Guards by_token.
  std::mutex mutex;
  // Notified on every report, so waiters re-check their own token.
  std::condition_variable arrived;
  std::map<std::string, std::string> by_token;
};

namespace {

// Runs for every message on the connection and passes on anything that is not an incoming call on
// kReportInterface. A report whose body is two strings is stored under its token, overwriting an
// earlier one with that token. Every report call gets a reply, even a malformed one, so the
// script's callDBus is answered.
GDBusMessage* catch_report(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                           gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kReportInterface) != 0) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body != nullptr && g_variant_check_format_string(body, "(&s&s)", FALSE)) {
    const char* token = nullptr;
    const char* json = nullptr;
    g_variant_get(body, "(&s&s)", &token, &json);
    auto* reports = static_cast<std::shared_ptr<KWin::Reports>*>(data)->get();
    std::lock_guard lock(reports->mutex);
    reports->by_token[token] = json;
    reports->arrived.notify_all();
  }
  g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  // The filter owns the incoming message; unreffing it and returning nullptr drops it from further
  // dispatch.
  g_object_unref(message);
  return nullptr;
}

// Called by GDBus when the filter goes; it releases the filter's copy of the shared pointer.
void drop_reports(gpointer data) { delete static_cast<std::shared_ptr<KWin::Reports>*>(data); }

}  // namespace

// When the bus cannot be opened, bus_ stays nullptr and error_ holds the reason; run_script and
// version check for that.
KWin::KWin() : reports_(std::make_shared<Reports>()) {
  bus_ = open_session_bus(&error_);
  if (bus_ == nullptr) return;
  // The filter may still run on the bus's thread after it is removed: it
  // holds its own reference to the reports.
  g_dbus_connection_add_filter(bus_, catch_report, new std::shared_ptr<Reports>(reports_),
                               drop_reports);
}

KWin::~KWin() {
  if (bus_ != nullptr) {
    // Closed before the last unref, so the filter stops running.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

// The file and plugin names carry the process ID and token, e.g. pid 4321 and token 3 give
// norvale-test-4321-3.js, so that runs do not clash. Whatever the outcome, the script is unloaded
// and its file deleted.
std::optional<std::string> KWin::run_script(const std::string& code, const std::string& token) {
  if (bus_ == nullptr) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string plugin = "norvale-test-" + std::to_string(getpid()) + "-" + token;
  const std::string path = std::string(runtime != nullptr ? runtime : "/tmp") + "/" + plugin + ".js";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(path.c_str(), code.c_str(), -1, &error)) {
    error_ = error->message;
    return std::nullopt;
  }
  auto call = [&](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus_, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       10000, nullptr, &error);
  };
  g_autoptr(GVariant) loaded = call("loadScript", g_variant_new("(ss)", path.c_str(), plugin.c_str()));
  // start is called only after loadScript answered; error then holds the reason of whichever call
  // failed.
  g_autoptr(GVariant) started = loaded != nullptr ? call("start", nullptr) : nullptr;
  std::optional<std::string> answer;
  if (started == nullptr) {
    error_ = std::string("KWin's scripting: ") + error->message;
  } else {
    std::unique_lock lock(reports_->mutex);
    // The predicate also covers a report that arrived before the wait began.
    if (reports_->arrived.wait_for(lock, kAnswerBound,
                                   [&] { return reports_->by_token.count(token) > 0; })) {
      answer = reports_->by_token[token];
      reports_->by_token.erase(token);
    } else {
      error_ = "KWin ran no script of ours";
    }
  }
  // A GError must be empty before it is passed again, here to unloadScript.
  g_clear_error(&error);
  if (GVariant* unloaded = call("unloadScript", g_variant_new("(s)", plugin.c_str()))) {
    g_variant_unref(unloaded);
  }
  unlink(path.c_str());
  return answer;
}

// The static counter gives tokens 1, 2, 3 and so on. An empty vector means KWin has no window of
// that process.
std::optional<std::vector<KWinWindow>> KWin::windows_of(pid_t pid) {
  static int count = 0;
  const std::string token = std::to_string(++count);
  std::string code = kWindowsOfPid;
  replace(code, "PID", std::to_string(pid));
  replace(code, "SERVICE", literal(g_dbus_connection_get_unique_name(bus_)));
  replace(code, "INTERFACE", literal(kReportInterface));
  replace(code, "TOKEN", literal(token));
  auto answer = run_script(code, token);
  if (!answer) return std::nullopt;
  g_autoptr(GVariantType) type = g_variant_type_new("aa{ss}");
  g_autoptr(GError) error = nullptr;
  // A JSON list of string-valued objects reads as GVariant text of type aa{ss}.
  g_autoptr(GVariant) list = g_variant_parse(type, answer->c_str(), nullptr, nullptr, &error);
  if (list == nullptr) {
    error_ = "cannot read the answer " + *answer + ": " + error->message;
    return std::nullopt;
  }
  std::vector<KWinWindow> windows;
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    g_autoptr(GVariant) item = g_variant_get_child_value(list, i);
    windows.push_back({lookup(item, "desktop_file_name"), lookup(item, "resource_class"),
                       lookup(item, "resource_name")});
  }
  return windows;
}

// "KWin version: 5.27.5\n" in the support information gives "5.27.5". "" without the key leaves
// error_ unchanged.
std::string KWin::version() {
  if (bus_ == nullptr) return "";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus_, "org.kde.KWin", "/KWin", "org.kde.KWin", "supportInformation", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
  if (reply == nullptr) {
    error_ = error->message;
    return "";
  }
  const char* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  static constexpr char kKey[] = "KWin version: ";
  const char* at = std::strstr(text, kKey);
  if (at == nullptr) return "";
  // sizeof counts the terminating NUL.
  at += sizeof kKey - 1;
  return std::string(at, std::strcspn(at, "\n"));
}

namespace {

// Plasma 6's applications menu comes with Plasma's workspace, which the
// tests do without: where it is missing, the throwaway XDG tree gets one
// that takes in every application, as Plasma's does.
void provide_plasma_menu() {
  static constexpr char kMenu[] = "menus/plasma-applications.menu";
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  // Unset or empty XDG_CONFIG_DIRS falls back to /etc/xdg.
  g_auto(GStrv) config_dirs = g_strsplit(dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg", ":", -1);
  for (char** dir = config_dirs; *dir != nullptr; ++dir) {
    g_autofree char* path = g_build_filename(*dir, kMenu, nullptr);
    if (g_file_test(path, G_FILE_TEST_EXISTS)) return;
  }
  g_autofree char* path = g_build_filename(g_get_user_config_dir(), kMenu, nullptr);
  g_autofree char* dir = g_path_get_dirname(path);
  g_mkdir_with_parents(dir, 0700);
  // A failed write is ignored; the lookup then simply finds no entries.
  g_file_set_contents(path,
                      "<Menu>\n"
                      "  <Name>Applications</Name>\n"
                      "  <DefaultAppDirs/>\n"
                      "  <DefaultDirectoryDirs/>\n"
                      "  <Include><All/></Include>\n"
                      "</Menu>\n",
                      -1, nullptr);
}

}  // namespace

// With G_SPAWN_DEFAULT the helper is not searched for in PATH, so lookup must be a path. An empty
// wm_class_name is still passed as a third argument.
std::optional<KdeService> kde_service_of(const std::string& lookup, const std::string& app_id,
                                         const std::string& wm_class_name, std::string* error) {
  provide_plasma_menu();
  const char* argv[] = {lookup.c_str(), app_id.c_str(), wm_class_name.c_str(), nullptr};
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int status = 0;
  g_autoptr(GError) spawn_error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &out, &err, &status, &spawn_error)) {
    *error = spawn_error->message;
    return std::nullopt;
  }
  // Any exit other than 0 counts as failure, whether no match (1) or bad usage (2).
  if (!g_spawn_check_wait_status(status, nullptr)) {
    *error = std::string("no entry for ") + app_id + ": " + (err != nullptr ? err : "");
    return std::nullopt;
  }
  // At most four parts: a trailing newline leaves an empty fourth, so fewer than three means the
  // helper printed too little.
  g_auto(GStrv) lines = g_strsplit(out, "\n", 4);
  if (g_strv_length(lines) < 3) {
    *error = std::string("unexpected answer: ") + out;
    return std::nullopt;
  }
  return KdeService{lines[0], lines[1], lines[2]};
}

}  // namespace shell_test
