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
// The tag of a name made by part_name or note_name, or none.
std::optional<std::string> part_tag_of(std::string_view name);
// Whether a tag has the form new_part_tag makes (so it can go into a command as it is).
bool valid_part_tag(std::string_view tag);

// A version of a file the run moved out of the way (one it replaced or removed) waits under a
// hidden name made by part_name until the run's last look at it. Beside it, written before the
// move, lies its note: what the run expected to move and from where, so that a run killed
// meanwhile is settled by the next one the way the run itself would have.
// ".velk-<tag>-<n>.velk-part" -> ".velk-<tag>-<n>.note.velk-part"; the note's own name stays.
std::string note_name(std::string_view held);
bool is_note_name(std::string_view name);
// The held version a note belongs to (the inverse of note_name).
std::string held_of_note(std::string_view note);

struct HeldNote {
  std::string stamp;  // the version the run expected to move (place.hpp)
  std::string path;   // the relative path it was moved from
  std::string own;    // a placement's temporary as it stood before the swap; empty: none
};
// Three lines: the stamp, the path in base64, the temporary's stamp or "-".
std::string note_text(const HeldNote& note);
std::optional<HeldNote> parse_note(std::string_view text);

// The tags of runs of a root whose files may still lie in it: <dir>/<key>.parts.json.
std::vector<std::string> load_part_tags(const std::filesystem::path& dir, std::string_view root_key);
bool save_part_tags(const std::filesystem::path& dir, std::string_view root_key, const std::vector<std::string>& tags);

}  // namespace velk::sync
