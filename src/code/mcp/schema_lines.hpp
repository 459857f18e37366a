#pragma once
// MCP schema lines and text maps.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::mcp {

// "name*: type" for one property of an MCP tool's input schema ("*" only when required).
std::string schema_property_line(std::string_view name, const nlohmann::json& schema,
                                 const std::vector<std::string>& required);
// (key, text) pairs of a JSON object in its order: strings as they are, other values as compact
// JSON. A value that is not an object gives none.
std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::json& value);

}  // namespace velk::code::mcp
