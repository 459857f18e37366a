#pragma once
// Which shell facility commands ("plugin:window|close", "plugin:dialog|open", ...) the window's
// page may call: the permission catalogue of the facilities and the grants of the main window,
// resolved from the window's capability. The program's own 193 commands are not facility
// commands; the bridge admits them only from our own window (token, Host and Origin checks).
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velk::appconfig {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::vector<nlohmann::ordered_json> scope_allowed;  // only the opener's "allow-default-urls"
};

struct Facility {
  std::string name;                       // "core:window", "dialog", ...
  std::vector<std::string> default_set;   // members of the set "default", in order
  std::map<std::string, Permission> permissions;  // by bare name, byte order
};

// Facilities by name, byte order: "autostart", "core", "core:app", ..., "updater".
using Catalogue = std::map<std::string, Facility>;
const Catalogue& permission_catalogue();

struct CommandGrant {
  bool local = true;                         // only pages of the application's own assets
  std::vector<std::string> windows{"main"};  // glob patterns over window labels
};

struct ResolvedGrants {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key "plugin:<facility>|<command>"
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::string, std::vector<nlohmann::ordered_json>> global_scopes;  // by facility ("opener")
  bool own_command_check = false;
};
const ResolvedGrants& main_window_grants();

// A facility command key of the page: "plugin:<short facility name>|<command>".
bool is_facility_key(std::string_view key);

// Whether a page shown in the window `window_label`, loaded from our own assets (`local`), may call
// the facility command `key`: no denied grant matches and at least one allowed grant does.
bool may_call(std::string_view key, std::string_view window_label, bool local);

// Whether the opener may open `url`: it must match one of the opener's global scope patterns
// ("mailto:*", "tel:*", "http://*", "https://*").
bool opener_url_allowed(std::string_view url);

// Glob match with "*" (any run of characters) and "?" (one character).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velk::appconfig
