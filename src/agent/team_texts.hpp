#pragma once
// The texts around a team of helper agents: the team section of the system prompt and the labels
// of the plan's parts (the helpers' task texts and the parts as the status shows them).
#include <cstdint>
#include <string>
#include <vector>

#include "team/plan.hpp"

namespace velk::agent {

// Empty when the team mode is off; else the section with the number of helpers at the same time
// (0 counts as 1, at most 8).
std::string helper_count_text(bool swarm_enabled, std::uint32_t swarm_max_workers);

// The section that offers `delegate`: empty when helpers are off (`subagents_max` 0); else the
// number of helpers at the same time is the setting, at most 10.
std::string helpers_section(std::uint32_t subagents_max);

// "<number>. <goal>" per part.
std::vector<std::string> format_numbered_items(const std::vector<team::TeamPart>& parts);
// "Part <number>: <goal>" per part.
std::vector<std::string> format_team_parts(const std::vector<team::TeamPart>& parts);

}  // namespace velk::agent
