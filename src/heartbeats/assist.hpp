#pragma once
// The heartbeat assistant: from the dialogue the window holds, one model answer that is either the
// next question with tappable suggestions or a finished heartbeat draft for the user to confirm.
// It keeps no state between calls and changes nothing; the model call is the caller's (routed,
// low effort), so this stays free of the model client.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "heartbeats/dialogue_turns.hpp"

namespace velk::heartbeats {

inline constexpr std::size_t kAssistOptionChars = 80;
inline constexpr std::size_t kAssistMaxOptions = 4;
inline constexpr std::size_t kAssistEnoughQuestions = 6;

// "German", "Spanish", "French", "Italian", "Simplified Chinese" for de, es, fr, it, zh; else English.
std::string_view assist_language_name(std::string_view lang);

// The fixed prompt, the language and time line, and the hurry note after six questions.
std::string assist_system_prompt(std::string_view lang, std::string_view now_text, std::size_t assistant_turns);

// The span from the first "{" to the last "}" parsed as one JSON value; none when it does not parse.
std::optional<nlohmann::ordered_json> extract_json(std::string_view reply);

// A question {"kind":"question","question","options"} or a draft {"kind":"draft","summary",
// "heartbeat":{name,prompt,schedule,effort,model,enabled}}; none when the value is neither.
std::optional<nlohmann::ordered_json> parse_reply(const nlohmann::ordered_json& value);

struct AssistRequest {
  std::vector<Turn> messages;  // the system message first
  double temperature = 0.3;
  unsigned max_tokens = 1800;
};
// One completion: the task text (the first user turn) chooses the route once per call; the reply
// text, or the failure text to show unchanged.
struct AssistModel {
  std::function<void(std::string_view task)> choose_route;
  std::function<std::expected<std::string, std::string>(const AssistRequest&)> complete;
};

// One call: at most two attempts, the second with the unusable reply and a reminder added. The
// error is the text the window shows (in the interface language for the assistant's own failures).
std::expected<nlohmann::ordered_json, std::string> assist(const nlohmann::json& turns, std::string_view lang,
                                                          std::string_view now_text, const AssistModel& model);

}  // namespace velk::heartbeats
