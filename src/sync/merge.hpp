#pragma once
// What a file changed on both sides becomes: chat records and heartbeat lists are merged, other
// files keep the cloud's version beside the local one under a conflict name.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sync {

// Local copy first (chats::merge_chat: turns by id, old turns by their derived ids, so neither
// copy's turns double); "updated" always written. None unless both are chat objects with a
// "turns" array.
std::optional<std::string> merge_chat(std::string_view local, std::string_view cloud);
// Local copy first. None unless both are JSON arrays. With `ancestor`, the list as both sides last
// agreed on it, each setting of a heartbeat comes from the side that changed it; one changed on
// both sides keeps the local value and a note for `conflicts` names the other. Without it every
// setting that differs counts as changed on both. The run state (last_run, next_run, runs,
// history) comes whole from the copy with the later "last_run". A heartbeat made on one side is
// kept; one deleted on a side stays deleted unless the other side changed it since.
std::optional<std::string> merge_heartbeat(std::string_view local, std::string_view cloud,
                                           std::optional<std::string_view> ancestor = std::nullopt,
                                           std::vector<std::string>* conflicts = nullptr);
// "notes/report.txt" -> "notes/report (Cloud).txt"; "home/.bashrc" -> "home/.bashrc (Cloud)".
std::string conflict_name(std::string_view path);

}  // namespace velk::sync
