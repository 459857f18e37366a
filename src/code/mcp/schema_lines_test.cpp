/*
 * Checks both conversions on literal JSON: a table of schemas with their expected lines, and one
 * object holding a number, a string, a boolean, a null and a nested object.
 */
#include "code/mcp/schema_lines.hpp"

#include <gtest/gtest.h>

namespace velk::code::mcp {
namespace {

using nlohmann::json;

using Strings = std::vector<std::string>;

TEST(SchemaPropertyLine, WritesNameMarkAndType) {
  // `pathx` in the table stays unmarked, which shows that names are compared whole and not by
  // prefix.
  Strings required = {"path"};
  struct Case {
    std::string name;
    json schema;
    std::string line;
  };
  std::vector<Case> cases = {
      {"path", {{"type", "string"}}, "path*: string"},
      {"mode", {{"enum", {"a", "b"}}}, "mode: enum"},
      {"x", json::object(), "x: any"},
      {"y", {{"type", {"string", "null"}}, {"enum", {"a"}}}, "y: enum"},
      {"z", {{"type", {"string", "null"}}}, "z: any"},
      {"pathx", {{"type", "integer"}}, "pathx: integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(code::mcp::schema_property_line(c.name, c.schema, required), c.line);
}

TEST(TextMap, TurnsValuesIntoTexts) {
  nlohmann::json env = {{"PORT", 8080}, {"NAME", "x"}, {"ON", true}, {"NULL", nullptr}, {"OBJ", {{"a", 1}}}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs come back sorted by key, not as written above, because nlohmann's default object
  // type orders its keys.
  EXPECT_EQ(code::mcp::text_map(env),
            (Pairs{{"NAME", "x"}, {"NULL", "null"}, {"OBJ", "{\"a\":1}"}, {"ON", "true"}, {"PORT", "8080"}}));
  EXPECT_TRUE(code::mcp::text_map(json::array({1})).empty());
}

}  // namespace
}  // namespace velk::code::mcp
