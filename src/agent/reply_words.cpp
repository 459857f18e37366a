/*
 * Filters a model reply line by line and cuts text into words.
 */
#include "agent/reply_words.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "helpers/unicode.hpp"

namespace velk::agent {

using helpers::is_alphanumeric;
using helpers::trim_start;
using helpers::split_lines;

namespace {
void remove_all(std::string& s, std::string_view what) {
  // The search resumes at the cut, not behind it, because the erase has moved the following text
  // there.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}
}  // namespace

std::vector<std::string> answer_lines(std::string_view reply) {
  std::vector<std::string> out;
  for (auto line : split_lines(reply)) {
    // The view only decides; the untouched line is what gets copied, so its indentation survives.
    auto view = trim_start(line);
    while (view.starts_with('*')) view.remove_prefix(1);
    if (view.starts_with("Action:") || view.starts_with("Action Input:") || view.starts_with("Observation:"))
      continue;
    std::string kept(line);
    // The bold form must go first, as removing the bare marker first would leave "****".
    remove_all(kept, "**Thought:**");
    remove_all(kept, "Thought:");
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string_view> reply_words(std::string_view text) {
  return helpers::split_chars(text, [](char32_t c) { return !(c == '\'' || is_alphanumeric(c)); });
}

}  // namespace velk::agent
