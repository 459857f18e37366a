/*
 * Hands a helper call's cost to the account the thread carries, if any; infinite and negative
 * costs are dropped.
 */
#include "llm_client/cost_account.hpp"

#include <cmath>

namespace velk::llm_client {

void book_task_cost(const Completion& call) {
  const CostAccount* account = util::carried<CostAccount>();
  if (account && account->book && std::isfinite(call.cost_usd) && call.cost_usd > 0)
    account->book(call.cost_usd, call.cost_assumed);
}

}  // namespace velk::llm_client
