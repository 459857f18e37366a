/*
 * Reduces a chat to stable ids, a size and plain text. The fingerprints of the first two messages
 * are hashed with the model id into a key, and ChatIds adds the random part it keeps per
 * conversation, so a turn's id holds as long as the opening does. The map of parts and the queue
 * of their age change together under one mutex. Apart from that, chat_bytes measures messages as
 * JSON and prompt_text joins their text for counting.
 */
#include "mesh/buyer/chat.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "helpers/unicode.hpp"
#include "mesh/buyer/siphash.hpp"
#include "shared/digest.hpp"
#include "shared/signatures.hpp"

namespace velk::mesh::buyer {

std::uint64_t message_fingerprint(const json::Json& message) {
  std::string bytes;
  const json::Json* role = nullptr;
  const json::Json* content = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("role"); it != message.end()) role = &*it;
    if (auto it = message.find("content"); it != message.end()) content = &*it;
  }
  if (role && role->is_string()) bytes += role->get_ref<const std::string&>();
  // 0xFF occurs in no UTF-8 text, so the byte marks where the role ends: role "a" with content
  // "bc" gives other bytes than role "ab" with content "c".
  bytes.push_back('\xFF');
  if (!content)
    bytes += "null";
  else if (content->is_string())
    bytes += helpers::trim(content->get_ref<const std::string&>());
  else
    bytes += json::dump(*content);
  bytes.push_back('\xFF');
  return siphash13(bytes);
}

json::Json without_current_context(const json::Json& message) {
  static constexpr std::string_view kOpen = "\n\n<current-context>\n";
  static constexpr std::string_view kClose = "\n</current-context>";
  if (!message.is_object()) return message;
  auto content = message.find("content");
  if (content == message.end() || !content->is_string()) return message;
  const auto& text = content->get_ref<const std::string&>();
  // The search runs from the end, so of two blocks only the last is cut. The closing tag must be
  // the text's very end; a single line break after it keeps the message whole.
  const auto at = text.rfind(kOpen);
  if (at == std::string::npos || !std::string_view(text).ends_with(kClose)) return message;
  json::Json out = message;
  out["content"] = text.substr(0, at);
  return out;
}

std::string chat_key(std::string_view model, const std::vector<json::Json>& messages) {
  std::string input(model);
  for (std::size_t i = 0; i < messages.size() && i < 2; ++i) {
    const std::uint64_t fp = message_fingerprint(without_current_context(messages[i]));
    // Taking the lowest byte first gives the same input on any machine: 0x0102 adds 02, 01 and six
    // zero bytes.
    for (int b = 0; b < 8; ++b) input.push_back(static_cast<char>((fp >> (8 * b)) & 0xff));
  }
  return shared::sha256_hex(input).substr(0, 32);
}

std::string chat_id(std::string_view model, const std::vector<json::Json>& messages,
                    std::string_view conversation_part) {
  return chat_key(model, messages) + "-" + std::string(conversation_part);
}

std::string new_conversation_part() {
  std::array<unsigned char, 8> bytes{};
  // Without a working random source no id could be told apart from another one.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return shared::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ChatIds::id_for(std::string_view model, const std::vector<json::Json>& messages,
                            std::string_view conversation) {
  std::string key = conversation.empty() ? "opening:" + chat_key(model, messages) : std::string(conversation);
  std::lock_guard lock(mutex_);
  auto it = parts_.find(key);
  if (it == parts_.end()) {
    // Bounded: the conversation kept longest without being deleted makes room (its next turn
    // would open a new host chat).
    while (parts_.size() >= kMostConversations && !order_.empty()) {
      parts_.erase(order_.front());
      order_.pop_front();
    }
    // Room was made before this insert, so the map never outgrows kMostConversations. emplace
    // copies the key, which leaves it whole to be moved into the queue next.
    it = parts_.emplace(key, new_conversation_part()).first;
    order_.push_back(std::move(key));
  }
  return chat_id(model, messages, it->second);
}

void ChatIds::forget(std::string_view conversation) {
  std::lock_guard lock(mutex_);
  if (auto it = parts_.find(conversation); it != parts_.end()) {
    // The queue goes first, because it->first lives in the map's node and is gone after the erase.
    // This walks the whole queue, at most 4096 keys.
    std::erase(order_, it->first);
    parts_.erase(it);
  }
}

std::size_t ChatIds::size() const {
  std::lock_guard lock(mutex_);
  return parts_.size();
}

std::uint64_t chat_bytes(const std::vector<json::Json>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += json::dump(m).size();
  return total;
}

}  // namespace velk::mesh::buyer

namespace velk::mesh::tokens {

std::optional<std::string> prompt_text(const std::vector<json::Json>& messages) {
  std::string out;
  for (const auto& message : messages) {
    const json::Json* content = nullptr;
    if (message.is_object())
      if (auto it = message.find("content"); it != message.end()) content = &*it;
    if (!content || content->is_null()) {
      // nothing to count
    } else if (content->is_string()) {
      out += content->get_ref<const std::string&>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        // One part that is not text makes the whole chat uncountable, even after text was
        // gathered. A text part whose "text" is missing or no string merely adds nothing.
        if (!part.is_object()) return std::nullopt;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text")
          return std::nullopt;
        if (auto text = part.find("text"); text != part.end() && text->is_string())
          out += text->get_ref<const std::string&>();
      }
    } else {
      return std::nullopt;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace velk::mesh::tokens
