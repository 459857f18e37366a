#pragma once
// The skills trash: copies of skills that the review replaced or removed, or that a restore pushed
// aside, in "skills/.trash/<slug>-<seconds>"; entries older than 30 days are removed.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::skills {

struct TrashEntry {
  std::string id;
  std::string slug;
  std::string name;
  std::int64_t deleted = 0;
};

nlohmann::ordered_json trash_entry_json(const TrashEntry& entry);

std::filesystem::path trash_dir();
// Copies the skill's folder into the trash (the folder itself stays).
std::expected<void, std::string> move_to_trash(std::string_view slug);
std::expected<void, std::string> copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);
void purge_trash();
std::vector<TrashEntry> list_trash();
// Puts an entry back (a skill of the same slug goes into the trash first). Errors: "bad id",
// "not in the trash", the system's text.
std::expected<void, std::string> restore_from_trash(std::string_view id);

}  // namespace velk::skills
