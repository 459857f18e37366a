#pragma once
// What this system can tell the window about the microphone being closed: the sound server's
// capture devices (the machine's switch), the mute of the default capture device (the user's
// switch) and the desktop portal's stored answer for this program. There is no switch for all
// desktop programs here, so that state stays "unknown"; `supported` is false when no source answered.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::speech {

struct MicPrivacy {
  bool supported = false;                // whether the sound server or the portal answered at all
  std::string device = "unknown";        // "allow": a capture device exists; "deny": none
  std::string user = "unknown";          // "deny": the default capture device is muted
  std::string desktop_apps = "unknown";
  std::string app = "unknown";           // the portal's stored answer for this program
};
// {"supported","device","user","desktop_apps","app"} in this order.
nlohmann::ordered_json to_json(const MicPrivacy& m);

// The portal permission store's microphone entry: program id -> stored words ("yes", "no", "ask").
// An empty map means the portal answered but holds no entry.
using PortalPermissions = std::map<std::string, std::vector<std::string>>;

// From the answers: `sources` is `pactl list short sources`, `mute` is
// `pactl get-source-mute @DEFAULT_SOURCE@`, `portal` the permission store's entry (each none when
// that source could not be asked).
MicPrivacy mic_privacy_from(const std::optional<std::string>& sources, const std::optional<std::string>& mute,
                            const std::optional<PortalPermissions>& portal = std::nullopt);

// Asks the sound server with pactl (each call bounded by `limit`); never fails.
using PactlRunner = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
using PortalReader = std::function<std::optional<PortalPermissions>()>;
MicPrivacy read_mic_privacy(const PactlRunner& run, const PortalReader& portal = {});
PactlRunner pactl_runner(std::chrono::milliseconds limit = std::chrono::milliseconds(5'000));

// The permission store's Lookup reply "(a{sas}v)" in GVariant text form; none when it is not that.
std::optional<PortalPermissions> portal_permissions_from_reply(std::string_view gvariant_text);
// Asks the portal's permission store on the session bus named by DBUS_SESSION_BUS_ADDRESS (never
// starting a bus of its own); none when there is no bus or no store, an empty map when the store
// has no microphone entry.
PortalReader portal_reader(std::chrono::milliseconds limit = std::chrono::milliseconds(2'000));

}  // namespace velk::speech
