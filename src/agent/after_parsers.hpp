#pragma once
// Readers of model output that is not an agent step (a reviewer's verdict, a learned recipe, the
// thought of a reply still streaming, next-request suggestions), the stocktaking report of the
// sandbox's `velk_check` lines, the paths a step named, and the follow-up labels of a finished run.
// Pure; none fails: text that does not fit gives a defined fallback.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_state.hpp"
#include "agent/turn_messages.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {

struct ReviewVerdict {
  bool passed = true;
  std::vector<std::string> issues;
  std::string summary;
  bool operator==(const ReviewVerdict&) const = default;
};
ReviewVerdict parse_review(std::string_view reply);

struct RecipeReply {
  std::string title;
  std::string steps;  // at least 40 bytes
  std::string tags;
  bool operator==(const RecipeReply&) const = default;
};
std::optional<RecipeReply> parse_recipe(std::string_view reply);

// The thought of a reply that may still be incomplete, at most 240 characters.
std::string thought_preview(std::string_view reply);

struct Stocktaking {
  std::string report;  // report lines joined by line feeds
  bool all_in_order = true;
  bool operator==(const Stocktaking&) const = default;
};
Stocktaking stocktaking_report(std::string_view output, i18n::Lang lang);

// The stocktaking shell function, defined in front of every stocktaking script.
std::string_view velk_check_definition();
// The stocktaking script for the paths (each single-quoted).
std::string stocktaking_script(const std::vector<std::string>& paths);

// The named paths, then the sandbox paths found in the step text; normalised, distinct, the last 10.
std::vector<std::string> changed_paths(const std::vector<std::string>& named, std::string_view step_text,
                                       const PathNormaliser& normalise);

// At most 3 fixed follow-up labels for the run's outcome, in the user's language.
std::vector<std::string> follow_up_labels(std::string_view status, const std::vector<AgentStep>& steps,
                                          const std::optional<VerificationState>& verification,
                                          std::uint64_t undo_files, i18n::Lang lang);
// At most 3 short request texts from a model's JSON list.
std::vector<std::string> parse_suggestions(std::string_view reply);

// The answer without its "Brief:" and "Important:" lines, the brief (at most 240 characters; the
// first sentence when there is no brief line) and the importance (none when not stated).
struct BriefResult {
  std::string answer;
  std::string brief;
  std::optional<bool> important;
  bool operator==(const BriefResult&) const = default;
};
BriefResult brief_and_importance(std::string_view answer);

}  // namespace velk::agent
