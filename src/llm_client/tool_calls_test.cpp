/*
 * Feeds hand-built streaming deltas and finished calls to the tool-call layer and checks each
 * stage: merging into fragments, finishing into calls, repairing arguments, rendering to the
 * Action text format and judging faults. Most tests go through `piece` and `delta` or build calls
 * directly, and they share no data. The marks on models and the native-tools switch are
 * process-wide state, however, so the test that changes them resets both before and after. Whether
 * a model supports native tools also depends on the task scope in force on the calling thread of
 * control.
 */
#include "llm_client/tool_calls.hpp"

#include "llm_client/task_scope.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velk::llm_client {
namespace {

using nlohmann::json;

// The calls as a list: a braced single JSON value is an array to GCC but a copy to clang.
json delta(std::vector<json> calls) { return {{"tool_calls", std::move(calls)}}; }
// A null `name` or `args` leaves the key out, as later deltas of a stream do, while "" sends the
// key with an empty text. Without an index the entry has only its position in the list to place
// it.
json piece(std::optional<int> index, const char* name, const char* args) {
  json fn = json::object();
  if (name) fn["name"] = name;
  if (args) fn["arguments"] = args;
  json e = {{"function", fn}};
  if (index) e["index"] = *index;
  return e;
}

// Each of the three rounds starts from an empty fragment list and covers one way of placing a
// piece: by index, by list position, and by an index beyond the end.
TEST(ToolCalls, DeltasAssembleCalls) {
  std::vector<ToolCallFragment> f;
  // The argument text is cut in the middle of the object, so no piece but the joined whole is
  // valid JSON. It can therefore be parsed only in finish_fragments, which also trims the blanks
  // around the name.
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(0, " write_file ", "{\"path\": ")})));
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(0, nullptr, "\"a.txt\", \"content\"")})));
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(0, nullptr, ": \"hi\"}")})));
  auto calls = finish_fragments(f);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "write_file");
  EXPECT_EQ(calls[0].arguments, (json{{"path", "a.txt"}, {"content", "hi"}}));

  f.clear();
  // Position replaces the missing index: "a" goes to slot 0 and "b" to slot 1. The next delta's
  // sole entry is at position 0 again, so its "x" is appended to the first name and gives "ax".
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(std::nullopt, "a", "{}"), piece(std::nullopt, "b", "{}")})));
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(std::nullopt, "x", nullptr)})));
  calls = finish_fragments(f);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "ax");
  EXPECT_EQ(calls[1].name, "b");

  f.clear();
  // Index 2 on an empty list grows it to three slots. Slot 1 later receives arguments but no name,
  // so finishing drops it together with slot 0. Only "late" remains, and its empty argument text
  // becomes an empty object.
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(2, "late", "")})));
  EXPECT_EQ(f.size(), 3u);
  ASSERT_TRUE(merge_tool_call_deltas(f, delta({piece(1, nullptr, "{\"only\":1}")})));
  calls = finish_fragments(f);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "late");
  EXPECT_EQ(calls[0].arguments, json::object());
}

TEST(ToolCalls, FinishedCallsTrimNamesAndDropBlankOnes) {
  // The second name is blank after trimming and its call disappears. "ls -la" is not JSON, so it
  // is kept whole under "input".
  auto calls = finish_fragments({{"  read_file ", R"({"path":"a"})"}, {" \t ", "{}"}, {"\tshell\n", "ls -la"}});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].arguments, (json{{"path", "a"}}));
  EXPECT_EQ(calls[1].name, "shell");
  EXPECT_EQ(calls[1].arguments, (json{{"input", "ls -la"}}));
}

TEST(ToolCalls, HugeIndexIsRefusedWithoutGrowing) {
  std::vector<ToolCallFragment> f;
  // The index comes from the model, so it must be checked before the list is resized to fit it.
  // The last assertion pins the border: kMaxToolCallFragments - 1 is the highest index accepted.
  auto r = merge_tool_call_deltas(f, delta({piece(1'000'000'000, "x", "{}")}));
  EXPECT_FALSE(r);
  EXPECT_LT(f.size(), kMaxToolCallFragments);
  EXPECT_TRUE(merge_tool_call_deltas(f, delta({piece(static_cast<int>(kMaxToolCallFragments) - 1, "x", "{}")})));
}

// Text and ready JSON are treated differently. The text "[1, 2, ]" loses its trailing comma and
// stays an array, whereas a value that already is an array, a number or null becomes an empty
// object. Text that cannot be repaired is wrapped under "input", and blank text means no
// arguments.
TEST(ToolCalls, ArgumentsAreRepairedOrWrapped) {
  struct Case {
    json in;
    json want;
  } cases[] = {
      {R"({"path": "x",})", json{{"path", "x"}}},
      {"[1, 2, ]", json::array({1, 2})},
      {R"({"a": [1,], })", json{{"a", json::array({1})}}},
      {"path=x", json{{"input", "path=x"}}},
      {"   ", json::object()},
      {"\"quoted\"", "quoted"},
      {json{{"k", 1}}, json{{"k", 1}}},
      {nullptr, json::object()},
      {json::array({1}), json::object()},
      {5, json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_arguments(c.in), c.want) << c.in.dump();
}

TEST(ToolCalls, DeeplyNestedArgumentsAreKeptAsTextAndRenderSafely) {
  // A 700 KB argument line of nested objects: rendering it must neither crash nor recurse deeply.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  // The argument is a JSON string holding the nested text, not the parsed nesting. Getting the
  // same text back under "input" shows that no deep value was built from it.
  const nlohmann::json args = parse_tool_arguments(nlohmann::json(deep));
  ASSERT_TRUE(args.is_object());
  EXPECT_EQ(args.at("input").get<std::string>(), deep);
  const std::vector<ToolCall> calls = finish_fragments({ToolCallFragment{"search", deep}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(render_tool_calls(calls, "").find("Action: search"), std::string::npos);
}

// Pins the one-line input of each tool, including how gaps look. mail_list drops empty parts at
// the end but keeps them before a later value ("INBOX |  | 10"), while calendar_add writes all its
// separators. type_text uses ":::" only when the element is not blank.
TEST(ToolCalls, ActionInputPerTool) {
  struct Case {
    const char* name;
    json args;
    const char* want;
  } cases[] = {
      {"write_file", {{"path", "p"}, {"content", "c"}}, "p ::: c"},
      {"write_file", {{"path", "p"}}, "p ::: "},
      {"mail_list", {{"folder", "INBOX"}}, "INBOX"},
      {"mail_list", {{"folder", "INBOX"}, {"count", 10}}, "INBOX |  | 10"},
      {"mcp", {{"server", "s"}, {"tool", "t"}}, "s.t ::: {}"},
      {"mcp", {{"server", "s"}, {"tool", "t"}, {"arguments", {{"a", 1}}}}, "s.t ::: {\"a\":1}"},
      {"browse", {{"url", "x"}, {"element", 3}}, "3 x"},
      {"browse", json::array({1}), ""},
      {"drag", {{"from", "a"}, {"to", "b"}}, "a b"},
      {"type_text", {{"element", " "}, {"text", "hello"}}, "  hello"},
      {"type_text", {{"element", "e1"}, {"text", "hello"}}, "e1 ::: hello"},
      {"calendar_add", {{"title", "t"}, {"start", "s"}}, "t ::: s :::  ::: "},
  };
  for (const auto& c : cases) EXPECT_EQ(action_input_text({c.name, c.args}), c.want) << c.name << c.args.dump();
}

TEST(ToolCalls, RenderInTextFormat) {
  EXPECT_EQ(render_tool_calls({}, "plain"), "plain");
  // A lone final_answer turns the accompanying text into the Thought line. The verification is
  // trimmed and the number 42 is written as text.
  EXPECT_EQ(render_tool_calls({{"final_answer", {{"verification", " done "}, {"answer", 42}}}}, "I finished"),
            "Thought: I finished\nVerification: done\nFinal Answer: 42");
  // Once an action has been rendered, the output ends at the final_answer: neither it nor the mcp
  // call behind it appears.
  EXPECT_EQ(render_tool_calls({{"write_file", {{"path", "p"}, {"content", "c"}}},
                               {"final_answer", {{"answer", "x"}}},
                               {"mcp", {{"server", "s"}, {"tool", "t"}}}},
                              ""),
            "Action: write_file\nAction Input: p ::: c");
  // A text that already begins with "Rule:" is put in front unchanged, without "Thought: ".
  EXPECT_EQ(render_tool_calls({{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}}, "Rule: keep it"),
            "Rule: keep it\nAction: a\nAction Input: 1\nAction: b\nAction Input: 2");
}

TEST(ToolCalls, FaultyCalls) {
  // The 7 in `required` is no property name and must be skipped: a call that gives just "path"
  // still passes.
  std::vector<ToolSpec> specs = {
      {"read", "", json{{"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path", 7}}}},
      {"wrap", "", json{{"properties", {{"input", {{"type", "string"}}}}}}},
  };
  struct Case {
    ToolCall call;
    bool faulty;
  } cases[] = {
      {{"read", {{"path", "a"}}}, false},
      {{"read", {{"path", ""}}}, false},
      {{"read", {{"path", nullptr}}}, true},
      {{"read", json::object()}, true},
      {{"read", "text"}, true},
      {{"missing", {{"path", "a"}}}, true},
      {{"read", {{"input", "x"}}}, true},
      {{"read", {{"input", "x"}, {"path", "p"}}}, false},
      {{"wrap", {{"input", "x"}}}, false},
  };
  // An empty string counts as a given value, null does not. "input" is accepted for "wrap", which
  // declares it, but for "read" it cannot stand in for the required "path".
  for (const auto& c : cases) EXPECT_EQ(is_faulty_tool_call(specs, c.call), c.faulty) << c.call.arguments.dump();
  EXPECT_TRUE(is_faulty_tool_call({}, {"read", {{"path", "a"}}}));
}

TEST(ToolCalls, TwoFaultyAnswersInARowMarkTheModel) {
  reset_tool_marks();
  set_native_tools_enabled(true);
  NativeToolSet set = make_tool_set({{"read", "", json{{"required", {"path"}}}}});
  ToolCall bad{"nope", json::object()};
  ToolCall good{"read", {{"path", "a"}}};
  TaskValues values;
  // supports_native_tools needs a tool set in the current task as well as an unmarked model, so
  // the scope has to stay open for all the checks below.
  values.tools = set;
  TaskScope scope(values);

  // faulty, good, faulty: not marked.
  finish_tool_calls("m1", set, {bad}, "");
  finish_tool_calls("m1", set, {good}, "");
  finish_tool_calls("m1", set, {bad}, "");
  EXPECT_TRUE(supports_native_tools("m1"));
  // faulty twice in a row: marked, and every call keeps rendering.
  EXPECT_EQ(finish_tool_calls("m2", set, {bad}, ""), "Action: nope\nAction Input: ");
  finish_tool_calls("m2", set, {bad}, "");
  EXPECT_FALSE(supports_native_tools("m2"));

  mark_model_tools("m3", false);
  EXPECT_FALSE(supports_native_tools("m3"));
  mark_model_tools("m3", true);
  EXPECT_TRUE(supports_native_tools("m3"));

  // The switch overrides the model's own state: "m1" was never marked, yet it loses support until
  // the switch is on again.
  set_native_tools_enabled(false);
  EXPECT_FALSE(supports_native_tools("m1"));
  set_native_tools_enabled(true);
  reset_tool_marks();
}

// With no TaskScope open the values are defaults, so even a model without a mark has no native
// tools.
TEST(ToolCalls, NoToolSetOutsideAScope) {
  EXPECT_FALSE(supports_native_tools("any"));
  EXPECT_FALSE(task_values().on_delta);
  EXPECT_FALSE(task_values().think);
  EXPECT_FALSE(task_values().session_id);
  EXPECT_FALSE(task_values().private_task);
}

}  // namespace
}  // namespace velk::llm_client
