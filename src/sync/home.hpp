#pragma once
// The sandbox user's home ("/home/velk") as a sync root: every operation is one command inside
// the sandbox, run as "velk", so the host never walks the sandbox's folders itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local_side.hpp"

namespace velk::sync {

inline constexpr std::string_view kHomeFolder = "/home/velk";

// The 34 names left out of the home with everything below them (find's -name patterns).
const std::vector<std::string>& home_excludes();
// Folders of tool chains, held back while idle.
const std::vector<std::string>& tool_folder_names();

// The listing script of the home (three lines).
std::string home_listing_script();
// Reads the listing script's output. Folders whose files were neither changed nor read since
// `now_seconds` minus 30 days are held. With `stamps`, each listed file's size, time and inode as
// find printed them, for the check before the run replaces or removes the file.
Listing parse_home_listing(std::string_view output, std::int64_t now_seconds,
                           std::map<std::string, std::string, std::less<>>* stamps = nullptr);
// "P=..." for a relative path of the home, decoded from base64 by the shell.
std::string home_path_line(std::string_view path);
// Shell lines that move the finished file "$T" to "$P" when what stands there is what the run
// expects, else aside under the conflict name (the first free of ten numbered forms, or one that
// already holds the same bytes) or away.
// They print `tag` followed by " W" (in place), " K <n>" (aside as candidate n), " L" (not
// written, the local file stays) or " E" (could not be moved), and, for a local version written
// while it was swapped out and kept beside the path as "(Local)" (candidate n), " C <n>" as well.
// A version it swaps out moves to `held`'s hidden name in the path's folder, its note written
// first (parts.hpp); unchanged, it waits there for home_settle and then for the run's last look
// (home_finish_script): a program that opened the file just before the swap may still write into it.
std::string home_placement(const Expect& expect, std::string_view tag, const Held& held);
// Shell lines that settle the version the placement tagged `tag` swapped out once the grace has
// passed: written since, it stays beside the cloud's version as "<name> (Local)", printed as `tag`
// followed by " C <n>". Empty where there is nothing to settle.
std::string home_settle(const Expect& expect, std::string_view tag);
// The settle lines of a script's placements, run once the sync's grace has passed after the last
// of them (and only where one held a version back).
std::string home_after_grace(std::string_view settles);
// One record of a version set aside, for the scripts below: "<hidden name>|<note>|<path>" and a NUL.
std::string home_record(const Held& held);
// Removes the files of the records on its standard input: each is moved aside under its hidden
// name (its note written first) and looked at once a grace has passed. It prints per record
// "<name> R" (the version the plan saw, set aside for the run's last look), "<name> B" (changed:
// back at its path), "<name> K <n>" (changed: kept as "<path> (Local <n>)", its path taken
// meanwhile), "<name> S" (changed and no name free: still aside with its note) or "<name> E" (not
// a plain file, or it could not be moved); nothing for a file already gone.
std::string home_removal_script();
// The run's last look at the versions of the records on its standard input: unchanged ones go
// with their notes, one written to since is kept as the removal script keeps it ("B", "K", "S").
std::string home_finish_script();
// Settles the versions that runs with these tags set aside, by their notes (printing
// "<path in base64> B|K <n>|S" for each written to since), then removes the rest of those runs'
// files but for a version whose note is still there.
std::string home_clean_script(const std::vector<std::string>& tags);
// The chunk writer (into the part file `part` in the target's folder) and reader scripts.
std::string home_chunk_writer(std::string_view path, std::string_view part, std::uint64_t offset, bool last,
                              std::int64_t mtime, bool executable, const Expect& expect, const Held& held);
std::string home_chunk_reader(std::string_view path, std::uint64_t offset);
// The reader's output: "X" or "-" on the first line, then the chunk in base64.
std::expected<LocalChunk, std::string> parse_home_chunk(std::string_view output);

struct HomeOptions {
  // Written into the home before each listing (the device's program list); nothing when empty.
  std::function<void()> before_listing;
  std::chrono::milliseconds list_limit{300'000};
  std::chrono::milliseconds pack_limit{600'000};
  std::chrono::milliseconds chunk_limit{600'000};
  std::chrono::milliseconds remove_limit{120'000};
};

std::unique_ptr<LocalSide> home_side(HomeOptions options = {});

}  // namespace velk::sync
