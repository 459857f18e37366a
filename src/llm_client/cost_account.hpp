#pragma once
// The running task's cost account, carried with its other values to every thread it starts. The
// task books its own step calls itself; a call made for it apart from them (a question about a
// page, a delegate helper, a sub-agent) books its cost here, so the task's cost and its session
// budget see what its helpers spent.
#include <functional>

#include "llm_client/records.hpp"
#include "util/tasks.hpp"

namespace velk::llm_client {

struct CostAccount {
  // `assumed`: the cost was counted at an assumed price (see Completion::cost_assumed).
  std::function<void(double cost_usd, bool assumed)> book;
};

// Installs `account` for the calling thread and the work it starts, until the scope ends.
class CostScope {
 public:
  explicit CostScope(CostAccount account) : scope_(std::move(account)) {}

 private:
  util::CarryScope<CostAccount> scope_;
};

// Books a helper call's cost to the running task's account: nothing outside a task, nothing for
// a free call or a cost that is not a number.
void book_task_cost(const Completion& call);

}  // namespace velk::llm_client
