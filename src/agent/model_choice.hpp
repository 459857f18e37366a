#pragma once
// The pure pieces of a chat task's model choice: which text the router classifies (a short
// follow-up is routed together with the earlier request it continues), whether a task is small
// talk, and whether a remembered decision's tier can still serve.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

// Columns of a text: characters of the wide scripts (CJK, Hangul, compatibility ideographs and the
// supplementary ideographs) count three, every other character one.
std::size_t text_columns(std::string_view text);

// A request that stands on its own even when short: a greeting or thanks, or a question that opens
// with a question word and has at least four words ("What is the capital of France?").
bool is_standalone_request(std::string_view text);

// One line after trimming, at most 80 columns, a "quick" text for the router's class, without
// "http", and not a standalone request.
bool is_short_follow_up(std::string_view text);

// The rank of the router's rule for a text (higher: a bigger task).
std::uint32_t rule_rank(std::string_view text);

// The text the router classifies. `earlier` holds the chat's earlier prompts, newest first. A
// short follow-up takes the first earlier prompt (among the newest 6) that is not itself one, when
// that prompt ranks strictly higher: "<earlier>\n\n<task>". Otherwise the task alone.
std::string routing_text(std::string_view task, const std::vector<std::string>& earlier);

// Small talk: a short one-line "quick" text that ends in a question mark (also the full-width
// one), or a greeting or thanks. Small talk skips lessons, recipes and the live desktop.
bool is_small_talk(std::string_view text);

// Whether a remembered decision's tier can still serve: tier 2 needs the free route, tier 3 the
// paid route, any other the local route.
bool tier_available(std::uint8_t tier, bool local, bool free, bool paid);

// Whether the run asks again about its cost: the user said yes to an estimate, has not been asked
// again yet, and the run has cost more than three times the estimate.
bool cost_check_due(std::optional<double> accepted_estimate, bool asked_again, double cost_usd);

}  // namespace velk::agent
