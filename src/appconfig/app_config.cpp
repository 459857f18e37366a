#include "appconfig/app_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace velk::appconfig {
namespace {

// minisign public key file (comment line with the key id, then the key line), base64-coded. The
// matching secret key is kept by whoever signs releases, never in this repository.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0Y2NDZDNUJBNDNFMEE3QgpSV1I3Q2o2a1cyeGtQOXMzazcr"
    "Z3NvM1VadGZwS21HZnNmTWt2VUdlSDJLSnZLUXpuUDBkU2VrdAo=";

constexpr std::string_view kDefaultUpdateEndpoint = "https://updates.velk.app/latest.json";

}  // namespace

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

std::string update_endpoint() {
  const char* env = std::getenv("VELK_UPDATE_ENDPOINT");
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultUpdateEndpoint);
}

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["endpoints"] = nlohmann::ordered_json::array({update_endpoint()});
  out["pubkey"] = std::string(kUpdatePublicKey);
  out["windows"] = nlohmann::ordered_json{{"installMode", "passive"}};
  return out;
}

}  // namespace velk::appconfig
