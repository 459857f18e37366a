#include "llm_client/task_scope.hpp"

namespace velk::llm_client {

namespace {
thread_local const TaskValues* current = nullptr;
}  // namespace

const TaskValues& task_values() {
  static const TaskValues empty;
  return current ? *current : empty;
}

TaskScope::TaskScope(TaskValues values) : values_(std::move(values)), previous_(current) { current = &values_; }

TaskScope::~TaskScope() { current = previous_; }

}  // namespace velk::llm_client

