#pragma once
// The conversation a run works for, carried with the run's other values to every thread it
// starts: the chat agent's run of a chat carries the chat's id, the code agent's run of a session
// "code:" and the session's id. The mesh files the chats it opens for a model call under this
// key, so that deleting the chat or removing the session ends them. Calls outside such a run
// carry none.
#include <optional>
#include <string>
#include <string_view>

#include "util/tasks.hpp"

namespace velk::llm_client {

struct ConversationKey {
  std::optional<std::string> key;
};

// The calling thread's conversation key, or none outside every run that sets one.
std::optional<std::string> conversation_key();

// The key of a code session's run: "code:" and the session's id.
std::string code_conversation_key(std::string_view session_id);

// Sets the conversation key for the calling thread and the work it starts, until the scope ends.
// An empty key counts as none.
class ConversationScope {
 public:
  explicit ConversationScope(std::string_view key)
      : scope_(ConversationKey{key.empty() ? std::nullopt : std::optional<std::string>(std::string(key))}) {}

 private:
  util::CarryScope<ConversationKey> scope_;
};

}  // namespace velk::llm_client
