#pragma once
// Anthropic's messages interface, the one paid provider without a chat-completions interface.
// The answer is read whole; when the task has a delta callback it is streamed (server-sent
// events) and each text piece goes to the callback. Tool calls end up in the agents' text form.
#include "llm_client/client.hpp"
#include "llm_client/records.hpp"
#include "llm_client/stream_reader.hpp"

#include <expected>
#include <string>
#include <vector>

namespace velk::llm_client {

std::expected<Answer, LlmError> anthropic_messages_request(const std::string& key, const std::string& model,
                                                           const ModelClient& client,
                                                           const ChatCompletionRequest& request);

// The request body (without "stream").
nlohmann::json anthropic_request_body(const std::string& model, const ChatCompletionRequest& request,
                                      const std::optional<NativeToolSet>& tools);
std::vector<ToolCall> anthropic_tool_uses(const nlohmann::json& content);
// The tools in the messages form: [{"name", "description", "input_schema"}].
nlohmann::json anthropic_tools_json(const NativeToolSet& tools);

}  // namespace velk::llm_client
