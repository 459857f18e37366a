/*
 * Answers questions about the hosted plan from a snapshot that an installed source hands over on
 * request; no snapshot is kept here. An atomic flag is read first, and while it is off the
 * address, credential and coverage questions get none or false without taking the mutex, whereas
 * the model question gets true. Flag and source are set separately, so a plan shows only when the
 * flag is on and the source returns one.
 */
#include "llm_client/hosted_plan.hpp"

#include "llm_client/task_scope.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace velk::llm_client::hosted {

namespace {
std::atomic<bool> g_active{false};
std::mutex g_mutex;
std::function<std::optional<PlanSnapshot>()> g_source;

std::optional<std::string> plan_address(std::string_view provider, std::string_view kind) {
  if (!plan_active()) return std::nullopt;
  auto plan = plan_snapshot();
  if (!plan) return std::nullopt;
  if (std::find(plan->providers.begin(), plan->providers.end(), provider) == plan->providers.end()) return std::nullopt;
  return plan->base_url + "/api/ai/v1/" + std::string(provider) + "/" + std::string(kind);
}
}  // namespace

void set_plan_source(std::function<std::optional<PlanSnapshot>()> source) {
  std::lock_guard lock(g_mutex);
  g_source = std::move(source);
}

void set_plan_active(bool active) { g_active.store(active); }
bool plan_active() { return g_active.load(); }

std::optional<PlanSnapshot> plan_snapshot() {
  // The source is copied under the lock and called after its release, so a slow source does not
  // hold up set_plan_source and one that calls back into these functions cannot deadlock. Threads
  // may therefore run it at the same time, and a call already under way can finish with a source
  // that was just replaced.
  std::function<std::optional<PlanSnapshot>()> source;
  {
    std::lock_guard lock(g_mutex);
    source = g_source;
  }
  if (!source) return std::nullopt;
  return source();
}

std::optional<std::string> plan_url(std::string_view provider) { return plan_address(provider, "chat/completions"); }
std::optional<std::string> plan_models_url(std::string_view provider) { return plan_address(provider, "models"); }

bool is_plan_address(std::string_view address) {
  if (!plan_active()) return false;
  auto plan = plan_snapshot();
  // An empty base is ruled out first because every string starts with the empty string.
  return plan && !plan->base_url.empty() && address.starts_with(plan->base_url);
}

std::optional<std::pair<std::string, std::string>> purpose_header(std::string_view address) {
  const auto& purpose = task_values().purpose;
  if (!purpose || !is_plan_address(address)) return std::nullopt;
  return std::make_pair(std::string("X-VELK-Purpose"), *purpose);
}

bool plan_has_model(std::string_view model, bool code) {
  auto plan = active_plan();
  if (!plan) return true;
  if (!plan->judge_model.empty() && model == plan->judge_model) return true;
  const auto& wanted = code ? plan->code_ids : plan->chat_ids;
  const auto& other = code ? plan->chat_ids : plan->code_ids;
  if (wanted.empty() && other.empty()) return true;
  // With code_ids {"a"} and no chat_ids, a chat question for "a" ends here.
  if (wanted.empty()) return false;
  return std::find(wanted.begin(), wanted.end(), model) != wanted.end();
}

std::optional<PlanSnapshot> active_plan() {
  if (!plan_active()) return std::nullopt;
  return plan_snapshot();
}

std::optional<std::string> plan_credential_for(std::string_view address) {
  if (!is_plan_address(address)) return std::nullopt;
  auto plan = active_plan();
  return plan && plan->access_token ? *plan->access_token : std::string();
}

bool plan_covers(std::string_view provider) {
  auto plan = active_plan();
  return plan && std::find(plan->providers.begin(), plan->providers.end(), provider) != plan->providers.end();
}

}  // namespace velk::llm_client::hosted
