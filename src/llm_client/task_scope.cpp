/*
 * Reads the values installed for the running call and keeps track, in shared flags, of whether
 * text has reached the receiver, which decides if another route may take over.
 */
#include "llm_client/task_scope.hpp"

namespace velk::llm_client {

const TaskValues& task_values() {
  static const TaskValues empty;
  const TaskValues* current = util::carried<TaskValues>();
  return current ? *current : empty;
}

bool may_hand_over() {
  const TaskValues& values = task_values();
  bool sent = false;
  for (const auto& flag : values.text_sent) sent = sent || flag->load();
  if (!sent) return true;
  if (!values.on_restart) return false;
  values.on_restart();
  // Cleared so that a second failure before any new text does not call on_restart again.
  for (const auto& flag : values.text_sent) flag->store(false);
  return true;
}

void announce_model(const std::string& model) {
  if (const auto& on_model = task_values().on_model) on_model(model);
}

TaskValues TaskScope::track(TaskValues values) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  values.text_sent = task_values().text_sent;
  values.text_sent.push_back(flag);
  if (values.on_delta) {
    values.on_delta = [inner = std::move(values.on_delta), flag](const std::string& piece) {
      // An empty piece shows the receiver nothing, so it does not count as sent.
      if (!piece.empty()) flag->store(true);
      inner(piece);
    };
  }
  return values;
}

}  // namespace velk::llm_client
