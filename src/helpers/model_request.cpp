/*
 * Builds the JSON blocks of a model request and tidies what comes back. System messages and
 * conversation messages go through separate builders that share one splitting step, which marks
 * the stable start of a text as cacheable. Offsets count bytes, so they are checked against UTF-8
 * character borders before any cut. Tool calls and stored keys are reduced to entries with
 * non-blank names or values.
 */
#include "helpers/model_request.hpp"

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"

namespace velk::helpers {

namespace llm_client {

namespace {
nlohmann::ordered_json text_block(std::string_view text) {
  return {{"type", "text"}, {"text", std::string(text)}};
}
// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character. The end of
// the text counts as a border.
bool on_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}
nlohmann::ordered_json cached_block(std::string_view text) {
  return {{"type", "text"}, {"text", std::string(text)}, {"cache_control", {{"type", "ephemeral"}}}};
}
}  // namespace

// Callers check that cache_prefix is not 0; otherwise the first cached block would be empty.
std::vector<nlohmann::ordered_json> text_parts(const ChatMessage& message) {
  std::string_view content = message.content;
  std::size_t p = std::min(message.cache_prefix, content.size());
  // An offset inside a character would cut it in two and make the request body invalid UTF-8;
  // like the message constructor, such a prefix covers the whole content and such a split is
  // ignored.
  if (!on_char_boundary(content, p)) p = content.size();
  std::vector<nlohmann::ordered_json> out;
  // The split counts only from byte 1001 and strictly before the prefix end. With 1500 bytes,
  // prefix 1200 and split 1100, the blocks hold 1100, 100 and 300 bytes, the last one uncached.
  if (message.cache_split >= 1001 && message.cache_split < p && on_char_boundary(content, message.cache_split)) {
    out.push_back(cached_block(content.substr(0, message.cache_split)));
    out.push_back(cached_block(content.substr(message.cache_split, p - message.cache_split)));
  } else {
    out.push_back(cached_block(content.substr(0, p)));
  }
  if (p < content.size()) out.push_back(text_block(content.substr(p)));
  return out;
}

std::vector<nlohmann::ordered_json> text_content_part(const ChatMessage& message, std::size_t last,
                                                      std::size_t index) {
  if (index == last && message.cache_prefix != 0) return text_parts(message);
  return {text_block(message.content)};
}

std::vector<nlohmann::ordered_json> anthropic_messages(const std::vector<ChatMessage>& messages) {
  std::vector<nlohmann::ordered_json> out;
  // The empty case avoids wrapping 0 - 1. The index counts system messages too, so when one stands
  // last, no conversation message gets cached blocks.
  std::size_t last = messages.empty() ? 0 : messages.size() - 1;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role == "system") continue;
    auto blocks = nlohmann::ordered_json::array();
    if (m.image)
      blocks.push_back({{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", *m.image}}}});
    for (auto& b : text_content_part(m, last, i)) blocks.push_back(std::move(b));
    out.push_back({{"role", m.role}, {"content", std::move(blocks)}});
  }
  return out;
}

std::vector<nlohmann::ordered_json> anthropic_system_blocks(const std::vector<ChatMessage>& messages) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    // System texts need a prefix above 1000 to be cached, whereas the last conversation message
    // needs only a non-zero one.
    if (m.cache_prefix <= 1000) {
      out.push_back(text_block(m.content));
      continue;
    }
    for (auto& b : text_parts(m)) out.push_back(std::move(b));
  }
  return out;
}

std::vector<FinishedToolCall> streamed_tool_calls(const std::vector<GatheredToolCall>& calls,
                                                  const ParseToolArguments& parse_arguments) {
  std::vector<FinishedToolCall> out;
  for (const auto& c : calls) {
    auto name = trim(c.name);
    if (name.empty()) continue;
    // Only the name is trimmed; the arguments reach the reader unchanged.
    out.push_back({std::string(name), parse_arguments(c.arguments)});
  }
  return out;
}

}  // namespace llm_client

namespace core {
std::vector<std::pair<std::string, std::string>> keyed_providers(const std::map<std::string, std::string>& keys) {
  static constexpr std::array<std::string_view, 7> kDirect = {"gemini", "cerebras", "mistral", "github",
                                                              "openai", "anthropic", "xai"};
  std::vector<std::pair<std::string, std::string>> out;
  for (auto name : kDirect) {
    auto it = keys.find(std::string(name));
    if (it == keys.end()) continue;
    auto key = trim(it->second);
    if (!key.empty()) out.emplace_back(std::string(name), std::string(key));
  }
  // The table is not in alphabetical order, so the sort is what gives callers the order by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}
}  // namespace core

}  // namespace velk::helpers
