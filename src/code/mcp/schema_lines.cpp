/*
 * Turns a tool's JSON into short text, checking the kind of each value before reading it, so that
 * an unexpected kind gives a default or an empty list.
 */
#include "code/mcp/schema_lines.hpp"

#include <algorithm>
#include <array>

namespace velk::code::mcp {

std::string schema_property_line(std::string_view name, const nlohmann::json& schema,
                                 const std::vector<std::string>& required) {
  std::string type = "any";
  if (schema.is_object()) {
    auto t = schema.find("type");
    auto e = schema.find("enum");
    // A `type` that is a list, such as ["string", "null"], fails the string test; the enum is
    // tried next, and without one "any" stays.
    if (t != schema.end() && t->is_string()) type = t->get<std::string>();
    else if (e != schema.end() && e->is_array()) type = "enum";
  }
  bool is_required = std::find(required.begin(), required.end(), name) != required.end();
  return std::string(name) + (is_required ? "*" : "") + ": " + type;
}

std::vector<std::pair<std::string, std::string>> text_map(const nlohmann::json& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
  return out;
}

}  // namespace velk::code::mcp
