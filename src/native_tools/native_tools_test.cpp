#include "native_tools/native_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::native_tools {
namespace {

std::vector<std::string> names_of(const nlohmann::json& form, bool anthropic = false) {
  std::vector<std::string> out;
  for (const auto& e : form) out.push_back(anthropic ? e["name"].get<std::string>() : e["function"]["name"].get<std::string>());
  return out;
}

const NativeTool& find(const std::vector<NativeTool>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + std::string(name));
}

TEST(Schemas, Builders) {
  EXPECT_EQ(string_property("Path").dump(), R"({"description":"Path","type":"string"})");
  EXPECT_EQ(integer_property("N").dump(), R"({"description":"N","type":"integer"})");
  EXPECT_EQ(boolean_property("B").dump(), R"({"description":"B","type":"boolean"})");
  EXPECT_EQ(typed_object_schema(nlohmann::json::object(), {}).dump(), R"({"properties":{},"required":[],"type":"object"})");
  auto schema = parameter_schema({{"b", "first", true}, {"a", "A", false}, {"b", "later", true}});
  EXPECT_EQ(schema.dump(),
            R"({"properties":{"a":{"description":"A","type":"string"},"b":{"description":"later","type":"string"}},)"
            R"("required":["b","b"],"type":"object"})");
  auto none = object_schema("read_page", "Read.");
  EXPECT_EQ(none.input_schema.dump(), R"({"properties":{},"type":"object"})");
}

TEST(CodeCatalogue, ToolsAndSchemas) {
  auto tools = code_tool_specs();
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front().name, "read");
  EXPECT_EQ(tools.back().name, "done");
  EXPECT_EQ(find(tools, "list").input_schema["required"], nlohmann::json::array());
  EXPECT_EQ(find(tools, "done").input_schema["required"], nlohmann::json::array());
  EXPECT_EQ(find(tools, "edit").input_schema["required"], (nlohmann::json{"path", "old", "new"}));
  EXPECT_EQ(find(tools, "task").input_schema["required"], (nlohmann::json{"description", "prompt"}));
  EXPECT_EQ(find(tools, "mcp").input_schema["properties"]["arguments"].dump(),
            R"({"description":"Arguments","type":"object"})");
  std::vector<std::string> grep_keys;
  for (const auto& [key, value] : find(tools, "grep").input_schema["properties"].items()) grep_keys.push_back(key);
  EXPECT_EQ(grep_keys, (std::vector<std::string>{"after", "before", "context", "glob", "head_limit", "ignore_case",
                                                 "multiline", "offset", "output_mode", "path", "pattern", "type"}));
  EXPECT_EQ(find(tools, "grep").input_schema["properties"]["output_mode"]["description"],
            "files (default) | content | count");
}

TEST(CodeCatalogue, OneSetRenderedAsTheCodeAgentsText) {
  const NativeToolSet& set = tool_catalogue();
  EXPECT_EQ(&tool_catalogue(), &set);  // built once, shared
  ASSERT_EQ(set->specs.size(), 20u);
  std::vector<NativeCall> calls = {{"read", {{"path", "a"}}}, {"bash", {{"command", "ls"}}}};
  EXPECT_EQ(set->render(calls, ""), "<read path=\"a\"/>\n\n<bash>\nls\n</bash>");
  EXPECT_EQ(set->render(calls, "  I look.\n"), "I look.\n\n<read path=\"a\"/>\n\n<bash>\nls\n</bash>");
  EXPECT_EQ(set->render({}, "  only text \n"), "only text");
}

TEST(ChatCatalogue, FortyThreeTools) {
  const auto& tools = chat_tool_specs();
  ASSERT_EQ(tools.size(), 43u);
  EXPECT_EQ(tools.front().name, "run_command");
  EXPECT_EQ(tools.back().name, "final_answer");
  EXPECT_EQ(&chat_tool_specs(), &tools);  // one value for the whole process
  EXPECT_EQ(find(tools, "mail_list").input_schema["required"], nlohmann::json::array());
  EXPECT_EQ(find(tools, "calendar_add").input_schema["required"], (nlohmann::json{"title", "start"}));
  EXPECT_EQ(find(tools, "click").input_schema["properties"]["target"].dump(), R"({"type":"string"})");
  EXPECT_EQ(find(tools, "mail_read").input_schema["properties"]["number"].dump(),
            R"({"description":"Number","type":"string"})");
  EXPECT_EQ(find(tools, "run_command").input_schema.dump(),
            R"({"properties":{"command":{"type":"string"}},"required":["command"],"type":"object"})");
  for (auto name : {"read_page", "list_windows", "read_screen", "screenshot"})
    EXPECT_EQ(find(tools, name).input_schema.dump(), R"({"properties":{},"type":"object"})") << name;
  EXPECT_EQ(find(tools, "scroll").input_schema.dump(),
            R"({"properties":{"direction":{"enum":["down","up"],"type":"string"}},"required":["direction"],"type":"object"})");
  EXPECT_EQ(find(tools, "final_answer").input_schema.dump(),
            R"({"properties":{"answer":{"description":"Answer to the user","type":"string"},)"
            R"("verification":{"description":"Only when asked to verify","enum":["PASS","FAIL"],"type":"string"}},)"
            R"("required":["answer"],"type":"object"})");
  EXPECT_EQ(find(tools, "zorv_guide").input_schema["properties"]["app"]["description"], "App, e.g. pixelzorv");
  EXPECT_EQ(find(tools, "mcp").input_schema["properties"]["arguments"]["description"], "Arguments as a JSON object");
  int without_texts = 0;
  for (const auto& t : tools) {
    bool any_text = false;
    for (const auto& p : t.input_schema["properties"]) any_text = any_text || p.contains("description");
    if (!any_text && !t.input_schema["properties"].empty()) ++without_texts;
  }
  EXPECT_EQ(without_texts, 20 + 1);  // the 24 minus the four tools without parameters, plus scroll
}

// What the chat agent is told of its tools holds on this system: a shared file reaches the user on
// this computer, and no tool speaks of Windows or of its sandbox.
TEST(ChatCatalogue, ToolTextsNameThisSystem) {
  const auto& tools = chat_tool_specs();
  EXPECT_EQ(find(tools, "share_file").description,
            "Hand a finished file (program, PDF, image, archive) to the user on this computer.");
  for (const auto& t : tools) {
    const std::string texts = t.description + " " + t.input_schema.dump();
    EXPECT_EQ(texts.find("Windows"), std::string::npos) << t.name;
    EXPECT_EQ(texts.find("WSL"), std::string::npos) << t.name;
  }
}

TEST(ProviderForms, OrderOfTheTools) {
  auto tools = code_tool_specs();
  EXPECT_EQ(names_of(chat_tools_json(tools)),
            (std::vector<std::string>{"ask", "bash", "bash_output", "done", "edit", "fetch", "glob", "grep", "kill",
                                      "list", "mcp", "open", "patch", "plan", "read", "search", "task", "todos",
                                      "tools_detail", "write"}));
  auto local = names_of(local_tools_json(tools));
  EXPECT_EQ(local.front(), "read");
  EXPECT_EQ(local.back(), "done");
  auto chat = names_of(anthropic_tools_json(chat_tool_specs()), true);
  auto mcp = std::find(chat.begin(), chat.end(), "mcp");
  ASSERT_NE(mcp, chat.end());
  EXPECT_EQ(*(mcp + 1), "mcp_detail");
  EXPECT_EQ(chat_tools_json({}), nlohmann::json::array());
  EXPECT_EQ(anthropic_tools_json({}), nlohmann::json::array());
}

TEST(ProviderForms, EachFormAgainstItsJson) {
  std::vector<NativeTool> tools = {
      {"zeta", "Z tool.", parameter_schema({{"q", "Query", true}})},
      object_schema("alpha", "A tool."),
  };
  const std::string openai =
      R"([{"function":{"description":"A tool.","name":"alpha","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"Z tool.","name":"zeta","parameters":{"properties":{"q":{"description":"Query","type":"string"}},"required":["q"],"type":"object"}},"type":"function"}])";
  const std::string ollama =
      R"([{"function":{"description":"Z tool.","name":"zeta","parameters":{"properties":{"q":{"description":"Query","type":"string"}},"required":["q"],"type":"object"}},"type":"function"},)"
      R"({"function":{"description":"A tool.","name":"alpha","parameters":{"properties":{},"type":"object"}},"type":"function"}])";
  const std::string anthropic =
      R"([{"description":"A tool.","input_schema":{"properties":{},"type":"object"},"name":"alpha"},)"
      R"({"description":"Z tool.","input_schema":{"properties":{"q":{"description":"Query","type":"string"}},"required":["q"],"type":"object"},"name":"zeta"}])";
  EXPECT_EQ(chat_tools_json(tools).dump(), openai);
  EXPECT_EQ(local_tools_json(tools).dump(), ollama);
  EXPECT_EQ(anthropic_tools_json(tools).dump(), anthropic);
}

}  // namespace
}  // namespace velk::native_tools
