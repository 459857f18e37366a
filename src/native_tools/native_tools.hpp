#pragma once
// The tools the agents offer to models with native function calling: schema builders, the code
// agent's twenty tools, the chat agent's 43 tools, and the JSON forms each provider API expects.
// The model client builds its requests' "tools" with the forms here. All JSON objects keep their
// keys sorted by byte value; key order carries no meaning for any reader.
#include "native_tools/records.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::native_tools {

using NativeTool = ToolSpec;  // name, description, parameters (input_schema)
using NativeCall = ToolCall;

struct ParamSpec {
  std::string name;
  std::string description;
  bool required = false;
};

nlohmann::json string_property(std::string_view description);
nlohmann::json integer_property(std::string_view description);
nlohmann::json boolean_property(std::string_view description);

// {"type": "object", "properties": properties, "required": [names in the order given]}.
nlohmann::json typed_object_schema(nlohmann::json properties, const std::vector<std::string>& required);
// An object schema of string parameters; a name given twice keeps its later description, while
// "required" keeps every marked name as given.
nlohmann::json parameter_schema(const std::vector<ParamSpec>& params);
// A tool without parameters: {"type": "object", "properties": {}} and no "required".
NativeTool object_schema(std::string name, std::string description);

// The code agent's twenty tools in catalogue order.
std::vector<NativeTool> code_tool_specs();
// The code agent's tool catalogue, built once on first use and shared: its twenty tools and, as its
// render function, calls_as_text, which writes a reply's native calls in the code agent's own
// text form (native_tools/calls_as_text.hpp) for the turn's parser to read.
const NativeToolSet& tool_catalogue();

// The chat agent's 43 tools in catalogue order, built once per process.
const std::vector<NativeTool>& chat_tool_specs();

// The provider forms, the one source of every request's "tools": OpenRouter and the OpenAI-compatible
// providers take the chat-completions form, the local model server its own, Anthropic the messages
// form. Chat-completions and Anthropic order the tools by name (byte order); the local model
// server keeps the catalogue order.
nlohmann::json chat_tools_json(const std::vector<NativeTool>& tools);
nlohmann::json local_tools_json(const std::vector<NativeTool>& tools);
nlohmann::json anthropic_tools_json(const std::vector<NativeTool>& tools);

}  // namespace velk::native_tools
