/*
 * Turns a conversation into the message arrays of the chat-completions and messages-API forms and
 * decides where prompt-cache marks go. A conversation is first flattened to text if no native
 * tools are offered, then split_system_context() moves the changing end of the system prompt
 * behind the other messages, and only then is each message converted. The cache_prefix and
 * cache_anchor of a message are byte offsets into its content, so they have to be checked against
 * character boundaries before the text is cut. The conversions work on copies and leave the
 * caller's conversation unchanged.
 */
#include "llm_client/messages.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "llm_client/tool_calls.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace velk::llm_client {

// Three bytes encode to exactly four base64 characters, so the first four are enough and nothing
// has to be decoded.
std::string_view picture_media_type(std::string_view base64) {
  // A JPEG file opens with FF D8 FF, whose base64 is "/9j/".
  return base64.starts_with("/9j/") ? "image/jpeg" : "image/png";
}

namespace {

// UTF-8 continuation bytes have the bits 10xxxxxx. In "ä" (C3 A4) the first byte masks to C0 and
// starts the character, the second masks to 80 and continues it.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

nlohmann::json text_part(std::string_view text) {
  return {{"type", "text"}, {"text", std::string(text)}};
}

// The end of the text and anything past it count as a boundary, which also keeps the index in
// range.
bool on_char_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || !is_continuation(static_cast<unsigned char>(s[i]));
}

// End of the cached part of `m`: `cache_prefix` clamped to the content. An offset inside a
// character would cut it in two and leave invalid UTF-8 in the request body (which the JSON
// writer refuses), so, like system_message(), such a prefix covers the whole content.
std::size_t cache_end(const ChatMessage& m) {
  std::size_t p = std::min(m.cache_prefix, m.content.size());
  return on_char_boundary(m.content, p) ? p : m.content.size();
}

}  // namespace

ChatMessage message_new(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// `stable_length` counts bytes. Zero or an empty text caches nothing, and a length at or past the
// end covers everything, so the byte test is reached only with an index inside the content.
ChatMessage system_message(std::string content, std::size_t stable_length) {
  ChatMessage m;
  m.role = "system";
  std::size_t len = content.size();
  if (stable_length == 0 || len == 0) {
    m.cache_prefix = 0;
  } else if (stable_length >= len) {
    m.cache_prefix = len;
  } else if (is_continuation(static_cast<unsigned char>(content[stable_length]))) {
    m.cache_prefix = len;  // the cut would fall inside a character
  } else {
    m.cache_prefix = stable_length;
  }
  // Moved last, because the size and the boundary test above still read `content`.
  m.content = std::move(content);
  return m;
}

// Hands back the message itself, or nothing for another role. The comparison is case-sensitive, so
// "User" does not match.
std::optional<ChatMessage> is_user_message(const std::optional<ChatMessage>& message) {
  if (message && message->role == "user") return message;
  return std::nullopt;
}

// Counts the bytes that start a character: "äbc" has four bytes and gives 3.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !is_continuation(c);
  return n;
}

// The cut happens only when one character more than allowed begins, so a text of exactly
// `max_chars` comes back unchanged. With "äbc" and 2, the "c" at byte 3 finds two characters seen,
// and the first three bytes, "äb", are kept.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == max_chars) return std::string(text.substr(0, i)) + "\u2026";
    ++seen;
  }
  return std::string(text);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {
      char c = static_cast<char>(*p);
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An invalid byte is copied as it is and skipped alone, so the loop still moves forward and
    // decoding resumes at the next byte.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 character. The lower-case form can differ in length (the
    // three-byte Kelvin sign becomes a one-byte "k"), so offsets into the input do not fit the
    // output.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// "claude" may stand anywhere in the name, but the other two must open it: "google/gemini-2.5-pro"
// matches, a bare "gemini-2.5-pro" does not.
bool supports_prompt_cache(std::string_view model) {
  std::string l = lower_unicode(model);
  return l.starts_with("anthropic/") || l.find("claude") != std::string::npos || l.starts_with("google/gemini");
}

// Providers reuse a cached prompt only up to the first difference, so text that changes between
// calls belongs behind the stable part. Only a system message in first place is split, and a lone
// message stays whole since nothing follows it. A second run changes nothing, because the
// shortened message then ends at its prefix.
std::vector<ChatMessage> split_system_context(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out = messages;
  if (out.size() < 2 || out[0].role != "system") return out;
  ChatMessage& sys = out[0];
  std::size_t p = cache_end(sys);
  if (sys.cache_prefix == 0 || p >= sys.content.size()) return out;
  // A copy, because the next line cuts this text off. `trimmed` is a view into it, so it has to
  // live until `wrapped` is built.
  std::string tail = sys.content.substr(p);
  sys.content.resize(p);
  std::string_view trimmed = trim_ws(tail);
  // A blank tail is dropped, yet the system message stays shortened.
  if (trimmed.empty()) return out;
  std::string wrapped = "<current-context>\n" + std::string(trimmed) + "\n</current-context>";
  ChatMessage& last = out.back();
  if (last.role == "user") {
    // Set before the text is appended, so the prefix ends where the old content did and the added
    // context stays outside the cached part. A prefix set earlier is replaced.
    last.cache_prefix = last.content.size();
    last.content += "\n\n" + wrapped;
  } else {
    // Adding an element may move the vector's storage, after which `sys` and `last` must not be
    // used.
    out.push_back(message_new("user", std::move(wrapped)));
  }
  return out;
}

nlohmann::json cached_text_part(std::string_view text) {
  return {{"type", "text"}, {"text", std::string(text)}, {"cache_control", {{"type", "ephemeral"}}}};
}

// Gives up to three parts: cached up to the anchor, cached up to the prefix, and the plain rest.
// 1500 bytes with prefix 1200 and anchor 1100 give 1100, 100 and 300. A prefix of 0 would yield an
// empty cached part, so the callers here test the prefix first.
std::vector<nlohmann::json> text_parts(const ChatMessage& m) {
  std::vector<nlohmann::json> parts;
  std::string_view content = m.content;
  std::size_t len = content.size();
  std::size_t p = cache_end(m);
  std::size_t s = m.cache_anchor;
  // An anchor inside a character is ignored for the same reason.
  if (s > 1000 && s < p && on_char_boundary(content, s)) {
    parts.push_back(cached_text_part(content.substr(0, s)));
    parts.push_back(cached_text_part(content.substr(s, p - s)));
  } else {
    parts.push_back(cached_text_part(content.substr(0, p)));
  }
  if (p < len) parts.push_back(text_part(content.substr(p)));
  return parts;
}

std::vector<ChatMessage> flatten_tool_turns(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out = messages;
  for (ChatMessage& m : out) {
    if (!m.tool_calls.empty()) {
      std::vector<ToolCall> calls;
      for (const CallRecord& c : m.tool_calls) calls.push_back({c.name, call_arguments_object(c)});
      m.content = render_tool_calls(calls, m.content);
      m.tool_calls.clear();
    } else if (m.role == "tool") {
      m.role = "user";
      m.content = "Observation: " + m.content;
    }
    m.tool_call_id.clear();
  }
  return out;
}

// The text is wrapped as a JSON string for the parser. An array such as [1,2] parses but is no
// object, so it is passed on as its original text under "input".
nlohmann::json call_arguments_object(const CallRecord& call) {
  nlohmann::json parsed = parse_tool_arguments(nlohmann::json(call.arguments));
  if (parsed.is_object()) return parsed;
  return nlohmann::json{{"input", call.arguments}};
}

nlohmann::json to_provider_messages(std::string_view model, const std::vector<ChatMessage>& input, bool native_tools) {
  bool cache = supports_prompt_cache(model);
  // Flattening comes first: a tool result at the end is then already a user message, and the moved
  // context is appended to it instead of becoming a message of its own.
  std::vector<ChatMessage> messages = split_system_context(native_tools ? input : flatten_tool_turns(input));
  std::size_t n = messages.size();
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const ChatMessage& m = messages[i];
    // The mark goes to the last message after the split, which may be the added context message. A
    // message at index 0 or a system message is never the target.
    bool target = cache && i > 0 && i == n - 1 && m.role != "system";
    nlohmann::json content;
    if (m.image) {
      std::string_view head = m.content;
      std::string_view tail;
      if (target && m.cache_prefix != 0) {
        std::size_t p = cache_end(m);
        head = std::string_view(m.content).substr(0, p);
        tail = std::string_view(m.content).substr(p);
      }
      nlohmann::json picture = {{"type", "image_url"}, {"image_url", {{"url", "data:" + std::string(picture_media_type(*m.image)) + ";base64," + *m.image}}}};
      // A cache mark covers everything up to its block, so the stable text stands before the
      // picture and the uncached tail after it.
      if (target) picture["cache_control"] = {{"type", "ephemeral"}};
      content = nlohmann::json::array({text_part(head), picture});
      if (!tail.empty()) content.push_back(text_part(tail));
    } else if (target && m.cache_prefix != 0) {
      content = text_parts(m);
    } else if (target) {
      content = nlohmann::json::array({cached_text_part(m.content)});
    } else if (cache && m.cache_prefix > 1000) {
      content = text_parts(m);
    } else {
      content = m.content;
    }
    nlohmann::json entry = {{"role", m.role}, {"content", std::move(content)}};
    if (!m.tool_calls.empty()) {
      nlohmann::json calls = nlohmann::json::array();
      for (const CallRecord& c : m.tool_calls)
        calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
      // A turn of calls alone sends null instead of an empty text; with a picture the content is
      // an array and has to stay.
      if (m.content.empty() && !m.image) entry["content"] = nullptr;
      entry["tool_calls"] = std::move(calls);
    }
    if (m.role == "tool") entry["tool_call_id"] = m.tool_call_id;
    out.push_back(std::move(entry));
  }
  return out;
}

// Applies the same split as anthropic_messages(), so both have to be given the same conversation:
// the tail left out here is the one that appears there.
nlohmann::json anthropic_system_blocks(const std::vector<ChatMessage>& input) {
  std::vector<ChatMessage> messages = split_system_context(input);
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    if (m.cache_prefix > 1000) {
      for (auto& p : text_parts(m)) blocks.push_back(std::move(p));
    } else {
      blocks.push_back(text_part(m.content));
    }
  }
  return blocks;
}

// The prefix of an earlier message is ignored and its text goes out as one plain block.
std::vector<nlohmann::json> text_content_part(std::size_t last_index, std::size_t index, const ChatMessage& m) {
  if (index == last_index && m.cache_prefix != 0) return text_parts(m);
  return {text_part(m.content)};
}

nlohmann::json anthropic_message(std::size_t last_index, std::size_t index, const ChatMessage& m) {
  nlohmann::json content = nlohmann::json::array();
  if (m.role == "tool") {
    nlohmann::json result = {{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}};
    return {{"role", "user"}, {"content", nlohmann::json::array({std::move(result)})}};
  }
  if (m.image) {
    content.push_back({{"type", "image"},
                       {"source", {{"type", "base64"}, {"media_type", picture_media_type(*m.image)}, {"data", *m.image}}}});
  }
  // A turn of only calls has no text block (the interface refuses an empty text).
  if (m.tool_calls.empty() || !trim_ws(m.content).empty())
    for (auto& p : text_content_part(last_index, index, m)) content.push_back(std::move(p));
  for (const CallRecord& c : m.tool_calls)
    content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", call_arguments_object(c)}});
  return {{"role", m.role}, {"content", std::move(content)}};
}

nlohmann::json anthropic_messages(const std::vector<ChatMessage>& input, bool native_tools) {
  std::vector<ChatMessage> messages = split_system_context(native_tools ? input : flatten_tool_turns(input));
  nlohmann::json out = nlohmann::json::array();
  // The test for an empty list keeps the unsigned subtraction from wrapping around.
  std::size_t last = messages.empty() ? 0 : messages.size() - 1;
  // System messages go to the "system" field but still count for the index of the last message.
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role != "system") out.push_back(anthropic_message(last, i, messages[i]));
  return out;
}

}  // namespace velk::llm_client
