#include "router/router.hpp"

#include "i18n/numbers.hpp"
#include "llm_client/answer.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/conversation_key.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "router/candidates.hpp"
#include "router/environment.hpp"
#include "untrusted/untrusted.hpp"
#include "util/log.hpp"


#include <charconv>
#include <cmath>

namespace velk::router {

namespace {

void prepare(ChatCompletionRequest& request, const ModelConfig& config) {
  if (!request.temperature) request.temperature = config.temperature;
  request.max_tokens = std::min<std::uint32_t>(request.max_tokens.value_or(config.max_tokens), 16384);
}

constexpr std::string_view kMeshPrefix = "mesh:";

bool mesh_model(std::string_view model) { return model.size() > 4 && model.starts_with(kMeshPrefix); }

// The shared network's model for a request, a step of the shared route: the best entry that
// passes the filters, preferring free hosts, then the lower price, then the stronger model.
std::optional<SharedModel> choose_shared(const std::vector<SharedModel>& entries, std::uint8_t min_strength,
                                         bool vision, bool code, const std::string& policy) {
  std::optional<SharedModel> kept;
  for (const auto& e : entries) {
    bool marked = providers::is_uncensored_model(e.id + " " + e.name);
    bool allowed = policy == "both" ? true : policy == "unrestricted" ? marked : !marked;
    if (!allowed || e.strength < min_strength || (vision && !e.vision) || (code && !e.code && e.strength < 8)) continue;
    if (!kept) {
      kept = e;
      continue;
    }
    bool e_free = e.free > 0, k_free = kept->free > 0;
    std::int64_t e_price = e.price_in + e.price_out, k_price = kept->price_in + kept->price_out;
    if ((e_free && !k_free) || (e_free == k_free && e_price < k_price) ||
        (e_free == k_free && e_price == k_price && e.strength > kept->strength))
      kept = e;
  }
  return kept;
}

}  // namespace

LlmError no_model_error() { return llm_client::simple_error("NO_MODEL_AVAILABLE", llm_client::text("no_model_available")); }
LlmError shared_no_model_error() { return llm_client::simple_error("SHARED_NO_MODEL", llm_client::text("shared_no_model")); }

// The model client holds the rule; the router asks it before it picks a route.
std::optional<LlmError> private_refusal(const ModelConfig& config, std::uint8_t tier, std::string_view model) {
  return llm_client::private_route_refusal(config, tier, model);
}

namespace {

// The limit a "too large" refusal names at its end: "… ({limit} bytes)".
std::optional<std::uint64_t> refused_limit(std::string_view e) {
  constexpr std::string_view kUnit = " bytes)";
  const auto open = e.rfind('(');
  if (open == std::string_view::npos || !e.ends_with(kUnit)) return std::nullopt;
  std::uint64_t limit = 0;
  const char* end = e.data() + e.size() - kUnit.size();
  auto [at, ec] = std::from_chars(e.data() + open + 1, end, limit);
  if (ec != std::errc() || at != end) return std::nullopt;
  return limit;
}

// The mesh's word for a request with pictures no shared model sees; the buyer's and the host's
// add the model: "no_pictures: {model} does not see pictures".
constexpr std::string_view kNoPictures = "no_pictures";

// The seconds a buyer waited on a host that stopped answering: "host_gone: … for {n} s".
std::string waited_seconds(std::string_view e) {
  constexpr std::string_view kUnit = " s";
  if (!e.ends_with(kUnit)) return "?";
  e.remove_suffix(kUnit.size());
  const auto space = e.rfind(' ');
  return std::string(space == std::string_view::npos ? e : e.substr(space + 1));
}

std::string unseen_model(std::string_view e) {
  e.remove_prefix(kNoPictures.size());
  if (e.starts_with(": ")) e.remove_prefix(2);
  if (constexpr std::string_view kTail = " does not see pictures"; e.ends_with(kTail)) e.remove_suffix(kTail.size());
  return std::string(e);
}

// The hosts' limit written as the message's own language writes numbers ("3,0 MB" in German).
std::string limit_text(std::uint64_t bytes) {
  return i18n::size_text(bytes, i18n::from_code(llm_client::ui_language()).value_or(i18n::Lang::en));
}

}  // namespace

// Each cause of a failed purchase in words of its own: a host that answered "busy" or "too large"
// was there, so "nobody offers a fitting model" would send the user to the wrong setting.
LlmError shared_failed_error(const std::string& mesh_error) {
  const std::string_view e = mesh_error;
  if (e.starts_with("busy")) return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::text("shared_busy"));
  if (e.starts_with("too_large")) {
    // No failure of the network that an at-once retry mends (clients retry a 502): the same
    // request is refused until it is smaller, so it says how much the hosts take.
    auto limit = refused_limit(e);
    LlmError too_large = llm_client::simple_error(
        "REQUEST_TOO_LARGE", limit ? llm_client::textf("shared_too_large", {limit_text(*limit)})
                                   : llm_client::textf("shared_failed", {mesh_error}));
    too_large.status = 413;
    return too_large;
  }
  if (e == "no host reachable" || e.starts_with("connect:"))
    return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::text("shared_unreachable"));
  // A host that stopped answering: said as such, with how long it was waited for. The buyer has
  // tried the other hosts already and does not dial this one again for a while.
  if (e.starts_with("host_gone:"))
    return llm_client::simple_error(std::string(llm_client::kSharedHostGone),
                                    llm_client::textf("shared_host_gone", {waited_seconds(e)}));
  if (e.starts_with("host_silent:"))
    return llm_client::simple_error(std::string(llm_client::kSharedHostGone),
                                    llm_client::textf("shared_host_silent", {waited_seconds(e)}));
  // A host whose owner stopped sharing signed off during the answer; one that ended the answer's
  // stream (or its connection) before the answer's end cut it short. Neither is the user's network.
  if (e.starts_with("host_left"))
    return llm_client::simple_error(std::string(llm_client::kSharedHostGone), llm_client::text("shared_host_left"));
  if (e.starts_with("stream ended") || e == "connection lost")
    return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::text("shared_answer_cut"));
  if (e == "credit_exhausted")
    return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::text("shared_no_credit"));
  if (e == "too_many") return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::text("shared_too_many"));
  if (e == "no verified host offers this model now" || e == "no host offers this model now")
    return shared_no_model_error();
  // A request the shared network cannot take as it is: the same request fails the same way
  // however often it is sent again, so its status is no 5xx that clients retry.
  if (e.starts_with(kNoPictures)) {
    LlmError unseen = e == kNoPictures ? llm_client::simple_error("NO_PICTURES", llm_client::text("shared_none_sees_pictures"))
                                       : llm_client::simple_error("NO_PICTURES", llm_client::textf("shared_no_pictures", {unseen_model(e)}));
    unseen.status = 422;
    return unseen;
  }
  if (e.starts_with("bad_picture")) {
    LlmError bad = llm_client::simple_error("BAD_PICTURE", llm_client::text("shared_bad_picture"));
    bad.status = 422;
    return bad;
  }
  return llm_client::simple_error("UPSTREAM_UNAVAILABLE", llm_client::textf("shared_failed", {mesh_error}));
}

std::expected<Completion, std::optional<LlmError>> shared_route(const ModelClient& client, const ModelConfig& config,
                                                               const ChatCompletionRequest& request,
                                                               const RouteDecision& d, std::string* failure) {
  const Environment& env = environment();
  const auto declined = std::unexpected(std::optional<LlmError>());
  // A private project's text never leaves the computer for a peer.
  if (private_refusal(config, 3, kMeshPrefix)) return declined;
  if (!env.mesh_running() || config.routing_mode == "local" || !env.mesh_enabled()) return declined;
  std::string shared_id;
  if (d.model.starts_with("mesh:")) {
    shared_id = d.model.substr(5);
  } else {
    const auto& list = config.model_source;
    if (!list.empty() && std::find(list.begin(), list.end(), "shared") == list.end()) return declined;
    bool shared_only = env.mesh_shared_only();
    std::string effort = llm_client::reasoning_effort(client);
    bool top = effort == "xhigh" || effort == "ultra";
    if (top && !shared_only) return declined;
    std::uint8_t min_strength = top ? 8 : (shared_only && d.tier == 2) ? 1 : effort == "high" ? 6 : 4;
    bool vision = std::any_of(request.messages.begin(), request.messages.end(),
                              [](const llm_client::ChatMessage& m) { return m.image.has_value(); });
    const auto offered = env.mesh_priced_models();
    auto chosen = choose_shared(offered, min_strength, vision, d.kind == "code", env.mesh_content_policy());
    if (!chosen) {
      // A fitting model that only lacks sight: the cause is the picture, not the choice of routes.
      if (vision && failure && choose_shared(offered, min_strength, false, d.kind == "code", env.mesh_content_policy()))
        *failure = std::string(kNoPictures);
      return declined;
    }
    shared_id = chosen->id;
  }
  nlohmann::json params;
  params["temperature"] = request.temperature && std::isfinite(*request.temperature)
                              ? llm_client::float_json(*request.temperature)
                              : nlohmann::json(nullptr);
  params["max_tokens"] = request.max_tokens ? nlohmann::json(*request.max_tokens) : nlohmann::json(nullptr);
  // A peer's answer streams on like every route's, with the control tokens of chat templates
  // defused on the way: what a peer writes never opens a turn of its own in a later prompt.
  const llm_client::TaskValues& values = llm_client::task_values();
  untrusted::TemplateTokenFilter filter;
  bool text_sent = false;
  MeshStream stream;
  if (values.on_delta) {
    stream.on_text = [&](const std::string& piece) {
      std::string out = filter.push(piece);
      if (out.empty()) return;
      text_sent = true;
      values.on_delta(out);
    };
    stream.may_restart = [&] {
      filter.reset();
      text_sent = false;
      return llm_client::may_hand_over();
    };
  }
  auto started = std::chrono::steady_clock::now();
  llm_client::announce_model("mesh:" + shared_id);
  auto answer = env.mesh_complete(shared_id, llm_client::to_provider_messages(shared_id, request.messages), params,
                                  llm_client::conversation_key(), stream);
  if (!answer) {
    util::logf("ROUTER", "Geteiltes Netz nicht verfügbar ({}) – großes Modell", answer.error());
    if (failure) *failure = answer.error();
    // Part of the answer was shown: another route answers only once the receiver dropped it.
    if (text_sent && !llm_client::may_hand_over())
      return std::unexpected(std::optional<LlmError>(shared_failed_error(answer.error())));
    return declined;
  }
  if (values.on_delta)
    if (std::string rest = filter.finish(); !rest.empty()) values.on_delta(rest);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  util::logf("ROUTER", "Geteiltes Netz {} ({} ms, {:.4f} Tokens)", shared_id, ms,
             static_cast<double>(answer->cost_millionths) / 1'000'000.0);
  client.set_last_free_model("mesh:" + shared_id);
  Completion c;
  // The peer's own reasoning block goes first; what is left is outside text like any other.
  c.text = untrusted::defuse_template_tokens(llm_client::strip_thought_prefix(answer->text));
  if (!c.text.empty()) c.tail = llm_client::reply_tail(answer->text);
  c.model = "mesh:" + shared_id;
  return c;
}

std::expected<Completion, LlmError> mesh_complete(const ModelClient& client, const ModelConfig& config,
                                                  const ChatCompletionRequest& request, const std::string& model) {
  RouteDecision d;
  d.model = model;
  d.tier = 3;
  std::string failure;
  auto c = shared_route(client, config, request, d, &failure);
  if (c) return *c;
  if (c.error()) return std::unexpected(*c.error());
  // A purchase that failed says why (no host, no credit, ...), rather than "no fitting model".
  if (!failure.empty()) return std::unexpected(shared_failed_error(failure));
  return std::unexpected(shared_no_model_error());
}

std::expected<Completion, LlmError> complete_with_model(const ModelClient& client, ChatCompletionRequest request,
                                                        const std::string& model, std::uint8_t tier) {
  ModelConfig config = client.config();
  prepare(request, config);
  if (config.routing_mode == "local") return llm_client::complete_local(client, config, request, std::nullopt);
  // A model named directly keeps to the private rule like every routed call.
  if (auto refused = private_refusal(config, tier, model)) return std::unexpected(*refused);
  if (mesh_model(model)) return mesh_complete(client, config, request, model);
  if (tier == 1) return llm_client::complete_local(client, config, request, std::nullopt);
  if (tier == 3) return llm_client::complete_paid(client, config_for_model(config, model), request, model);
  return llm_client::complete_free(client, model, "reasoning", config, request);
}

void settle_route(const ModelConfig& config, RouteDecision& d) {
  if (config.routing_mode == "local") {
    d.mode = "local";
    d.tier = d.target_tier = d.max_tier = 1;
    d.model = config.local_model;
  }
  if (llm_client::task_values().private_task &&
      (d.tier == 2 || (d.tier == 3 && !private_model_allowed(config, d.model)))) {
    if (config.paid_enabled && private_model_allowed(config, config.paid_model)) {
      d.tier = 3;
      d.model = config.paid_model;
    } else {
      d.tier = 1;
      d.model = config.local_model;
    }
    d.target_tier = d.tier;
  }
}

std::expected<Completion, LlmError> complete(const ModelClient& client, ChatCompletionRequest request,
                                             RouteDecision& d) {
  ModelConfig config = client.config();
  prepare(request, config);
  client.state().request_counter.fetch_add(1);
  const bool is_private = llm_client::task_values().private_task;
  settle_route(config, d);
  const bool automatic = d.mode == "auto";
  if (d.target_tier == 0) d.target_tier = d.tier;
  std::uint64_t estimate = llm_client::call_token_estimate(request);
  auto tier_model = [&](std::uint8_t tier) {
    return tier == 1 ? config.local_model : tier == 2 ? config.free_model : config.paid_model;
  };

  if (automatic && d.tier != d.target_tier) {
    TierAvailability a = availability(client, config);
    bool back = false;
    if (d.target_tier == 1) back = a.local;
    if (d.target_tier == 2) back = a.free;
    if (d.target_tier == 3 && a.paid) {
      llm_client::WindowCheck check;
      {
        std::lock_guard lock(client.state().limits_mutex);
        check = llm_client::check_rate_windows(client.state().ledger,
                                               {llm_client::paid_model_window(config, config.paid_model)}, estimate,
                                               llm_client::now_unix_ms());
      }
      back = check.kind == llm_client::WindowCheck::Kind::clear ||
             (check.kind == llm_client::WindowCheck::Kind::wait && check.secs < 21);
    }
    if (back) {
      util::logf("ROUTER", "{} wieder frei – zurück von {}", tier_label(d.target_tier), tier_label(d.tier));
      d.tier = d.target_tier;
      d.model = tier_model(d.tier);
      candidate_models(client, config, d);
      d.notice = llm_client::textf("notice_limit_back", {tier_label(d.tier)});
    }
  }

  const Environment& env = environment();
  const bool shared_only = !is_private && env.mesh_running() && env.mesh_shared_only();
  const bool has_image = std::any_of(request.messages.begin(), request.messages.end(),
                                     [](const llm_client::ChatMessage& m) { return m.image.has_value(); });
  std::vector<std::uint8_t> tried;
  for (int attempt = 1;; ++attempt) {
    std::expected<Completion, LlmError> result;
    if (auto refused = private_refusal(config, d.tier, d.model)) {
      result = std::unexpected(*refused);
    } else if (shared_only && d.tier != 1) {
      std::string failure;
      auto c = shared_route(client, config, request, d, &failure);
      if (c)
        result = *c;
      else if (!c.error() && !failure.empty())
        result = std::unexpected(shared_failed_error(failure));
      else
        result = std::unexpected(c.error().value_or(shared_no_model_error()));
    } else if (d.tier == 1) {
      result = llm_client::complete_local(client, config, request, std::nullopt);
    } else if (d.tier == 3 && is_private) {
      result = llm_client::complete_paid(client, config, request, d.model);
    } else if (d.tier == 3) {
      std::string failure;
      auto c = shared_route(client, config, request, d, &failure);
      if (c) {
        result = *c;
      } else if (c.error()) {
        result = std::unexpected(*c.error());
      } else if (d.model.starts_with("mesh:") ||
                 (!config.model_source.empty() &&
                  std::find(config.model_source.begin(), config.model_source.end(), "paid") == config.model_source.end())) {
        result = std::unexpected(failure.empty() ? shared_no_model_error() : shared_failed_error(failure));
      } else {
        result = llm_client::complete_paid(client, config, request, d.model);
      }
    } else if (automatic && !llm_client::any_free_provider_ready(config)) {
      result = std::unexpected(no_model_error());
    } else {
      result = llm_client::complete_free(client, d.model.empty() ? config.free_model : d.model, d.kind, config, request);
    }
    if (result) {
      if (d.tier == 2 && !result->model.empty()) d.model = result->model;
      return result;
    }
    const LlmError& e = result.error();
    std::uint8_t failed = d.tier;
    tried.push_back(failed);
    if (failed == 1 && (e.code == "LOCAL_MODEL_MISSING" || e.code == "LOCAL_UNAVAILABLE")) {
      client.state().local_available.store(false);
      forget_local_status();
    }
    if (has_image && llm_client::lower_unicode(e.message).find("image") != std::string::npos) return result;
    bool quota = is_quota_error(e);
    std::optional<std::uint8_t> next;
    if (automatic) {
      if (failed != 1 && !quota && !llm_client::is_hard_error(e) && e.code != "NO_MODEL_AVAILABLE") return result;
      TierAvailability a = availability(client, config);
      std::vector<std::uint8_t> order;
      if (failed == 1) order = {2, 3};
      else if (failed == 2) order = (d.target_tier == 2 || d.target_tier == 3) ? std::vector<std::uint8_t>{3, 1}
                                                                                : std::vector<std::uint8_t>{1, 3};
      else order = {2, 1};
      for (std::uint8_t t : order) {
        if (std::find(tried.begin(), tried.end(), t) != tried.end()) continue;
        bool ok = t == 1 ? a.local : t == 2 ? a.free : a.paid;
        if (!ok) continue;
        next = t;
        break;
      }
      if (!next || (d.max_tier != 0 && *next > d.max_tier) || (*next == 2 && is_private) || (shared_only && *next != 1))
        return result;
    } else {
      if (is_private || shared_only) return result;
      bool go_on = failed == 3 ? (llm_client::is_hard_error(e) || e.code == "RATE_LIMITED")
                 : failed == 1 ? d.mode != "local"
                               : false;
      if (!go_on || !llm_client::any_free_provider_ready(config)) return result;
      next = 2;
    }
    // Text the failed route already sent stays with the receiver unless it can take it back.
    if (!llm_client::may_hand_over()) return result;
    util::logf("ROUTER", "{} fehlgeschlagen ({}) → {}", tier_label(failed), e.code, tier_label(*next));
    d.tier = *next;
    if (!quota) d.target_tier = *next;
    if (*next == 1) {
      d.model = config.local_model;
    } else if (*next == 3) {
      d.model = config.paid_model;
    } else if (failed == 1) {
      d.model = config.free_model;
    } else {
      auto pick = pick_for_bucket_entry(client, "reasoning", {});
      d.model = pick ? *pick : std::string("auto");
    }
    candidate_models(client, config, d);
    if (failed == 3 && *next == 2 && e.code == "BUDGET_EXCEEDED") {
      d.notice = llm_client::text("notice_budget");
    } else if (failed == 3 && *next == 2 && !quota) {
      d.notice = llm_client::textf("notice_paid_failed", {e.code});
    } else if (failed == 1 && *next == 2) {
      d.notice = llm_client::textf("notice_local_failed", {e.code});
    } else {
      d.notice = llm_client::textf("notice_limit_switch", {tier_label(failed), e.code, tier_label(*next)});
    }
    if (attempt >= 4) return std::unexpected(no_model_error());
  }
}

std::expected<Completion, LlmError> complete_chosen(const ModelClient& client, const ChatCompletionRequest& request,
                                                    const std::string& model, std::uint8_t tier) {
  if (!llm_client::task_values().private_task) return llm_client::complete(client, request, model, tier);
  // A private task's chosen model takes the routed road, which moves it to a route the project
  // may use, as the chat's own calls do.
  RouteDecision d;
  d.mode = "manual";
  d.model = model;
  d.tier = d.requested_tier = d.target_tier = tier;
  return complete(client, request, d);
}

void install(const ModelClient& client) {
  llm_client::RouterHooks hooks;
  hooks.complete_auto = [](const ModelClient& c, const ChatCompletionRequest& request) {
    // A caller (the local API) that names a shared model buys it there, or hears why not.
    if (request.model && mesh_model(*request.model)) return complete_with_model(c, request, *request.model, 3);
    RouteDecision d = route_prompt(c, std::nullopt);
    return complete(c, request, d);
  };
  hooks.mesh_complete = [](const ModelClient& c, const ModelConfig& config, const ChatCompletionRequest& request,
                           const std::string& model) -> std::expected<Completion, LlmError> {
    if (auto refused = private_refusal(config, 3, model)) return std::unexpected(*refused);
    return mesh_complete(c, config, request, model);
  };
  llm_client::install_router(client, std::move(hooks));
}

}  // namespace velk::router
