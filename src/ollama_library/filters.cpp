/*
 * Decides whether a library entry is a recent tool model, from the entry and a reference day
 * alone, and collects the trimmed captures of a ready pattern from a page.
 */
#include "ollama_library/filters.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::ollama_library {

using helpers::trim;
using helpers::to_lower;
using helpers::Regex;

namespace {
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

bool is_recent_tool_model(const LibraryEntry& entry, std::chrono::sys_days reference) {
  static constexpr std::array<std::string_view, 13> kExcluded = {
      "embed", "guard", "safeguard", "ocr", "medgemma", "translate", "function",
      "coder", "-code", "vl",    "cloud",     "math", "vision"};
  if (!contains(entry.capabilities, "tools")) return false;
  if (contains(entry.capabilities, "decision") || contains(entry.capabilities, "embedding")) return false;
  if (entry.sizes.empty()) return false;
  auto lower = to_lower(entry.name);
  // A plain substring search on the lower-cased name: "coder" refuses "Qwen2.5-Coder" and "vl"
  // refuses "solvlm".
  for (auto w : kExcluded)
    if (lower.find(w) != std::string::npos) return false;
  if (!entry.updated) return false;
  // Counted in whole days: 540 passes and 541 fails. An update date after the reference gives a
  // negative count and passes.
  return (reference - *entry.updated).count() < 541;
}

std::expected<std::vector<std::string>, std::string> group_texts(std::string_view page, const Regex& pattern) {
  auto matches = pattern.find_all(page);
  if (!matches) return std::unexpected(matches.error());
  std::vector<std::string> out;
  // A match whose group took no part still adds an empty string, so the result has one entry per
  // match.
  for (const auto& m : *matches) out.emplace_back(trim(m.group1.value_or(std::string_view())));
  return out;
}

}  // namespace velk::ollama_library
