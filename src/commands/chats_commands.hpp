#pragma once
// Command bodies of the chats and the activity log: list_chats, save_chat, delete_chat,
// search_chats, activity_since, activity_seen, activity_summary.
#include <filesystem>
#include <functional>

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
};

void register_chats_commands(core::Dispatcher& dispatcher, ChatsCommandEnv env = {});

}  // namespace velk::commands
