#include "platform/opener.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "platform/spawn.hpp"

namespace velk::platform {

std::expected<std::string, std::string> check_open_target(std::string_view target) {
  const std::string unsupported = "unsupported_target";
  if (target.empty()) return std::unexpected(unsupported);
  bool has_control = std::any_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (has_control) return std::unexpected(unsupported);

  if (target.front() == '/') {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(target), ec)) return std::unexpected(unsupported);
    return std::string(target);
  }
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos) return std::unexpected(unsupported);
  std::string scheme;
  for (char c : target.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = target.substr(colon + 1);
  bool web = scheme == "http" || scheme == "https" || scheme == "velk";
  if (web && (!rest.starts_with("//") || rest.size() == 2)) return std::unexpected(unsupported);
  if (!web && !(scheme == "mailto" && !rest.empty())) return std::unexpected(unsupported);
  if (target.find(' ') != std::string_view::npos) return std::unexpected(unsupported);
  return std::string(target);
}

std::expected<void, std::string> open_external(std::string_view target, const OpenerConfig& config) {
  auto checked = check_open_target(target);
  if (!checked) return std::unexpected(checked.error());
  auto started = run_helper({config.program, *checked}, std::chrono::milliseconds(0));
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace velk::platform
