#pragma once
// One chat object per accepted entry of a chat folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::chats {

// The chats module's reader of one folder entry: the chat object, or none for a rejected entry.
using ReadChatFile = std::function<std::optional<nlohmann::json>(const std::filesystem::directory_entry&)>;
// One chat object per accepted entry of `folder`; nothing when the folder cannot be listed.
std::vector<nlohmann::json> listing_step(const std::filesystem::path& folder, const ReadChatFile& read_chat_file);

}  // namespace velk::chats
