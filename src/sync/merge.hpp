#pragma once
// What a file changed on both sides becomes: chat records and heartbeat lists are merged, other
// files keep the cloud's version beside the local one under a conflict name.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace velk::sync {

// (finished, number of steps, answer length in bytes); a non-object ranks lowest.
using TurnRank = std::tuple<bool, std::uint64_t, std::uint64_t>;
TurnRank turn_rank(const nlohmann::json& turn);

// Local copy first. None unless both are chat objects with a "turns" array.
std::optional<std::string> merge_chat(std::string_view local, std::string_view cloud);
// None unless both are JSON arrays. Heartbeats only the cloud has are kept (appended in cloud
// order); of a heartbeat on both sides the run state follows the later "last_run".
std::optional<std::string> merge_heartbeat(std::string_view local, std::string_view cloud);
// "notes/report.txt" -> "notes/report (Cloud).txt"; "home/.bashrc" -> "home/.bashrc (Cloud)".
std::string conflict_name(std::string_view path);

}  // namespace velk::sync
