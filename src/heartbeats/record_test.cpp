/*
 * Pins down the JSON contract of the heartbeat records: what may be left out, what is refused and
 * with which words, and the exact text written. Most inputs are built by one(), which wraps the
 * fields under test in a record that already has its name and prompt, so a case fails or passes
 * for its own fields alone. The writer test compares whole texts, so a change in key order or
 * spacing shows up there.
 */
#include "heartbeats/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::heartbeats {
namespace {

// Returns a list of one record. The given fields follow the comma after "prompt", so they must not
// be empty.
std::string one(std::string_view fields) {
  return std::string("[{\"name\": \"n\", \"prompt\": \"p\", ") + std::string(fields) + "}]";
}
// The smallest valid schedule, for cases that test some other field.
const char* kInterval = "\"schedule\": {\"kind\": \"interval\", \"minutes\": 5}";

TEST(HeartbeatReader, DefaultsAndRoundTrip) {
  auto list = parse_heartbeats(one(kInterval));
  // The error is streamed only when the check fails; reading error() from a successful result
  // would be undefined.
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const Heartbeat& h = list->front();
  EXPECT_EQ(h.notify, "chat");
  EXPECT_TRUE(h.enabled);
  // Neither key is in the input, so both stay unset, which is not the same as a time of 0.
  EXPECT_FALSE(h.last_run);
  EXPECT_FALSE(h.next_run);
  EXPECT_EQ(h.runs, 0u);
  EXPECT_EQ(h.schedule, Schedule::interval(5));
  // Both defaults are written back, every key present, in declared order, without spaces.
  EXPECT_EQ(heartbeat_to_json(h),
            "{\"id\":\"\",\"project\":\"\",\"name\":\"n\",\"prompt\":\"p\",\"enabled\":true,\"schedule\":{\"kind\":"
            "\"interval\",\"minutes\":5},\"created\":\"\",\"last_run\":null,\"next_run\":null,\"runs\":0,\"model\":\"\","
            "\"effort\":\"\",\"history\":[],\"notify\":\"chat\"}");
}

// Reading checks types and widths only, so odd values pass as long as they fit their fields.
TEST(HeartbeatReader, AcceptedInputs) {
  // `fields` goes into one(); `what` names the case in the failure message.
  struct Case {
    const char* fields;
    const char* what;
  } cases[] = {
      {"\"last_run\": null, \"schedule\": {\"kind\": \"interval\", \"minutes\": 5}", "null last run"},
      {"\"color\": {\"x\": [1, null]}, \"schedule\": {\"kind\": \"interval\", \"minutes\": 5}", "unknown key"},
      {"\"model\": \"\", \"schedule\": {\"minutes\": 90, \"kind\": \"interval\"}", "kind after the fields"},
      {"\"schedule\": {\"kind\": \"weekly\", \"days\": [7, 0, 0], \"time\": \"x\"}", "days unchecked"},
      {"\"history\": [{\"at\": 1, \"status\": \"completed\"}], \"schedule\": {\"kind\": \"interval\", \"minutes\": 5}",
       "run without cost"},
      {"\"runs\": 4294967295, \"next_run\": -9223372036854775808, \"schedule\": {\"kind\": \"interval\", \"minutes\": 0}",
       "limits"},
  };
  // The last case holds the largest 32-bit unsigned count, the smallest 64-bit signed time and an
  // interval of 0 minutes: all fit their types and must read.
  for (const auto& c : cases) {
    auto list = parse_heartbeats(one(c.fields));
    EXPECT_TRUE(list) << c.what << ": " << list.error();
  }
  // Day 7 lies outside 0 to 6 and day 0 stands twice, yet the list is neither corrected, sorted
  // nor thinned out.
  auto odd = parse_heartbeats(one("\"schedule\": {\"kind\": \"weekly\", \"days\": [7, 0, 0], \"time\": \"x\"}"));
  EXPECT_EQ(odd->front().schedule.days, (std::vector<std::uint8_t>{7, 0, 0}));
  // An unknown key is skipped on reading and not kept, so it is gone once the record is written
  // again.
  auto extra = parse_heartbeats(one("\"color\": \"red\", " + std::string(kInterval)));
  EXPECT_EQ(heartbeat_to_json(extra->front()).find("color"), std::string::npos);
}

// Each text breaks one rule. Whole numbers in float notation (90.0, 1e3) are refused for integer
// fields, and 256 is one past the largest 8-bit value. Since one() already writes a name, adding
// "name" again makes the duplicate key.
TEST(HeartbeatReader, RefusedInputs) {
  struct Case {
    std::string text;
    const char* error_part;
  } cases[] = {
      {one("\"model\": null, " + std::string(kInterval)), "invalid type: null, expected a string"},
      {one("\"runs\": \"3\", " + std::string(kInterval)), "expected u32"},
      {one("\"runs\": -1, " + std::string(kInterval)), "expected u32"},
      {one("\"enabled\": 1, " + std::string(kInterval)), "expected a boolean"},
      {one("\"schedule\": {\"kind\": \"daily\", \"minutes\": 90}"), "unknown variant `daily`"},
      {one("\"schedule\": {\"kind\": \"interval\"}"), "missing field `minutes`"},
      {one("\"schedule\": {\"kind\": \"interval\", \"minutes\": 90.0}"), "expected u32"},
      {one("\"schedule\": {\"kind\": \"interval\", \"minutes\": 1e3}"), "expected u32"},
      {one("\"schedule\": {\"kind\": \"weekly\", \"days\": [256], \"time\": \"08:00\"}"), "expected u8"},
      {one("\"schedule\": {\"kind\": \"weekly\", \"days\": [-1], \"time\": \"08:00\"}"), "expected u8"},
      {one("\"schedule\": {\"kind\": \"weekly\", \"time\": \"08:00\"}"), "missing field `days`"},
      {one("\"schedule\": {\"minutes\": 5}"), "missing field `kind`"},
      {one("\"schedule\": \"weekly\""), "internally tagged enum Schedule"},
      {one("\"schedule\": null"), "internally tagged enum Schedule"},
      {one("\"name\": \"again\", " + std::string(kInterval)), "duplicate field `name`"},
      {one("\"schedule\": {\"kind\": \"interval\", \"minutes\": 5, \"minutes\": 6}"), "duplicate field `minutes`"},
      {one("\"history\": [{\"status\": \"completed\"}], " + std::string(kInterval)), "missing field `at`"},
      {one("\"history\": [{\"at\": 1.5, \"status\": \"completed\"}], " + std::string(kInterval)), "expected i64"},
      {"[{\"prompt\": \"p\", " + std::string(kInterval) + "}]", "missing field `name`"},
      {"{}", "expected a sequence"},
      {one(kInterval) + " x", "trailing characters"},
      {"[{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto list = parse_heartbeats(c.text);
    // Must stop the test here, since the lines below read error(), which exists only on failure.
    ASSERT_FALSE(list) << c.text;
    // Compares a part of the message, so the position behind it may differ from case to case.
    EXPECT_NE(list.error().find(c.error_part), std::string::npos) << c.text << " -> " << list.error();
    // Every refusal must also name its place, whether the JSON is broken or only a value is wrong.
    EXPECT_NE(list.error().find(" at line "), std::string::npos) << list.error();
  }
  // The second of three records lacks its schedule: the whole file fails, no partial result.
  auto three = parse_heartbeats("[" + one(kInterval).substr(1, one(kInterval).size() - 2) +
                                ", {\"name\": \"b\", \"prompt\": \"p\"}, " +
                                one(kInterval).substr(1, one(kInterval).size() - 2) + "]");
  // The substr calls strip the outer brackets from one()'s list, leaving bare records to join into
  // a list of three.
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().find("missing field `schedule`"), std::string::npos) << three.error();
}

TEST(HeartbeatWriter, FileFormAndValueForm) {
  // An empty list stays on one line, without a line break.
  EXPECT_EQ(file_text({}), "[]");
  Heartbeat h;
  h.id = "0123456789ab";
  h.name = "Morning \"news\"\n\x01 ü";
  h.prompt = "p";
  h.schedule = Schedule::weekly({0, 4}, "08:00");
  h.next_run = 1767596400000;
  // The two costs cover both number styles: 1.0 keeps its ".0" and 1e-7 uses an exponent. The
  // empty last member leaves cost_assumed unset, so its key is absent from the expected text.
  h.history = {{1, "completed", 1.0, {}}, {2, "failed", 1e-7, {}}};
  const std::string file = file_text({h});
  EXPECT_EQ(file,
            "[\n  {\n    \"id\": \"0123456789ab\",\n    \"project\": \"\",\n    \"name\": \"Morning \\\"news\\\"\\n\\u0001 ü\",\n"
            "    \"prompt\": \"p\",\n    \"enabled\": true,\n    \"schedule\": {\n      \"kind\": \"weekly\",\n"
            "      \"days\": [\n        0,\n        4\n      ],\n      \"time\": \"08:00\"\n    },\n"
            "    \"created\": \"\",\n    \"last_run\": null,\n    \"next_run\": 1767596400000,\n    \"runs\": 0,\n"
            "    \"model\": \"\",\n    \"effort\": \"\",\n    \"history\": [\n      {\n        \"at\": 1,\n"
            "        \"status\": \"completed\",\n        \"cost_usd\": 1.0\n      },\n      {\n        \"at\": 2,\n"
            "        \"status\": \"failed\",\n        \"cost_usd\": 1e-7\n      }\n    ],\n    \"notify\": \"chat\"\n  }\n]");
  // Reading the text back must restore the escaped quotes, the line break, the control character
  // and the umlaut in the name.
  auto back = parse_heartbeats(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->front(), h);

  Heartbeat empty_history = h;
  empty_history.history.clear();
  EXPECT_NE(file_text({empty_history}).find("\"history\": [],"), std::string::npos);

  // The value form sorts its keys when written out; the window form keeps declared order.
  const std::string value = heartbeat_to_value(h).dump();
  EXPECT_LT(value.find("\"created\""), value.find("\"effort\""));
  // The telling pair: schedule_value puts "kind" before "days", so "days" comes first only when
  // the keys are sorted.
  EXPECT_LT(value.find("\"days\""), value.find("\"kind\""));
  EXPECT_LT(value.find("\"at\""), value.find("\"cost_usd\""));
  // Works although sorting moves "kind" behind "days", because the reader looks the kind up before
  // it reads the other fields.
  auto from_value = heartbeat_from_value(heartbeat_to_value(h));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, h);
  // The list text must be the single texts joined, so both ways of writing a record have to agree.
  EXPECT_EQ(list_to_json({h, h}), "[" + heartbeat_to_json(h) + "," + heartbeat_to_json(h) + "]");
  EXPECT_EQ(list_to_value({h}).size(), 1u);

  // An integer cost reads as a float and is written with ".0".
  auto cost = parse_heartbeats(one("\"history\": [{\"at\": 1, \"status\": \"completed\", \"cost_usd\": 1}], " +
                                   std::string(kInterval)));
  ASSERT_TRUE(cost);
  EXPECT_NE(heartbeat_to_json(cost->front()).find("\"cost_usd\":1.0"), std::string::npos);
}

}  // namespace
}  // namespace velk::heartbeats
