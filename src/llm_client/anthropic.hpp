#pragma once
// Anthropic's messages interface, the one paid provider without a chat-completions interface.
// The answer is read whole; when the task has a delta callback it is streamed (server-sent
// events) and each text piece goes to the callback. Tool calls end up in the agents' text form.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"
#include "llm_client/stream_reader.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

// Anthropic's streamed answer (server-sent events), fed piece by piece as the network delivers it.
// Lines are cleaned of broken UTF-8 only once they are whole, so a character split across two
// reads arrives intact; an event nested deeper than the JSON layer allows, or a tool input that
// grows so, ends the read with a fault instead of being walked.
struct AnthropicStream {
  struct Block {
    std::string type;
    std::string name;
    bool has_name = false;
    std::string input_json;  // the input_json_delta pieces
    nlohmann::json input;    // from content_block_start
  };
  std::size_t max_line = 8u << 20;
  Usage usage;
  std::string text;
  std::map<std::int64_t, Block> blocks;
  std::optional<std::string> stream_error;  // the provider's "error" event
  std::optional<std::string> fault;         // the stream broke a bound; the read ends
  bool stopped = false;                     // the stop reason or the end event "message_stop" came
  std::string line_buffer;
};

// Handles one body piece; returns the answer text its complete lines carried.
std::string feed_anthropic_stream(AnthropicStream& stream, std::string_view chunk);
// The end of the body: a last line without its line end is handled; returns its text.
std::string finish_anthropic_stream(AnthropicStream& stream);
// The finished stream's tool calls, in block order (a fault when an input nests too deep).
std::vector<ToolCall> anthropic_stream_calls(AnthropicStream& stream);

std::expected<Answer, LlmError> anthropic_messages_request(const std::string& key, const std::string& model,
                                                           const ModelClient& client,
                                                           const ChatCompletionRequest& request);

// The request body (without "stream").
nlohmann::json anthropic_request_body(const std::string& model, const ChatCompletionRequest& request,
                                      const std::optional<NativeToolSet>& tools);
std::vector<ToolCall> anthropic_tool_uses(const nlohmann::json& content);

}  // namespace velk::llm_client
