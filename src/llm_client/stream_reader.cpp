#include "helpers/unicode.hpp"
#include "llm_client/stream_reader.hpp"

#include "llm_client/answer.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/final_answer_stream.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/stream_scanner.hpp"
#include "llm_client/tool_calls.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "json/json.hpp"

namespace velk::llm_client {

namespace {

using detail::Scanner;

std::string_view trim_ws(std::string_view s) { return helpers::trim(s); }

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// True when the bytes are valid UTF-8; runs of ASCII are checked eight bytes at a time.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_seq(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}


// The bytes the tool-call fragments hold so far, and one for each: grows with every piece of them.
std::size_t fragments_size(const std::vector<ToolCallFragment>& fragments) {
  std::size_t n = fragments.size();
  for (const auto& f : fragments) n += f.name.size() + f.arguments.size();
  return n;
}

bool is_object_span(std::string_view v) { return !v.empty() && v.front() == '{'; }
bool is_array_span(std::string_view v) { return !v.empty() && v.front() == '['; }

// The parsed form of a span the scanner has validated (so the parse cannot fail or go deep).
nlohmann::json parse_span(std::string_view v) { return nlohmann::json::parse(v, nullptr, false); }

void handle_line(StreamState& st, std::string_view raw, std::string& out) {
  std::string decoded;
  std::string_view line = raw;
  if (!valid_utf8(raw)) {
    decoded = sanitize_utf8(raw);
    line = decoded;
  }
  line = trim_ws(line);
  if (line.size() < 5 || !line.starts_with("data:")) return;
  std::string_view payload = trim_ws(line.substr(5));
  if (payload == "[DONE]") st.done = true;
  if (payload.empty() || payload == "[DONE]") return;
  Scanner scanner(payload);
  std::string_view document;
  // An event that does not read lost a piece of the answer: what came is not the whole of it.
  if (!scanner.valid_document(document)) {
    st.fault = "an event of the stream is not JSON";
    return;
  }
  if (!is_object_span(document)) return;
  // Of repeated keys the last one counts, as in the full parser.
  std::string_view error, choices, usage;
  bool has_error = false;
  Scanner::members(document, [&](std::string_view key, std::string_view value) {
    if (key == "choices") {
      choices = value;
    } else if (key == "usage") {
      usage = value;
    } else if (key == "error") {
      has_error = true;
      error = value;
    }
  });
  if (has_error) {
    st.stream_error = std::string(payload);
    return;
  }
  if (is_array_span(choices)) {
    std::string_view first = Scanner::first_element(choices);
    std::string_view delta, finish;
    if (is_object_span(first)) {
      Scanner::members(first, [&](std::string_view key, std::string_view value) {
        if (key == "delta") {
          delta = value;
        } else if (key == "finish_reason") {
          finish = value;
        }
      });
    }
    const bool finishes = finish.size() > 2 && finish.front() == '"';  // a text that is not empty
    const std::size_t content_before = st.content.size(), reasoning_before = st.reasoning.size();
    const std::size_t calls_before = fragments_size(st.fragments);
    if (is_object_span(delta)) {
      std::string_view content, reasoning, reasoning_content, tool_calls;
      Scanner::members(delta, [&](std::string_view key, std::string_view value) {
        if (key == "content") {
          content = value;
        } else if (key == "reasoning") {
          reasoning = value;
        } else if (key == "reasoning_content") {
          reasoning_content = value;
        } else if (key == "tool_calls") {
          tool_calls = value;
        }
      });
      const std::size_t before = st.content.size();
      if (Scanner::append_string(content, st.content)) out.append(st.content, before);
      if (!Scanner::append_string(reasoning, st.reasoning)) Scanner::append_string(reasoning_content, st.reasoning);
      if (is_array_span(tool_calls)) {
        if (auto merged = merge_tool_call_deltas(st.fragments, parse_span(delta)); !merged) st.fault = merged.error();
      }
    }
    // A finish stays a finish through the pieces that only say they are not the last (an empty
    // delta with the usage, say); only more of the answer after it reopens the answer.
    if (finishes) {
      st.finished = true;
    } else if (st.content.size() != content_before || st.reasoning.size() != reasoning_before ||
               fragments_size(st.fragments) != calls_before) {
      st.finished = false;
    }
  }
  if (is_object_span(usage)) st.usage = parse_usage(parse_span(document));
}

}  // namespace

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string feed_stream_chunk(StreamState& st, std::string_view chunk) {
  std::string out;
  if (st.fault) return out;
  std::size_t pos = 0;
  // A line begun in an earlier piece is completed first; whole lines are read from the piece
  // itself, and only an unfinished last line is kept.
  if (!st.line_buffer.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (nl == nullptr) {
      st.line_buffer.append(chunk);
      pos = chunk.size();
    } else {
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
      st.line_buffer.append(chunk.substr(0, pos));
      handle_line(st, st.line_buffer, out);
      st.line_buffer.clear();
    }
  }
  while (!st.fault && pos < chunk.size()) {
    const void* nl = std::memchr(chunk.data() + pos, '\n', chunk.size() - pos);
    if (nl == nullptr) {
      st.line_buffer.append(chunk.substr(pos));
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
    handle_line(st, chunk.substr(pos, end - pos), out);
    pos = end;
  }
  if (!st.fault && st.line_buffer.size() > st.max_line)
    st.fault = fmt::format("stream line longer than {} bytes", st.max_line);
  return out;
}

std::expected<std::unique_ptr<net::Exchange>, LlmError> send_with_timeout(const ModelClient& client,
                                                                          const net::Request& request,
                                                                          std::uint64_t seconds,
                                                                          std::string_view model, bool streamed) {
  const HttpSettings http = client.http();
  net::Limits limits;
  limits.connect = http.connect;
  std::uint64_t unit = static_cast<std::uint64_t>(std::max<std::int64_t>(http.head_unit.count(), 1));
  // A deadline that cannot be represented means no limit.
  if (seconds <= static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()) / unit)
    limits.head = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * unit));
  // A streamed answer has no total limit, only the head and idle limits.
  limits.total = streamed ? std::chrono::milliseconds(0) : http.total;
  limits.idle = streamed ? http.stream_idle : std::chrono::milliseconds(0);
  limits.max_body = http.max_body;
  auto ex = net::Exchange::start(request, limits, task_values().stop);
  if (ex) return std::move(*ex);
  const net::Error& err = ex.error();
  if (err.kind == net::ErrorKind::head_timeout) {
    util::logf("LLM", "✗ TIMEOUT | {} hat nach {} s nicht geantwortet", model, seconds);
    LlmError e;
    e.code = "TIMEOUT";
    e.message = textf("err_timeout", {fmt::format("{} s", seconds)});
    e.model = std::string(model);
    return std::unexpected(e);
  }
  return std::unexpected(network_error_code(err, model));
}

std::expected<Answer, LlmError> read_answer(net::Exchange& response, std::string_view model,
                                            const std::vector<ChatMessage>& messages, const DeltaCallback& on_delta,
                                            const std::optional<NativeToolSet>& tools, std::size_t max_line,
                                            std::uint64_t idle_secs) {
  auto fault_error = [&](const std::string& what) {
    LlmError e;
    e.code = "INVALID_RESPONSE";
    e.status = 200;
    e.model = std::string(model);
    e.message = textf("response_unreadable", {what});
    return e;
  };
  auto transport_error = [&](const net::Error& err) {
    if (err.kind == net::ErrorKind::idle_timeout) {
      LlmError e;
      e.code = "TIMEOUT";
      e.message = textf("err_timeout", {fmt::format("{} s", idle_secs)});
      e.model = std::string(model);
      return e;
    }
    return network_error_code(err, model);
  };

  bool stream_mode = false;
  if (const std::string* ct = response.header("content-type")) {
    bool visible = true;
    for (unsigned char c : *ct)
      if ((c < 0x20 || c > 0x7E) && c != '\t') visible = false;
    stream_mode = visible && ct->find("text/event-stream") != std::string::npos;
  }

  if (stream_mode) {
    StreamState st;
    st.max_line = max_line;
    FinalAnswerStream final_answer;
    while (true) {
      auto chunk = response.next_chunk();
      if (!chunk) return std::unexpected(transport_error(chunk.error()));
      if (!*chunk) {
        feed_stream_chunk(st, "\n");
        break;
      }
      std::string piece = feed_stream_chunk(st, **chunk);
      // A final-answer call's answer goes on as it arrives, like an answer written as text.
      if (!st.fault && tools && on_delta)
        for (const auto& f : st.fragments)
          if (!f.name.empty()) {
            piece += final_answer.next(f.name, f.arguments);
            break;
          }
      // The text that came before a fault is the answer's as far as it goes, however the pieces
      // happened to be cut.
      if (!piece.empty() && on_delta) on_delta(piece);
      if (st.fault) return std::unexpected(fault_error(*st.fault));
    }
    if (st.fault) return std::unexpected(fault_error(*st.fault));
    if (st.stream_error) {
      auto value = nlohmann::json::parse(*st.stream_error, nullptr, false);
      std::uint16_t status = value.is_discarded() ? 502 : error_status_of(value);
      return std::unexpected(provider_error_code(status, *st.stream_error, model));
    }
    // The body's end ends the answer once the provider gave its finish reason, whether or not
    // the end mark followed; without either it broke off and what came is not the whole answer.
    if (!st.done && !st.finished) return std::unexpected(stream_cut_error(model));
    // Counts the provider reported win over the estimate; only what it left out is estimated.
    if (st.usage.completion_tokens == 0) {
      if (!st.usage.reported || st.usage.prompt_tokens == 0) st.usage.prompt_tokens = message_chars(messages) / 4;
      st.usage.completion_tokens = char_count(st.content) / 4;
    }
    std::string visible = strip_thought_prefix(st.content);
    std::vector<ToolCall> calls = finish_fragments(st.fragments);
    if (!calls.empty() && tools) return Answer{st.usage, finish_tool_calls(model, *tools, calls, visible)};
    if (!visible.empty()) return Answer{st.usage, visible, reply_tail(st.content)};
    std::string_view reasoning = trim_ws(st.reasoning);
    if (!reasoning.empty()) return Answer{st.usage, "Thought: " + std::string(reasoning)};
    LlmError e;
    e.code = "EMPTY_RESPONSE";
    e.status = 200;
    e.model = std::string(model);
    e.message = text("model_empty");
    return std::unexpected(e);
  }

  // Plain mode.
  std::string body;
  if (auto all = response.read_all()) {
    body = sanitize_utf8(*all);
  } else if (all.error().is_timeout() || all.error().kind == net::ErrorKind::cancelled) {
    return std::unexpected(transport_error(all.error()));
  }
  if (tools) {
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    const nlohmann::json* message = nullptr;
    if (const nlohmann::json* choices = member(value, "choices"); choices && choices->is_array() && !choices->empty())
      message = member((*choices)[0], "message");
    std::vector<ToolCall> calls = message ? message_tool_calls(*message) : std::vector<ToolCall>{};
    if (!calls.empty()) {
      std::string content;
      if (const nlohmann::json* c = member(*message, "content"); c && c->is_string()) content = c->get<std::string>();
      std::string reply = finish_tool_calls(model, *tools, calls, strip_thought_prefix(content));
      return Answer{parse_usage(value), reply};
    }
  }
  std::string tail;
  auto reply = parse_answer_body(body, model, &tail);
  if (!reply) return std::unexpected(reply.error());
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  return Answer{parse_usage(value), *reply, tail};
}

}  // namespace velk::llm_client
