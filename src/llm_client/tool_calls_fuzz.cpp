// Fuzz target: tool calls as models send them. The input is a message or delta object (strict
// JSON when it parses, else its text as one call's arguments); assembling, reading and rendering
// the calls must never crash, however deep or odd the arguments are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "llm_client/tool_calls.hpp"

using namespace velk::llm_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<ToolCallFragment> fragments;
  if (auto parsed = velk::json::parse(text)) {
    (void)merge_tool_call_deltas(fragments, *parsed);
    for (const auto& call : message_tool_calls(*parsed)) (void)action_input_text(call);
    (void)parse_tool_arguments(*parsed);
  }
  fragments.push_back(ToolCallFragment{"write_file", text});
  fragments.push_back(ToolCallFragment{"search", text});
  const std::vector<ToolCall> calls = finish_fragments(fragments);
  for (const auto& call : calls) (void)action_input_text(call);
  (void)render_tool_calls(calls, text.substr(0, 64));
  return 0;
}
