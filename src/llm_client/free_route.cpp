/*
 * Answers a chat request from the free models. complete_free first sorts out requests that must
 * not go there, then has free_candidates rank and filter the catalogue and tries the results in
 * turn through call_free_provider. What a failure teaches is kept for later calls: cool-downs and
 * picture refusals in the client's state, rejected keys in a map shared by the whole process. The
 * next ranking reads the client's state, and the walk itself checks the rejected keys, so a later
 * request avoids what has just failed.
 */
#include "llm_client/free_route.hpp"
#include "llm_client/task_scope.hpp"

#include "events/events.hpp"
#include "llm_client/answer.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/chat_request.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/endpoints.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/texts.hpp"
#include "route_store/times.hpp"
#include "util/log.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace velk::llm_client {

namespace {

using Steady = std::chrono::steady_clock;

// A refusal belongs to one key value: the fingerprint tells later whether the provider still has
// the same key, and the time when the refusal runs out.
struct Rejected {
  std::uint64_t fingerprint;
  Steady::time_point at;
};

// Guards g_rejected, which is shared by every ModelClient in the process.
std::mutex g_rejected_lock;
// The transparent std::less<> lets find() take a string_view without building a string.
std::map<std::string, Rejected, std::less<>> g_rejected;

std::string utc_now_text() {
  return route_store::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(now_unix_ms())));
}

// An empty name and "auto" both leave the choice to the ranking.
bool is_auto(std::string_view model) { return model.empty() || model == "auto"; }

// A model the caller names that no free route serves: no free route id (":free", a free
// provider's "<provider>:<id>"), not in the free catalogue, not the automatic choice.
bool names_paid_model(const ModelClient& client, std::string_view model) {
  // The tests on the name alone come first, so the catalogue is fetched only for a name they
  // cannot settle.
  if (is_auto(model) || model.starts_with("mesh:") || is_free_route_id(model)) return false;
  for (const auto& m : proxy::free_models(client))
    if (m.id == model) return false;
  return true;
}

// Keeps the list bounded: the 201st entry drops the oldest 100 and leaves 101, so the shift
// happens once per hundred failovers and not at each one.
void append_failover(const ModelClient& client, Failover f) {
  auto& list = client.state().recent_failovers;
  std::unique_lock lock(list.mutex);
  list.value.push_back(std::move(f));
  if (list.value.size() > 200) list.value.erase(list.value.begin(), list.value.begin() + 100);
}

// Seconds a model rests after a failure that concerns only itself. For a rate limit the provider's
// own time counts, held between 10 s and an hour: 5 becomes 10, 7200 becomes 3600, and none gives
// 60. A timeout or a bad request costs ten minutes, an unknown model six hours, anything else 45
// s.
std::uint64_t cooldown_for(const LlmError& e) {
  if (e.code == "RATE_LIMITED") return e.retry_after ? std::clamp<std::uint64_t>(*e.retry_after, 10, 3600) : 60;
  if (e.code == "TIMEOUT" || e.code == "BAD_REQUEST") return 600;
  if (e.code == "MODEL_NOT_FOUND") return 21'600;
  return 45;
}

LlmError all_busy(std::string message, std::optional<std::uint64_t> retry) {
  LlmError e = simple_error("ALL_FREE_BUSY", std::move(message));
  e.retry_after = retry;
  return e;
}

}  // namespace

std::uint64_t key_fingerprint(const ModelConfig& config, std::string_view provider) {
  auto key = router::provider_api_key(config, provider);
  // std::hash promises equal results only within one run of the program, so a fingerprint must not
  // be stored on disk or compared across processes. A provider without a key gets the same value
  // as one with an empty key.
  return static_cast<std::uint64_t>(std::hash<std::string>{}(key ? *key : std::string()));
}

void mark_key_rejected(const ModelConfig& config, std::string_view provider) {
  // Taken before the lock, so that the key lookup does not run while the mutex is held.
  std::uint64_t fp = key_fingerprint(config, provider);
  {
    std::lock_guard lock(g_rejected_lock);
    // A second refusal replaces the entry, which starts the half hour again.
    g_rejected[std::string(provider)] = Rejected{fp, steady_now()};
  }
  util::logf("LLM", "Schlüssel von {} abgelehnt – 30 min übersprungen (neuer Schlüssel gilt sofort)", provider);
}

bool key_recently_rejected(const ModelConfig& config, std::string_view provider) {
  // The entry is copied out so that the fingerprint below is computed without the lock.
  std::optional<Rejected> entry;
  {
    std::lock_guard lock(g_rejected_lock);
    auto it = g_rejected.find(provider);
    if (it == g_rejected.end()) return false;
    entry = it->second;
  }
  // A changed key counts at once. The old entry stays in the map, so going back to the refused key
  // within the half hour blocks it again.
  if (entry->fingerprint != key_fingerprint(config, provider)) return false;
  // Whole seconds, rounded down: the block holds through 1799 s and ends at 1800.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(steady_now() - entry->at).count();
  return age < 1800;
}

void forget_rejected_keys() {
  std::lock_guard lock(g_rejected_lock);
  g_rejected.clear();
}

void set_cooldown(const ModelClient& client, std::string_view model, std::uint64_t seconds, std::string reason) {
  auto& cd = client.state().cooldowns;
  std::unique_lock lock(cd.mutex);
  // The newest cool-down replaces an earlier one even if that would have lasted longer. Expired
  // entries are not removed here; readers compare the end time with the current time.
  cd.value[std::string(model)] = {steady_now() + std::chrono::seconds(seconds), std::move(reason)};
}

// Builds the order in which models are tried: the requested one, then for a request with a picture
// those that can see, then the rest by score. After that it drops the ones that refused pictures
// or are cooling down, and notes when the first of the cooling ones is free again.
FreeCandidates free_candidates(const ModelClient& client, std::string_view requested, std::string_view task_kind,
                               std::uint64_t estimate, bool needs_vision) {
  ModelConfig config = client.config();
  std::vector<FreeModel> catalogue = proxy::free_models(client);
  // The pointers refer into `catalogue`, which therefore must not be changed or moved while
  // `scored` is in use.
  std::vector<std::pair<std::int64_t, const FreeModel*>> scored;
  // A copy under a short lock, so that the scoring loop calls into the router without holding it.
  std::unordered_map<std::string, double> latency;
  {
    std::shared_lock lock(client.state().avg_latency_ms.mutex);
    latency = client.state().avg_latency_ms.value;
  }
  for (const auto& m : catalogue) {
    // The smallest daily limit among the model's windows; 0 stays when none of them has one.
    std::uint32_t rpd = 0;
    for (const auto& k : router::free_call_windows(client, config, m.id))
      if (k.limit.rpd != 0 && (rpd == 0 || k.limit.rpd < rpd)) rpd = k.limit.rpd;
    std::int64_t score = providers::candidate_score(m, task_kind, rpd);
    if (auto it = latency.find(m.id); it != latency.end()) {
      double l = it->second;
      // Measured speed shifts the score. For "quick" tasks 6000 ms is neutral, 1000 ms gives the
      // full +20 and 13,500 ms or more gives -30. For other tasks speed earns nothing and only
      // slowness costs: from 15,000 ms on, down to -10 at 30,000 ms. A model without a measurement
      // keeps its plain score.
      double bonus = task_kind == "quick" ? std::min(20.0, std::max(-30.0, (6000.0 - l) / 250.0))
                                          : std::min(0.0, std::max(-10.0, (15000.0 - l) / 1500.0));
      score += static_cast<std::int64_t>(bonus);
    }
    scored.emplace_back(score, &m);
  }
  // Stable, so models with equal scores keep the catalogue's order and the result is repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::string> list;
  // Each id enters the list through here, which lets the passes below overlap: the first mention
  // fixes the place and later ones are ignored.
  auto push = [&](const std::string& id) {
    if (is_auto(id) || std::find(list.begin(), list.end(), id) != list.end()) return;
    // Applies to the requested model too: with avoid_training set, naming a Gemini or Mistral
    // model does not bring it back.
    if (config.avoid_training) {
      auto provider = providers::split_free_model_id(id).first;
      if (provider == "gemini" || provider == "mistral") return;
    }
    for (const auto& m : catalogue) {
      if (m.id != id) continue;
      // A context length of 0 means it is not known and does not exclude the model. An id that the
      // catalogue lacks passes without a size check.
      if (m.context_length != 0 && m.context_length < estimate) return;
      break;
    }
    list.push_back(id);
  };

  FreeCandidates out;
  auto& cd = client.state().cooldowns;
  auto& nv = client.state().no_vision;
  // Both locks are held to the end of the function. Code that needs the two together has to take
  // them in this order, cooldowns before no_vision, or it can deadlock with this one.
  std::shared_lock cd_lock(cd.mutex);
  std::shared_lock nv_lock(nv.mutex);
  if (!requested.empty()) {
    // A requested model goes ahead of any score, but has to be in the catalogue; only an
    // OpenRouter id may be missing from it, provided that OpenRouter is ready. Any other unknown
    // name is passed over and the ranking decides.
    bool in_catalogue = std::any_of(catalogue.begin(), catalogue.end(), [&](const FreeModel& m) { return m.id == requested; });
    if (in_catalogue ||
        (providers::split_free_model_id(requested).first == "openrouter" && free_provider_ready(config, "openrouter")))
      push(std::string(requested));
  }
  if (needs_vision)
    for (const auto& [s, m] : scored)
      if (m->vision) push(m->id);
  // For a picture request this adds the models not marked for vision behind the others, as a last
  // resort.
  for (const auto& [s, m] : scored) push(m->id);
  auto now = steady_now();
  for (const auto& id : list) {
    // Checked before the cool-down, so a model that cannot take the picture does not shape
    // `soonest`: waiting for it would not help.
    if (needs_vision && nv.value.contains(id)) continue;
    if (auto it = cd.value.find(id); it != cd.value.end() && it->second.first > now) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.first - now).count();
      // The rest is cut to whole seconds, so 0.4 s would read as 0; it is raised to 1 to keep the
      // caller from retrying at once.
      std::uint64_t secs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
      out.soonest = out.soonest ? std::min(*out.soonest, secs) : secs;
      continue;
    }
    out.ids.push_back(id);
  }
  return out;
}

std::string free_daily_code(std::string_view provider) {
  // The two codes lead to different handling in complete_free: DAILY_LIMIT rests one model, while
  // FREE_DAILY_LIMIT is a plain hard error and takes the whole provider out of the walk.
  return provider == "openrouter" ? "FREE_DAILY_LIMIT" : "DAILY_LIMIT";
}

std::string free_gate_label(std::string_view provider) {
  if (provider == "openrouter") return text("free_label");
  if (const auto* p = providers::parse_provider(provider)) return std::string(p->label);
  // A provider missing from the table is shown under its own name.
  return std::string(provider);
}

// One call on one model, in a fixed order: key, gate, request, bookkeeping. A missing key returns
// before the gate, so it leaves no trace in the ledger. `model` is the full id with its provider;
// the provider itself is sent only `own_id`.
std::expected<Completion, LlmError> call_free_provider(const ModelClient& client, const ModelConfig& config,
                                                       const std::string& model, const ChatCompletionRequest& request,
                                                       std::uint64_t max_wait_secs) {
  auto [provider, own_id] = providers::split_free_model_id(model);
  auto key = router::provider_api_key(config, provider);
  if (!key) {
    if (provider == "openrouter") return std::unexpected(missing_openrouter_key());
    LlmError e = simple_error("NO_API_KEY", text("no_provider_key"));
    e.model = model;
    return std::unexpected(e);
  }
  auto keys = router::free_call_windows(client, config, model);
  std::uint64_t estimate = call_token_estimate(request);
  // The gate may wait up to max_wait_secs. If it refuses, its error is returned and no request
  // goes out.
  auto stamp = router::rate_limit_gate(client, keys, model, free_daily_code(provider), free_gate_label(provider),
                                       estimate, max_wait_secs);
  if (!stamp) return std::unexpected(stamp.error());
  // Started after the gate, so time spent waiting for a free slot does not make the model look
  // slow.
  auto started = steady_now();
  announce_model(model);
  std::expected<Answer, LlmError> result;
  if (provider == "openrouter") {
    result = openrouter_request(*key, own_id, client, request);
  } else {
    ChatCompletionRequest copy = request;
    // Caps GitHub's answer length at 4000: 8000 becomes 4000, 1000 stays, and an unset value
    // becomes 4000. It is done on a copy because the same request may go on to another candidate.
    if (provider == "github") copy.max_tokens = (copy.max_tokens && *copy.max_tokens < 4000) ? *copy.max_tokens : 4000u;
    result = chat_completions_request(*key, providers::chat_url(provider), own_id, client, copy);
  }
  // Comes before the error return, so that a failed call is recorded as well.
  router::record_call_outcome(client, keys, *stamp, estimate, result);
  if (!result) return std::unexpected(result.error());
  double sample = std::chrono::duration<double, std::milli>(steady_now() - started).count();
  {
    auto& lat = client.state().avg_latency_ms;
    std::unique_lock lock(lat.mutex);
    auto it = lat.value.find(model);
    if (it != lat.value.end()) {
      // A running average that gives the new sample 30 percent: 1000 ms followed by 3000 ms gives
      // 1600. Only successful calls get this far, so a quick refusal cannot improve a model's
      // standing.
      it->second = 0.7 * it->second + 0.3 * sample;
    } else {
      lat.value.emplace(model, sample);
    }
  }
  Completion c;
  c.text = result->second;
  c.tail = result->tail;
  // The full id and not own_id, so that callers can compare it with candidates and cool-downs.
  c.model = model;
  c.prompt_tokens = completion_prompt_tokens(result->first);
  c.cached_tokens = result->first.cached_tokens;
  return c;
}

std::expected<Completion, LlmError> complete_free(const ModelClient& client, const std::string& route_model,
                                                  std::string_view task_kind, const ModelConfig& config,
                                                  const ChatCompletionRequest& request) {
  // A private project's text never goes to a free provider.
  if (auto refused = private_route_refusal(config, 2, route_model)) return std::unexpected(*refused);
  // A caller's (the local API's) named model that no free route serves is a paid one: it goes to
  // the paid route, which checks the budgets and records the spend, and only while paid models are
  // on; never to a free provider's call on the user's key.
  if (request.model && names_paid_model(client, *request.model)) {
    if (!config.paid_enabled) {
      LlmError e = simple_error("PAID_MODELS_OFF", textf("paid_models_off", {*request.model}));
      e.status = 403;
      e.model = *request.model;
      return std::unexpected(e);
    }
    return complete_paid(client, router::config_for_model(config, *request.model), request, *request.model);
  }
  if (!any_free_provider_ready(config)) return std::unexpected(simple_error("NO_API_KEY", text("no_free_provider")));
  // The model named in the request wins over the one configured for the route.
  std::string model = request.model ? *request.model : route_model;
  // Without failover a single call is made and its error returned as it is; no cool-down is set,
  // so the next request asks the same model again.
  if (!config.auto_failover) {
    std::string chosen = model;
    if (is_auto(chosen)) {
      auto c = free_candidates(client, "", task_kind, call_token_estimate(request), false);
      chosen = c.ids.empty() ? std::string() : c.ids.front();
    }
    // Waits up to 20 s at the gate, longer than in the walk below, since no other candidate can
    // step in.
    auto result = call_free_provider(client, config, chosen, request, 20);
    if (result) client.set_last_free_model(chosen);
    return result;
  }
  bool needs_vision = std::any_of(request.messages.begin(), request.messages.end(),
                                  [](const ChatMessage& m) { return m.image.has_value(); });
  std::uint64_t estimate = call_token_estimate(request);
  FreeCandidates candidates = free_candidates(client, model, task_kind, estimate, needs_vision);
  // When nothing is cooling down, for instance because no model has room for the request, there is
  // no time to name and 30 s is given.
  if (candidates.ids.empty()) return std::unexpected(all_busy(text("all_free_busy"), candidates.soonest.value_or(30)));

  // Providers that failed hard during this walk. Their other models share the key or account and
  // are skipped.
  std::vector<std::string> hard_failed;
  int attempts = 0;
  std::optional<LlmError> last_hard;
  std::optional<std::pair<std::string, LlmError>> last_failure;
  for (const auto& candidate : candidates.ids) {
    std::string provider = providers::split_free_model_id(candidate).first;
    // Skipping comes before the count, so a provider that is out does not use up any of the eight
    // attempts.
    if (std::find(hard_failed.begin(), hard_failed.end(), provider) != hard_failed.end() ||
        key_recently_rejected(config, provider))
      continue;
    if (++attempts > 8) break;
    // A failover is reported only here, once a next candidate is about to be called; the last
    // failure of a walk therefore produces no event.
    if (last_failure) {
      // A candidate that failed after its first words leaves them with the receiver: only one
      // that can take them back lets the next candidate answer.
      if (!may_hand_over()) return std::unexpected(last_failure->second);
      Failover f;
      f.timestamp = utc_now_text();
      f.from_model = last_failure->first;
      f.to_model = candidate;
      f.reason = last_failure->second.code + ": " + truncate_chars(last_failure->second.message, 120);
      util::logf("LLM", "↻ Failover {} → {} ({})", f.from_model, f.to_model, f.reason);
      events::emit("llm-event", nlohmann::json{{"kind", "failover"}, {"event", failover_to_json(f)}});
      append_failover(client, std::move(f));
    }
    // The requested model is worth a wait of up to 10 s at the gate; for any other candidate 3 s
    // is enough before the next one is tried.
    auto result = call_free_provider(client, config, candidate, request, candidate == model ? 10 : 3);
    if (result) {
      std::string previous = client.last_free_model();
      client.set_last_free_model(candidate);
      // Announced only on a change, so repeated answers from the same model stay quiet.
      if (previous != candidate) events::emit("llm-event", nlohmann::json{{"kind", "model"}, {"model", candidate}});
      return result;
    }
    const LlmError& e = result.error();
    // Has to stand before the hard-error test, because DAILY_LIMIT is a hard code too and would
    // otherwise rule out the provider's other models, which can still have calls left.
    if (e.code == "DAILY_LIMIT") {
      set_cooldown(client, candidate, e.retry_after.value_or(3600), "DAILY_LIMIT");
    } else if (is_hard_error(e)) {
      // Only a refused key is remembered beyond this request; the other hard failures exclude the
      // provider just for this walk.
      if (e.code == "AUTH_INVALID") mark_key_rejected(config, provider);
      hard_failed.push_back(provider);
      last_hard = e;
    } else if (needs_vision && (e.code == "MODEL_NOT_FOUND" || e.code == "BAD_REQUEST") &&
               lower_unicode(e.message).find("image") != std::string::npos) {
      // The model refused the picture, not the request as such: it is left out of later picture
      // requests but takes no cool-down, so plain text can still go to it.
      std::unique_lock lock(client.state().no_vision.mutex);
      client.state().no_vision.value.insert(candidate);
    } else {
      set_cooldown(client, candidate, cooldown_for(e), e.code);
    }
    // A copy, because `e` refers into `result`, which ends with this turn of the loop.
    last_failure = std::make_pair(candidate, e);
  }
  // The hard error itself is returned only if the provider of every candidate failed hard in this
  // walk, since waiting would not help then. If even one did not, the answer is "all busy" with a
  // time to retry.
  if (last_hard && std::all_of(candidates.ids.begin(), candidates.ids.end(), [&](const std::string& id) {
        auto p = providers::split_free_model_id(id).first;
        return std::find(hard_failed.begin(), hard_failed.end(), p) != hard_failed.end();
      }))
    return std::unexpected(*last_hard);
  // Ranked again because the walk has just set new cool-downs: `soonest` now includes them. 20 s
  // is the value when none is running.
  auto again = free_candidates(client, model, task_kind, estimate, needs_vision);
  std::string last = last_failure ? last_failure->first + " (" + last_failure->second.code + ")" : std::string();
  return std::unexpected(all_busy(textf("all_free_busy_last", {last}), again.soonest.value_or(20)));
}

}  // namespace velk::llm_client
