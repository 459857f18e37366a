#pragma once
// Values that travel with one model call without being arguments. The caller installs them with a
// TaskScope around the calls it makes on its thread; code deep inside the routes reads them with
// task_values(). Calls outside any scope see the empty values. Scopes nest (the inner one wins
// until it ends). Work started through util's task helpers inherits the values of its starter, so
// a run's private mark and effort reach every thread the run hands work to.
#include "llm_client/records.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/tasks.hpp"

namespace velk::llm_client {

using DeltaCallback = std::function<void(const std::string&)>;

struct TaskValues {
  std::optional<bool> think;              // the local route's "think" when the caller passes none
  std::optional<std::string> effort;      // "low", "medium" or "high"; wins over the setting
  DeltaCallback on_delta;                 // set: providers stream and each text piece arrives here
  // Called when a route that already sent text to on_delta fails and another route takes the call
  // over: the receiver drops what it showed (the window's views replace the fragment). Without it
  // (the local API, whose client keeps what it received) a route that fails after its first piece
  // of text ends the call with its error, and no other route answers in its place.
  std::function<void()> on_restart;
  // Told the model a route is about to ask, named as its completion will name it, before any of
  // that model's text reaches on_delta: a receiver that labels the pieces names the one answering.
  std::function<void(const std::string&)> on_model;
  NativeToolSet tools;                    // native tools offered to the model
  std::optional<std::string> use;         // "code" for code work; "chat" when absent
  std::optional<std::string> purpose;     // team and advisor calls
  bool private_task = false;              // ask the provider not to keep the data
  std::optional<std::string> session_id;  // OpenRouter's session grouping
  std::stop_token stop;                   // cancels the call's network waits
  // Set by TaskScope: whether on_delta has passed on text since its scope began or the last
  // hand-over, one flag for the scope and one for each scope it nests in.
  std::vector<std::shared_ptr<std::atomic<bool>>> text_sent{};
};

const TaskValues& task_values();

// Asked before a route hands a failed call to another route (the next free candidate, another
// tier): true when it may. Text already sent to on_delta is first taken back through on_restart;
// without on_restart the answer is false and the caller returns its error.
bool may_hand_over();

// Tells the scope's on_model (when set) which model the route asks now.
void announce_model(const std::string& model);

class TaskScope {
 public:
  explicit TaskScope(TaskValues values) : scope_(track(std::move(values))) {}

 private:
  // The values as installed: on_delta marks this scope's flag, and the flags of the scopes it
  // nests in come along, so a hand-over sees text sent anywhere up the chain.
  static TaskValues track(TaskValues values);
  util::CarryScope<TaskValues> scope_;
};

}  // namespace velk::llm_client
