#pragma once
// What this system can tell the window about the microphone being closed: the sound server's
// capture devices (the machine's switch) and the mute of the default capture device (the user's
// switch). There is no per-program microphone switch here, so those states stay "unknown".
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velk::speech {

struct MicPrivacy {
  std::string device = "unknown";        // "allow": a capture device exists; "deny": none
  std::string user = "unknown";          // "deny": the default capture device is muted
  std::string desktop_apps = "unknown";
  std::string app = "unknown";
};
// {"supported","device","user","desktop_apps","app"} in this order.
nlohmann::ordered_json to_json(const MicPrivacy& m);

// From the sound server's answers: `sources` is `pactl list short sources` (none when it failed),
// `mute` is `pactl get-source-mute @DEFAULT_SOURCE@` (none when it failed).
MicPrivacy mic_privacy_from(const std::optional<std::string>& sources, const std::optional<std::string>& mute);

// Asks the sound server with pactl (each call bounded by `limit`); never fails.
using PactlRunner = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
MicPrivacy read_mic_privacy(const PactlRunner& run);
PactlRunner pactl_runner(std::chrono::milliseconds limit = std::chrono::milliseconds(5'000));

}  // namespace velk::speech
