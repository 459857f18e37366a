#pragma once
// A chat's turns as every writer merges them: each turn is known by its "id", so a chat changed
// in two places (the window, a heartbeat run, another device through the sync) comes together
// turn by turn and nothing is lost or doubled.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace velk::chats {

// The id a turn saved before turns had ids is known by: "h", 16 hex digits of two 32-bit FNV-1a
// hashes over the UTF-16 units of the JSON text [prompt, ts] (each null when missing), and "-<n>"
// for the n-th repeat of the same prompt and time. The window derives the very same id, so every
// device that reads the old chat agrees on it without asking the others.
std::string derived_turn_id(const nlohmann::json& turn, std::size_t repeat);

// Gives every object turn without a non-empty string "id" its derived id; true when any changed.
bool with_turn_ids(nlohmann::json& turns);

// How far a turn got: (finished, number of steps, answer length in bytes); a non-object ranks lowest.
using TurnRank = std::tuple<bool, std::uint64_t, std::uint64_t>;
TurnRank turn_rank(const nlohmann::json& turn);

// `mine` (the copy a writer holds) merged with `theirs` (the copy on disk, or the cloud's), both
// objects with a "turns" array. Turns match by id (derived ids for old turns): a turn in both
// copies stays once, at its place in `mine`, in the further version (`mine` on a tie); a turn
// only `theirs` has goes after the turn it follows there, and among turns only `mine` has by its
// "ts". "updated" becomes the later of the two (when either has one); "title", "tags" and "pinned" come from the copy
// with the later "titleAt", "tagsAt", "pinnedAt" (`mine` on a tie). Everything else is `mine`'s.
nlohmann::json merge_chat(nlohmann::json mine, nlohmann::json theirs);

}  // namespace velk::chats
