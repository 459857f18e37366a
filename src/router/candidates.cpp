/*
 * Chooses the model a route runs on. candidate_models fills in the model of a RouteDecision: free
 * routes go through the scoring in pick_for_bucket, paid ones through a pinned model, the ratings
 * or a sibling of the configured model, and paid_price_cap comes last and may swap the model or
 * move the route to the free tier. The catalogue is copied out under its mutex and then used
 * without it, and cooldowns, latencies and limits are each read under their own lock. Tier 1 is
 * local, 2 free and 3 paid throughout.
 */
#include "router/candidates.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/rate_gate.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "route_store/model_ratings.hpp"
#include "route_store/route_memory.hpp"
#include "router/availability.hpp"
#include "router/environment.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include "router/catalogue_rules.hpp"

namespace velk::router {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A kind other than "quick" or "code" has no words, so has_kind_word is false for it and the word
// test decides nothing.
const std::vector<std::string_view>& kind_words(std::string_view kind) {
  static const std::vector<std::string_view> quick = {"mini", "flash", "haiku", "fast", "small", "lite"};
  static const std::vector<std::string_view> code = {"codex", "coder", "code", "devstral", "codestral"};
  static const std::vector<std::string_view> none;
  if (kind == "quick") return quick;
  if (kind == "code") return code;
  return none;
}

bool has_kind_word(std::string_view id, std::string_view kind) {
  std::string l = llm_client::lower_unicode(id);
  for (auto w : kind_words(kind))
    if (contains(l, w)) return true;
  return false;
}

// The use comes from the task scope the caller runs in, not from a parameter, so the same call can
// give another result under another scope.
router::ModelUse task_use() {
  const auto& use = llm_client::task_values().use;
  return router::use_from_label(use ? std::optional<std::string_view>(*use) : std::nullopt);
}

bool use_is_code() { return task_use() == router::ModelUse::code; }

router::PlanHasModel plan_admits() {
  return [](std::string_view model, router::ModelUse use) {
    return llm_client::hosted::plan_has_model(model, use == router::ModelUse::code);
  };
}

bool is_marked(std::string_view model) { return providers::is_uncensored_model(model); }

// Tells whether a model may be used under the user's policy, with the use of the present task and
// the hosted plan taken into account.
bool policy_keeps(const ModelConfig& config, std::string_view id) {
  return router::is_allowed_candidate(id, config.model_policy, task_use(), plan_admits(), is_marked);
}

// The result of the first call is not used; the list is read from the client's state after it. The
// copy lets callers loop over it and keep pointers into it without holding the lock.
std::vector<llm_client::PaidModel> paid_catalogue(const ModelClient& client) {
  proxy::openrouter_models(client, false);
  std::lock_guard lock(client.state().catalogue_mutex);
  return client.state().catalogue.openrouter_paid;
}

// Turns an average latency in milliseconds into points. For "quick", 1000 ms gives the full 20,
// 6000 ms gives 0 and 13500 ms or more gives -30. Other kinds can only lose: 0 up to 15000 ms,
// down to -10 at 30000 ms. Fractions are dropped toward zero.
std::int64_t speed_value(std::string_view cls, double t) {
  double v = cls == "quick" ? std::clamp((6000.0 - t) / 250.0, -30.0, 20.0) : std::clamp((15000.0 - t) / 1500.0, -10.0, 0.0);
  return static_cast<std::int64_t>(v);
}

std::string cap_text(double cap) {
  std::string amount = fmt::format("{}", std::round(cap * 100.0) / 100.0) + " $";
  std::string en = "No paid model below 1 $ per million tokens – working with a free one. The expensive models run on effort Ultra.";
  std::string de = "Kein Bezahlmodell unter 1 $ pro Million Tokens – arbeite mit einem kostenlosen. Die teuren Modelle laufen bei Aufwand Ultra.";
  std::string es = "Ningún modelo de pago por debajo de 1 $ por millón de tokens: trabajo con uno gratuito. Los caros funcionan con esfuerzo Ultra.";
  std::string t = llm_client::three_language_text(en, de, es);
  if (auto at = t.find("1 $"); at != std::string::npos) t.replace(at, 3, amount);
  return t;
}

}  // namespace

bool accepts_images(std::string_view model, std::uint8_t tier, const ModelClient& client) {
  if (model.empty()) return false;
  {
    // What was learned about a model goes before any other source: one listed here is refused even
    // if its name, its entry or its offer says it can see.
    std::shared_lock lock(client.state().no_vision.mutex);
    if (client.state().no_vision.value.contains(std::string(model))) return false;
  }
  // A model of the shared network is taken at its offer's word; its name says nothing there
  // ("llama3" may see). Only one not on offer now is left to its name.
  if (model.starts_with("mesh:")) {
    // Skips the five characters of "mesh:", since offers carry the bare id.
    const std::string_view id = model.substr(5);
    for (const auto& offered : environment().mesh_priced_models())
      if (offered.id == id) return offered.vision;
    return vision_by_name(id);
  }
  if (tier == 1) {
    // The local model is judged by the capabilities reported for it, a free one by its catalogue
    // entry. A free model without an entry counts as blind; the rest are judged by name.
    auto caps = llm_client::local_model_capabilities(client, client.config(), std::string(model));
    return std::find(caps.begin(), caps.end(), "vision") != caps.end();
  }
  if (tier == 2) {
    auto info = proxy::model_info(client, model);
    return info && info->vision;
  }
  return vision_by_name(model);
}

bool shared_sees_pictures() {
  const auto offers = environment().mesh_priced_models();
  return std::any_of(offers.begin(), offers.end(), [](const SharedModel& m) { return m.vision; });
}

// The cap in USD per million tokens. With a hosted plan a cap set in plan tokens takes precedence
// and is converted: 5000 tokens per million at 1000 tokens per USD make 5 USD. Both numbers must
// be above 0, which also rules out a division by zero.
double price_cap(const ModelConfig& config) {
  double cap = config.pricey_usd_per_m;
  if (auto plan = llm_client::hosted::active_plan();
      plan && config.pricey_tokens_per_m > 0 && plan->tokens_per_usd > 0)
    cap = config.pricey_tokens_per_m / plan->tokens_per_usd;
  return cap;
}

bool has_provider_for_model(const ModelConfig& config, const llm_client::PaidModel& model) {
  return provider_for_model(config, model.id).has_value();
}

std::vector<PaidCandidate> paid_candidates(const ModelClient& client, const ModelConfig& config, bool code) {
  std::vector<llm_client::PaidModel> list = paid_catalogue(client);
  auto plan = llm_client::hosted::active_plan();
  // Kept in a variable of its own because the rule below takes a pointer to it; a null pointer
  // stands for no hosted plan.
  std::optional<router::HostedPlan> hosted;
  if (plan) hosted = router::HostedPlan{plan->paid_ids};
  const auto use = code ? router::ModelUse::code : router::ModelUse::chat;
  std::vector<PaidCandidate> out;
  for (const auto& m : list) {
    if (!router::is_paid_route_candidate(
            m, hosted ? &*hosted : nullptr, use,
            [&](std::string_view id) { return provider_for_model(config, id).has_value(); },
            [](std::string_view id, router::ModelUse u) {
              return llm_client::hosted::plan_has_model(id, u == router::ModelUse::code);
            }))
      continue;
    out.push_back({m.id, m.prompt_usd_per_m, m.completion_usd_per_m, m.context_length, m.created});
  }
  return out;
}

// Picks the cheapest model rated at least min_level for the task kind; at equal price the lower
// speed rank wins. With levels 5, 7 and 7 at prices 1, 3 and 2, a minimum of 6 gives the one at 2.
// If none reaches the minimum, the highest level wins, and among equals the cheaper. Empty when no
// ratings are loaded or none of the models has a level above 0 for this kind.
std::optional<std::string> cheapest_rated(const std::vector<std::pair<std::string, double>>& priced,
                                          std::string_view task_kind, std::uint8_t min_level) {
  auto ratings = model_ratings::cached();
  if (!ratings) return std::nullopt;
  struct Rated {
    // Points into the caller's list, which outlives this call; the id is copied only on return.
    const std::string* id;
    double price;
    std::uint8_t level;
    int speed;
  };
  std::vector<Rated> rated;
  for (const auto& [id, price] : priced) {
    const auto* r = find_rating(ratings->models, id);
    if (!r) continue;
    auto it = r->caps.find(std::string(task_kind));
    if (it == r->caps.end() || it->second == 0) continue;
    rated.push_back({&id, price, it->second, speed_rank(r->speed)});
  }
  if (rated.empty()) return std::nullopt;
  // A minimum of 0 means the difficulty is unknown and lets every rated model in, since level 0
  // was dropped above.
  std::uint8_t minimum = min_level <= 1 ? 1 : min_level;
  const Rated* best = nullptr;
  for (const auto& r : rated) {
    if (r.level < minimum) continue;
    if (!best || r.price < best->price || (r.price == best->price && r.speed < best->speed)) best = &r;
  }
  if (best) return *best->id;
  // Entered only with best still null, so the first entry seeds the search. At equal level and
  // price the later one wins.
  for (const auto& r : rated) {
    if (!best || r.level > best->level || (r.level == best->level && r.price <= best->price)) best = &r;
  }
  return *best->id;
}

// Looks for a cheaper model of the same vendor that suits the kind better. The current model comes
// back when its price is unknown, when the kind has no rule or when nothing fits, so the result is
// never empty unless the input was.
std::string sibling_for_kind(const std::vector<llm_client::PaidModel>& records, std::string_view current,
                             std::string_view kind) {
  auto price = lookup_model_price(records, current);
  if (!price) return std::string(current);
  const std::optional<std::string> prefix = router::vendor_prefix(current);
  std::vector<const llm_client::PaidModel*> cands;
  for (const auto& r : records)
    if (router::is_cheaper_sibling(r, prefix, price->second)) cands.push_back(&r);
  // Newest first, and among those of one date the dearer first; the loops below take the first
  // match, so this order is the preference.
  std::stable_sort(cands.begin(), cands.end(), [](const auto* a, const auto* b) {
    if (a->created != b->created) return a->created > b->created;
    return a->completion_usd_per_m > b->completion_usd_per_m;
  });
  if (kind == "quick" || kind == "code") {
    for (const auto* c : cands)
      if (has_kind_word(c->id, kind)) return c->id;
  } else if (kind == "vision" && !vision_by_name(current)) {
    for (const auto* c : cands)
      if (vision_by_name(c->id)) return c->id;
  }
  return std::string(current);
}

// Gives the current model back if it is within the cap, else the best replacement within it, and
// nothing when there is none. "Nothing" therefore means that the cap cannot be kept with a paid
// model.
std::optional<std::string> paid_model_for_kind(const ModelClient& client, const ModelConfig& config,
                                               std::string_view current, std::string_view kind) {
  std::vector<llm_client::PaidModel> list = paid_catalogue(client);
  double cap = price_cap(config);
  std::pair<double, double> price;
  if (auto p = lookup_model_price(list, current)) {
    price = *p;
  } else if (llm_client::hosted::active_plan()) {
    // A model without a known price counts as free of charge under a hosted plan, so it passes the
    // cap and is kept.
    price = {0, 0};
  } else {
    price = default_paid_prices(config.paid_provider);
  }
  // A cap of 0 or less switches the test off. Otherwise the input price must be below the cap and
  // the output price at most five times it: with a cap of 2, 1.99 in and 10 out pass, 2 in does
  // not.
  auto under_cap = [&](double in, double out) { return cap <= 0 || (in < cap && out <= 5 * cap); };
  if (under_cap(price.first, price.second)) return std::string(current);
  std::string family = model_family(current);
  bool images = kind == "vision";
  const PaidCandidate* best = nullptr;
  // Must stay alive and unchanged during the loop, because best points into it.
  auto candidates = paid_candidates(client, config, use_is_code());
  for (const auto& c : candidates) {
    // An input price of 0 is left out here, so a model with no real price cannot win as a bargain.
    if (!(c.price_in > 0) || !under_cap(c.price_in, c.price_out)) continue;
    if (images && !vision_by_name(c.id)) continue;
    if (!best) {
      best = &c;
      continue;
    }
    // The best stays only when it is strictly better by the first test that tells them apart.
    bool best_family = model_family(best->id) == family, c_family = model_family(c.id) == family;
    // The tests run by weight: same family as the current model, a word of the wanted kind in the
    // name, the newer date, then the higher output price, since within the cap the dearer one is
    // preferred.
    if (best_family != c_family) {
      if (c_family) best = &c;
      continue;
    }
    bool best_word = has_kind_word(best->id, kind), c_word = has_kind_word(c.id, kind);
    if (best_word != c_word) {
      if (c_word) best = &c;
      continue;
    }
    if (best->created != c.created) {
      if (c.created > best->created) best = &c;
      continue;
    }
    if (best->price_out != c.price_out) {
      if (c.price_out > best->price_out) best = &c;
      continue;
    }
    // Equal in all four tests: the later entry of the list wins.
    best = &c;
  }
  if (!best) return std::nullopt;
  return best->id;
}

// Applies the cap to a paid route and changes the decision in place. Routes of other tiers, those
// with pricey_allowed set and those without a model are left alone.
void paid_price_cap(const ModelClient& client, const ModelConfig& config, RouteDecision& d) {
  if (d.tier != 3 || d.pricey_allowed || d.model.empty()) return;
  std::string kind = d.kind.empty() ? std::string("general") : d.kind;
  double cap = price_cap(config);
  auto replacement = paid_model_for_kind(client, config, d.model, kind);
  if (!replacement) {
    // Without a free or local route the dearer model is the only one there is: it answers rather
    // than none.
    TierAvailability a = availability(client, config);
    if (!a.free && !a.local) return;
    util::logf("ROUTER", "kein Bezahlmodell unter {} $/M – kostenlos weiter", cap);
    d.tier = 2;
    // The pin names the model the cap has just ruled out, so it must not stay behind in a route
    // that now runs on a free one.
    d.pin_model.clear();
    auto pick = pick_for_bucket_entry(client, kind, {});
    d.model = pick ? *pick : config.free_model;
    d.notice = cap_text(cap);
    return;
  }
  if (*replacement != d.model) {
    util::logf("ROUTER", "{} kostet ab {} $/M – günstiger: {}", d.model, cap, *replacement);
    d.model = *replacement;
    // candidate_models puts the pinned model back on a paid route; with the pin left in place,
    // another pass would start from the dear model again.
    d.pin_model.clear();
  }
}

// Chooses the paid model for coding. With a hosted plan the order is the plan's default for this
// effort, then the code model with the best record, then the plan's general default. After that
// the configured paid model is used, but only for "ultra" and "xhigh"; lower efforts get nothing.
std::optional<std::string> plan_code_model(const ModelConfig& config, std::string_view effort) {
  if (auto plan = llm_client::hosted::active_plan()) {
    const std::string& first = effort == "ultra" ? plan->code_default : plan->code_cheap;
    if (!first.empty()) return first;
    std::optional<std::string> winner;
    std::int64_t best = 0;
    for (const auto& id : plan->code_ids) {
      // A code model counts only if the plan also lists it among its paid ones.
      if (std::find(plan->paid_ids.begin(), plan->paid_ids.end(), id) == plan->paid_ids.end()) continue;
      std::int64_t s = route_memory::score("code", effort, "code", "", id);
      // Just a positive record counts, so a plan without experience yet falls through to its
      // default. At equal scores the later id wins.
      if (s <= 0) continue;
      if (!winner || s >= best) {
        winner = id;
        best = s;
      }
    }
    if (winner) return winner;
    if (!plan->code_default.empty()) return plan->code_default;
  }
  if ((effort == "ultra" || effort == "xhigh") && !config.paid_model.empty()) return config.paid_model;
  return std::nullopt;
}

void candidate_models(const ModelClient& client, const ModelConfig& config, RouteDecision& d) {
  // A free route with an effort is scored even when a fixed free model is configured. If the pick
  // finds nothing, the model already in the decision stays; the same holds for the free branch
  // further down.
  if (d.tier == 2 && !d.effort.empty()) {
    if (auto pick = pick_for_bucket(client, d.kind, d.task_type, {}, d.effort, d.complexity)) d.model = *pick;
  } else if (d.tier == 3 && !d.pin_model.empty()) {
    d.model = d.pin_model;
  } else if (config.auto_model) {
    if (d.tier == 3 && !config.paid_model.empty()) {
      const auto& use = llm_client::task_values().use;
      std::vector<llm_client::PaidModel> copied = router::allowed_candidates(
          paid_catalogue(client), config.model_policy,
          use ? std::optional<std::string_view>(*use) : std::nullopt, plan_admits(), is_marked);
      // The configured paid model sets the upper limit for the output price. If its price is
      // unknown, or the policy has removed it from the list, there is no limit.
      double ceiling = std::numeric_limits<double>::max();
      if (auto p = lookup_model_price(copied, config.paid_model)) ceiling = p->second;
      std::vector<std::pair<std::string, double>> priced;
      for (const auto& m : copied)
        if (m.completion_usd_per_m <= ceiling && provider_for_model(config, m.id))
          priced.emplace_back(m.id, m.prompt_usd_per_m + m.completion_usd_per_m);
      // The limit above looks at the output price alone, while the ranking uses input and output
      // together: 1 in and 4 out rank as 5.
      auto chosen = cheapest_rated(priced, d.task_type, d.complexity);
      d.model = chosen ? *chosen : sibling_for_kind(copied, config.paid_model, d.kind);
      // The sibling search can hand back the configured model even when the policy excludes it. In
      // that case the allowed model with the lowest output price above 0 takes its place.
      if (!policy_keeps(config, d.model) && !copied.empty()) {
        const llm_client::PaidModel* cheapest = nullptr;
        for (const auto& m : copied)
          if (m.completion_usd_per_m > 0 && (!cheapest || m.completion_usd_per_m < cheapest->completion_usd_per_m))
            cheapest = &m;
        if (cheapest) d.model = cheapest->id;
      }
    } else if (d.tier == 2 && (config.free_model == "auto" || config.free_model.empty())) {
      if (auto pick = pick_for_bucket(client, d.kind, d.task_type, {}, "", d.complexity)) d.model = *pick;
    }
  }
  // Runs last and for every branch, so a pinned or rated model has to pass the cap as well.
  paid_price_cap(client, config, d);
}

// Groups the difficulty so that experience with similar tasks adds up. 0 means unknown and gives
// an empty text.
std::string complexity_bucket(std::uint8_t c) {
  if (c == 0) return {};
  if (c <= 3) return "1-3";
  if (c <= 6) return "4-6";
  if (c <= 8) return "7-8";
  return "9-10";
}

// The key under which route memory keeps its record: a task type "debug" with difficulty 5 gives
// "debug#4-6". If either half is missing there is no key, so half-known tasks do not mix with the
// others.
std::string bucket_detail(std::string_view task_type, std::uint8_t complexity) {
  if (task_type.empty() || complexity == 0) return {};
  return std::string(task_type) + "#" + complexity_bucket(complexity);
}

// Scores each free model that can be called now and returns the best, or nothing if none is left.
// Kind and daily allowance give the base; latency, the rating for the task type and the record in
// route memory are added. The tests that drop a model come first, and each lock is held just for
// its own lookup, never two at once.
std::optional<std::string> pick_for_bucket(const ModelClient& client, std::string_view cls, std::string_view task_type,
                                           const std::vector<std::string>& excluded, std::string_view effort,
                                           std::uint8_t complexity) {
  std::string detail = bucket_detail(task_type, complexity);
  std::vector<llm_client::FreeModel> models = proxy::free_models(client);
  std::vector<std::string> plan_code;
  if (auto plan = llm_client::hosted::active_plan()) plan_code = plan->code_ids;
  ModelConfig config = client.config();
  std::int64_t now_ms = llm_client::now_unix_ms();
  auto now = llm_client::steady_now();
  auto& st = client.state();
  std::optional<std::string> best;
  std::int64_t best_score = 0;
  for (const auto& m : models) {
    if (std::find(excluded.begin(), excluded.end(), m.id) != excluded.end()) continue;
    {
      std::shared_lock lock(st.cooldowns.mutex);
      auto it = st.cooldowns.value.find(m.id);
      // A cooldown that has run out is ignored, not removed.
      if (it != st.cooldowns.value.end() && it->second.first > now) continue;
    }
    if (cls == "vision") {
      std::shared_lock lock(st.no_vision.mutex);
      if (st.no_vision.value.contains(m.id)) continue;
    }
    auto windows = free_call_windows(client, config, m.id);
    {
      std::lock_guard lock(st.limits_mutex);
      // A full minute does not drop the model here, only a full day does.
      if (llm_client::check_rate_windows(st.ledger, windows, 0, now_ms).kind == llm_client::WindowCheck::Kind::day_full)
        continue;
    }
    std::uint32_t rpd = 0;
    // The tightest daily limit counts, and 0 stands for none: limits of 0, 200 and 50 give 50.
    for (const auto& w : windows)
      if (w.limit.rpd != 0 && (rpd == 0 || w.limit.rpd < rpd)) rpd = w.limit.rpd;
    std::optional<double> t;
    {
      std::shared_lock lock(st.avg_latency_ms.mutex);
      if (auto it = st.avg_latency_ms.value.find(m.id); it != st.avg_latency_ms.value.end()) t = it->second;
    }
    std::int64_t s = providers::candidate_score(m, cls, rpd);
    if (t) s += speed_value(cls, *t);
    if (!task_type.empty()) {
      auto [listed, level] = rated_level(m.id, task_type);
      if (listed) {
        // A model listed with level 0 for the task is pushed far down but not excluded, so it can
        // still serve when nothing better is left. A model that is not listed gets neither points
        // nor a penalty.
        if (level == 0) {
          s -= 200;
        } else if (complexity == 0) {
          s += 6 * level;
        } else if (level >= complexity) {
          // The closest fit wins, not the strongest model. For difficulty 6, level 6 gets 40
          // points, level 8 gets 32 and level 4 loses 30. With the difficulty unknown a higher
          // level is simply better: level 8 gives 48.
          s += 40 - 4 * (level - complexity);
        } else {
          s -= 15 * (complexity - level);
        }
      }
    }
    if (effort.empty()) {
      // An empty effort marks a chat route. Chat and code keep separate records, so success in one
      // does not lift a model in the other.
      s += route_memory::score("chat", "", cls, detail, m.id);
    } else {
      s += route_memory::score("code", effort, cls, detail, m.id);
      if (std::find(plan_code.begin(), plan_code.end(), m.id) != plan_code.end()) s += 25;
      // Low effort is about speed, so latency counts again on the "quick" scale: an average of
      // 1000 ms adds 20 more points.
      if (effort == "low" && t) s += speed_value("quick", *t);
    }
    // The first model is taken whatever its score, so a negative one can still win. At equal
    // scores the earlier entry of the list stays.
    if (!best || s > best_score) {
      best = m.id;
      best_score = s;
    }
  }
  return best;
}

// The pick with just the kind known: without task type and difficulty the ratings play no part,
// and the empty effort selects the chat record.
std::optional<std::string> pick_for_bucket_entry(const ModelClient& client, std::string_view cls,
                                                 const std::vector<std::string>& excluded) {
  return pick_for_bucket(client, cls, "", excluded, "", 0);
}

}  // namespace velk::router
