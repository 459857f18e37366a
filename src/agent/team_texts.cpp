/*
 * Builds two optional prompt sections and two kinds of label for a plan's parts. Each section
 * begins with a blank line and is an empty string when its feature is off, so a caller can append
 * the result without a check of its own.
 */
#include "agent/team_texts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velk::agent {

std::string helper_count_text(bool swarm_enabled, std::uint32_t swarm_max_workers) {
  if (!swarm_enabled) return {};
  // Here the flag switches the section off, not the number, so a count of 0 still has to give a
  // usable sentence.
  const std::uint32_t n = std::clamp<std::uint32_t>(swarm_max_workers, 1, 8);
  return fmt::format(
      "\n\n# Team\nFor a big job that changes several files or parts at once (a program with several modules, a site "
      "with several pages), you can lead a team: team: one part per line, \"<n>. <goal> | needs: <numbers or -> | "
      "files: <files or folders it may change>\". Up to {} helpers work at the same time in the sandbox (shell, "
      "files, web; not the desktop), each only on its own files, and report back. Parts that may run at the same time "
      "must not share files. Small jobs you do yourself.",
      n);
}

std::string helpers_section(std::uint32_t subagents_max) {
  if (subagents_max == 0) return {};
  // The text is a fmt format string: a literal brace added to it must be doubled.
  return fmt::format(
      "\n\n# Helpers\nFor a big job with independent parts (research several things, compare options, check many "
      "sources), split it: delegate: one part per line. Up to {} helpers work at the same time with web search, page "
      "text, commands and files of the sandbox (not the desktop) and report back. Small jobs you do yourself.",
      std::min<std::uint32_t>(subagents_max, 10));
}

// The label uses the part's own number, not its place in the list, so gaps in the numbering stay
// visible.
std::vector<std::string> format_numbered_items(const std::vector<team::TeamPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(fmt::format("{}. {}", p.number, p.goal));
  return out;
}

std::vector<std::string> format_team_parts(const std::vector<team::TeamPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(fmt::format("Part {}: {}", p.number, p.goal));
  return out;
}

}  // namespace velk::agent
