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
// `now_seconds` minus 30 days are held. With `stamps`, each listed file's size and time as find
// printed them, for the check before a download replaces the file.
Listing parse_home_listing(std::string_view output, std::int64_t now_seconds,
                           std::map<std::string, std::string, std::less<>>* stamps = nullptr);
// Shell lines that move the finished file "$T" to "$P" when what stands there is what the run
// expects, else aside under the conflict name (the first free of ten numbered forms) or away.
// They print `tag` followed by " W" (in place), " K <n>" (aside as candidate n), " L" (not
// written, the local file stays) or " E" (could not be moved).
// A version it swaps out unchanged waits under its hidden name for home_settle: a program that
// opened the file just before the swap may still write into it.
std::string home_placement(const Expect& expect, std::string_view tag);
// Shell lines that settle the version the placement tagged `tag` swapped out: unchanged, it goes;
// written since, it stays beside the cloud's version as "<name> (Local)". Empty where there is
// nothing to settle.
std::string home_settle(const Expect& expect, std::string_view tag);
// The settle lines of a script's placements, run once the sync's grace has passed after the last
// of them (and only where one held a version back).
std::string home_after_grace(std::string_view settles);
// The chunk writer (into the part file `part` in the target's folder) and reader scripts.
std::string home_chunk_writer(std::string_view path, std::string_view part, std::uint64_t offset, bool last,
                              std::int64_t mtime, bool executable, const Expect& expect);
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
