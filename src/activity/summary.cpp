/*
 * Turns activity entries into a prompt and a list of lines, hands both to the caller's completer
 * and returns the trimmed answer. `summarize` joins the other two functions, and each of its
 * failures ends in nullopt without a reason.
 */
#include "activity/summary.hpp"

#include <fmt/format.h>

#include "helpers/unicode.hpp"

namespace velk::activity {
std::string_view summary_prompt(i18n::Lang lang) {
  if (lang == i18n::Lang::de) {
    return "Fasse in zwei bis drei kurzen Sätzen zusammen, was VELK erledigt hat, während der Nutzer weg war. "
           "Nenne Fehler und offene Fragen zuerst. Keine Liste, keine Einleitung.";
  }
  return "Summarise in two or three short sentences what VELK did while the user was away. Errors and open "
         "questions first. No list, no preamble.";
}

std::string summary_lines(const std::vector<Entry>& entries) {
  std::string out;
  // With 55 entries n is 40, taken from the front, so the caller's order decides which are kept.
  std::size_t n = std::min(entries.size(), kSummaryMaxEntries);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    const Entry& e = entries[i];
    out += fmt::format("- {} {} {}: {}", e.kind, e.status, e.place, e.title);
  }
  return out;
}

std::optional<std::string> summarize(const std::vector<Entry>& entries, i18n::Lang lang, const Completer& complete,
                                     bool private_task) {
  // Calling an empty `std::function` would throw, so it is ruled out before the request is built.
  if (entries.size() < kSummaryMinEntries || !complete) return std::nullopt;
  SummaryRequest request;
  request.system = std::string(summary_prompt(lang));
  request.user = summary_lines(entries);
  request.private_task = private_task;
  auto answer = complete(request);
  if (!answer) return std::nullopt;
  // Trimmed before the empty test, so an answer of blanks counts as none.
  std::string text(helpers::trim(*answer));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace velk::activity
