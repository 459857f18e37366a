/*
 * Carries out one due heartbeat at a time and records it in that heartbeat's chat. offer claims
 * the runner under the mutex and hands the work to spawn, or does it itself. run then writes an
 * unfinished turn, notes the start in the store, calls the task and fills in the same turn with
 * the result. Both writes go through put_turn, which finds the turn by its id, so the id is made
 * once per run. A failed save is logged and does not stop the run.
 */
#include "heartbeats/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "heartbeats/store.hpp"
#include "util/log.hpp"

namespace velk::heartbeats {
namespace {

constexpr std::size_t kKeptTurns = 20;

// A missing key or a value of another type gives an empty string instead of an exception.
std::string str(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The heartbeat's chat as made on first use: its name as title, its project, its id.
nlohmann::json new_chat(const Heartbeat& h, std::int64_t now) {
  return {{"id", chat_id(h.id)}, {"title", h.name}, {"project", h.project.empty() ? "default" : h.project},
          {"created", now}, {"updated", now}, {"turns", nlohmann::json::array()}, {"heartbeat", h.id}};
}

// Puts the run's turn into the chat as stored now: in place when it is there, else at the end
// (the oldest turns going past the kept number); everything else stays as stored.
void put_turn(const RunnerEnv& env, const Heartbeat& h, const nlohmann::json& turn, std::int64_t now) {
  if (!env.chats.update) return;
  auto change = [&](std::optional<nlohmann::json> stored) {
    nlohmann::json chat = stored && stored->is_object() ? std::move(*stored) : new_chat(h, now);
    if (!chat.contains("turns") || !chat["turns"].is_array()) chat["turns"] = nlohmann::json::array();
    auto& turns = chat["turns"];
    // A stored turn without an id yields null here and so never matches this run's turn.
    auto mine = std::find_if(turns.begin(), turns.end(), [&](const nlohmann::json& t) {
      return t.is_object() && t.value("id", nlohmann::json()) == turn["id"];
    });
    if (mine != turns.end()) {
      // Overwrites only the keys this run sets; others on the stored turn stay.
      mine->update(turn);
    } else {
      turns.push_back(turn);
      // With 20 turns stored the new one makes 21, and the first is erased.
      if (turns.size() > kKeptTurns) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kKeptTurns));
    }
    const auto updated = chat.find("updated");
    // The time only moves forward: a stored 1600 stays when now is 1500. A missing or non-integer
    // value is replaced.
    if (updated == chat.end() || !updated->is_number_integer() || updated->get<std::int64_t>() < now) chat["updated"] = now;
    return chat;
  };
  if (auto saved = env.chats.update(chat_id(h.id), change); !saved)
    util::logf("HEARTBEATS", "Chat {} nicht gespeichert: {}", chat_id(h.id), saved.error());
}

// A turn's own id: the chat merges fold turns by id. The random part keeps two devices' runs of
// the same heartbeat in the same second apart.
std::string turn_id(const Heartbeat& h, std::int64_t now) {
  std::random_device random;
  return fmt::format("hb-{}-{}-{:08x}", h.id, now, random());
}

std::int64_t now_of(const RunnerEnv& env) {
  // Prefers the store's clock, so the chat and the store go by the same time.
  return env.store ? env.store->now()
                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

}  // namespace

std::string chat_id(std::string_view heartbeat_id) { return "hb-" + std::string(heartbeat_id); }

std::string task_text(const Heartbeat& h) {
  const bool notify = h.notify == "brief" || h.notify == "important";
  // Model "m", no effort and notify "brief" give the first line "[velk:run
  // model=m;effort=;notify=brief]"; with notify "chat" and neither of the others set, the prompt
  // goes out alone.
  if (h.model.empty() && h.effort.empty() && !notify) return h.prompt;
  return fmt::format("[velk:run model={};effort={}{}]\n{}", h.model, h.effort, notify ? ";notify=" + h.notify : "",
                     h.prompt);
}

std::vector<PastTurn> last_answered(const nlohmann::json& chat, std::size_t count) {
  std::vector<PastTurn> out;
  auto turns = chat.find("turns");
  if (turns == chat.end() || !turns->is_array()) return out;
  // Walks back from the newest turn but inserts at the front, so the result runs oldest first.
  // Answers a, b, "", c, d with count 3 give b, c, d.
  for (auto it = turns->rbegin(); it != turns->rend() && out.size() < count; ++it) {
    if (!it->is_object()) continue;
    std::string answer = str(*it, "answer");
    if (answer.empty()) continue;
    out.insert(out.begin(), PastTurn{str(*it, "prompt"), std::move(answer)});
  }
  return out;
}

bool Runner::offer(const Heartbeat& heartbeat) {
  {
    // Check and claim share one lock, so two offers at once cannot both start. agent_busy is
    // called with the lock held and must not call back into this runner.
    std::lock_guard lock(mutex_);
    if (running_) return false;
    if (env_.agent_busy && env_.agent_busy()) return false;
    running_ = heartbeat.id;
  }
  // Holds its own copy of the heartbeat but only a pointer to the runner, which must therefore
  // outlive the spawned work.
  auto work = [this, heartbeat](std::stop_token stop) {
    run(heartbeat, stop);
    std::lock_guard lock(mutex_);
    running_.reset();
  };
  if (env_.spawn) {
    env_.spawn(std::move(work));
  } else {
    // The claim's lock is released by now; work takes the same mutex at its end and would
    // otherwise deadlock.
    work(std::stop_token());
  }
  return true;
}

std::optional<std::string> Runner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Runner::run(const Heartbeat& h, std::stop_token stop) {
  RunTask run_task;
  {
    std::lock_guard lock(mutex_);
    run_task = env_.run_task;
  }
  std::int64_t now = now_of(env_);
  std::optional<nlohmann::json> loaded = env_.chats.load ? env_.chats.load(chat_id(h.id)) : std::nullopt;
  TaskRequest request{task_text(h), last_answered(loaded ? *loaded : nlohmann::json::object()), h.project,
                      chat_id(h.id), h.model, h.effort};
  // The empty answer keeps an unfinished turn out of last_answered.
  nlohmann::json turn = {{"id", turn_id(h, now)}, {"prompt", h.prompt}, {"answer", ""}, {"ts", now}};
  put_turn(env_, h, turn, now);

  if (env_.store) {
    // Noted before the task runs, so the start is on record however the task ends.
    if (auto started = env_.store->started(h.id); !started)
      util::logf("HEARTBEATS", "Start von {} nicht vermerkt: {}", h.id, started.error());
  }
  auto outcome = run_task ? run_task(request, stop)
                          : std::expected<TaskOutcome, std::string>(std::unexpected(
                                std::string("The chat agent is not available in this build.")));
  now = now_of(env_);
  if (!outcome) {
    util::logf("HEARTBEATS", "Heartbeat {} nicht gestartet: {}", h.id, outcome.error());
    // The answer stays empty, so a run that could not start never becomes history for a later one.
    turn.update({{"error", outcome.error()}, {"status", "failed"}, {"done", true}});
    put_turn(env_, h, turn, now);
    return;
  }
  turn.update({{"answer", outcome->answer},
               {"status", outcome->status},
               {"run", outcome->run},
               {"model", outcome->model},
               {"steps", outcome->steps},
               {"done", true}});
  put_turn(env_, h, turn, now);
  // An "idle" outcome shows in the chat but is not reported to the store as finished.
  if (outcome->status == "idle" || !env_.store) return;
  if (auto finished = env_.store->finished(h.id, outcome->status, outcome->cost_usd, outcome->cost_assumed); !finished)
    util::logf("HEARTBEATS", "Ende von {} nicht vermerkt: {}", h.id, finished.error());
}

}  // namespace velk::heartbeats
