#pragma once
// Small services of the chat agent: the process-wide memory of each chat's last route decision,
// and text and list helpers the task loop and the tool dispatcher share.
#include "agent/turn_messages.hpp"
#include "router/router.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent {

// Chat id -> (settings key, last successful route decision); at most 200 chats, not stored.
class ChatRouteMemory {
 public:
  static constexpr std::size_t kMaxChats = 200;
  // Nothing for an empty chat id or a decision without a model; the notice is not kept.
  void remember(std::string_view chat, std::string_view key, const router::RouteDecision& decision);
  // The decision when the chat has one stored under exactly this key.
  std::optional<router::RouteDecision> recall(std::string_view chat, std::string_view key) const;
  void forget(std::string_view chat);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    router::RouteDecision decision;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide memory.
void remember_chat_route(std::string_view chat, std::string_view key, const router::RouteDecision& decision);
std::optional<router::RouteDecision> recall_chat_route(std::string_view chat, std::string_view key);
void forget_chat_route(std::string_view chat);

// "a|b" (the settings key of the route memory: `chat_model`, a bar, `chat_effort`).
std::string join_with_bar(std::string_view a, std::string_view b);
// "code#7-8" from the text and the complexity band (1-3, 4-6, 7-8, 9-10); empty for complexity 0
// or an empty text.
std::string complexity_band(std::string_view text, std::uint8_t complexity);

// The hint that points a task to a creative app: none without a fitting app; the text comes from
// the creative-app table (`hint_text(app, installed apps, ask before installing)`), asking first
// unless the freedom level is exactly "free".
using AppHintText = std::function<std::string(std::string_view app, const std::vector<std::string>& installed,
                                              bool ask_before_install)>;
std::optional<std::string> creative_app_hint(std::optional<std::string_view> app, std::string_view freedom,
                                             const std::vector<std::string>& installed, const AppHintText& hint_text);

// "Key <id>:<secret>" from the media key setting ("Key id:secret" or id and secret on two lines);
// none when either part is missing.
std::optional<std::string> key_line_from_text(std::string_view setting);

// A success unchanged, an error as "[n] error".
std::expected<std::string, std::string> tagged_error(std::expected<std::string, std::string> result, std::uint64_t n);

// The lower-cased text ends with one of the (lower-case) suffixes.
bool has_listed_suffix(std::string_view text, const std::vector<std::string>& suffixes);

// The last message with the role "assistant".
std::optional<ChatMessage> last_assistant_message(const std::vector<ChatMessage>& history);

// A path whose extension marks a document or media file (htm, html, pdf, png, jpg, …, ogg).
bool document_extension(std::string_view path);
// The last such path.
std::optional<std::string> last_document_path(const std::vector<std::string>& paths);

// The prompts of the chat history without route markers.
std::vector<std::string> strip_markers_in_list(const std::vector<ChatTurn>& turns);

// One found memory note.
struct RecallNote {
  std::string title;
  std::string kind;
  std::string text;
};
// "## <title> (<kind>)\n<text cut to 800 characters>" per note.
std::vector<std::string> format_recall_notes(const std::vector<RecallNote>& notes);
// What the recall tool answers: the blocks joined by a blank line, or the nothing-found text.
std::string recall_answer(const std::vector<RecallNote>& notes, i18n::Lang lang);

}  // namespace velk::agent
