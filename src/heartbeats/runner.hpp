#pragma once
// The run of a due heartbeat, performed by the core so that heartbeats run whether or not a page
// is open, and never twice at once: the heartbeat's own chat "hb-<id>" gets a turn with its task,
// the store records the start (and so the next run), the chat agent runs the task with the last
// three answered turns as history, and its outcome goes into the chat and the heartbeat's history.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "heartbeats/record.hpp"

namespace velk::heartbeats {

class Store;

struct PastTurn {
  std::string prompt;
  std::string answer;
  bool operator==(const PastTurn&) const = default;
};

// One chat-agent task as the heartbeat starts it.
struct TaskRequest {
  std::string prompt;  // the task text: the run marker line (when the heartbeat has one) and the task
  std::vector<PastTurn> history;
  std::string project;
  std::string chat;
  std::string model;
  std::string effort;
};

// How the task ended.
struct TaskOutcome {
  std::string status;  // the final status ("completed", "failed", "cancelled", "idle", ...)
  std::string answer;
  double cost_usd = 0.0;
  bool cost_assumed = false;  // the cost is at an assumed price
  std::string run;
  std::string model;
  nlohmann::json steps = nlohmann::json::array();
};

// Starts the task and waits for its end; the error is why it could not start. Returns early with
// status "cancelled" when `stop` fires.
using RunTask = std::function<std::expected<TaskOutcome, std::string>(const TaskRequest&, std::stop_token)>;

// The chat store as far as the runner needs it. A run writes only its own turn into the chat
// as it is at that moment (`update`), never a copy loaded earlier: turns that arrive while the
// run goes (the user's, another device's) stay.
struct ChatAccess {
  using Change = std::function<nlohmann::json(std::optional<nlohmann::json> stored)>;
  std::function<std::optional<nlohmann::json>(std::string_view id)> load;
  // Stores what `change` makes of the chat as stored now (none when there is none), atomically
  // with respect to every other writer of the chat.
  std::function<std::expected<void, std::string>(std::string_view id, const Change& change)> update;
};

struct RunnerEnv {
  std::shared_ptr<Store> store;
  RunTask run_task;  // empty: no chat agent in this build; every start fails and says so
  ChatAccess chats;
  std::function<bool()> agent_busy;  // empty: never busy
  // Starts the run's work; empty: the offer runs it before returning.
  std::function<void(std::function<void(std::stop_token)>)> spawn;
};

// "hb-" and the heartbeat's id.
std::string chat_id(std::string_view heartbeat_id);
// The task text: the prompt alone, or "[velk:run model=<m>;effort=<e>(;notify=<n>)]\n<prompt>"
// when a model or effort is set or notify is "brief" or "important".
std::string task_text(const Heartbeat& heartbeat);
// The prompts and answers of the last three turns with an answer.
std::vector<PastTurn> last_answered(const nlohmann::json& chat, std::size_t count = 3);

class Runner {
 public:
  explicit Runner(RunnerEnv env) : env_(std::move(env)) {}
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Takes on the run of a due heartbeat; false (nothing done) while a run of this runner still
  // goes or the chat agent is busy.
  bool offer(const Heartbeat& heartbeat);
  // The id of the heartbeat whose run goes, or none.
  std::optional<std::string> running() const;

 private:
  void run(const Heartbeat& heartbeat, std::stop_token stop);

  RunnerEnv env_;
  mutable std::mutex mutex_;
  std::optional<std::string> running_;
};

}  // namespace velk::heartbeats
