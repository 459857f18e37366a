#pragma once
// The records of native tool calling: a tool's specification, one call a model made, and the set
// of tools an agent offers. The model client uses them under its own names (llm_client/records.hpp)
// and builds the provider forms from this module, so they live here, below it.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::native_tools {

struct ToolCall {
  std::string name;
  nlohmann::json arguments;
};

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // {"properties": {...}, "required": [...]}
};

struct NativeToolSetData {
  std::vector<ToolSpec> specs;
  std::function<std::string(const std::vector<ToolCall>&, const std::string&)> render;
};
// Shared read-only by reference counting.
using NativeToolSet = std::shared_ptr<const NativeToolSetData>;

}  // namespace velk::native_tools
