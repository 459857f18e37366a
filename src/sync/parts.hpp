#pragma once
// The sync's own files inside a root: part files of downloads and temporaries of applied tar
// entries. Each carries the tag of the run that made it (".velk-<tag>-<n>.velk-part"), and the
// run records its tag in the sync state before it makes any. Cleaning removes only files whose
// tag the state recorded: a user's own "notes.velk-part" is never touched.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sync {

inline constexpr std::string_view kPartSuffix = ".velk-part";

// A fresh tag: 16 random lower-case hex digits.
std::string new_part_tag();
// The next name for a file of the run with `tag` (unique within the process).
std::string part_name(std::string_view tag);
// The tag of a name made by part_name, or none.
std::optional<std::string> part_tag_of(std::string_view name);
// Whether a tag has the form new_part_tag makes (so it can go into a command as it is).
bool valid_part_tag(std::string_view tag);

// The tags of runs of a root whose files may still lie in it: <dir>/<key>.parts.json.
std::vector<std::string> load_part_tags(const std::filesystem::path& dir, std::string_view root_key);
bool save_part_tags(const std::filesystem::path& dir, std::string_view root_key, const std::vector<std::string>& tags);

}  // namespace velk::sync
