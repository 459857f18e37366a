#pragma once
// Word search over the chat files of one project, read straight from the chat folder (no lock:
// the store replaces files by rename, so a file is seen whole or not at all).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::chats {

struct Hit {
  std::string id;
  std::string title;
  std::int64_t updated = 0;
  std::string snippet;
  bool operator==(const Hit&) const = default;
};

// Every query word (lower-cased, at least 2 characters) must occur in the chat's title, tags or
// turns. Heartbeat chats and chats of other projects are left out (a chat without a project
// belongs to "default"). Greatest "updated" first, at most `limit` hits. Never fails.
std::vector<Hit> search(const std::filesystem::path& folder, std::string_view project, std::string_view query,
                        std::size_t limit);

// The hit limit of the window's command.
inline constexpr std::size_t kWindowSearchLimit = 30;

}  // namespace velk::chats
