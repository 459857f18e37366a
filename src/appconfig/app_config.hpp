#pragma once
// The application's compiled-in configuration: identity, the main window, the content security
// policy and the updater's settings. Constant data; nothing is read from a file.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk::appconfig {

inline constexpr std::string_view kProductName = "VELK";
inline constexpr std::string_view kVersion = "1.2.10";
inline constexpr std::string_view kIdentifier = "com.velk.app";
inline constexpr std::string_view kAuthors = "Velk Team";
inline constexpr std::string_view kShortName = "velk";
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontEndFolder = "../dist";

// Sent with every page and asset; the script hashes of the embedded front end are added to
// "script-src" for HTML pages.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src http://127.0.0.1:16080 "
    "http://localhost:16080; object-src 'none'; base-uri 'self'";
// The policy whose frame sources name `viewer_port`, where the program's desktop viewer listens
// (16080 unless another program on this machine held it).
std::string content_security_policy(int viewer_port);

// The main window. Only the values this program sets; everything else follows the shell's defaults.
struct WindowConfig {
  std::string_view label = "main";
  bool create = false;  // the setup step builds it, the shell does not open it by itself
  std::string_view url = "index.html";
  std::string_view title = "VELK";
  double width = 1280.0, height = 840.0;
  double min_width = 980.0, min_height = 640.0;
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = false;        // the page draws its own title bar
  bool drag_drop_enabled = false;  // the page handles dropped files itself
  bool visible = true, focus = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, skip_taskbar = false;
};

inline constexpr WindowConfig kMainWindow{};

// The windows of the configuration (one); none for any other label.
std::optional<WindowConfig> window(std::string_view label);

}  // namespace velk::appconfig
