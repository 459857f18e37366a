#include "desktop/status.hpp"

#include <nlohmann/json.hpp>

#include "desktop/texts.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "util/error_text.hpp"

namespace velk::desktop {

DesktopStatus status(const DesktopState& desktop) {
  DesktopStatus copy;
  {
    std::shared_lock lock(desktop.shared->status_lock);
    copy = desktop.shared->status;
  }
  std::shared_lock lock(desktop.shared->key_lock);
  if (desktop.shared->key != MessageKey::none) {
    copy.message = util::error_text("", key_text(desktop.shared->key, i18n::current_language()));
  }
  return copy;
}

nlohmann::ordered_json status_to_value(const DesktopStatus& s) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["state"] = s.state;
  v["message"] = s.message;
  v["viewer_url"] = s.viewer_url;
  v["width"] = s.width;
  v["height"] = s.height;
  v["mascot"] = s.mascot;
  v["current_url"] = s.current_url;
  v["current_title"] = s.current_title;
  v["last_action"] = s.last_action;
  v["stream"] = s.stream;
  v["encoder"] = s.encoder;
  v["stream_note"] = s.stream_note;
  return v;
}

void set_state(const DesktopState& desktop, std::string_view state, MessageKey key) {
  {
    std::unique_lock lock(desktop.shared->key_lock);
    desktop.shared->key = key;
  }
  {
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.state = std::string(state);
  }
  emit_status_kind(desktop, "status");
}

void set_state_message(const DesktopState& desktop, std::string_view state, std::string_view message) {
  {
    std::unique_lock lock(desktop.shared->key_lock);
    desktop.shared->key = MessageKey::none;
  }
  {
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.state = std::string(state);
    desktop.shared->status.message = std::string(message);
  }
  emit_status_kind(desktop, "status");
}

void emit_status(const DesktopState& desktop, nlohmann::ordered_json object) {
  if (!object.is_object()) object = nlohmann::ordered_json::object();
  object.erase("status");
  object["status"] = status_to_value(status(desktop));
  events::emit("desktop-event", nlohmann::json(object));
}

void emit_status_kind(const DesktopState& desktop, std::string_view kind) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = kind;
  emit_status(desktop, std::move(o));
}

void emit_gesture(const DesktopState& desktop, std::string_view gesture) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "gesture";
  o["gesture"] = gesture;
  emit_status(desktop, std::move(o));
}

void emit_action(const DesktopState& desktop, std::string_view label, const int* x, const int* y) {
  {
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.last_action = std::string(label);
  }
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "action";
  o["action"] = label;
  if (x && y) {
    o["x"] = *x;
    o["y"] = *y;
  }
  emit_status(desktop, std::move(o));
}

}  // namespace velk::desktop
