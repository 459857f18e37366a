/*
 * Reads the key carried by the calling thread; no carried value and a carried empty one both give
 * none.
 */
#include "llm_client/conversation_key.hpp"

namespace velk::llm_client {

std::optional<std::string> conversation_key() {
  const ConversationKey* current = util::carried<ConversationKey>();
  if (!current) return std::nullopt;
  return current->key;
}

std::string code_conversation_key(std::string_view session_id) { return "code:" + std::string(session_id); }

}  // namespace velk::llm_client
