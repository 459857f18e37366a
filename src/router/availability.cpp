/*
 * Works out which of the local, free and paid tiers can serve now, with a reason in the user's
 * language for each that cannot. availability looks at the three in turn, then applies the user's
 * choice of sources, and at the end lets the shared network stand in for paid. The local answer
 * comes from a process-wide cache guarded by g_local_lock, which is filled either by the caller
 * itself or by a background task. Ledger and spend are read from the client's state, each under
 * its own mutex and just for the time of the read.
 */
#include "router/availability.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/spend_status.hpp"
#include "llm_client/texts.hpp"
#include "events/events.hpp"
#include "ollama/api.hpp"
#include "router/environment.hpp"
#include "util/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace velk::router {

namespace {

// The last answer of the local server. It counts only for the address and model it was asked
// about, so a changed setting makes it useless without an explicit reset.
struct LocalStatus {
  std::string base_url;
  std::string model;
  std::chrono::steady_clock::time_point at;
  int status = 2;  // 0 installed, 1 not installed, 2 server not running
};

std::mutex g_local_lock;
std::optional<LocalStatus> g_local;
// The question the window's paths leave running behind them: one at a time.
bool g_refreshing = false;
// Signalled when a background question has stored its answer; waiters use it together with
// g_local_lock.
std::condition_variable g_refreshed;

bool same_target(const LocalStatus& s, const llm_client::ModelConfig& config) {
  return s.base_url == config.ollama_base_url && s.model == config.local_model;
}

// A failed or timed-out question gives 2, so "not running" also covers a server that is too slow.
// Names are compared by same_model, not letter by letter: "LLAMA3:latest" counts as "llama3".
int ask_local_server(const Environment& env, const llm_client::ModelConfig& config) {
  if (auto names = env.local_models(config.ollama_base_url, env.local_timeout)) {
    return std::any_of(names->begin(), names->end(),
                       [&](const std::string& n) { return ollama::same_model(config.local_model, n); })
               ? 0
               : 1;
  }
  return 2;
}

// Asks the server behind the caller (one question at a time); when the answer differs from what
// was known, the menus that show the local model read their lists again.
void start_local_refresh_locked(const llm_client::ModelConfig& config) {
  // The caller holds g_local_lock, which makes the test and the set of the flag one step; two
  // callers cannot both start a task.
  if (g_refreshing) return;
  g_refreshing = true;
  util::spawn_task("local model status", [config](std::stop_token) {
    // Asked without the lock, since a silent server would otherwise block everyone who wants the
    // cached status until the timeout.
    const int status = ask_local_server(environment(), config);
    bool changed = false;
    {
      std::lock_guard lock(g_local_lock);
      // Compared before the old status is overwritten. A first answer, or one for another address
      // or model, counts as a change.
      changed = !g_local || !same_target(*g_local, config) || g_local->status != status;
      g_local = LocalStatus{config.ollama_base_url, config.local_model, llm_client::steady_now(), status};
      g_refreshing = false;
    }
    // Waiters and listeners are told after the lock is released and the status is stored, so what
    // they read next is the new answer.
    g_refreshed.notify_all();
    if (changed) events::emit("llm-event", nlohmann::json{{"kind", "model_lists"}});
  });
}

int local_status(const llm_client::ModelConfig& config, LocalCheck how) {
  const Environment& env = environment();
  {
    std::unique_lock lock(g_local_lock);
    if (g_local && same_target(*g_local, config)) {
      // Both sides are cut to whole seconds, so with a limit of 3 an answer 3.9 seconds old is
      // still served and one of 4 is not. A negative age counts as stale.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(llm_client::steady_now() - g_local->at);
      auto limit = std::chrono::duration_cast<std::chrono::seconds>(env.local_status_age);
      if (age >= std::chrono::seconds(0) && age <= limit) return g_local->status;
    }
    if (how == LocalCheck::known) {
      // The window's path: the last answer stands while the server is asked again beside it. With
      // none for this server and model yet, a server that runs answers within a short head start;
      // one that does not answer counts as not running until it does.
      const bool known = g_local && same_target(*g_local, config);
      start_local_refresh_locked(config);
      // wait_for gives the lock up while it waits, which the background task needs to store its
      // answer. The condition checks the target again, because the question under way may have
      // been started for an earlier address or model.
      if (!known)
        g_refreshed.wait_for(lock, env.local_known_wait, [&] { return g_local && same_target(*g_local, config); });
      return g_local && same_target(*g_local, config) ? g_local->status : 2;
    }
  }
  // Reached with the lock released, so two waiting callers may ask at the same time; the later one
  // to finish leaves its answer in the cache.
  const int status = ask_local_server(env, config);
  std::lock_guard lock(g_local_lock);
  g_local = LocalStatus{config.ollama_base_url, config.local_model, llm_client::steady_now(), status};
  return status;
}

std::string day_limit_text(const llm_client::WindowCheck& c) {
  return llm_client::textf("avail_day_limit", {std::to_string(c.used), std::to_string(c.limit), clock_text(c.until_ms)});
}

bool listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::string which_models_text() {
  return llm_client::three_language_text("not chosen under “Which models”", "nicht unter „Welche Modelle“ gewählt",
                                         "no elegido en «Qué modelos»");
}

void forget_local_status() {
  std::lock_guard lock(g_local_lock);
  g_local.reset();
}

// Apart from reading, this stores the local result in the client's state and may send a question
// to the local server. With LocalCheck::wait it can block for as long as that question takes.
TierAvailability availability(const llm_client::ModelClient& client, const llm_client::ModelConfig& config,
                              LocalCheck local_check) {
  TierAvailability a;
  auto& st = client.state();
  // Free tier.
  if (!llm_client::any_free_provider_ready(config)) {
    a.free_reason = llm_client::text("avail_free_no_key");
  } else {
    auto models = proxy::free_models(client);
    std::int64_t now = llm_client::now_unix_ms();
    std::set<std::string> seen;
    std::optional<llm_client::WindowCheck> earliest;
    // An empty model list does not count against the tier: with a provider ready it is reported as
    // available.
    bool available = models.empty();
    for (const auto& m : models) {
      auto windows = free_call_windows(client, config, m.id);
      std::string bucket = windows.empty() ? std::string() : windows.back().key;
      // Models whose last window has the same key use up the same allowance, so one check stands
      // for all of them.
      if (!seen.insert(bucket).second) continue;
      llm_client::WindowCheck check;
      {
        std::lock_guard lock(st.limits_mutex);
        check = llm_client::check_rate_windows(st.ledger, windows, 0, now);
      }
      // Only a full day closes a model. A wait within the minute passes soon and leaves the tier
      // open, and one open model is enough to stop looking.
      if (check.kind != llm_client::WindowCheck::Kind::day_full) {
        available = true;
        break;
      }
      // If all are full, the user is told the time of the one that opens first.
      if (!earliest || check.until_ms < earliest->until_ms) earliest = check;
    }
    if (available) {
      a.free = true;
    } else if (earliest) {
      a.free_reason = day_limit_text(*earliest);
    } else {
      a.free = true;
    }
  }
  // Local tier.
  if (!config.local_enabled) {
    a.local_reason = llm_client::text("avail_local_off");
  } else if (config.local_model.empty()) {
    a.local_reason = llm_client::text("avail_no_local");
  } else {
    int status = local_status(config, local_check);
    if (status == 0) {
      a.local = true;
    } else if (status == 2) {
      a.local_reason = llm_client::text("avail_ollama_down");
    } else {
      a.local_reason = llm_client::textf("avail_not_installed", {config.local_model});
    }
  }
  // Stored before the user's choice of sources is applied, so it says whether the local model can
  // run, not whether it may be picked.
  st.local_available.store(a.local);
  // Paid tier.
  double month = 0, day = 0;
  {
    std::lock_guard lock(st.spend_mutex);
    llm_client::roll_paid_spend(st.spend);
    month = st.spend.spent_usd;
    day = st.spend.day_spent_usd;
  }
  // The first condition that fails gives the reason, from the basic setting to the passing limit:
  // with paid switched off and no key, the user reads that it is switched off. A budget of 0 is no
  // limit, and spending exactly the budget already closes the tier.
  if (!config.paid_enabled) {
    a.paid_reason = llm_client::text("avail_paid_off");
  } else if (config.paid_model.empty()) {
    a.paid_reason = llm_client::text("avail_no_paid_model");
  } else if (!route_api_key(config)) {
    a.paid_reason = llm_client::textf("avail_no_key", {config.paid_provider});
  } else if (config.paid_budget_usd > 0 && month >= config.paid_budget_usd) {
    a.paid_reason = llm_client::textf("avail_budget", {fmt::format("{:.2f}", config.paid_budget_usd)});
  } else if (config.paid_daily_budget_usd > 0 && day >= config.paid_daily_budget_usd) {
    a.paid_reason = budget_exceeded_text(day, config.paid_daily_budget_usd, true);
  } else {
    llm_client::WindowCheck check;
    {
      std::lock_guard lock(st.limits_mutex);
      check = llm_client::check_rate_windows(st.ledger, {llm_client::paid_model_window(config, config.paid_model)}, 0,
                                             llm_client::now_unix_ms());
    }
    if (check.kind == llm_client::WindowCheck::Kind::day_full) {
      a.paid_reason = day_limit_text(check);
    } else {
      a.paid = true;
    }
  }
  // "Which models".
  const auto& list = config.model_source;
  // An empty list means no choice was made and leaves the tiers as found. Otherwise a tier not in
  // it is closed, and this reason replaces whatever was found before.
  if (!list.empty()) {
    auto leave_out = [&](bool& flag, std::string& reason, std::string_view word) {
      if (listed(list, word)) return;
      flag = false;
      reason = which_models_text();
    };
    leave_out(a.local, a.local_reason, "local");
    leave_out(a.free, a.free_reason, "free");
    leave_out(a.paid, a.paid_reason, "paid");
  }
  // The shared network in place of paid.
  if (!a.paid && config.routing_mode != "local" && (list.empty() || listed(list, "shared"))) {
    const Environment& env = environment();
    // Comes after the user's choice on purpose: with "shared" as the only source, paid has just
    // been closed and is opened again here. From then on a true paid flag does not imply a key or
    // a paid model.
    if (env.mesh_running() && env.mesh_enabled() && !env.mesh_priced_models().empty()) {
      a.paid = true;
      a.paid_reason.clear();
    }
  }
  a.local_model = config.local_model;
  return a;
}

TierAvailability tier_availability(const llm_client::ModelClient& client, LocalCheck local_check) {
  return availability(client, client.config(), local_check);
}

// The ordered type keeps the keys in the order they are set, so the dumped text is stable.
nlohmann::ordered_json availability_to_json(const TierAvailability& a) {
  nlohmann::ordered_json j;
  j["local"] = a.local;
  j["local_model"] = a.local_model;
  j["local_reason"] = a.local_reason;
  j["free"] = a.free;
  j["free_reason"] = a.free_reason;
  j["paid"] = a.paid;
  j["paid_reason"] = a.paid_reason;
  return j;
}

}  // namespace velk::router
