#pragma once
// What the buyer derives from a chat: message fingerprints, the key of a conversation's opening,
// the mesh chat id a host sees, the chat's size on the wire and the text its tokenizer counts.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace velk::mesh::buyer {

// SipHash-1-3 (zero keys) over the role (when it is a text) and the content (a text trimmed of
// white space at both ends; other content as compact JSON; missing content as "null"), each
// followed by the byte 0xFF. Fingerprints never leave the process.
std::uint64_t message_fingerprint(const json::Json& message);

// A message without the block of live context that the program appends to the newest user
// message of a turn ("\n\n<current-context>\n...\n</current-context>" at the end of a text
// content); any other message as it is.
json::Json without_current_context(const json::Json& message);

// The key of a conversation's opening: the first 16 bytes of SHA-256 over the model id and the
// little-endian fingerprints of the first two messages (those that exist), as 32 hex digits.
// Later messages do not change it. A trailing live-context block is left out of the opening: it
// rides only on a turn's newest message, so the conversation's next turn repeats that message
// without it, and the turns must still share one host chat.
std::string chat_key(std::string_view model, const std::vector<json::Json>& messages);

// The mesh chat id: the opening's key, "-" and the conversation's random part (16 hex digits).
std::string chat_id(std::string_view model, const std::vector<json::Json>& messages,
                    std::string_view conversation_part);
// A fresh random part from the operating system's generator.
std::string new_conversation_part();

// The random parts of the conversations this buyer has open, so that every turn of one
// conversation keeps its mesh chat id while two conversations with the same opening never share
// a host chat. Thread-safe.
class ChatIds {
 public:
  // The mesh chat id of a turn. `conversation` is the program's conversation key (its chat id, or
  // "code:" and a code session's id); a call outside any conversation passes "" and shares its
  // part with every such call of the same opening.
  std::string id_for(std::string_view model, const std::vector<json::Json>& messages, std::string_view conversation);
  // Drops a conversation's part when the program deletes the conversation.
  void forget(std::string_view conversation);
  std::size_t size() const;
  static constexpr std::size_t kMostConversations = 4096;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> parts_;
  std::deque<std::string> order_;  // keys of parts_, oldest first
};

// The sum of the compact JSON lengths of the messages.
std::uint64_t chat_bytes(const std::vector<json::Json>& messages);

}  // namespace velk::mesh::buyer

namespace velk::mesh::tokens {

// The text a tokenizer counts for a chat: per message its content (nothing for null or missing, a
// text as it is, a list of parts each of "type" "text" with its "text") and a line break after
// each message. None when a content is of another kind or a part is not a text part (an image,
// say): such a chat cannot be counted.
std::optional<std::string> prompt_text(const std::vector<json::Json>& messages);

}  // namespace velk::mesh::tokens
