#pragma once
// What the desktop does with the cloud's commands: tasks, answers, side questions, steering,
// control of the running task, screenshots, code operations and settings, with the confirmation
// that the person at the PC gives first, and the hold of a running task while the cloud is away.
//
// Only the session's own messages, reads and brakes run unasked (`unasked_command`, and the
// read-only code operations of `read_only_code_method`). With `phone_confirm` on (the default),
// every command that writes, runs something, spends model credit, or resumes or speeds up work
// waits for that yes, and a yes covers further such commands for the grant period. Settings never
// fall under the grant: a settings message asks at every turn while the switch is on, and the part
// of it that touches paths, keys, the sandbox, the local API, the autonomy level or the system
// prompt asks whatever the switch says.
//
// The cloud cannot pile up work here: at most kMaxOpenQuestions questions wait at the PC at once
// (a command that would ask one more is refused at once with "cloud_too_many_questions"), at most
// kMaxRunningCommands commands are handled at once ("cloud_too_many_commands"), and a message of
// more than kMaxMessageBytes is refused unread ("cloud_message_too_large"). Refusals go back in
// the command's own reply where it has one (task_rejected, code_reply, side_answer), else to the log.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cloud_link/link.hpp"
#include "cloud_link/messages.hpp"

namespace velk::cloud_link {

inline constexpr std::size_t kMaxOpenQuestions = 3;
inline constexpr int kMaxRunningCommands = 8;
inline constexpr int kMaxRemoteViews = 2;
inline constexpr std::size_t kMaxMessageBytes = 8u << 20;

// The person at the PC's word on a command.
enum class Yes { given, refused, too_many };

// Asks the person at the PC ("cloud-event" {"kind": "confirm"}, a notification, the window to the
// front) and waits for `cloud_confirm`; no answer in time counts as no. Answers at once: refused
// without a window, given with `phone_confirm` off or within the grant of an earlier yes.
Yes confirm_on_pc(CloudLink& link, std::string_view what, std::string_view text);
// The question whatever the switch and the grant say (refused without a window; too_many while
// kMaxOpenQuestions questions wait). `changes` (a settings question's [{"key", "value"}], each value
// whole) goes to the window with it. Only a question with `grants` opens the grant period.
Yes ask_on_pc(CloudLink& link, std::string_view what, std::string_view text,
              const nlohmann::json& changes = nullptr, bool grants = true);
// The window's answer to a confirmation (command `cloud_confirm`); an unknown id does nothing.
void answer_confirmation(CloudLink& link, const std::string& id, bool allow);
// The localised refusals.
std::string too_many_questions_text();
std::string too_many_commands_text();
std::string too_large_text(std::size_t size);

// The cloud's commands that never wait for a yes: the session's own messages ("ping", "lease",
// "pulse_ack"), reads ("screenshot", and "sync_now", the same sync the session runs on its timer)
// and brakes ("cancel", "pause": stopping work never waits).
bool unasked_command(std::string_view type);
// The read-only code operations that run without a question.
bool read_only_code_method(std::string_view method);

void remote_task(const std::shared_ptr<CloudLink>& link, const Sender& sender, const ToPc& task);
void remote_answer(CloudLink& link, const std::string& answer);
void remote_side_question(CloudLink& link, const Sender& sender, const std::string& req, const std::string& text);
void remote_steer(CloudLink& link, const std::string& text);
void remote_screenshot(CloudLink& link, const Sender& sender, const std::string& req);
void remote_code(CloudLink& link, const Sender& sender, const std::string& req, const std::string& method,
                 const nlohmann::json& params);
// "cancel" and "pause" at once; "resume" and "speed_up" after the yes.
void remote_control(CloudLink& link, std::string_view what);
// A command refused before it was handled (too many at once, too large): its reply, or a log line.
void refuse_command(CloudLink& link, const Sender& sender, const ToPc& message, const std::string& why);

// With `phone_confirm` off: the ordinary keys apply at once and the sensitive part waits for the
// yes. With it on: the whole message waits for the yes. Queued (at most kMaxOpenQuestions), and
// never covered by the grant of an earlier yes.
void apply_remote_settings(const std::shared_ptr<CloudLink>& link, settings::CloudSettings message);
// What a settings message would change, one entry per setting: {"key", "value"}, each value whole
// (a patch value as compact JSON); the values of secrets are never shown.
nlohmann::json settings_changes(const settings::CloudSettings& message);
// The same as text, one "key: value" line each.
std::string describe_settings(const settings::CloudSettings& message);
// Patch keys a settings message can set only with the user's yes, under the window's own rules.
bool needs_yes_key(std::string_view key);

void hold_for_cloud(CloudLink& link, std::string_view reason);

}  // namespace velk::cloud_link
