#pragma once
// Task classes, task kinds and the rule-based estimate of a prompt: fixed multilingual keyword
// rules (German, English, Spanish, French, Italian, Chinese), compiled once per process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::router {

struct RuleEstimate {
  std::string reason;
  std::string cls;
  std::uint8_t tier = 1;
  std::uint8_t complexity = 1;
};

// Characters, with Chinese, Japanese and Korean ones counted 3.
std::size_t weighted_length(std::string_view text);
// "code", "vision", "reasoning", "creative", "general" or "quick".
std::string prompt_class(std::string_view text);
// The short instruction before or after a long pasted text that only asks to read it.
std::optional<std::string_view> read_only_instruction(std::string_view prompt);
std::string task_kind(std::string_view prompt);
bool wants_long_answer(std::string_view prompt);
RuleEstimate rule_estimate(std::string_view prompt);

}  // namespace velk::router
