#pragma once
// Native tool calls: whether a call offers them, reading them from streamed deltas and complete
// messages, checking them against the tool specs (a model with two faulty answers in a row gets no
// native tools any more), and rendering them in the agents' text format (Thought / Action /
// Action Input / Final Answer).
#include "llm_client/records.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::llm_client {

// Process-wide switch mirrored from the setting `native_tools` (on until settings are applied).
void set_native_tools_enabled(bool enabled);
bool native_tools_enabled();

std::optional<NativeToolSet> supports_native_tools(std::string_view model);
void mark_no_native_tools(std::string_view model);
void mark_model_tools(std::string_view model, bool supports);
// Forgets every learned mark and strike (tests).
void reset_tool_marks();

// Bound on the fragments one stream may create (a hostile "index" cannot make it allocate more).
inline constexpr std::size_t kMaxToolCallFragments = 256;

// Merges one streamed delta; an error when an index is beyond the bound.
std::expected<void, std::string> merge_tool_call_deltas(std::vector<ToolCallFragment>& fragments,
                                                        const nlohmann::json& delta);
std::vector<ToolCall> finish_fragments(const std::vector<ToolCallFragment>& fragments);
std::vector<ToolCall> message_tool_calls(const nlohmann::json& message);
bool is_faulty_tool_call(const std::vector<ToolSpec>& specs, const ToolCall& call);
std::string finish_tool_calls(std::string_view model, const NativeToolSet& tools, const std::vector<ToolCall>& calls,
                              const std::string& text);

// Text format.
std::string render_tool_calls(const std::vector<ToolCall>& calls, const std::string& text);
std::string action_input_text(const ToolCall& call);
nlohmann::json parse_tool_arguments(const nlohmann::json& value);

// A tool set that renders with render_tool_calls.
NativeToolSet make_tool_set(std::vector<ToolSpec> specs);

}  // namespace velk::llm_client
