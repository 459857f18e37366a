#pragma once
// Opening a web address or a file with the user's default program.
#include <expected>
#include <string>
#include <string_view>

namespace velk::platform {

struct OpenerConfig {
  std::string program = "xdg-open";  // tests point this at a recording script
};

// Checks a target: an http, https, mailto or velk address (scheme in any case, no control
// characters or blanks), or the absolute path of something that exists. Returns the target as it
// will be handed over, or "unsupported_target".
std::expected<std::string, std::string> check_open_target(std::string_view target);

// Hands a checked target to the desktop's opener as one argument. Returns at once; the opener's
// outcome is not waited for. Errors: "unsupported_target", "not_found" (no opener installed).
std::expected<void, std::string> open_external(std::string_view target, const OpenerConfig& config = {});

}  // namespace velk::platform
