#include "heartbeats/runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <random>

#include "heartbeats/store.hpp"
#include "util/log.hpp"

namespace velk::heartbeats {
namespace {

constexpr std::size_t kKeptTurns = 20;

std::string str(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The heartbeat's chat, made on first use: its name as title, its project, its id.
nlohmann::json open_chat(const RunnerEnv& env, const Heartbeat& h, std::int64_t now) {
  const std::string id = chat_id(h.id);
  std::optional<nlohmann::json> found = env.chats.load ? env.chats.load(id) : std::nullopt;
  nlohmann::json chat = found && found->is_object() ? *found : nlohmann::json::object();
  if (!found || !found->is_object()) {
    chat = {{"id", id}, {"title", h.name}, {"project", h.project.empty() ? "default" : h.project},
            {"created", now}, {"updated", now}, {"turns", nlohmann::json::array()}, {"heartbeat", h.id}};
  }
  if (!chat.contains("turns") || !chat["turns"].is_array()) chat["turns"] = nlohmann::json::array();
  return chat;
}

void save_chat(const RunnerEnv& env, const nlohmann::json& chat) {
  if (!env.chats.save) return;
  if (auto saved = env.chats.save(chat); !saved)
    util::logf("HEARTBEATS", "Chat {} nicht gespeichert: {}", str(chat, "id"), saved.error());
}

// A turn's own id: the sync's chat merge folds turns by id and keeps every turn without one. The
// random part keeps two devices' runs of the same heartbeat in the same second apart.
std::string turn_id(const Heartbeat& h, std::int64_t now) {
  std::random_device random;
  return fmt::format("hb-{}-{}-{:08x}", h.id, now, random());
}

// Changes the chat's last turn and saves the chat.
void finish_turn(const RunnerEnv& env, nlohmann::json& chat, const nlohmann::json& patch, std::int64_t now) {
  auto& turns = chat["turns"];
  if (!turns.empty()) turns.back().update(patch);
  chat["updated"] = now;
  save_chat(env, chat);
}

std::int64_t now_of(const RunnerEnv& env) {
  return env.store ? env.store->now()
                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

}  // namespace

std::string chat_id(std::string_view heartbeat_id) { return "hb-" + std::string(heartbeat_id); }

std::string task_text(const Heartbeat& h) {
  const bool notify = h.notify == "brief" || h.notify == "important";
  if (h.model.empty() && h.effort.empty() && !notify) return h.prompt;
  return fmt::format("[velk:run model={};effort={}{}]\n{}", h.model, h.effort, notify ? ";notify=" + h.notify : "",
                     h.prompt);
}

std::vector<PastTurn> last_answered(const nlohmann::json& chat, std::size_t count) {
  std::vector<PastTurn> out;
  auto turns = chat.find("turns");
  if (turns == chat.end() || !turns->is_array()) return out;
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
    std::lock_guard lock(mutex_);
    if (running_) return false;
    if (env_.agent_busy && env_.agent_busy()) return false;
    running_ = heartbeat.id;
  }
  auto work = [this, heartbeat](std::stop_token stop) {
    run(heartbeat, stop);
    std::lock_guard lock(mutex_);
    running_.reset();
  };
  if (env_.spawn) {
    env_.spawn(std::move(work));
  } else {
    work(std::stop_token());
  }
  return true;
}

std::optional<std::string> Runner::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Runner::set_run_task(RunTask run_task) {
  std::lock_guard lock(mutex_);
  env_.run_task = std::move(run_task);
}

void Runner::run(const Heartbeat& h, std::stop_token stop) {
  RunTask run_task;
  {
    std::lock_guard lock(mutex_);
    run_task = env_.run_task;
  }
  std::int64_t now = now_of(env_);
  nlohmann::json chat = open_chat(env_, h, now);
  TaskRequest request{task_text(h), last_answered(chat), h.project, chat_id(h.id), h.model, h.effort};
  auto& turns = chat["turns"];
  turns.push_back({{"id", turn_id(h, now)}, {"prompt", h.prompt}, {"answer", ""}, {"ts", now}});
  if (turns.size() > kKeptTurns) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(kKeptTurns));
  chat["updated"] = now;
  save_chat(env_, chat);

  if (env_.store) {
    if (auto started = env_.store->started(h.id); !started)
      util::logf("HEARTBEATS", "Start von {} nicht vermerkt: {}", h.id, started.error());
  }
  auto outcome = run_task ? run_task(request, stop)
                          : std::expected<TaskOutcome, std::string>(std::unexpected(
                                std::string("The chat agent is not available in this build.")));
  now = now_of(env_);
  if (!outcome) {
    util::logf("HEARTBEATS", "Heartbeat {} nicht gestartet: {}", h.id, outcome.error());
    finish_turn(env_, chat, {{"error", outcome.error()}, {"status", "failed"}, {"done", true}}, now);
    return;
  }
  finish_turn(env_, chat,
              {{"answer", outcome->answer},
               {"status", outcome->status},
               {"run", outcome->run},
               {"model", outcome->model},
               {"steps", outcome->steps},
               {"done", true}},
              now);
  if (outcome->status == "idle" || !env_.store) return;
  if (auto finished = env_.store->finished(h.id, outcome->status, outcome->cost_usd); !finished)
    util::logf("HEARTBEATS", "Ende von {} nicht vermerkt: {}", h.id, finished.error());
}

}  // namespace velk::heartbeats
