#pragma once
// What crash and problem reports must keep out: the stored settings' secrets and the cloud
// session's token. The crash reporter is bound to them before the settings first apply, since that
// application may send the panic a previous run left.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "vault/vault.hpp"

namespace velk::cloud_link {
class CloudLink;
}

namespace velk::core {

struct AppState;

// The stored settings as JSON, secrets included; discarded when they cannot be serialised.
nlohmann::json stored_settings_json(const vault::Vault& vault);
// The session token while the user is signed in to the cloud.
std::vector<std::string> session_secrets(const std::shared_ptr<cloud_link::CloudLink>& cloud);
// Binds the process's crash reporter to the secrets of this state (copies of its handles).
void bind_crash_report_secrets(const AppState& state);

}  // namespace velk::core
