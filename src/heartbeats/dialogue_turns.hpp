#pragma once
// The turns of a dialogue that the heartbeat assistant reads.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace velk::heartbeats {
struct Turn {
  std::string role;  // "user" or "assistant"
  std::string text;  // cut to 2000 characters, not trimmed
  bool operator==(const Turn&) const = default;
};
// At most 14 usable turns of a JSON array of {"role", "text"} objects.
std::vector<Turn> dialogue_turns(const nlohmann::json& turns);
}  // namespace velk::heartbeats
