// Route choice: the task evaluation and the three entry points by effort.
#include "router/router.hpp"

#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/model_ids.hpp"
#include "router/candidates.hpp"
#include "router/decision_model.hpp"
#include "router/environment.hpp"
#include "router/task_rules.hpp"
#include "util/log.hpp"

#include <charconv>

namespace velk::router {

namespace {

// Anything but 1 or 2 yields the paid model, 0 included, so a caller must have settled the tier
// before asking.
std::string tier_model(const ModelConfig& config, std::uint8_t tier) {
  return tier == 1 ? config.local_model : tier == 2 ? config.free_model : config.paid_model;
}

// Both bounds are inclusive. With bands {3, 7}, complexity 3 is tier 1, 4 to 7 are tier 2 and 8 is
// tier 3.
std::uint8_t band_tier(std::uint8_t complexity, std::pair<std::uint8_t, std::uint8_t> bands) {
  if (complexity <= bands.first) return 1;
  if (complexity <= bands.second) return 2;
  return 3;
}

// Accepts surrounding blanks and one leading plus, which std::from_chars would refuse by itself: "
// +2 " gives 2. Empty input and trailing characters give nullopt.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  s = helpers::trim(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The range is checked before the cast, since 300 would otherwise wrap to 44 and pass as a valid
  // number. The pointer check rejects a partly read string such as "3x".
  if (ec != std::errc{} || p != s.data() + s.size() || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// Fills gaps only: an empty task type and a complexity of 0 count as not yet rated, so a rating
// from the rules or the decision model survives. Without a text both stay as they are.
void fill_from_text(RouteDecision& d, std::optional<std::string_view> text) {
  if (!text) return;
  if (d.task_type.empty()) d.task_type = task_kind(*text);
  if (d.complexity == 0) d.complexity = rule_estimate(*text).complexity;
}

std::string shared_only_text() {
  return llm_client::three_language_text("Only Poolnet: a model of the shared network",
                                         "Nur Poolnet: ein Modell aus dem geteilten Netz",
                                         "Solo Poolnet: un modelo de la red compartida");
}

}  // namespace

// Reads "low-high" and falls back to {3, 7} as a whole; a good half is never combined with a
// default. The split is at the first dash, so "3-4-5" fails on its second half.
std::pair<std::uint8_t, std::uint8_t> route_bands_value(std::string_view bands) {
  auto dash = bands.find('-');
  if (dash == std::string_view::npos) return {3, 7};
  auto l = parse_u8(bands.substr(0, dash));
  auto h = parse_u8(bands.substr(dash + 1));
  // Low must be strictly below high, which keeps at least one complexity in the middle tier: "4-5"
  // still sends 5 there.
  if (!l || !h || *l < 1 || *h > 9 || *l >= *h) return {3, 7};
  return {*l, *h};
}

// Recognises a single short line that can be answered without rating it. It has to be in the
// "quick" class and, beyond that, either end in a question mark or be or begin with a known
// greeting.
bool is_quick_task(std::string_view text) {
  std::string t = helpers::to_lower(helpers::trim(text));
  // The text is trimmed first, so a line break at the end does no harm; one inside the text rules
  // it out.
  if (t.empty() || t.find('\n') != std::string::npos || weighted_length(t) > 80) return false;
  if (prompt_class(t) != "quick") return false;
  // Must run before the loop below, which cuts question marks off.
  if (t.ends_with("?") || t.ends_with("？")) return true;
  // Cuts closing marks and blanks one at a time until none is left, so "thanks !!" becomes
  // "thanks". Each mark is removed by its full byte length, which keeps the UTF-8 text whole for
  // the wide ones.
  std::string_view rest = t;
  while (!rest.empty()) {
    bool cut = false;
    for (std::string_view end : {" ", ".", "!", "?", "。", "！", "？"}) {
      if (rest.ends_with(end)) {
        rest.remove_suffix(end.size());
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  // Entries have to be in lower case, because they are compared with the lowered text.
  static constexpr std::string_view kGreetings[] = {
      "hallo", "hi",       "hey",       "moin",    "servus", "guten morgen", "guten tag", "guten abend",
      "danke", "thanks",   "thank you", "hello",   "good morning", "ok", "okay",      "super",
      "cool",  "hola",     "buenos días", "gracias", "bonjour", "salut",     "bonsoir",   "merci",
      "ciao",  "buongiorno", "buonasera", "grazie", "你好",    "您好",         "谢谢",       "早上好"};
  for (auto g : kGreetings) {
    if (rest == g) return true;
    // A blank or comma must follow, so "hi, how are you" counts and "history" does not. The size
    // test comes first and keeps the index inside the view.
    if (rest.size() > g.size() && rest.starts_with(g) && (rest[g.size()] == ' ' || rest[g.size()] == ','))
      return true;
  }
  return false;
}

// Long means 800 weighted characters or ten lines that are not blank. Even then a read-only
// instruction is left to the rules.
bool needs_decision_model(std::string_view text) {
  if (weighted_length(text) >= 800) return !read_only_instruction(text);
  std::size_t lines = 0;
  for (auto line : helpers::split_on(text, "\n"))
    if (!helpers::trim(line).empty()) ++lines;
  if (lines < 10) return false;
  return !read_only_instruction(text);
}

// Works from the cheapest answer to the dearest: forced modes, then a setup that leaves no choice,
// a missing text, a quick task, and last the rating by rules and perhaps by the decision model.
// requested_tier records what the task calls for and tier what the user's setup can serve, so the
// two may differ.
RouteDecision evaluate_task(const ModelClient& client, std::optional<std::string_view> text) {
  ModelConfig config = client.config();
  TierAvailability a = availability(client, config);
  RouteDecision d;
  d.mode = config.routing_mode;
  // Common exit that fills the remaining gaps from the text and returns a copy of d. Forced modes
  // and full ratings are logged, the shortcuts in between are not. Only the logged reason is cut
  // to 120 characters.
  auto finish = [&](bool log) {
    fill_from_text(d, text);
    if (log)
      util::logf("ROUTER", "Modus {} → Stufe {} ({}) angefragt {} – {}", d.mode, d.tier, tier_label(d.tier),
                 d.requested_tier, llm_client::truncate_chars(d.reason, 120));
    return d;
  };
  if (d.mode == "local") {
    d.requested_tier = d.tier = 1;
    d.model = config.local_model;
    d.reason = llm_client::text("reason_local_forced");
    return finish(true);
  }
  if (d.mode == "free") {
    d.requested_tier = d.tier = 2;
    d.model = config.free_model;
    d.reason = llm_client::text("reason_free_forced");
    return finish(true);
  }
  if (d.mode == "paid") {
    d.pricey_allowed = !config.auto_model;
    d.requested_tier = 3;
    d.reason = llm_client::text("reason_paid_forced");
    // Paid stays chosen when it is unavailable but nothing free exists either; the fallback to
    // tier 2 needs a free route to go to.
    if (a.paid || !a.free) {
      d.tier = 3;
      d.model = config.paid_model;
    } else {
      d.tier = 2;
      auto pick = pick_for_bucket_entry(client, "reasoning", {});
      // "auto" stands in when the bucket has no entry, so the model name is not left empty.
      d.model = pick ? *pick : std::string("auto");
      d.notice = llm_client::textf("notice_paid_unavailable", {a.paid_reason});
    }
    return finish(true);
  }
  // Without a local model, one cloud route or none settles the matter here. With both free and
  // paid, tier stays 0 and the normal rating goes on.
  if (!a.local) {
    if (a.paid && !a.free) {
      d.requested_tier = d.tier = 3;
      d.reason = llm_client::text("reason_only_paid");
    } else if (a.free && !a.paid) {
      d.requested_tier = d.tier = 2;
      d.reason = llm_client::text("reason_only_free");
    } else if (!a.free && !a.paid) {
      d.requested_tier = d.tier = 2;
      d.reason = llm_client::text("reason_no_model");
    }
    if (d.tier != 0) {
      d.model = tier_model(config, d.tier);
      return finish(false);
    }
  }
  if (!text) {
    // Tier 1 is sound without asking for a.local: a setup with neither a local nor a free route
    // has already returned above. The quick branch below relies on the same fact.
    d.tier = d.requested_tier = a.free ? 2 : 1;
    d.model = tier_model(config, d.tier);
    d.reason = llm_client::text("reason_no_evaluation");
    return finish(false);
  }
  if (is_quick_task(*text)) {
    d.tier = d.requested_tier = a.free ? 2 : 1;
    d.kind = "quick";
    d.model = tier_model(config, d.tier);
    d.reason = llm_client::text("reason_quick");
    return finish(false);
  }
  auto bands = route_bands_value(config.route_bands);
  // The rule estimate comes first because it is both the fallback and an input: its tier and class
  // are passed to the decision model.
  RuleEstimate rules = rule_estimate(*text);
  d.evaluated = true;
  d.evaluator_model = "Regeln";
  d.kind = rules.cls;
  d.complexity = rules.complexity;
  std::string reason = rules.reason;
  std::uint8_t band = band_tier(rules.complexity, bands);
  if (config.route_judge && needs_decision_model(*text)) {
    if (auto r = ask_decision_model(client, config, a, *text, {}, "long", rules.tier, rules.cls)) {
      // The id is kept even when no verdict came back. Only a verdict replaces complexity, band
      // and reason, and an empty kind in it leaves the class from the rules.
      d.judge_id = r->judge_id;
      if (r->verdict) {
        d.complexity = r->verdict->complexity;
        band = band_tier(d.complexity, bands);
        if (!r->verdict->kind.empty()) d.kind = r->verdict->kind;
        reason = llm_client::three_language_text("Assessment", "Einschätzung", "Evaluación") + ": " + r->verdict->reason;
        d.evaluator_model = r->model;
      }
    }
  }
  // Screen work rated for the local model moves up if that model cannot see. With no cloud route
  // it stays in band 1, since there would be nowhere to send it.
  if (band == 1 && d.kind == "vision" && (a.free || a.paid)) {
    auto caps = llm_client::local_model_capabilities(client, config, config.local_model);
    if (std::find(caps.begin(), caps.end(), "vision") == caps.end()) {
      band = 2;
      reason += " · " + llm_client::text("reason_vision_cloud");
    }
  }
  // Band 1 may climb to the cloud, but bands 2 and 3 try only each other. A simple task thus goes
  // to free before paid, and a hard one to paid before free.
  std::vector<std::uint8_t> order = band == 1 ? std::vector<std::uint8_t>{1, 2, 3}
                                  : band == 2 ? std::vector<std::uint8_t>{2, 3}
                                              : std::vector<std::uint8_t>{3, 2};
  // Remains 1 when a cloud band finds no cloud route. The checks above ensure that a local model
  // is there in that case.
  std::uint8_t chosen = 1;
  for (auto t : order) {
    if ((t == 1 && a.local) || (t == 2 && a.free) || (t == 3 && a.paid)) {
      chosen = t;
      break;
    }
  }
  d.requested_tier = band;
  d.tier = chosen;
  d.model = tier_model(config, chosen);
  d.reason = reason;
  // A hard task on the free tier takes the entry of the "reasoning" bucket instead of the
  // configured free model.
  if (band == 3 && chosen == 2) {
    auto pick = pick_for_bucket_entry(client, "reasoning", {});
    d.model = pick ? *pick : std::string("auto");
  }
  if (chosen == 3) {
    d.notice = llm_client::text("notice_paid");
  } else if (chosen == 2 && band == 3) {
    // Has to be tested before the plain free case below, which would otherwise take it and hide
    // that paid was wanted.
    d.notice = llm_client::text("notice_paid_off");
  } else if (chosen == 2) {
    d.notice = llm_client::text("notice_free");
  } else if (chosen == 1 && band >= 2) {
    d.notice = llm_client::text("notice_cloud_unavailable");
  }
  return finish(true);
}

// Returns a decision when the user wants shared network models only, and nullopt when normal
// routing should go on. Local mode and private tasks are turned away first, so they never reach
// the network by this path. The model stays empty, and target_tier is set here because the callers
// return the decision unchanged.
std::optional<RouteDecision> shared_only_decision(const ModelClient& client, std::optional<std::string_view> text) {
  ModelConfig config = client.config();
  const Environment& env = environment();
  if (config.routing_mode == "local" || llm_client::task_values().private_task || !env.mesh_running()) return std::nullopt;
  if (!env.mesh_shared_only()) return std::nullopt;
  RouteDecision d;
  d.mode = "shared";
  d.reason = shared_only_text();
  d.notice = shared_only_text();
  d.kind = text ? prompt_class(*text) : std::string("general");
  d.task_type = text ? task_kind(*text) : std::string();
  d.requested_tier = d.tier = d.target_tier = 2;
  d.complexity = text ? rule_estimate(*text).complexity : 0;
  return d;
}

// Entry point without an effort. The kind must be filled before candidate_models gets the
// decision, and target_tier is taken afterwards from the tier d then has.
RouteDecision route_prompt(const ModelClient& client, std::optional<std::string_view> text) {
  if (auto shared = shared_only_decision(client, text)) return *shared;
  RouteDecision d = evaluate_task(client, text);
  if (d.kind.empty()) d.kind = text ? prompt_class(*text) : std::string("general");
  candidate_models(client, client.config(), d);
  d.target_tier = d.tier;
  return d;
}

// Effort matters only in automatic mode and for tasks that are not quick; otherwise route_prompt
// decides alone.
RouteDecision route_task(const ModelClient& client, std::string_view text, std::string_view effort) {
  if (auto shared = shared_only_decision(client, text)) return *shared;
  ModelConfig config = client.config();
  if (config.routing_mode != "auto" || is_quick_task(text)) return route_prompt(client, text);
  TierAvailability a = availability(client, config);
  RouteDecision d;
  if (effort == "low" || effort == "medium") {
    d = evaluate_task(client, text);
    // Low and medium efforts keep to free and local models, unless the paid route is the only
    // one the user has: then it answers rather than none.
    const bool only_paid = a.paid && !a.free && !a.local;
    // Only the tier that answers is lowered. requested_tier keeps the 3, so it can still be seen
    // that the task called for more.
    if (d.tier == 3 && !only_paid) {
      if (a.free || !a.local) {
        d.tier = 2;
        d.model = config.free_model;
      } else {
        d.tier = 1;
        d.model = config.local_model;
      }
      // The notice spoke of a paid model, which is no longer the one chosen.
      d.notice.reset();
    }
    // Vision is kept, because a quick model chosen without regard to it might not see the screen.
    if (effort == "low" && d.kind != "vision") d.kind = "quick";
    d.max_tier = only_paid ? 3 : 2;
  } else if (effort == "ultra") {
    if (a.paid) {
      d = ultra_route(client, text, false);
    } else {
      d = evaluate_task(client, text);
      // The format text is chosen by language while running, so fmt cannot check it when
      // compiling. Each translation needs the one placeholder for the reason.
      d.notice = fmt::format(fmt::runtime(llm_client::three_language_text(
                                 "Ultra needs a paid model ({}) – working without one.",
                                 "Ultra braucht ein Bezahlmodell ({}) – arbeite ohne.",
                                 "Ultra necesita un modelo de pago ({}): trabajo sin él.")),
                             a.paid_reason);
    }
  } else if (effort == "xhigh") {
    d = evaluate_task(client, text);
    // Raises tasks that called for the cloud but did not get paid. A task rated for tier 1 stays
    // local even at this effort.
    if (d.requested_tier >= 2 && d.tier < 3 && a.paid) {
      d.tier = d.requested_tier = 3;
      d.model = config.paid_model;
      d.notice = llm_client::text("notice_paid");
    }
  } else {
    // "high" and unknown efforts end here. route_prompt does its own filling and candidate step,
    // so nothing below may run again.
    return route_prompt(client, text);
  }
  if (d.kind.empty()) d.kind = prompt_class(text);
  if (d.task_type.empty()) d.task_type = task_kind(text);
  if (d.complexity == 0) d.complexity = rule_estimate(text).complexity;
  candidate_models(client, config, d);
  d.target_tier = d.tier;
  util::logf("ROUTER", "Chat, Aufwand {} → Stufe {} {}", effort, d.tier, d.model);
  return d;
}

// Keeps the four coding kinds from task_kind and sorts the rest by length: 299 Latin letters are a
// small job, while 100 Chinese characters weigh 300 and make a project.
std::string code_task_type(std::string_view text) {
  std::string t = task_kind(text);
  if (t == "code_project" || t == "architecture" || t == "code_small" || t == "code_debug") return t;
  if (text.empty()) return "code_small";
  return weighted_length(text) >= 300 ? "code_project" : "code_small";
}

RouteDecision route_code_task(const ModelClient& client, std::string_view text, std::string_view raw_effort) {
  std::string effort(raw_effort);
  // Unknown values become "medium", so the effort stored in d is one of the five known names.
  if (effort != "low" && effort != "high" && effort != "xhigh" && effort != "ultra") effort = "medium";
  ModelConfig config = client.config();
  TierAvailability a = availability(client, config);
  RouteDecision d;
  if (config.routing_mode == "local") {
    d.mode = "local";
    d.model = config.local_model;
    d.reason = llm_client::text("reason_local_forced");
    // The cap of 1 holds the decision on the user's machine, whatever the effort asks for.
    d.requested_tier = d.tier = d.max_tier = 1;
  } else if (effort == "low" || effort == "medium") {
    // Free first, then local; a user whose only route is paid models gets them rather than none.
    const bool only_paid = a.paid && !a.free && !a.local;
    // Low and medium skip the rating and go by what is available. The last 2 covers a setup with
    // no route.
    d.tier = a.free ? 2 : a.local ? 1 : only_paid ? 3 : 2;
    d.mode = "auto";
    d.model = tier_model(config, d.tier);
    d.reason = only_paid ? llm_client::text("reason_only_paid")
             : effort == "low" ? llm_client::three_language_text("Effort low: a fast free coding model",
                                                                 "Aufwand niedrig: schnelles kostenloses Coding-Modell",
                                                                 "Esfuerzo bajo: modelo de código gratuito y rápido")
                               : llm_client::three_language_text("Effort medium: the best free coding model",
                                                                 "Aufwand mittel: bestes kostenloses Coding-Modell",
                                                                 "Esfuerzo medio: el mejor modelo de código gratuito");
    d.requested_tier = d.tier;
    d.max_tier = only_paid ? 3 : 2;
  } else if (effort == "ultra" && a.paid) {
    d = ultra_route(client, text, true);
  } else if (effort == "ultra") {
    // Passing no text skips the rating; complexity and task type are filled in from the text
    // further down.
    d = evaluate_task(client, std::nullopt);
    d.notice = fmt::format(fmt::runtime(llm_client::three_language_text(
                               "Ultra needs a paid model ({}) – working with a free one.",
                               "Ultra braucht ein Bezahlmodell ({}) – arbeite mit einem kostenlosen.",
                               "Ultra necesita un modelo de pago ({}): trabajo con uno gratuito.")),
                           a.paid_reason);
  } else {
    d = evaluate_task(client, text);
    d.mode = "auto";
    if (effort == "xhigh" && d.requested_tier >= 2 && d.tier < 3 && a.paid) {
      d.tier = d.requested_tier = 3;
      d.model = config.paid_model;
      d.notice = llm_client::text("notice_paid");
    }
  }
  // Overrides whatever kind the branches found, so that a quick or vision rating does not steer a
  // code session to other models.
  d.kind = "code";
  d.effort = effort;
  d.task_type = code_task_type(text);
  if (d.complexity == 0) d.complexity = rule_estimate(text).complexity;
  // A free model is preferred to the local one for code, even if the rating was low. Local mode is
  // exempt, or the forced choice would be undone here.
  if (d.tier == 1 && config.routing_mode != "local" && a.free) {
    d.tier = 2;
    d.model = config.free_model;
  }
  // A pin that is already set, for instance by the ultra route, is not overwritten.
  if (d.tier == 3 && d.pin_model.empty()) {
    if (auto pin = plan_code_model(config, effort)) d.pin_model = *pin;
  }
  // Kind, effort, tier and pin must be final at this point, because the candidates are built from
  // d.
  candidate_models(client, config, d);
  d.target_tier = d.tier;
  util::logf("ROUTER", "Code, Aufwand {} → Stufe {} {}", effort, d.tier, d.model);
  return d;
}

}  // namespace velk::router
