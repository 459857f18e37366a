#include "agent/model_choice.hpp"

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"
#include "router/task_rules.hpp"

namespace velk::agent {

std::size_t text_columns(std::string_view text) { return router::weighted_length(text); }

namespace {

bool short_quick_line(std::string_view text) {
  std::string_view t = helpers::trim(text);
  if (t.empty() || t.find('\n') != std::string_view::npos) return false;
  return text_columns(t) <= 80 && router::prompt_class(t) == "quick";
}

}  // namespace

namespace {

bool is_greeting(std::string_view text) {
  std::string lower = helpers::to_lower(helpers::trim(text));
  while (!lower.empty() && (lower.back() == '!' || lower.back() == '.' || lower.back() == ' ')) lower.pop_back();
  static constexpr std::array<std::string_view, 24> kGreetings = {
      "hi",         "hello",  "hey",     "hallo",        "moin",        "servus",   "guten morgen", "guten tag",
      "good morning", "hola", "buenos días", "bonjour", "salut",        "ciao",     "buongiorno",   "你好",
      "thanks",     "thank you", "danke", "danke schön",  "gracias",     "merci",    "grazie",       "谢谢"};
  return std::find(kGreetings.begin(), kGreetings.end(), lower) != kGreetings.end();
}

}  // namespace

bool is_standalone_request(std::string_view text) {
  if (is_greeting(text)) return true;
  std::string lower = helpers::to_lower(helpers::trim(text));
  auto words = helpers::split_on(lower, " ");
  std::size_t count = 0;
  for (auto w : words) count += helpers::trim(w).empty() ? 0 : 1;
  if (count < 4) return false;
  static constexpr std::array<std::string_view, 26> kQuestionWords = {
      "what", "who",   "when",   "where", "which", "why",    "how",   "was",  "wer",    "wann",   "wo",   "welche", "warum",
      "wie",  "qué",   "quién",  "cuándo", "dónde", "cómo",  "quel",  "quelle", "qui", "quand", "où",   "cosa",   "come"};
  std::string_view first = helpers::trim(words.front());
  while (!first.empty() && (first.back() == ',' || first.back() == '\'')) first.remove_suffix(1);
  if (first.find('\'') != std::string_view::npos) first = first.substr(0, first.find('\''));
  return std::find(kQuestionWords.begin(), kQuestionWords.end(), first) != kQuestionWords.end();
}

bool is_short_follow_up(std::string_view text) {
  return short_quick_line(text) && helpers::to_lower(text).find("http") == std::string::npos &&
         !is_standalone_request(text);
}

std::uint32_t rule_rank(std::string_view text) {
  router::RuleEstimate e = router::rule_estimate(text);
  return static_cast<std::uint32_t>(e.tier) * 16 + e.complexity;
}

std::string routing_text(std::string_view task, const std::vector<std::string>& earlier) {
  if (!is_short_follow_up(task)) return std::string(task);
  const std::size_t n = std::min<std::size_t>(earlier.size(), 6);
  for (std::size_t i = 0; i < n; ++i) {
    if (is_short_follow_up(earlier[i])) continue;
    if (rule_rank(earlier[i]) > rule_rank(task)) return earlier[i] + "\n\n" + std::string(task);
    break;
  }
  return std::string(task);
}

bool is_small_talk(std::string_view text) {
  std::string_view t = helpers::trim(text);
  if (!short_quick_line(t)) return false;
  if (t.ends_with("?") || t.ends_with("\xEF\xBC\x9F")) return true;
  return is_greeting(t);
}

bool tier_available(std::uint8_t tier, bool local, bool free, bool paid) {
  if (tier == 2) return free;
  if (tier == 3) return paid;
  return local;
}

bool cost_check_due(std::optional<double> accepted_estimate, bool asked_again, double cost_usd) {
  return accepted_estimate && !asked_again && cost_usd > 3 * *accepted_estimate;
}

}  // namespace velk::agent
