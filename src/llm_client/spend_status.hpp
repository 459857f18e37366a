#pragma once
// The month's paid spend against the monthly budget, and the budget texts of the paid route.
#include "llm_client/client.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velk::router {

struct SpendStatus {
  std::string month;
  double spent_usd = 0.0;
  double budget_usd = 0.0;
  std::optional<double> remaining_usd;
  bool exceeded = false;
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  // Where a damaged paid_spend.json was kept at start; shown so the reset is never silent.
  std::optional<std::string> damaged_file;
};

SpendStatus spend_status(const llm_client::ModelClient& client);
nlohmann::ordered_json spend_status_to_json(const SpendStatus& status);
// The monthly or daily budget text in the interface language. `reserved` is what paid calls under
// way hold against the budget; when there is some, the text names it apart from what was spent.
std::string budget_exceeded_text(double spent, double budget, bool daily, double reserved = 0.0);

}  // namespace velk::router
