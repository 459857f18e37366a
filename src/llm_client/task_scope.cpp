#include "llm_client/task_scope.hpp"

namespace velk::llm_client {

namespace {
thread_local TaskScope* current = nullptr;
}  // namespace

const TaskValues& task_values() {
  static const TaskValues empty;
  return current ? current->values_ : empty;
}

bool may_hand_over() {
  bool sent = false;
  for (TaskScope* s = current; s != nullptr; s = s->previous_) sent = sent || s->text_sent_->load();
  if (!sent) return true;
  const TaskValues& values = task_values();
  if (!values.on_restart) return false;
  values.on_restart();
  for (TaskScope* s = current; s != nullptr; s = s->previous_) s->text_sent_->store(false);
  return true;
}

TaskScope::TaskScope(TaskValues values) : values_(std::move(values)), previous_(current) {
  if (values_.on_delta) {
    values_.on_delta = [inner = std::move(values_.on_delta), sent = text_sent_](const std::string& piece) {
      if (!piece.empty()) sent->store(true);
      inner(piece);
    };
  }
  current = this;
}

TaskScope::~TaskScope() { current = previous_; }

}  // namespace velk::llm_client
