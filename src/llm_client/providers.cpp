/*
 * Works out what the client needs to know about a model from the text of its id: provider, base
 * name, version, family, and a strength for ranking. model_base_name reduces an id to a lower-case
 * name, model_version finds the version number in it, and model_family_key and model_strength
 * build on both. candidate_score then adds the kind of request and the provider's limits to the
 * strength. The only data held are two constant tables, so results depend on the arguments alone
 * as far as this code goes.
 */
#include "helpers/unicode.hpp"
#include "llm_client/providers.hpp"

#include "llm_client/messages.hpp"
#include "llm_client/model_ids.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace velk::providers {

namespace {

constexpr ProviderInfo kProviders[8] = {
    {"openrouter", "OpenRouter", true}, {"gemini", "Google Gemini", true}, {"cerebras", "Cerebras", true},
    {"mistral", "Mistral", true},       {"github", "GitHub Models", true}, {"openai", "OpenAI", false},
    {"anthropic", "Anthropic", false},  {"xai", "xAI Grok", false},
};

// One row of the strength table; any one of the patterns is enough to match. score applies at
// version reference, and a reference of 0 means the version is ignored.
struct Family {
  std::vector<std::string_view> patterns;
  std::int64_t score;
  double reference;
};

const std::vector<Family>& families() {
  // The first matching row wins, so narrow patterns must stand above wide ones: "gpt-4.1-mini"
  // before "gpt-4.1", and "gpt-" after both. "gemma" and "flash" must stay above "gemini", since
  // an id like "gemini:gemma-3-27b-it" contains that word through its provider prefix.
  static const std::vector<Family> table = {
      {{"gpt-oss-120b"}, 82, 0},
      {{"gpt-oss"}, 64, 0},
      {{"gpt-5-mini", "gpt-5-nano"}, 74, 5.0},
      {{"o3-mini", "o4-mini", "o1-mini"}, 82, 0},
      {{"gpt-4.1-nano"}, 50, 0},
      {{"gpt-4.1-mini", "gpt-4o-mini"}, 66, 0},
      {{"gpt-4.1", "gpt-4o"}, 80, 0},
      {{"gpt-3.5"}, 50, 0},
      {{"gpt-"}, 94, 5.0},
      {{"o3", "o1"}, 88, 0},
      {{"haiku"}, 78, 4.5},
      {{"sonnet"}, 90, 4.5},
      {{"opus"}, 94, 4.1},
      {{"claude"}, 90, 4.0},
      {{"flash-lite"}, 68, 2.5},
      {{"flash"}, 82, 2.5},
      {{"gemma-3n", "gemma-3-4b", "gemma-3-1b"}, 32, 0},
      {{"gemma"}, 52, 3.0},
      {{"gemini"}, 90, 2.5},
      {{"grok-3-mini", "grok-code"}, 70, 0},
      {{"grok"}, 87, 4.0},
      {{"deepseek-r1"}, 86, 0},
      {{"deepseek-v"}, 84, 3.0},
      {{"deepseek-chat"}, 86, 0},
      {{"deepseek"}, 80, 0},
      {{"kimi-k"}, 86, 2.0},
      {{"kimi"}, 86, 0},
      {{"qwen+coder"}, 84, 3.0},
      {{"qwen+235b", "qwen+480b", "qwen+max"}, 86, 3.0},
      {{"qwen+32b", "qwq"}, 72, 3.0},
      {{"glm-"}, 84, 4.5},
      {{"nemotron-3-ultra", "nemotron-ultra"}, 86, 0},
      {{"nemotron"}, 70, 0},
      {{"llama-4-maverick", "llama4-maverick"}, 76, 0},
      {{"llama-4-scout", "llama4-scout"}, 66, 0},
      {{"llama-3.3-70b", "llama3.3-70b", "llama-3.1-70b", "llama3.1-70b", "llama-3.1-405b"}, 66, 0},
      {{"magistral-medium"}, 85, 0},
      {{"mistral-large", "pixtral-large"}, 82, 0},
      {{"mistral-medium"}, 80, 0},
      {{"devstral"}, 76, 0},
      {{"codestral"}, 74, 0},
      {{"magistral-small"}, 70, 0},
      {{"mistral-small"}, 62, 0},
      {{"ministral"}, 44, 0},
      {{"phi-4"}, 56, 0},
      {{"command-a"}, 74, 0},
  };
  return table;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// '+' joins parts that must all occur, in any order and at any distance: "qwen+coder" matches
// "qwen3-coder". Without a '+', substr takes the whole pattern and the loop ends after one round.
bool pattern_matches(std::string_view id, std::string_view pattern) {
  while (true) {
    std::size_t plus = pattern.find('+');
    if (!contains(id, pattern.substr(0, plus))) return false;
    if (plus == std::string_view::npos) return true;
    pattern.remove_prefix(plus + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string strip_free(std::string_view s) {
  while (s.ends_with(":free")) s.remove_suffix(5);
  return std::string(s);
}

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

}  // namespace

const ProviderInfo (&provider_table())[8] { return kProviders; }

// Exact, case-sensitive match on the id; null if there is none. The pointer leads into the static
// table, so it stays valid and must not be freed.
const ProviderInfo* parse_provider(std::string_view name) {
  for (const auto& p : kProviders)
    if (p.id == name) return &p;
  return nullptr;
}

// Only these four prefixes followed by a colon name a provider. Anything else goes to openrouter
// whole, so the colon in "deepseek/deepseek-r1:free" is left alone.
std::pair<std::string, std::string> split_free_model_id(std::string_view model) {
  for (std::string_view p : {"gemini", "cerebras", "mistral", "github"}) {
    if (model.size() > p.size() && model.starts_with(p) && model[p.size()] == ':')
      return {std::string(p), std::string(model.substr(p.size() + 1))};
  }
  return {"openrouter", std::string(model)};
}

std::string model_base_name(std::string_view model) {
  // ":free" has to go first, or the cut after the last colon would leave just "free".
  // "openai/gpt-4.1:free" becomes "gpt-4.1".
  std::string s = strip_free(model);
  if (auto slash = s.rfind('/'); slash != std::string::npos) s = s.substr(slash + 1);
  if (auto colon = s.rfind(':'); colon != std::string::npos) s = s.substr(colon + 1);
  return llm_client::lower_unicode(s);
}

// Finds the first run of digits that reads as a version and returns its start, its end (exclusive)
// and its value. Expects a lower-case name as model_base_name gives it, because the size letters
// are tested in lower case only.
std::optional<ModelVersion> model_version(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t a = pos;
    while (a < name.size() && !is_digit(name[a])) ++a;
    if (a >= name.size()) return std::nullopt;
    std::size_t i = a;
    while (i < name.size() && (is_digit(name[i]) || name[i] == '.')) ++i;
    bool closed = i < name.size();
    if (closed) {
      // Digits followed by one of these letters standing alone are a size, not a version: the 120
      // in "gpt-oss-120b" is skipped, and as no other digits follow, the result is nullopt. A
      // second letter after it, as in "3beta", makes the number a version again.
      bool size_letter = name[i] == 'b' || name[i] == 'e' || name[i] == 'k' || name[i] == 'm' || name[i] == 't';
      bool u_letter = i + 1 < name.size() && is_letter(name[i + 1]);
      if (size_letter && !u_letter) {
        pos = i;
        continue;
      }
    }
    std::size_t j = i - a;
    while (j > 0 && name[a + j - 1] == '.') --j;
    std::string_view run = name.substr(a, j);
    bool has_dot = contains(run, ".");
    // Four or more digits without a dot, such as the 2507 in "qwen-3-235b-a22b-instruct-2507", are
    // passed over and the search goes on behind them.
    if (j == 0 || (j >= 4 && !has_dot)) {
      pos = i;
      continue;
    }
    double value = 0;
    auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
    // A run like "1.2.3" parses only up to "1.2"; that ends the search with nullopt instead of
    // trying later digits.
    if (ec != std::errc{} || p != run.data() + run.size()) return std::nullopt;
    std::size_t end = a + j;
    // A single digit after a hyphen is the minor version: "claude-sonnet-4-5" gives 4 + 5/10 =
    // 4.5. It must end the name or be followed by another hyphen, so "gemma-3-27b-it" stays 3.
    if (!has_dot && closed && name[i] == '-' && i + 1 < name.size() && is_digit(name[i + 1]) &&
        (i + 2 == name.size() || name[i + 2] == '-')) {
      value += (name[i + 1] - '0') / 10.0;
      end = i + 2;
    }
    return ModelVersion{a, end, value};
  }
  return std::nullopt;
}

// Gives versions of one model line the same key by putting "#" in place of the number:
// "openai/gpt-4.1-mini" and "openai/gpt-5-mini" both become "openai/gpt-#-mini". A name without a
// version has no key.
std::optional<std::string> model_family_key(std::string_view model) {
  std::string base = model_base_name(model);
  auto v = model_version(base);
  if (!v) return std::nullopt;
  std::string core = base.substr(0, v->start) + "#" + base.substr(v->end);
  // Cuts the marker and all that follows it, so a preview shares the key of its finished model.
  for (std::string_view cut : {"-preview", "-exp", "-latest"})
    if (auto at = core.find(cut); at != std::string::npos) core.resize(at);
  // Removes trailing all-digit parts of four or more digits, one per round:
  // "claude-sonnet-#-20250514" becomes "claude-sonnet-#". Shorter numbers stay in the key.
  while (true) {
    auto dash = core.rfind('-');
    if (dash == std::string::npos) break;
    std::string_view last = std::string_view(core).substr(dash + 1);
    if (last.size() < 4 || !std::all_of(last.begin(), last.end(), is_digit)) break;
    core.resize(dash);
  }
  std::string lowered = strip_free(llm_client::lower_unicode(model));
  // Puts back what model_base_name cut from the front, such as "openai/" or "gemini:", so equal
  // names from different providers keep separate keys. The size test guards the unsigned
  // subtraction.
  std::string prefix = lowered.size() >= base.size() ? lowered.substr(0, lowered.size() - base.size()) : std::string();
  return prefix + core;
}

bool is_preview_model(std::string_view model) {
  std::string l = llm_client::lower_unicode(model);
  for (std::string_view m : {"preview", "-exp", ":free", "-beta", "-alpha"})
    if (contains(l, m)) return true;
  return false;
}

bool is_uncensored_model(std::string_view model) {
  std::string l = llm_client::lower_unicode(model);
  for (std::string_view m : {"uncensored", "abliterat", "dolphin", "venice", "unfiltered", "nsfw", "lumimaid", "euryale",
                             "mythomax", "lexi-", "-lexi"})
    if (contains(l, m)) return true;
  return false;
}

std::int64_t model_strength(std::string_view model) {
  std::string n = llm_client::lower_unicode(model);
  // The patterns are written with hyphens; this lets ids spelled with underscores match too.
  std::replace(n.begin(), n.end(), '_', '-');
  std::int64_t penalty = contains(n, "preview") ? -2 : contains(n, "-exp") ? -2 : 0;
  for (const auto& f : families()) {
    for (auto pattern : f.patterns) {
      if (!pattern_matches(n, pattern)) continue;
      std::int64_t term = 0;
      if (f.reference > 0) {
        if (auto v = model_version(model_base_name(n))) {
          // Each tenth of a version away from the reference moves the score by one point, at most
          // 20 either way. "claude-3-5-haiku" is 1.0 below 4.5, so 78 - 10 = 68. Rounding removes
          // the binary error of the subtraction.
          double t = std::round((v->value - f.reference) * 10.0);
          if (std::isnan(t)) t = 0;
          term = static_cast<std::int64_t>(std::clamp(t, -20.0, 20.0));
        }
      }
      return f.score + term + penalty;
    }
  }
  // No family matched, so the size in the name decides. Words ending in "b" count if all before it
  // is a number, and the largest wins: "70b" gives 70, while "8x22b" does not parse and is
  // ignored.
  double size = 0;
  std::size_t i = 0;
  while (i < n.size()) {
    std::size_t start = i;
    while (i < n.size() && (is_letter(n[i]) || is_digit(n[i]) || n[i] == '.')) ++i;
    std::string_view word = std::string_view(n).substr(start, i - start);
    if (word.size() > 1 && word.back() == 'b') {
      std::string_view num = word.substr(0, word.size() - 1);
      double v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc{} && p == num.data() + num.size()) size = std::max(size, v);
    }
    // Steps over a separator; without it the loop would never move past a character that belongs
    // to no word.
    if (i == start) ++i;
  }
  // A name without any size gets 50, which ranks it above a model known to be under 12.
  std::int64_t base = size >= 200 ? 80 : size >= 60 ? 68 : size >= 25 ? 58 : size >= 12 ? 48 : size > 0 ? 34 : 50;
  return base + penalty;
}

std::int64_t candidate_score(const llm_client::FreeModel& m, std::string_view kind, std::uint32_t rpd) {
  std::int64_t s = model_strength(m.id);
  std::int64_t c = m.provider == "cerebras" ? 12 : 0;
  // Small daily limits count against a model only for quick requests; an rpd of 0 brings no
  // deduction.
  std::int64_t q = (kind == "quick" && rpd >= 1 && rpd <= 50) ? -15 : 0;
  // One point per full 16384 of context, capped at 8, which is reached at 131072; a context of
  // 8000 gives 0.
  std::int64_t w = static_cast<std::int64_t>(std::min<std::uint64_t>(m.context_length / 16384, 8));
  std::int64_t k = router::class_affinity(m.id, m.vision, kind);
  std::string l = llm_client::lower_unicode(m.id);
  std::int64_t r = 0;
  for (std::string_view marker : {"-r1", "r1-", "thinking", "qwq", "reason"})
    if (contains(l, marker)) r = -30;
  // Quick requests favour a strength near 58 instead of the highest: strength 62 contributes 100 -
  // 4 = 96, strength 90 only 68. Context length plays no part here, and the reasoning deduction
  // applies only in this branch.
  if (kind == "quick") return k + q + c - std::llabs(s - 58) + 100 + r;
  return k + q + c / 2 + s + w;
}

bool allows_long_history(std::string_view model) {
  std::string l = llm_client::lower_unicode(model);
  return l.ends_with(":free") || llm_client::supports_prompt_cache(model) || l.starts_with("openai/") ||
         l.starts_with("deepseek/");
}

// Blank input and "auto" give an empty string, meaning no fixed model. Otherwise the trimmed
// choice follows "2:" for a free route or "3:" for the rest: "gemini:gemini-2.5-flash" becomes
// "2:gemini:gemini-2.5-flash".
std::string chat_model_value(std::string_view choice) {
  std::string_view t = trim_ws(choice);
  if (t.empty() || t == "auto") return {};
  bool free = t.ends_with(":free") || t.starts_with("gemini:") || t.starts_with("cerebras:") ||
              t.starts_with("mistral:") || t.starts_with("github:");
  return std::string(free ? "2:" : "3:") + std::string(t);
}

}  // namespace velk::providers

namespace velk::llm_client {

// Tests the text before the first colon, with no trimming or case folding. The four names must
// stay in step with those in split_free_model_id and chat_model_value, or an id would count as
// free in one place and not in another.
bool is_free_route_id(std::string_view model) {
  if (model.size() >= 5 && model.ends_with(":free")) return true;
  std::size_t colon = model.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view head = model.substr(0, colon);
  return head == "cerebras" || head == "mistral" || head == "gemini" || head == "github";
}

}  // namespace velk::llm_client
