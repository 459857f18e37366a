#pragma once
// What the desktop does with the cloud's commands: tasks, answers, side questions, steering,
// control of the running task, screenshots, code operations and settings, with the confirmation
// that the person at the PC gives first, and the hold of a running task while the cloud is away.
//
// With `phone_confirm` on (the default), every command that writes, runs something, spends model
// credit, changes settings or keys, or controls the desktop waits for that yes; reads go unasked.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "cloud_link/link.hpp"
#include "cloud_link/messages.hpp"

namespace velk::cloud_link {

// Asks the person at the PC ("cloud-event" {"kind": "confirm"}, a notification, the window to the
// front) and waits for `cloud_confirm`; no answer in time counts as no. Answers at once: false
// without a window, true with `phone_confirm` off or within the grant of an earlier yes.
bool confirm_on_pc(CloudLink& link, std::string_view what, std::string_view text);
// The same question whatever the switch and the grant say (false without a window).
bool ask_on_pc(CloudLink& link, std::string_view what, std::string_view text);
// The window's answer to a confirmation (command `cloud_confirm`); an unknown id does nothing.
void answer_confirmation(CloudLink& link, const std::string& id, bool allow);

void remote_task(const std::shared_ptr<CloudLink>& link, const Sender& sender, const ToPc& task);
void remote_answer(CloudLink& link, const std::string& answer);
void remote_side_question(CloudLink& link, const Sender& sender, const std::string& req, const std::string& text);
void remote_steer(CloudLink& link, const std::string& text);
void remote_screenshot(CloudLink& link, const Sender& sender, const std::string& req);
void remote_code(CloudLink& link, const Sender& sender, const std::string& req, const std::string& method,
                 const nlohmann::json& params);
// "cancel", "pause", "resume", "speed_up".
void remote_control(CloudLink& link, std::string_view what);
// With `phone_confirm` off: applied at once. With it on: queued, and applied (guarded keys and the
// paths, keys, sandbox and local API keys of the patch included) only after the user's yes.
void apply_remote_settings(const std::shared_ptr<CloudLink>& link, settings::CloudSettings message);
// The confirmation text of a settings message (secret values never shown).
std::string describe_settings(const settings::CloudSettings& message);
// Patch keys a settings message can set only with the user's yes, under the window's own rules.
bool needs_yes_key(std::string_view key);

// The read-only code operations that run without a question.
bool read_only_code_method(std::string_view method);

void hold_for_cloud(CloudLink& link, std::string_view reason);

}  // namespace velk::cloud_link
