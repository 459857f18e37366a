// Fuzz target: the local API's request decoder. The input is a POST /v1/chat/completions body from
// a program on this computer; the decoder must refuse or take it without crashing, and what it
// takes must turn into every provider's message form (native and text) the same way each time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm_client/messages.hpp"
#include "proxy/chat_endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = velk::proxy::decode_chat_request("application/json", body);
  if (!decoded) {
    const int status = decoded.error().status;
    if (status != 400 && status != 422) std::abort();
    return 0;
  }
  const auto& messages = decoded->request.messages;
  for (bool native : {true, false}) {
    const auto chat = velk::llm_client::to_provider_messages("anthropic/claude-x", messages, native);
    const auto anthropic = velk::llm_client::anthropic_messages(messages, native);
    if (!chat.is_array() || !anthropic.is_array()) std::abort();
    (void)chat.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)anthropic.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  for (const auto& m : velk::llm_client::flatten_tool_turns(messages))
    if (!m.tool_calls.empty() || m.role == "tool") std::abort();
  return 0;
}
