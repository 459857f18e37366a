#pragma once
// The checks every sandbox file command runs first: whether file exchange with the live desktop
// is allowed by the settings, and whether a sandbox path lies inside the sandbox user's home.
//
//   if (auto allowed = core::ensure_file_exchange(ctx.state); !allowed) return std::unexpected(allowed.error());
//   auto dir = core::check_file_name(*raw_dir);
//   if (!dir) return std::unexpected(dir.error());
#include <expected>
#include <string>
#include <string_view>

namespace velk::core {

struct AppState;

// The sandbox user's home; every path the window hands the sandbox lies at or below it.
inline constexpr std::string_view kSandboxHome = "/home/velk";

// Succeeds when the setting desktop_file_exchange is on; otherwise the user's "file_exchange_off"
// text.
std::expected<void, std::string> ensure_file_exchange(const AppState& state);

// The path trimmed of blanks and trailing "/", when it is /home/velk or lies below it without a
// "." or ".." part; otherwise the user's "invalid_filename" text (it does not say what was wrong).
std::expected<std::string, std::string> check_file_name(std::string_view path);

}  // namespace velk::core
