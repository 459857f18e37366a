#include "appconfig/app_config.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace velk::appconfig {
std::string content_security_policy(int viewer_port) {
  std::string policy(kContentSecurityPolicy);
  const std::string port = std::to_string(viewer_port);
  for (std::string_view host : {"//127.0.0.1:", "//localhost:"}) {
    const std::string from = std::string(host) + "16080";
    if (auto at = policy.find(from); at != std::string::npos) policy.replace(at, from.size(), std::string(host) + port);
  }
  return policy;
}

std::optional<WindowConfig> window(std::string_view label) {
  if (label == kMainWindow.label) return kMainWindow;
  return std::nullopt;
}

}  // namespace velk::appconfig
