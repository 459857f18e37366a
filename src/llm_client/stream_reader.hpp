#pragma once
// Sending a provider request with a limit on the response head, and reading the accepted answer:
// server-sent events piece by piece (each piece of answer text goes to the delta callback), or one
// JSON document.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"
#include "llm_client/task_scope.hpp"
#include "net/http_client.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::llm_client {

struct StreamState {
  Usage usage;
  std::string line_buffer;
  std::string content;
  std::string reasoning;
  std::vector<ToolCallFragment> fragments;
  std::optional<std::string> stream_error;
  bool done = false;      // the end mark "[DONE]" came
  // A choice carried a finish reason ("stop", "length", ...) and no piece of the answer came after.
  bool finished = false;
  // Set when the stream breaks a bound (an over-long line, too many tool calls); ends the read.
  std::optional<std::string> fault;
  std::size_t max_line = 8u << 20;
};

// Handles one body piece; returns the answer text its complete lines carried.
std::string feed_stream_chunk(StreamState& state, std::string_view chunk);

// Sends the request; waits at most `seconds` (in units of the client's head_unit) for the head.
// `streamed`: the request asked for a streamed answer (no total limit, an idle limit instead).
std::expected<std::unique_ptr<net::Exchange>, LlmError> send_with_timeout(const ModelClient& client,
                                                                          const net::Request& request,
                                                                          std::uint64_t seconds,
                                                                          std::string_view model, bool streamed);

// The usage and the reply text, and the white space that ended the reply's visible text, which
// the text leaves off (see reply_tail). Named like the pair it was, which callers still read.
struct Answer {
  Usage first;
  std::string second;
  std::string tail;
};

std::expected<Answer, LlmError> read_answer(net::Exchange& response, std::string_view model,
                                            const std::vector<ChatMessage>& messages, const DeltaCallback& on_delta,
                                            const std::optional<NativeToolSet>& tools,
                                            std::size_t max_line = 8u << 20, std::uint64_t idle_secs = 45);

// UTF-8 text with invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace velk::llm_client
