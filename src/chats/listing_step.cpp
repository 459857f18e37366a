/*
 * Walks one folder, without descending or sorting, and leaves the choice of entries to the
 * caller's reader.
 */
#include "chats/listing_step.hpp"

#include <algorithm>

#include "helpers/unicode.hpp"

namespace velk::chats {

std::vector<nlohmann::json> listing_step(const std::filesystem::path& folder, const ReadChatFile& read_chat_file) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  // A walk that fails midway keeps the chats gathered so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto chat = read_chat_file(*it)) out.push_back(std::move(*chat));
  }
  return out;
}

}  // namespace velk::chats
