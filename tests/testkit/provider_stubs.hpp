#pragma once
// Loopback stubs of the model providers beyond the chat-completions ones of stub_server.hpp:
//   OpenRouter's model list (GET /api/v1/models) and key information (GET /api/v1/key), on the
//     OpenRouterStub itself;
//   AnthropicStub - POST /v1/messages, a whole JSON answer or server-sent events;
//   FreeProviderStub - a free provider's OpenAI-compatible chat address and its model list, at the
//     paths of Gemini, Cerebras, Mistral or GitHub Models;
//   CloudStub - the maker's cloud ratings (GET /api/ai/ratings).
#include "testkit/stub_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::testkit {

// ---- OpenRouter ------------------------------------------------------------------------------

inline constexpr const char* kOpenRouterModelsPath = "/api/v1/models";
inline constexpr const char* kOpenRouterKeyPath = "/api/v1/key";

// One element of OpenRouter's "data": prices are strings of dollars per token; an empty price
// leaves "pricing" out.
nlohmann::json openrouter_model(std::string id, std::string prompt_price, std::string completion_price,
                                std::uint64_t context_length = 0, std::int64_t created = 0);
Reply openrouter_models_reply(const std::vector<nlohmann::json>& models);
// {"data": {"is_free_tier": free_tier, ...}}
Reply openrouter_key_reply(bool free_tier);

// ---- Anthropic -------------------------------------------------------------------------------

class AnthropicStub : public StubServer {
 public:
  AnthropicStub();
  static constexpr const char* kPath = "/v1/messages";
  void push(Reply reply) { script("POST", kPath, std::move(reply)); }
  std::vector<RecordedRequest> message_requests() const { return requests_to(kPath); }

  // A whole answer: content blocks and usage.
  static nlohmann::json message(const std::vector<nlohmann::json>& content, std::uint64_t input_tokens,
                                std::uint64_t output_tokens, std::uint64_t cache_read = 0,
                                std::uint64_t cache_write = 0);
  static nlohmann::json text_block(std::string text);
  static nlohmann::json tool_use_block(std::string name, nlohmann::json input);
  // Server-sent events: "event: <type>\ndata: <payload>\n\n" per event, one chunk each.
  static Reply stream(const std::vector<nlohmann::json>& events);
  static nlohmann::json message_start(std::uint64_t input_tokens, std::uint64_t cache_read = 0);
  static nlohmann::json text_start(int index);
  static nlohmann::json text_delta(int index, std::string text);
  static nlohmann::json tool_start(int index, std::string name);
  static nlohmann::json json_delta(int index, std::string partial_json);
  static nlohmann::json block_stop(int index);
  static nlohmann::json message_delta(std::uint64_t output_tokens);
  static nlohmann::json message_stop();
};

// ---- free providers --------------------------------------------------------------------------

class FreeProviderStub : public StubServer {
 public:
  // "gemini", "cerebras", "mistral" or "github": the paths that provider uses.
  explicit FreeProviderStub(std::string provider);
  const std::string& chat_path() const { return chat_path_; }
  const std::string& models_path() const { return models_path_; }
  void push_chat(Reply reply) { script("POST", chat_path_, std::move(reply)); }
  void push_models(Reply reply) { script("GET", models_path_, std::move(reply)); }
  std::vector<RecordedRequest> chat_requests() const { return requests_to(chat_path_); }
  std::vector<RecordedRequest> model_requests() const { return requests_to(models_path_); }

 private:
  std::string chat_path_;
  std::string models_path_;
};

// ---- the maker's cloud -----------------------------------------------------------------------

class CloudStub : public StubServer {
 public:
  CloudStub();
  static constexpr const char* kRatingsPath = "/api/ai/ratings";
  void push_ratings(Reply reply) { script("GET", kRatingsPath, std::move(reply)); }
};

}  // namespace velk::testkit
