#pragma once
// The independent review of a finished task by models of other families, and the planned number
// of verification cycles. A private project's review only asks models its private rule allows.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/run_state.hpp"
#include "llm_client/client.hpp"
#include "router/decision.hpp"

namespace velk::agent {

struct ReviewCandidate {
  std::uint8_t tier = 0;  // 1 local, 2 free, 3 paid
  std::string model;
  bool operator==(const ReviewCandidate&) const = default;
};
// The reviewers on offer, best first (tests inject their own; empty: the routing configuration's).
using ReviewCandidates = std::function<std::vector<ReviewCandidate>(bool private_task)>;

struct ReviewInputs {
  std::string task, answer;
  std::vector<std::string> transcript;
  std::vector<std::string> run_models;
  std::uint32_t count = 0;
  std::uint32_t step = 0;
  bool private_task = false;
  ReviewCandidates candidates;
};

struct ReviewOutcome {
  std::vector<std::string> reviewers;
  std::vector<std::string> issues;
};

// The routing configuration's reviewers: the free model, the paid model, the local model, each
// when its route can serve. A private task gets the local model and the paid models the private
// rule names, never a free one.
std::vector<ReviewCandidate> configured_reviewers(const llm_client::ModelClient& client, bool private_task);
// At most min(count, 3) of the offered candidates, none sharing a family with the run's models or
// with each other.
std::vector<ReviewCandidate> pick_reviewers(const std::vector<ReviewCandidate>& offered,
                                            const std::vector<std::string>& run_models, std::uint32_t count);

ReviewOutcome independent_review(const ReviewInputs& in, const AgentShared& agent, const llm_client::ModelClient& client);

// The verification cycles a task gets at its first final answer.
std::uint32_t planned_cycles(std::uint32_t acting_steps, std::uint32_t failed_steps, const router::RouteDecision& decision,
                             std::uint32_t setting);

}  // namespace velk::agent
