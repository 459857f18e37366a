#pragma once
// The advisor: a strong model that reads a condensed picture of an agent's run and answers with
// short advice, kept within the monthly budget.
#include "llm_client/client.hpp"

#include <expected>
#include <string>
#include <vector>

namespace velk::advisor {

struct AdvisorBrief {
  std::string goal;
  std::string plan;
  std::vector<std::string> errors;
  std::vector<std::string> changed_files;
  std::vector<std::string> steps;
};

// Why the advisor is asked: 0 the same step fails again and again, 1 the run's own check said
// FAILED, 2 a big task was just planned.
std::string reason_text(int reason);
std::string condensed_state(const AdvisorBrief& brief, int reason);
// The advice, or the failure text (the budget skip message, the model error, "empty advice").
std::expected<std::string, std::string> consult(const llm_client::ModelClient& client, const AdvisorBrief& brief,
                                                int reason);
// The same with the model that advised and what the advice cost.
struct Advice {
  std::string text;
  std::string model;
  double cost_usd = 0.0;
  bool cost_assumed = false;  // counted at an assumed price
};
std::expected<Advice, std::string> consult_advice(const llm_client::ModelClient& client, const AdvisorBrief& brief,
                                                  int reason);

// The brief's text helper: the middle of a long text cut out.
std::string cut_middle(std::string_view text, std::size_t limit);

}  // namespace velk::advisor
