#pragma once
// A few sentences on what the program did while the user was away, asked of a model through the
// routed completion. Writes and records nothing.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/log.hpp"
#include "i18n/i18n.hpp"

namespace velk::activity {

struct SummaryRequest {
  std::string system;  // the prompt in the interface language
  std::string user;    // one "- kind status place: title" line per entry
  double temperature = 0.2;
  unsigned max_tokens = 200;
  bool private_task = false;  // an entry comes from a private project: only the routes it may use
};

// Routes a single prompt (no prompt text for the route choice) and completes it. The error text is
// not shown anywhere.
using Completer = std::function<std::expected<std::string, std::string>(const SummaryRequest&)>;

inline constexpr std::size_t kSummaryMinEntries = 4;
inline constexpr std::size_t kSummaryMaxEntries = 40;

// German for German, English for every other language.
std::string_view summary_prompt(i18n::Lang lang);
// The first 40 entries as lines joined by "\n" (no final line feed).
std::string summary_lines(const std::vector<Entry>& entries);

// None for fewer than 4 entries (no model asked), an empty answer or any failure.
std::optional<std::string> summarize(const std::vector<Entry>& entries, i18n::Lang lang, const Completer& complete,
                                     bool private_task = false);

}  // namespace velk::activity
