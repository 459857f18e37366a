#pragma once
// A team helper: a small agent on one part of a team plan, in the sandbox, with commands, file
// reads, writes limited to the files its part claims, web search, page fetches and messages to the
// other members. Helpers of one run share a token budget and the helper list the status shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services.hpp"
#include "delegate/delegate.hpp"
#include "llm_client/records.hpp"
#include "team/plan.hpp"

namespace velk::delegate {

using TeamAnswer = ModelReply;
using TeamAsk = AskModel;

// What every helper of one run shares; only the token counter changes.
struct TeamContext {
  TeamAsk model;
  agent::SandboxPort sandbox;
  std::function<std::expected<std::string, std::string>(std::string_view address)> fetch_page;
  std::string search_base;      // the search page's base; "/html/?q=" follows
  std::string autonomy = "balanced";
  std::string mailbox;          // the run's folder
  std::atomic<std::uint64_t> tokens{0};
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();  // the largest: no budget
  std::function<bool()> cancelled;
  std::stop_token stop;
  std::function<std::int64_t()> now_ms;  // empty: the system clock
};

struct TeamHelperInput {
  team::TeamPart part;
  std::size_t index = 0;
  std::string job;      // the whole job
  std::string reports;  // "Part N: report" of the parts it needs, joined by blank lines
};

struct TeamHelperOutcome {
  std::string goal;
  std::string model;
  std::string report;
  bool done = false;
  std::vector<std::string> warnings;
};

inline constexpr std::uint32_t kTeamHelperSteps = 14;

std::string team_helper_prompt(const team::TeamPart& part);
std::string team_helper_first_message(const TeamHelperInput& input);

// Runs until a report, the step limit, stop or cancel, the budget or a model error; never fails as
// a whole. Keeps entry `input.index` of the list up to date.
TeamHelperOutcome run_team_helper(TeamContext& ctx, const TeamHelperInput& input, HelperList& list);

// The files a command changed outside the part: the change search's lines, trimmed, without empty
// ones and without paths in the claims.
std::vector<std::string> outside_changes(std::string_view search_output, const std::vector<std::string>& claims);

// The run's budget: none for a limit of 0, else what the task has not used yet.
std::uint64_t team_budget(std::uint64_t task_token_limit, std::uint64_t tokens_used);

}  // namespace velk::delegate
