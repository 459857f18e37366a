#include "speech/mic_privacy.hpp"

#include "helpers/unicode.hpp"
#include "util/process.hpp"

namespace velk::speech {

nlohmann::ordered_json to_json(const MicPrivacy& m) {
  nlohmann::ordered_json j;
  j["supported"] = true;
  j["device"] = m.device;
  j["user"] = m.user;
  j["desktop_apps"] = m.desktop_apps;
  j["app"] = m.app;
  return j;
}

MicPrivacy mic_privacy_from(const std::optional<std::string>& sources, const std::optional<std::string>& mute) {
  MicPrivacy m;
  if (sources) {
    // "<index>\t<name>\t<driver>\t<sample format>\t<state>"; a monitor only repeats what a sink plays.
    bool capture = false;
    for (auto line : helpers::split_lines(*sources)) {
      auto fields = helpers::split_on(line, "\t");
      if (fields.size() < 2) continue;
      std::string_view name = helpers::trim(fields[1]);
      if (!name.empty() && !name.ends_with(".monitor")) capture = true;
    }
    m.device = capture ? "allow" : "deny";
  }
  if (mute) {
    const std::string answer = helpers::to_lower(helpers::trim(*mute));
    if (answer == "mute: yes") m.user = "deny";
    if (answer == "mute: no") m.user = "allow";
  }
  return m;
}

MicPrivacy read_mic_privacy(const PactlRunner& run) {
  auto sources = run({"list", "short", "sources"});
  auto mute = run({"get-source-mute", "@DEFAULT_SOURCE@"});
  return mic_privacy_from(sources, mute);
}

PactlRunner pactl_runner(std::chrono::milliseconds limit) {
  return [limit](const std::vector<std::string>& args) -> std::optional<std::string> {
    util::Command command{"pactl", args, {{"LC_ALL", "C"}}, std::nullopt};
    auto out = util::run_with_timeout(command, std::nullopt, limit);
    if (!out || out->code != 0) return std::nullopt;
    return out->stdout_text;
  };
}

}  // namespace velk::speech
