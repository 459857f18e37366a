#include "cloud_link/mirror.hpp"

#include <array>

#include "cloud_link/messages.hpp"
#include "util/tasks.hpp"

namespace velk::cloud_link {
namespace {

// The text at `pointer` when it is a text.
std::string_view text_at(const nlohmann::json& payload, const nlohmann::json::json_pointer& pointer) {
  if (!payload.is_object() || !payload.contains(pointer)) return {};
  const auto& v = payload.at(pointer);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::string_view kind_of(const nlohmann::json& payload) {
  static const nlohmann::json::json_pointer kKind("/kind");
  return text_at(payload, kKind);
}

}  // namespace

void forward_app_event(CloudLink& link, std::string_view name, const nlohmann::json& payload) {
  static const nlohmann::json::json_pointer kDataStatus("/data/status");
  static const nlohmann::json::json_pointer kSessionStatus("/session/status");
  // Messages go straight into the session's queue: it never waits, and events keep their order.
  if (name == "agent-event") {
    const std::string_view kind = kind_of(payload);
    if (kind == "status") {
      const std::string_view status = text_at(payload, kDataStatus);
      if (status == "completed" || status == "failed" || status == "cancelled") link.wake_session.raise();
    }
    if (kind == "step" && throttle_elapsed(link.mirror_step_at, 60)) {
      CloudLink* shared = &link;
      util::spawn_task("cloud chats sync", [shared](std::stop_token stop) { sync_chats_soon(*shared, stop); });
    }
    if (session_up(link)) send_to_session(link, agent_message(payload));
  } else if (name == "desktop-event") {
    static constexpr std::array<std::string_view, 6> kInput = {"action", "typing", "scroll", "pointer", "gesture", "key"};
    const std::string_view kind = kind_of(payload);
    if (kind.empty() || std::find(kInput.begin(), kInput.end(), kind) == kInput.end()) return;
    if (session_up(link)) send_to_session(link, desktop_message(payload));
  } else if (name == "code-event") {
    const std::string_view kind = kind_of(payload);
    if (kind == "term" || kind == "term_exit") return;
    if (text_at(payload, kSessionStatus) == "idle" && throttle_elapsed(link.mirror_idle_at, 30)) link.wake_session.raise();
    if (session_up(link)) send_to_session(link, code_message(payload));
  }
}

}  // namespace velk::cloud_link
