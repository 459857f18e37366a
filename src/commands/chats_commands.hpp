#pragma once
// Command bodies of the chats and the activity log: list_chats, save_chat, delete_chat,
// search_chats, activity_since, activity_seen, activity_summary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "activity/summary.hpp"

namespace velk::core {
class Dispatcher;
}
namespace velk::chats {
class ChatStore;
}
namespace velk::activity {
class Log;
}

namespace velk::commands {

struct ChatsCommandEnv {
  chats::ChatStore* store = nullptr;  // null: chats::store()
  activity::Log* log = nullptr;       // null: activity::default_log()
  activity::Completer summary;        // empty: the router's choice over the program's model client
  // Milliseconds since the user's last mouse or keyboard input, none where the computer cannot
  // tell; empty: platform::user_idle_ms.
  std::function<std::optional<std::uint64_t>()> idle_ms;
};

void register_chats_commands(core::Dispatcher& dispatcher, ChatsCommandEnv env = {});

// At the program's start, in the background: the chat folder and the activity log are read once,
// as the window's first look (list_chats, activity_since) will read them; that look then finds
// them known and takes as long as every later one, also at thousands of chats and a synchronised
// log of 100,000 entries.
void start_first_listings();

}  // namespace velk::commands
