#include "llm_client/cost_account.hpp"

#include <cmath>

namespace velk::llm_client {

void book_task_cost(double cost_usd) {
  const CostAccount* account = util::carried<CostAccount>();
  if (account && account->book && std::isfinite(cost_usd) && cost_usd > 0) account->book(cost_usd);
}

}  // namespace velk::llm_client
