#pragma once
// The settings push: the desktop's settings and project list go to the cloud (PUT
// <base>/api/sync/profile), the secrets taken out unless the account's plan is "pro".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "net/http_client.hpp"
#include "vault/vault.hpp"

namespace velk::sync {

// Where a request to the cloud goes and what it carries besides the bearer token.
struct CloudAccess {
  std::string base;      // no trailing "/"
  std::string token;     // the session token; a secret
  net::Headers headers;  // the cloud's request headers (x-velk-app, ...)
  net::Limits limits;
};

struct SettingsPush {
  nlohmann::json settings;         // the record as JSON
  nlohmann::ordered_json projects;  // id, name, description, created, model, effort, private
  std::string active = "default";
};

// Without `keep_secrets` the settings lose "api_keys" and, inside "connectors", "mail_password"
// and "calendar_password"; nothing else goes.
void remove_secrets(nlohmann::json& settings);

// The three parts of the push from the vault and the project store.
SettingsPush settings_without_secrets(const vault::Vault& vault, bool keep_secrets);

// Why the push waits, or none: settings or a project list that did not read run on their
// defaults, which are not the user's and do not go over the account's. The vault's damage at its
// open, else a file the stores marked as still on their fallback (events::damage_marked) that is
// the vault's, its key or the project list (read first, so a damaged one is marked by then).
struct HeldBack {
  std::string file;  // its name: "vault.enc", "vault.key", "projects.json"
  std::string why;
};
std::optional<HeldBack> settings_held_back(const vault::Vault& vault);

// {"settings", "projects", "active"} in this order.
nlohmann::ordered_json push_body(const SettingsPush& push);

// Sends the push with the bearer token, the epoch header and "content-type: application/json".
// Errors: the transport's text, or check_epoch's.
std::expected<void, std::string> push_settings(const CloudAccess& access, const SettingsPush& push, std::uint64_t epoch);

}  // namespace velk::sync
