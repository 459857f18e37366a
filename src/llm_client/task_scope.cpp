#include "llm_client/task_scope.hpp"

namespace velk::llm_client {

const TaskValues& task_values() {
  static const TaskValues empty;
  const TaskValues* current = util::carried<TaskValues>();
  return current ? *current : empty;
}

}  // namespace velk::llm_client
