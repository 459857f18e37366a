// The decision model (task ratings for long tasks, the paid pick for effort ultra) and the ultra
// route.
#include "router/decision_model.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "route_store/route_judge.hpp"
#include "router/candidates.hpp"
#include "router/environment.hpp"
#include "router/router.hpp"
#include "router/task_rules.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include "router/catalogue_rules.hpp"

namespace velk::router {

namespace {

std::atomic<std::uint64_t> g_judge_counter{0};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string reason_language() {
  return llm_client::three_language_text("English", "German", "Spanish");
}

// Tier and complexity: a JSON integer of 0 or more, or a string holding an unsigned number.
std::optional<std::uint64_t> read_number(const json::Json& v) {
  // is_number_integer is also true for unsigned values, so this test comes first; a number above
  // the int64 range would otherwise pass through the signed branch.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = helpers::trim(v.get_ref<const std::string&>());
    // from_chars accepts no leading plus, so one is removed: "+3" reads as 3, while "++3" and "-1"
    // fail.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be used up, so "2 of 3" or "2.5" gives nothing instead of 2.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return n;
  }
  // Floating-point numbers end here as well, so 2.0 is not read as 2.
  return std::nullopt;
}

// When timed_out is set, result still holds its placeholder error, so timed_out has to be checked
// first.
struct CallOutcome {
  bool timed_out = false;
  std::expected<Completion, LlmError> result = std::unexpected(LlmError{});
};

// The decision call, abandoned after the time limit: it runs as a task of its own (with the
// caller's values) that the caller stops and leaves when the limit passes.
CallOutcome call_with_limit(const ModelClient& client, ChatCompletionRequest request, const std::string& model,
                            std::uint8_t tier, std::chrono::milliseconds limit) {
  // Owned jointly by the waiting caller and the task, so a task that finishes after the caller has
  // left still writes into live memory; that late result is simply dropped.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<Completion, LlmError>> result;
    std::stop_source stop;
  };
  auto shared = std::make_shared<Shared>();
  // A copy of the caller's values, taken before the task starts and changed for this call alone:
  // the caller's on_delta and tools are not used for it, and the stop token is the one that
  // request_stop below triggers.
  llm_client::TaskValues values = llm_client::task_values();
  values.effort = "low";
  values.on_delta = nullptr;
  values.tools = nullptr;
  values.stop = shared->stop.get_token();
  util::spawn_task("decision model", [client, request = std::move(request), model, tier, values,
                                       shared](std::stop_token) mutable {
    llm_client::TaskScope scope(values);
    auto r = complete_with_model(client, std::move(request), model, tier);
    // The lock covers only the storing of the result. Held during the model call, it would keep
    // wait_for from returning at the limit, because the wait must take the mutex again before it
    // ends.
    std::lock_guard lock(shared->m);
    shared->result = std::move(r);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->m);
  CallOutcome out;
  // The predicate handles a result stored before the wait began, spurious wake-ups, and a result
  // that arrives just as the limit passes, which still counts.
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    // This only asks the task to stop; nothing here waits for it to end.
    shared->stop.request_stop();
    out.timed_out = true;
    return out;
  }
  out.result = std::move(*shared->result);
  return out;
}

}  // namespace

// Joins the time in milliseconds with a counter that runs for the whole process, so two ids made
// in the same millisecond still differ in their suffix.
std::string new_judge_id() {
  return std::to_string(llm_client::now_unix_ms()) + "-" + std::to_string(g_judge_counter.fetch_add(1));
}

// Returns the system text and the user text. A non-empty model list changes three places together:
// the instruction to pick, the "model" key in the answer format and the list before the task. The
// keys asked for here are those parse_decision reads, so change both together.
std::pair<std::string, std::string> decision_prompt(std::string_view text, const std::vector<PricedModel>& models) {
  std::string system =
      "You route the tasks of an AI agent (it works in its own Linux computer with a shell, a browser and a desktop) "
      "to the right model. Read the task and rate it. Reply with one JSON object only, no other text.\n"
      "\n"
      "tier: 1 = small and self-contained (a short question, translate or sum up a text, check a snippet) – a small "
      "local model is enough; 2 = normal work (research on the web, writing or fixing a program, desktop work, several "
      "steps, long texts that only need reading) – a good free cloud model; 3 = hard (architecture, refactoring across "
      "many files, migrations, deep analysis or proofs, very long work with many parts) – the strongest model.\n"
      "kind: code | reasoning | creative | vision | quick | general (vision = it must look at the screen or at "
      "images).\n"
      "Judge what is asked, not how long the text is: a long pasted text that only has to be summed up is no hard "
      "task.\n"
      "complexity: 1–3 small, 4–7 normal work, 8–10 hard (the number within the tier: how strong a model it needs).";
  if (!models.empty())
    system +=
        "\n\nAlso pick the paid model for the task from the list (USD per 1M tokens in / out). Take the strongest only "
        "when the task needs it; for an easier task a cheaper, faster model of the list is the better choice. Prefer "
        "newer models, a coding model for code and a model that reads images for vision.";
  system += "\n\nAnswer as: ";
  if (models.empty()) {
    // The raw string stops inside the open "reason" value; the language name follows, and the last
    // piece closes the quote and the object.
    system += R"({"tier": 1|2|3, "complexity": 1-10, "kind": "…", "reason": "at most 12 words in )" + reason_language() + "\"}";
  } else {
    system += R"({"tier": 1|2|3, "complexity": 1-10, "kind": "…", "model": "<id from the list>", "reason": "at most 12 words in )" +
              reason_language() + "\"}";
  }
  std::string user;
  if (!models.empty()) {
    user += "Models:\n";
    for (const auto& m : models) {
      user += fmt::format("- {} ({:.2f} / {:.2f}", m.id, m.price_in, m.price_out);
      // Whole thousands, rounded down: 131072 shows as 131k. A context of 0 is left out.
      if (m.context > 0) user += fmt::format(", {}k context", m.context / 1000);
      user += ")\n";
    }
    user += "\n";
  }
  user += "Task:\n<<<\n";
  // Length is measured in characters, not bytes, so neither cut can split a multi-byte character.
  // Up to 4000 characters go in whole; of 5000, the first 3000 and the last 1000 stay and the note
  // reports 1000 left out.
  std::size_t chars = helpers::char_count(text);
  if (chars > 4000) {
    std::string_view head = helpers::first_chars(text, 3000);
    std::string_view tail = text;
    std::size_t skip = chars - 1000;
    std::size_t i = 0;
    // Walks over the characters before the tail, adding up their byte lengths, to find the byte
    // offset where the last 1000 characters start.
    for (std::size_t k = 0; k < skip && i < text.size(); ++k) {
      std::size_t len = 0;
      helpers::decode_char(text, i, len);
      i += len;
    }
    tail = text.substr(i);
    user += std::string(head) + "\n[… " + std::to_string(chars - 4000) + " characters left out …]\n" + std::string(tail);
  } else {
    user += std::string(text);
  }
  user += "\n>>>";
  return {system, user};
}

// Strict about the tier and lenient about the rest: without a readable tier from 1 to 3 the whole
// answer is dropped, while a bad complexity, an unknown kind or an unlisted model only loses that
// one value.
std::optional<ModelVerdict> parse_decision(std::string_view answer, const std::vector<PricedModel>& models) {
  // Taking the span from the first opening to the last closing brace drops any prose or code fence
  // the model put around its JSON.
  auto open = answer.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = answer.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  auto value = json::parse(answer.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  const json::Json& obj = *value;
  ModelVerdict v;
  auto tier_it = obj.find("tier");
  if (tier_it == obj.end()) return std::nullopt;
  auto tier = read_number(*tier_it);
  // The range is checked on the 64-bit value before narrowing; 257 cast to eight bits would
  // otherwise turn into tier 1.
  if (!tier || *tier < 1 || *tier > 3) return std::nullopt;
  v.tier = static_cast<std::uint8_t>(*tier);
  // A value inside the band the prompt gives for each tier (1–3, 4–7, 8–10). It stays when
  // complexity is absent, unreadable or outside 1 to 10: tier 2 with complexity 40 gives 5. A
  // valid number is kept even if it lies outside the band of its tier.
  std::uint8_t fallback = v.tier == 1 ? 2 : v.tier == 2 ? 5 : 9;
  v.complexity = fallback;
  if (auto it = obj.find("complexity"); it != obj.end())
    if (auto c = read_number(*it); c && *c >= 1 && *c <= 10) v.complexity = static_cast<std::uint8_t>(*c);
  // Checks the types up front, because get_ref to a string throws on any other type. A missing key
  // is fine, but "model": null rejects the answer.
  for (const char* key : {"kind", "model", "reason"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (!it->is_string()) return std::nullopt;
  }
  if (auto it = obj.find("kind"); it != obj.end()) {
    std::string k = helpers::to_lower(helpers::trim(it->get_ref<const std::string&>()));
    for (std::string_view known : {"code", "quick", "vision", "general", "creative", "reasoning"})
      if (k == known) v.kind = k;
  }
  // Only an id from the offered list is taken over, matched exactly after trimming, so an invented
  // id never reaches the route. With an empty list the model is never set.
  if (auto it = obj.find("model"); it != obj.end()) {
    std::string_view m = helpers::trim(it->get_ref<const std::string&>());
    for (const auto& p : models)
      if (p.id == m) v.model = p.id;
  }
  if (auto it = obj.find("reason"); it != obj.end())
    v.reason = std::string(helpers::first_chars(helpers::trim(it->get_ref<const std::string&>()), 140));
  return v;
}

// Gives a sort key in which smaller is better: the size rank first, then the negated creation time
// so that newer models lead, then the id to settle ties. No value means the model is not suited as
// evaluator.
std::optional<std::tuple<int, std::int64_t, std::string>> evaluator_rank(const llm_client::PaidModel& model,
                                                                         const std::vector<std::string>* allow,
                                                                         const ModelConfig& config) {
  std::string_view id = model.id;
  std::string last(id.substr(id.rfind('/') == std::string_view::npos ? 0 : id.rfind('/') + 1));
  std::string l = llm_client::lower_unicode(last);
  // "gemini" contains "mini", so it is cut out first; otherwise "gemini-pro" would match the size
  // word "mini" and get rank 3.
  for (std::size_t at = l.find("gemini"); at != std::string::npos; at = l.find("gemini")) l.erase(at, 6);
  // Rejects names that start with "o" and a digit, such as "o3-mini", which the size word "mini"
  // would otherwise let in.
  if (l.size() >= 2 && l[0] == 'o') {
    std::size_t len = 0;
    char32_t second = helpers::decode_char(l, 1, len);
    if (second >= U'0' && second <= U'9') return std::nullopt;
  }
  for (std::string_view w : {"thinking", "reason", "r1", "qwq"})
    if (contains(l, w)) return std::nullopt;
  if (router::has_special_word(l, 11)) return std::nullopt;
  // A given allow list decides alone; the provider check applies only without one.
  if (allow) {
    if (std::find(allow->begin(), allow->end(), model.id) == allow->end()) return std::nullopt;
  } else if (!provider_for_model(config, model.id)) {
    return std::nullopt;
  }
  // The first match wins, so "flash-lite" must stand before "flash", or such a model would get
  // rank 2 instead of 0. A name with none of these words is not suited.
  static constexpr std::pair<std::string_view, int> kSizes[] = {{"flash-lite", 0}, {"nano", 1}, {"flash", 2}, {"mini", 3},
                                                                 {"haiku", 4},      {"small", 5}, {"8b", 6}};
  for (const auto& [word, rank] : kSizes)
    if (contains(l, word)) return std::make_tuple(rank, -model.created, model.id);
  return std::nullopt;
}

// Tries three sources in turn: the judge model of the hosted plan, the best-ranked cheap paid
// model, then a free model for "quick". No value means that no call was made. A call that failed,
// ran out of time or gave an unreadable answer still returns its judge id and model, with an empty
// verdict, so callers must check the verdict separately.
std::optional<DecisionModelResult> ask_decision_model(const ModelClient& client, const ModelConfig& config,
                                                      const TierAvailability& a, std::string_view text,
                                                      const std::vector<PricedModel>& models, std::string_view trigger,
                                                      std::uint8_t rules_tier, std::string_view rules_class) {
  // The prompt carries the task text, so local mode and private tasks leave before a model is
  // chosen.
  if (config.routing_mode == "local" || llm_client::task_values().private_task) return std::nullopt;
  std::string model;
  std::uint8_t tier = 0;
  auto plan = llm_client::hosted::active_plan();
  if (plan && !plan->judge_model.empty()) {
    // The id alone decides between tier 2 (free route) and 3 (paid). If that tier is unavailable,
    // model stays empty and the next source is tried.
    std::uint8_t t = llm_client::is_free_route_id(plan->judge_model) ? 2 : 3;
    if ((t == 2 && a.free) || (t == 3 && a.paid)) {
      model = plan->judge_model;
      tier = t;
    }
  }
  if (model.empty() && a.paid) {
    proxy::openrouter_models(client, false);
    std::vector<llm_client::PaidModel> list;
    {
      // Copies the list under the lock, so that the ranking below runs without holding the
      // catalogue mutex.
      std::lock_guard lock(client.state().catalogue_mutex);
      list = client.state().catalogue.openrouter_paid;
    }
    const std::vector<std::string>* allow = plan ? &plan->paid_ids : nullptr;
    std::optional<std::tuple<int, std::int64_t, std::string>> best;
    for (const auto& m : list) {
      // The negated comparison also drops a prompt price of zero or NaN. A model at 0.25 in and
      // 1.20 out passes; at 0.25 and 2.00 it does not.
      if (!(m.prompt_usd_per_m > 0) || m.prompt_usd_per_m > 0.3 || m.completion_usd_per_m > 1.5) continue;
      auto rank = evaluator_rank(m, allow, config);
      if (rank && (!best || *rank < *best)) best = rank;
    }
    if (best) {
      model = std::get<2>(*best);
      tier = 3;
    }
  }
  if (model.empty() && a.free) {
    if (auto pick = pick_for_bucket_entry(client, "quick", {})) {
      model = *pick;
      tier = 2;
    }
  }
  if (model.empty()) return std::nullopt;
  auto [system, user] = decision_prompt(text, models);
  ChatCompletionRequest request;
  request.messages = {llm_client::message_new("system", system), llm_client::message_new("user", user)};
  request.temperature = 0.0f;
  request.max_tokens = 300;
  const Environment& env = environment();
  auto limit = models.empty() ? env.decision_timeout : env.decision_timeout_with_list;
  // The steady clock keeps the measured time right when the system time is changed.
  auto started = std::chrono::steady_clock::now();
  CallOutcome outcome = call_with_limit(client, std::move(request), model, tier, limit);
  std::optional<ModelVerdict> verdict;
  if (outcome.timed_out) {
    util::logf("ROUTER", "Entscheidungsmodell {} nach {} s ohne Antwort", model,
               std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  } else if (!outcome.result) {
    util::logf("ROUTER", "Entscheidungsmodell {} fehlgeschlagen: {}", model, outcome.result.error().message);
  } else {
    verdict = parse_decision(outcome.result->text, models);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  DecisionModelResult r{new_judge_id(), model, verdict};
  std::optional<route_judge::Verdict> logged;
  if (verdict) logged = route_judge::Verdict{verdict->kind, verdict->model, verdict->reason, verdict->tier};
  // Logged after failures too, then without a verdict, next to the tier and class the rules gave.
  // The id is the one in the returned result, which ties a decision to its log entry.
  route_judge::log_judgement(r.judge_id, trigger, text, std::make_pair(rules_tier, std::string(rules_class)), logged,
                             model, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  return r;
}

// Lets a candidate through if it shares the preferred model's family or belongs to a listed one,
// so a preferred family outside the list still keeps its own models.
bool family_filter(std::string_view preferred_family, std::string_view candidate) {
  std::string g = model_family(candidate);
  if (g == preferred_family) return true;
  for (std::string_view major : {"xai", "qwen", "meta", "zhipu", "openai", "google", "mistral", "minimax", "deepseek",
                                 "moonshot", "anthropic"})
    if (g == major) return true;
  return false;
}

// Builds the list offered to the decision model: at most 18 entries and three per family, newest
// first, with the higher output price first among equal dates.
std::vector<PricedModel> ultra_shortlist(std::vector<PaidCandidate> candidates, std::string_view preferred) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const PaidCandidate& a, const PaidCandidate& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.price_out > b.price_out;
  });
  std::vector<PricedModel> out;
  std::map<std::string, int> per_family;
  // The preferred model goes in before the limits apply, so newer models cannot push it out. It
  // counts towards its family's three and is not added if it is no candidate.
  for (const auto& c : candidates) {
    if (c.id == preferred) {
      out.push_back({c.id, c.price_in, c.price_out, c.context});
      per_family[model_family(c.id)] += 1;
      break;
    }
  }
  for (const auto& c : candidates) {
    if (out.size() >= 18) break;
    std::string family = model_family(c.id);
    // Of five new models of one family the first three are taken and the other two skipped, which
    // leaves room for older models of other families.
    if (per_family[family] >= 3) continue;
    // Skips the preferred model, already placed above, and any repeated id.
    if (std::any_of(out.begin(), out.end(), [&](const PricedModel& p) { return p.id == c.id; })) continue;
    out.push_back({c.id, c.price_in, c.price_out, c.context});
    per_family[family] += 1;
  }
  return out;
}

// Fills in a complete decision for the preferred model first and lets a usable verdict overwrite
// parts of it, so the route also stands when no decision model answers.
RouteDecision ultra_route(const ModelClient& client, std::string_view text, bool code) {
  ModelConfig config = client.config();
  TierAvailability a = availability(client, config);
  RuleEstimate rules = rule_estimate(text);
  auto plan = llm_client::hosted::active_plan();
  std::string preferred;
  if (code) {
    auto pin = plan_code_model(config, "ultra");
    preferred = pin ? *pin : config.paid_model;
  } else {
    preferred = plan && !plan->paid_default.empty() ? plan->paid_default : config.paid_model;
  }
  auto candidates = paid_candidates(client, config, code);
  // Under a hosted plan the candidates are not narrowed by family.
  if (!plan) {
    std::string family = model_family(preferred);
    std::erase_if(candidates, [&](const PaidCandidate& c) { return !family_filter(family, c.id); });
  }
  auto shortlist = ultra_shortlist(std::move(candidates), preferred);
  std::optional<DecisionModelResult> r;
  // With fewer than two entries there is nothing to choose, so the call is saved. The rule
  // estimate is passed along for the log; it does not enter the prompt.
  if (shortlist.size() >= 2) r = ask_decision_model(client, config, a, text, shortlist, "ultra", rules.tier, rules.cls);
  RouteDecision d;
  d.mode = "auto";
  d.model = d.pin_model = preferred;
  d.reason = llm_client::three_language_text("Effort ultra: the strongest paid model", "Aufwand Ultra: das stärkste Bezahlmodell",
                                             "Esfuerzo ultra: el modelo de pago más potente");
  d.notice = llm_client::three_language_text(
      "Ultra uses paid models on every step – the credit can run out fast.",
      "Ultra nutzt bei jedem Schritt Bezahlmodelle – das Guthaben kann schnell aufgebraucht sein.",
      "Ultra usa modelos de pago en cada paso: el saldo puede agotarse rápido.");
  d.kind = code ? std::string("code") : rules.cls;
  // The tier is fixed at 3; the tier in the verdict does not lower it.
  d.requested_tier = d.tier = d.target_tier = 3;
  d.pricey_allowed = true;
  // Set even without a verdict, since the failed call was logged under this id.
  if (r) d.judge_id = r->judge_id;
  // A verdict whose model was not in the list has an empty model; it is ignored as a whole,
  // including its kind and reason, and evaluated stays false.
  if (r && r->verdict && !r->verdict->model.empty()) {
    d.model = d.pin_model = r->verdict->model;
    d.evaluated = true;
    d.evaluator_model = r->model;
    // A code turn keeps the kind "code" whatever the verdict says.
    if (!code && !r->verdict->kind.empty()) d.kind = r->verdict->kind;
    d.reason = llm_client::three_language_text("Ultra – decision model", "Ultra – Entscheidungsmodell",
                                               "Ultra – modelo de decisión") +
               ": " + r->verdict->reason;
  }
  util::logf("ROUTER", "Ultra → {} ({})", d.model, llm_client::truncate_chars(d.reason, 120));
  return d;
}

}  // namespace velk::router
