/*
 * Checks the command table against figures and rows written out by hand, so a change to the table
 * must be repeated here to pass. The tests read rows through command_table() and reach single rows
 * through find_command(), whose result is used as an index into that same table. The round trip
 * between the two is tested on its own, because the argument and body-limit tests rely on it. No
 * state is shared between tests, so they can run in any order.
 */
#include "core/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace velk::core {
namespace {

// Adding, removing or renaming a command usually means updating the total, the count for its name
// length and, depending on the row, the async, app or window count.
TEST(CommandTable, HasTheClosedSetWithItsShape) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 208u);
  std::map<std::size_t, int> by_length;
  int async = 0, app = 0, window = 0;
  std::set<std::string_view> names;
  for (const auto& c : table) {
    ++by_length[c.name.size()];
    async += c.run == RunKind::async;
    app += (c.states & kApp) != 0;
    window += (c.states & kWindow) != 0;
    // insert() reports false in second when the name is already in the set, so a duplicate fails
    // here and prints the name.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << c.name;
  }
  // Name length to number of commands. The counts add up to 208, and the keys run from 9 to 26,
  // the same bounds as kMinNameLength and kMaxNameLength. Map equality also fails on a length that
  // is not listed.
  const std::map<std::size_t, int> expected = {{9, 2},   {10, 8},  {11, 14}, {12, 24}, {13, 18}, {14, 21},
                                               {15, 18}, {16, 26}, {17, 20}, {18, 20}, {19, 14}, {20, 5},
                                               {21, 3},  {22, 6},  {23, 4},  {24, 2},  {25, 1},  {26, 2}};
  EXPECT_EQ(by_length, expected);
  EXPECT_EQ(async, 171);
  EXPECT_EQ(app, 16);
  EXPECT_EQ(window, 1);
}

TEST(CommandTable, FindsEveryNameAtItsOwnIndex) {
  auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto found = find_command(table[i].name);
    ASSERT_TRUE(found.has_value()) << table[i].name;
    EXPECT_EQ(*found, i);
  }
}

TEST(CommandTable, MatchingIsExact) {
  // Near misses of real names, plus lengths just outside the range: empty, 8 bytes and 27 bytes.
  // The entry with an explicit length of 11 keeps its trailing NUL inside the view; built from the
  // bare literal, it would end at the NUL and equal the valid list_chats.
  const std::string_view not_commands[] = {
      "",           "List_chats",  "list_chat",        "list_chats ",       " list_chats",
      "LIST_CHATS", "list_chatsx", "abcdefgh",         std::string_view("list_chats\0", 11),
      "get_app_inf", "aaaaaaaaaaaaaaaaaaaaaaaaaaa",  // 27 bytes
  };
  for (auto name : not_commands) EXPECT_FALSE(find_command(name).has_value()) << name;
  // Includes both ends of the length range: code_call has 9 bytes and get_default_workspace_path
  // has 26.
  for (auto name : {"list_chats", "velk_ai_status", "set_key_capture", "get_app_info", "code_call",
                    "open_third_party_notices", "get_default_workspace_path"}) {
    EXPECT_TRUE(find_command(name).has_value()) << name;
  }
}

TEST(CommandTable, RowsCarryTheirArguments) {
  struct Case {
    std::string_view name;
    RunKind run;
    std::vector<std::pair<std::string_view, ArgType>> args;
  };
  const Case cases[] = {
      {"start_agent_task", RunKind::async,
       {{"prompt", ArgType::string}, {"history", ArgType::opt_record_list}, {"projectId", ArgType::opt_string},
        {"chat", ArgType::opt_string}, {"allowAll", ArgType::opt_boolean}, {"image", ArgType::opt_string}}},
      {"fit_desktop", RunKind::async,
       {{"width", ArgType::int32}, {"height", ArgType::int32}, {"fullscreen", ArgType::opt_boolean},
        {"force", ArgType::opt_boolean}}},
      {"stop_helper", RunKind::sync, {{"index", ArgType::uint64}}},
      {"set_sandbox_limits", RunKind::sync, {{"memoryGb", ArgType::uint32}, {"processors", ArgType::uint32}}},
      {"save_settings", RunKind::async, {{"newSettings", ArgType::record}}},
      {"heartbeat_finished", RunKind::async,
       {{"id", ArgType::string}, {"status", ArgType::string}, {"costUsd", ArgType::opt_number}}},
      {"upload_to_folder", RunKind::async,
       {{"dir", ArgType::string}, {"name", ArgType::string}, {"dataB64", ArgType::string}}},
      {"set_key_capture", RunKind::sync, {{"on", ArgType::boolean}}},
      {"code_call", RunKind::async, {{"method", ArgType::string}, {"params", ArgType::opt_json}}},
      {"get_app_info", RunKind::sync, {}},
  };
  for (const auto& c : cases) {
    auto index = find_command(c.name);
    // ASSERT rather than EXPECT, since the index is dereferenced next.
    ASSERT_TRUE(index) << c.name;
    const auto& spec = command_table()[*index];
    EXPECT_EQ(spec.run, c.run) << c.name;
    // Stops the test on a size mismatch, so the loop below cannot index past the end of spec.args.
    ASSERT_EQ(spec.args.size(), c.args.size()) << c.name;
    // Arguments are compared position by position, so swapping two of them in a row fails even if
    // the set is unchanged.
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_EQ(spec.args[i].key, c.args[i].first) << c.name;
      EXPECT_EQ(spec.args[i].type, c.args[i].second) << c.name << " " << c.args[i].first;
    }
  }
}

// Each command's body limit fits what it takes: an upload's base64 plus room, texts 16 MiB, flags
// and numbers 64 KiB.
TEST(CommandTable, BodyLimitsFitWhatEachCommandTakes) {
  // For uploads, at_least is the padded base64 size, 4 bytes for every started group of 3:
  // 52,428,800 bytes make 17,476,267 groups, so 69,905,068. Equal bounds pin the limit to one
  // exact value.
  const struct {
    std::string_view name;
    std::size_t at_least;
    std::size_t at_most;
  } cases[] = {
      {"upload_to_sandbox", 69'905'068, 70u << 20},     // 50 MiB in base64
      {"upload_to_folder", 69'905'068, 70u << 20},
      {"code_call", 69'905'068, 70u << 20},
      {"upload_tar_to_folder", 89'478'488, 90u << 20},  // 64 MiB in base64
      {"transcribe_audio", 5'592'408, 6u << 20},        // 4 MiB in base64
      {"save_chat", 16u << 20, 16u << 20},
      {"save_profile", 16u << 20, 16u << 20},
      {"set_settings", 16u << 20, 16u << 20},
      {"fit_desktop", 64u << 10, 64u << 10},           // numbers and flags
      {"list_chats", 64u << 10, 64u << 10},            // nothing
  };
  for (const auto& c : cases) {
    auto index = find_command(c.name);
    ASSERT_TRUE(index) << c.name;
    const std::size_t limit = body_limit(command_table()[*index]);
    EXPECT_GE(limit, c.at_least) << c.name;
    EXPECT_LE(limit, c.at_most) << c.name;
  }
  // No command is left without a limit or above the largest upload.
  for (const auto& spec : command_table()) {
    EXPECT_GE(body_limit(spec), kSmallBody) << spec.name;
    EXPECT_LE(body_limit(spec), 90u << 20) << spec.name;
  }
}

}  // namespace
}  // namespace velk::core
