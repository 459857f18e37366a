/*
 * Keeps routing rules and per-model outcome counts in one in-memory record and turns them into a
 * score for a model. Public functions that touch the record or its path take the state's mutex,
 * then call helpers that expect it to be held. The first access loads the file and adds absent
 * built-in rules; changes go to memory first and are then saved as a whole file. Scoring adds a
 * bonus from the best-fitting rule to an adjustment from past outcomes. The learning switch is a
 * separate atomic and gates only the recording of outcomes.
 */
#include "route_store/route_memory.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "route_store/files.hpp"
#include "util/atomic_write.hpp"
#include "util/paths.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace velk::route_memory {

// The file's record layout (found by the JSON layer through argument-dependent lookup).
template <class V>
void fields(V& v, Rule& r) {
  v.required("surface", r.surface);
  v.required("effort", r.effort);
  v.required("kind", r.kind);
  v.required("tier", r.tier);
  v.required("prefer", r.prefer);
  v.required("why", r.why);
}

template <class V>
void fields(V& v, Outcome& o) {
  v.required("ok", o.ok);
  v.required("failed", o.failed);
  v.required("last", o.last);
}

template <class V>
void fields(V& v, Memory& m) {
  v("rules", m.rules);
  v("learned", m.learned);
}

namespace {

// lock guards both other fields. An empty memory means "not loaded yet"; an empty path means the
// default file in the data folder.
struct State {
  std::mutex lock;
  std::optional<std::filesystem::path> path;
  std::optional<Memory> memory;
};

State& state() {
  static State s;
  return s;
}

std::atomic<bool> g_learning{true};


std::int64_t system_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::filesystem::path path_of(const State& s) { return s.path ? *s.path : util::data_dir() / "route_memory.json"; }

// Needs the lock held and memory already filled, since it dereferences it without a check.
void save_unlocked(const State& s) {
  // Errors are dropped: the record in memory stays authoritative and the next change saves again.
  (void)util::write_atomic(path_of(s), file_text(*s.memory));
}

// The caller must hold the lock for as long as it uses the returned reference, because
// set_file_path destroys the record behind it.
Memory& loaded(State& s) {
  if (s.memory) return *s.memory;
  Memory m;
  if (auto text = route_store::read_or_set_aside(path_of(s), "ROUTER", [](std::string_view t, std::string* err) {
        return parse_file(t, err).has_value();
      }))
    m = *parse_file(*text);
  bool appended = false;
  for (auto& rule : builtin_rules()) {
    // A built-in counts as present when surface, effort and kind match, so a user's edited tier,
    // prefer or why is kept. A built-in deleted from the file comes back at the next load.
    bool present = std::any_of(m.rules.begin(), m.rules.end(), [&](const Rule& r) {
      return r.surface == rule.surface && r.effort == rule.effort && r.kind == rule.kind;
    });
    if (!present) {
      m.rules.push_back(std::move(rule));
      appended = true;
    }
  }
  // Must come before the save, which writes from s.memory. If nothing was appended the file is not
  // touched.
  s.memory = std::move(m);
  if (appended) save_unlocked(s);
  return *s.memory;
}

std::optional<Rule> find_rule_in(const Memory& m, std::string_view surface, std::string_view effort,
                                 std::string_view kind) {
  const Rule* best = nullptr;
  int best_spec = -1;
  for (const auto& r : m.rules) {
    auto fits = [](const std::string& field, std::string_view value) { return field == "*" || field == value; };
    if (!fits(r.surface, surface) || !fits(r.effort, effort) || !fits(r.kind, kind)) continue;
    int spec = (r.surface != "*" ? 4 : 0) + (r.effort != "*" ? 2 : 0) + (r.kind != "*" ? 1 : 0);
    // With >= the later of two equally specific rules wins. Starting from -1 lets a rule of three
    // wildcards, which scores 0, still match.
    if (spec >= best_spec) {
      best = &r;
      best_spec = spec;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Gives 4 points per success and minus 8 per failure, held within -40 and 30, once there are at
// least 3 runs. So 3 successes give 12, and 1 success with 5 failures gives -36. From 45 days of
// age the value is halved and from 120 days it is 0; a last of 0 skips ageing.
std::int64_t adjustment(const Outcome& o, std::int64_t now) {
  // The sum is made in 64 bits so that two large 32-bit counters cannot wrap.
  if (static_cast<std::uint64_t>(o.ok) + o.failed < 3) return 0;
  std::int64_t adj = std::clamp<std::int64_t>(4 * static_cast<std::int64_t>(o.ok) - 8 * static_cast<std::int64_t>(o.failed), -40, 30);
  if (o.last > 0) {
    std::int64_t age = now - o.last;
    if (age > 10'367'999) return 0;
    // Before halving, the value is a multiple of 4 or the cap 30, so nothing is rounded: 30
    // becomes 15 and -36 becomes -18.
    if (age >= 3'888'000) adj = adj >= 0 ? adj / 2 : -((-adj + 1) / 2);
  }
  return adj;
}

}  // namespace

// The order inside each prefer list matters: score stops at the first fragment found in the model
// id and pays less the later it stands. A longer fragment such as "gpt-5-codex" therefore has to
// come before "gpt-5", which would match the same ids.
std::vector<Rule> builtin_rules() {
  return {
      {"code", "low", "*", 2, {"qwen3-coder", "devstral", "codestral", "gpt-oss-120b", "flash", "glm"},
       "Low effort: a fast free coding model, no rating call before the turn."},
      {"code", "medium", "*", 2,
       {"qwen3-coder", "kimi-k2", "deepseek", "glm-4", "devstral", "gpt-oss-120b", "gemini-2.5-pro", "codestral"},
       "Medium effort: the strongest free coding model."},
      {"code", "high", "*", 0,
       {"claude-sonnet", "gpt-5-codex", "gpt-5", "gemini-2.5-pro", "gemini-3", "qwen3-coder", "grok-code", "kimi-k2"},
       "High effort: the evaluator decides; hard tasks get a strong paid coding model."},
      {"code", "xhigh", "*", 0,
       {"claude-sonnet", "gpt-5-codex", "claude-opus", "gpt-5", "gemini-3", "gemini-2.5-pro", "qwen3-coder"},
       "Very high effort: everything above a simple task goes to a paid coding model."},
      {"code", "ultra", "*", 3,
       {"claude-opus", "claude-sonnet", "gpt-5-codex", "gpt-5", "gemini-3", "gemini-2.5-pro", "grok-4"},
       "Ultra: always the strongest paid model – uses credit fast."},
      {"chat", "*", "research", 2, {"gemini-2.5-pro", "gemini", "kimi", "deepseek", "gpt-oss-120b", "llama-4"},
       "Research needs a long context and current knowledge."},
      {"chat", "*", "reasoning", 2, {"r1", "thinking", "235b", "gpt-oss-120b", "deepseek", "kimi", "nemotron"},
       "Reasoning: models that think before they answer."},
      {"chat", "*", "creative", 2, {"kimi", "llama", "hermes", "mistral", "gemma", "deepseek-chat"},
       "Writing: models with a natural style."},
      {"chat", "*", "quick", 2, {"flash", "mini", "small", "8b", "gemma"}, "Short questions: the fastest model answers."},
      {"chat", "*", "vision", 2, {"gemini", "gpt-4", "pixtral", "llama-4", "qwen2.5-vl", "vision"},
       "The screen and pictures need a model that sees images."},
  };
}

// Builds the map key under which outcomes are stored, so a change here cuts off counts already on
// disk. An empty effort becomes "*", and an empty or "quick" detail becomes "general": code, high,
// "" and m give "code:high/general|m".
std::string outcome_key(std::string_view surface, std::string_view effort, std::string_view detail,
                        std::string_view model) {
  std::string d = (detail.empty() || detail == "quick") ? std::string("general") : std::string(detail);
  return std::string(surface) + ":" + (effort.empty() ? std::string("*") : std::string(effort)) + "/" + d + "|" +
         std::string(model);
}

// Writes to error only on failure; callers that don't need the message may pass null.
std::optional<Memory> parse_file(std::string_view text, std::string* error) {
  auto m = json::read_record<Memory>(text);
  if (!m) {
    if (error) *error = m.error();
    return std::nullopt;
  }
  return *m;
}

std::string file_text(const Memory& memory) { return json::write_record_pretty(memory); }

std::filesystem::path file_path() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return path_of(s);
}

// Dropping the record makes the next access load from the new path. An empty path returns to the
// default file.
void set_file_path(std::optional<std::filesystem::path> path) {
  State& s = state();
  std::lock_guard lock(s.lock);
  s.path = std::move(path);
  s.memory.reset();
}

void set_learning(bool on) { g_learning.store(on); }
bool learning() { return g_learning.load(); }

std::optional<Rule> find_rule(std::string_view surface, std::string_view effort, std::string_view kind) {
  State& s = state();
  std::lock_guard lock(s.lock);
  return find_rule_in(loaded(s), surface, effort, kind);
}

// Looks for outcomes under the detail first, then the kind, then a key with neither, and uses a
// single entry rather than a sum of them.
std::int64_t score(std::string_view surface, std::string_view effort, std::string_view kind, std::string_view detail,
                   std::string_view model, std::optional<std::int64_t> now_secs) {
  std::int64_t now = now_secs ? *now_secs : system_secs();
  State& s = state();
  std::lock_guard lock(s.lock);
  const Memory& m = loaded(s);
  std::int64_t bonus = 0;
  if (auto rule = find_rule_in(m, surface, effort, kind)) {
    std::string id = helpers::to_lower(model);
    for (std::size_t i = 0; i < rule->prefer.size(); ++i) {
      if (id.find(helpers::to_lower(rule->prefer[i])) != std::string::npos) {
        // Positions 0 to 7 earn 40, 35, 30 and so on down to 5; a match further back earns
        // nothing. Both sides are lowercased, so case in ids and rules doesn't matter.
        bonus = i < 8 ? 40 - 5 * static_cast<std::int64_t>(i) : 0;
        break;
      }
    }
  }
  const Outcome* found = nullptr;
  if (!detail.empty()) {
    auto it = m.learned.find(outcome_key(surface, effort, detail, model));
    // A detail entry needs 3 runs to be used. With fewer it would adjust by 0 and hide a kind
    // entry that has enough runs.
    if (it != m.learned.end() && static_cast<std::uint64_t>(it->second.ok) + it->second.failed >= 3) found = &it->second;
  }
  if (!found) {
    auto it = m.learned.find(outcome_key(surface, effort, kind, model));
    if (it != m.learned.end()) found = &it->second;
  }
  if (!found) {
    // Short key form without the "/detail" part. record_outcome does not write it, so such entries
    // can come only from the loaded file.
    std::string shortkey = std::string(surface) + ":" + (effort.empty() ? std::string("*") : std::string(effort)) +
                           "|" + std::string(model);
    auto it = m.learned.find(shortkey);
    if (it != m.learned.end()) found = &it->second;
  }
  return bonus + (found ? adjustment(*found, now) : 0);
}

void record_outcome(std::string_view surface, std::string_view effort, std::string_view kind,
                    std::string_view detail, std::string_view model, bool success, std::optional<std::int64_t> now_secs) {
  // Checked before locking, so a blank model or disabled learning neither loads nor saves the
  // record.
  if (helpers::trim(model).empty() || !learning()) return;
  State& s = state();
  std::lock_guard lock(s.lock);
  Memory& m = loaded(s);
  std::int64_t now = now_secs ? *now_secs : system_secs();
  // Each run counts under its kind as well as its detail, which gives score something to fall back
  // on while the detail has few runs.
  std::vector<std::string> keys = {outcome_key(surface, effort, kind, model)};
  if (!detail.empty()) keys.push_back(outcome_key(surface, effort, detail, model));
  for (const auto& key : keys) {
    Outcome& o = m.learned[key];
    // Stale counts are cleared before the new run is added; otherwise setting last to now would
    // bring results older than 120 days back at full weight. A new entry has last 0 and skips
    // this.
    if (o.last > 0 && now - o.last > 10'367'999) o = Outcome{};
    (success ? o.ok : o.failed) += 1;
    o.last = now;
  }
  save_unlocked(s);
}

std::size_t learned_count() {
  State& s = state();
  std::lock_guard lock(s.lock);
  return loaded(s).learned.size();
}

// Clears the outcomes but keeps the rules, and returns how many entries there were before.
std::size_t forget_learned() {
  State& s = state();
  std::lock_guard lock(s.lock);
  Memory& m = loaded(s);
  std::size_t n = m.learned.size();
  m.learned.clear();
  save_unlocked(s);
  return n;
}

}  // namespace velk::route_memory
