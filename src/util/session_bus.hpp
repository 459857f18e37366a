#pragma once
// Whether the desktop session has a bus to ask. GIO's session connection, given none, starts a
// bus of its own through the X display, and that bus outlives the program: only an existing one
// is connected to.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velk::util {

inline bool session_bus_exists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime && *runtime && ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

}  // namespace velk::util
