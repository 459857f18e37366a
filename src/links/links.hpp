#pragma once
// Deep links of the program's own URL scheme ("velk://…"): a start with a link leaves it in the
// link inbox in the data folder; the running instance's front end takes the inbox's links.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::links {

inline constexpr std::string_view kPrefix = "velk://";
inline constexpr std::size_t kMaxLinkBytes = 2000;
inline constexpr std::size_t kInboxLimit = 10;
inline constexpr const char* kInboxFile = "link-inbox.txt";
// Every process that reads or writes the inbox holds this lock file meanwhile.
inline constexpr const char* kInboxLockFile = "link-inbox.lock";

// The entry's test: at least seven bytes and the prefix, byte for byte (no trimming).
bool has_link_prefix(std::string_view argument);

// The inbox's test: white space trimmed at both ends, then 7 to 2000 bytes, the prefix, no line
// feed or carriage return. The trimmed link, or nullopt.
std::optional<std::string> clean_link(std::string_view argument);

// Appends a link that passes clean_link to the inbox, keeping the newest 10 entries. Failures are
// silent.
void queue_link(std::string_view argument);
// The same for a given folder; `keep` is the number of newest entries kept (tests raise it).
void queue_link_in(const std::filesystem::path& folder, std::string_view argument,
                   std::size_t keep = kInboxLimit);

// The inbox's links, oldest first, and an empty inbox. Never fails.
std::vector<std::string> take_links();
std::vector<std::string> take_links_from(const std::filesystem::path& folder);

// Splits inbox text into lines: at each line feed, a carriage return before it removed, no empty
// last line for a final line feed.
std::vector<std::string> split_inbox(std::string_view text);

// Makes this program the user's handler of "velk://" links. Blocking; never fails visibly.
void register_scheme();

}  // namespace velk::links
