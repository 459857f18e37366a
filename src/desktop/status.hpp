#pragma once
// Reading and changing the desktop status, and the one emitter of "desktop-event": every payload
// carries the current status under "status".
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "desktop/state.hpp"

namespace velk::desktop {

// A copy of the status; a set message key gives the message in the current interface language
// (passed through util::error_text).
DesktopStatus status(const DesktopState& desktop);
// The twelve keys in their order; width and height as numbers, mascot as a boolean.
nlohmann::ordered_json status_to_value(const DesktopStatus& status);

// The state with a message picked by key when read; emits {"kind": "status"}.
void set_state(const DesktopState& desktop, std::string_view state, MessageKey key);
// The state with a plain message (errors, already in the user's language); emits the status.
void set_state_message(const DesktopState& desktop, std::string_view state, std::string_view message);
// Adds "status" to the object (replacing one the caller put there) and emits "desktop-event".
void emit_status(const DesktopState& desktop, nlohmann::ordered_json object);
void emit_status_kind(const DesktopState& desktop, std::string_view kind);
// {"kind": "gesture", "gesture": word}.
void emit_gesture(const DesktopState& desktop, std::string_view gesture);
// Stores the label as the last action and emits {"kind": "action", "action", "x", "y"}.
void emit_action(const DesktopState& desktop, std::string_view label, const int* x = nullptr, const int* y = nullptr);

}  // namespace velk::desktop
