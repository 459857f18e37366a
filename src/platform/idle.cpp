#include "platform/known_folders.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace velk::platform {

std::optional<std::uint64_t> user_idle_ms() {
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr || *display_name == '\0') return std::nullopt;
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return idle;
}

std::optional<std::uint64_t> user_idle_seconds() {
  auto ms = user_idle_ms();
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

}  // namespace velk::platform
