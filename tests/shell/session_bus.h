#ifndef TESTS_SHELL_SESSION_BUS_H_
#define TESTS_SHELL_SESSION_BUS_H_

// A private connection to the session bus of this process's environment
// (the harness's), so that closing it touches no shared connection.

#include <gio/gio.h>

#include <cstdlib>
#include <string>

namespace shell_test {

// The connection, or nullptr with the reason in `error`.
inline GDBusConnection* open_session_bus(std::string* error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    *error = "no session bus";
    return nullptr;
  }
  g_autoptr(GError) failure = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (bus == nullptr) *error = failure->message;
  return bus;
}

}  // namespace shell_test

#endif  // TESTS_SHELL_SESSION_BUS_H_
