#pragma once
// The cloud link's configuration (`cloud.json` in the data folder), its status record as the window
// sees it, and the small rules around them: the cloud's base address, websocket addresses, the
// request headers, the device name and id, the throttle clock and the test for own provider keys.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "platform/data_protection.hpp"
#include "settings/app_settings.hpp"

namespace velk::cloud_link {

// The HTTPS address of the maker's web application, the cloud's base when nothing else is set.
inline constexpr std::string_view kDefaultCloud = "https://velk.app";
inline constexpr const char* kConfigFile = "cloud.json";

struct CloudConfig {
  std::string server;
  std::string token;  // in memory only; the file's "token" is always empty
  std::string token_sealed;
  std::string email;
  bool enabled = false;
  bool sync_home = false;
  std::string device;
  std::string plan;
  std::uint64_t epoch = 0;
};

// The configuration as a missing or unreadable file gives it: sync_home on, everything else empty.
CloudConfig default_config();

struct ConfigFile {
  std::filesystem::path dir;             // the data folder
  platform::ProtectionScope protection;  // whose data protection seals the token
};

// Reads cloud.json: unsealed token, a device id always present. A file that does not read as a
// JSON object gives the defaults; a member of the wrong type takes its default on its own (the
// token and device id of the file are kept) and one log line names the members. A plain token
// (from an older file) is sealed at once. Never fails.
CloudConfig load_config(const ConfigFile& file);
// Writes cloud.json (pretty, keys in field order, "token" empty, the token only sealed; a token
// that cannot be sealed is not stored). Failures are ignored.
void save_config(const ConfigFile& file, const CloudConfig& config);
// The file's text for a record (exposed for tests).
std::string config_text(const CloudConfig& config, const platform::ProtectionScope& protection);

// A random version 4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid();

// VELK_CLOUD_URL when set and not empty, else the configured server, else the built-in default;
// every trailing "/" removed. The environment is read on every call.
std::string cloud_url(const CloudConfig& config);
// "https://" becomes "wss://", "http://" becomes "ws://" (exact lower case), then the path.
std::string ws_url(std::string_view base, std::string_view path);
// The cloud's request headers: x-velk-app ("headless" with VELK_HEADLESS_TOKEN present, else
// "desktop"), x-velk-version, x-velk-proto "1".
net::Headers default_headers();
// COMPUTERNAME, else HOSTNAME (also when empty), else "PC".
std::string device_name();
// Whether the bearer token may travel to this address: https anywhere, http only to this computer.
bool secure_base(std::string_view base);

// True when at least `seconds` have passed since the clock's value; the clock then holds `now`.
// Of two callers at the same moment only one passes.
bool throttle_elapsed(std::atomic<std::int64_t>& clock, std::int64_t seconds, std::int64_t now);
bool throttle_elapsed(std::atomic<std::int64_t>& clock, std::int64_t seconds);
std::int64_t unix_now();
std::int64_t unix_now_ms();

// Whether one of the own provider keys (not higgsfield) is set, white space aside.
bool has_own_keys(const settings::ApiKeys& keys);

// ---- the status -----------------------------------------------------------------------------

struct CloudStatus {
  std::string server;
  bool logged_in = false;
  std::string email;
  std::string plan = "free";
  bool enabled = false;
  bool sync_home = false;
  bool connected = false;
  bool leader = false;
  bool syncing = false;
  std::optional<std::uint8_t> sync_progress;
  std::optional<std::int64_t> last_sync;
  std::string last_error;
  bool waiting_for_cloud = false;
  bool telegram_linked = false;
  bool telegram_available = false;
  bool whatsapp_available = false;
  bool whatsapp_linked = false;
  std::uint32_t phones = 0;
  bool no_cloud = false;
  std::optional<std::string> login_code;
  bool update_required = false;
};

// The status at start for a configuration.
CloudStatus initial_status(const CloudConfig& config);
// The JSON form with its keys in field order (command results); inside "cloud-event" the same
// object travels with sorted keys.
nlohmann::ordered_json status_record(const CloudStatus& status);

}  // namespace velk::cloud_link
