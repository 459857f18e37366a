#pragma once
// Values that travel with one model call without being arguments. The caller installs them with a
// TaskScope around the calls it makes on its thread; code deep inside the routes reads them with
// task_values(). Calls outside any scope see the empty values. Scopes nest (the inner one wins
// until it ends). Work started through util's task helpers inherits the values of its starter, so
// a run's private mark and effort reach every thread the run hands work to.
#include "llm_client/records.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "util/tasks.hpp"

namespace velk::llm_client {

using DeltaCallback = std::function<void(const std::string&)>;

struct TaskValues {
  std::optional<bool> think;              // the local route's "think" when the caller passes none
  std::optional<std::string> effort;      // "low", "medium" or "high"; wins over the setting
  DeltaCallback on_delta;                 // set: providers stream and each text piece arrives here
  NativeToolSet tools;                    // native tools offered to the model
  std::optional<std::string> use;         // "code" for code work; "chat" when absent
  std::optional<std::string> purpose;     // team and advisor calls
  bool private_task = false;              // ask the provider not to keep the data
  std::optional<std::string> session_id;  // OpenRouter's session grouping
  std::stop_token stop;                   // cancels the call's network waits
};

const TaskValues& task_values();

class TaskScope {
 public:
  explicit TaskScope(TaskValues values) : scope_(std::move(values)) {}

 private:
  util::CarryScope<TaskValues> scope_;
};

}  // namespace velk::llm_client
