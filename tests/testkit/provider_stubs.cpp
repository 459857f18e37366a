/*
 * Builds the JSON bodies and replies that stand in for OpenRouter, Anthropic and the free
 * providers, and picks the paths a free-provider stub answers on. The builders keep no state: they
 * return values, and a test queues the finished reply on a stub. A streamed Anthropic answer is
 * put together from the event builders in the order message_start, block start, deltas,
 * block_stop, message_delta, message_stop, then wrapped by stream(). Nothing here checks that
 * order.
 */
#include "testkit/provider_stubs.hpp"

namespace velk::testkit {

nlohmann::json openrouter_model(std::string id, std::string prompt_price, std::string completion_price,
                                std::uint64_t context_length, std::int64_t created) {
  nlohmann::json m = {{"id", id}, {"name", id}, {"context_length", context_length}, {"created", created}};
  // One price is enough to write the object; the other then stands in it as an empty string.
  // Prices "0.000001" and "" give {"prompt": "0.000001", "completion": ""}.
  if (!prompt_price.empty() || !completion_price.empty())
    m["pricing"] = {{"prompt", prompt_price}, {"completion", completion_price}};
  m["architecture"] = {{"input_modalities", {"text"}}, {"output_modalities", {"text"}}};
  return m;
}

Reply openrouter_models_reply(const std::vector<nlohmann::json>& models) {
  return json_reply(nlohmann::json{{"data", models}});
}

Reply openrouter_key_reply(bool free_tier) {
  return json_reply(nlohmann::json{{"data", {{"label", "sk-or-v1-...", }, {"is_free_tier", free_tier}, {"usage", 0}}}});
}

AnthropicStub::AnthropicStub() = default;

nlohmann::json AnthropicStub::message(const std::vector<nlohmann::json>& content, std::uint64_t input_tokens,
                                      std::uint64_t output_tokens, std::uint64_t cache_read,
                                      std::uint64_t cache_write) {
  // The stop reason is the same whatever blocks the content holds, tool calls included.
  return {{"id", "msg_1"},
          {"type", "message"},
          {"role", "assistant"},
          {"content", content},
          {"stop_reason", "end_turn"},
          {"usage",
           {{"input_tokens", input_tokens},
            {"output_tokens", output_tokens},
            {"cache_read_input_tokens", cache_read},
            {"cache_creation_input_tokens", cache_write}}}};
}

nlohmann::json AnthropicStub::text_block(std::string text) { return {{"type", "text"}, {"text", text}}; }

nlohmann::json AnthropicStub::tool_use_block(std::string name, nlohmann::json input) {
  // tool_start() writes the same fixed id, so a whole answer and a streamed one name the call
  // alike.
  return {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", input}};
}

Reply AnthropicStub::stream(const std::vector<nlohmann::json>& events) {
  Reply r;
  r.content_type = "text/event-stream";
  r.chunked = true;
  // The event name is read from the payload, so the two cannot disagree. An event without a "type"
  // gets an empty name, and one that is not an object makes value() throw.
  for (const auto& e : events) r.chunks.push_back("event: " + e.value("type", std::string()) + "\ndata: " + e.dump() + "\n\n");
  return r;
}

nlohmann::json AnthropicStub::message_start(std::uint64_t input_tokens, std::uint64_t cache_read) {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", nlohmann::json::array()},
            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}, {"cache_read_input_tokens", cache_read}}}}}};
}

nlohmann::json AnthropicStub::text_start(int index) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}};
}

nlohmann::json AnthropicStub::text_delta(int index, std::string text) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}

nlohmann::json AnthropicStub::tool_start(int index, std::string name) {
  // The input starts as an empty object; the arguments follow as json_delta() pieces.
  return {{"type", "content_block_start"},
          {"index", index},
          {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", name}, {"input", nlohmann::json::object()}}}};
}

// The piece goes out as a string and is not parsed, so it may break off anywhere: {"a": and then
// 1} make up one input.
nlohmann::json AnthropicStub::json_delta(int index, std::string partial_json) {
  return {{"type", "content_block_delta"},
          {"index", index},
          {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}};
}

nlohmann::json AnthropicStub::block_stop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }

nlohmann::json AnthropicStub::message_delta(std::uint64_t output_tokens) {
  return {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", output_tokens}}}};
}

nlohmann::json AnthropicStub::message_stop() { return {{"type", "message_stop"}}; }

FreeProviderStub::FreeProviderStub(std::string provider) {
  if (provider == "gemini") {
    chat_path_ = "/v1beta/openai/chat/completions";
    models_path_ = "/v1beta/openai/models";
  } else if (provider == "github") {
    chat_path_ = "/inference/chat/completions";
    models_path_ = "/catalog/models";
  } else {
    // Any other name ends up here without an error, so a misspelt provider gets these paths too.
    chat_path_ = "/v1/chat/completions";
    models_path_ = "/v1/models";
  }
}

CloudStub::CloudStub() = default;

}  // namespace velk::testkit
