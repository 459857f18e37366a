/*
 * Builds the comma-separated list of names a speech recogniser is given as spelling hints.
 * name_hints gathers candidates in a fixed order and hands them to join_hints, which cleans,
 * filters and joins them until the length limit is reached. Since the list is filled from the
 * front, the order of gathering decides who gets in: the project name first, then files, skills
 * and heartbeats.
 */
#include <set>

#include "helpers/unicode.hpp"
#include "speech/speech.hpp"

namespace velk::speech {
namespace {

constexpr std::size_t kMaxName = 60;
constexpr std::size_t kMinName = 3;
constexpr std::size_t kMaxList = 800;

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Digits and ASCII punctuation only (a date, a version): nothing a recogniser misspells.
bool only_digits_and_punctuation(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80 || c == ' ') return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// The name without control characters, at most kMaxName characters, trimmed.
std::string clean(std::string_view raw) {
  std::string_view t = helpers::trim(raw);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < t.size() && kept < kMaxName;) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(t, i, len);
    if (!control(c)) {
      out.append(t.substr(i, len));
      ++kept;
    }
    i += len;
  }
  // Trimmed again because dropping a control character or cutting at kMaxName can leave a space at
  // an end.
  return std::string(helpers::trim(out));
}

}  // namespace

std::string join_hints(const std::vector<std::string>& candidates) {
  std::string list;
  std::size_t chars = 0;
  std::set<std::string> taken;
  for (const auto& raw : candidates) {
    if (helpers::trim(raw).empty()) continue;
    std::string name = clean(raw);
    const std::size_t n = helpers::char_count(name);
    if (n < kMinName || only_digits_and_punctuation(name)) continue;
    std::string lower = helpers::to_lower(name);
    // Compared in lower case, so the first spelling wins: "NOTES.MD" after "notes.md" is dropped.
    if (taken.contains(lower)) continue;
    const std::size_t piece = n + (list.empty() ? 0 : 2);
    // Stops rather than skips, so a later, shorter name can't take the place of an earlier one.
    if (chars + piece > kMaxList) break;
    if (!list.empty()) list += ", ";
    list += name;
    chars += piece;
    taken.insert(std::move(lower));
  }
  return list;
}

std::string name_hints(const HintSources& sources) {
  // Checked before the callbacks run, so a private project's sandbox isn't listed either.
  if (sources.project_private) return {};
  std::vector<std::string> candidates = {sources.project_name};
  if (sources.sandbox_output) {
    const std::string listing = sources.sandbox_output(kRecentFilesCommand);
    for (auto line : helpers::split_lines(listing)) {
      auto name = helpers::trim(line);
      if (!name.empty()) candidates.emplace_back(name);
    }
  }
  if (sources.skill_names)
    for (auto& s : sources.skill_names()) candidates.push_back(std::move(s));
  if (sources.heartbeat_names)
    for (auto& h : sources.heartbeat_names()) candidates.push_back(std::move(h));
  return join_hints(candidates);
}

}  // namespace velk::speech
