/*
 * Pins the session file format and the helpers around it: which texts are read or refused, what is
 * written and in which order, and what the value forms contain. Most tests build a small file text
 * with session_text, read it, and compare the record or its written form. Since these texts stand
 * for files already on disk, a failing case after a change to a `fields` template means that
 * stored sessions would read differently. The last tests work on the statistics and the context
 * estimate.
 */
#include "code/mod/records.hpp"

#include <gtest/gtest.h>

namespace velk::code {
namespace {

// A session file with the required fields and one extra member text.
std::string session_text(std::string_view extra = "") {
  // These six members are exactly the required ones, so a test can add one optional member and see
  // its effect alone.
  std::string text = R"({"id":"a","folder":"f","title":"t","created":1,"updated":2,"mode":"ask")";
  // `extra` comes without a leading comma; it is added here.
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(SessionFile, MissingOptionalFieldsTakeDefaults) {
  auto s = read_session_file(session_text());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->model, "");
  EXPECT_EQ(s->effort, "");
  EXPECT_TRUE(s->allow.empty());
  EXPECT_EQ(s->stats, Stats{});
  EXPECT_TRUE(s->read_times.empty());
  EXPECT_EQ(s->parent, "");
  EXPECT_FALSE(s->undone);
}

// Each text breaks one rule, at the top level or deep inside a nested record, and the whole
// session is refused for it.
TEST(SessionFile, RefusesWhatIsNotASession) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  // Some cases sit right at a limit: 4294967296 is one more than a 32-bit `add` can hold, and
  // 1.7e12 is refused for `created` although it is a whole number, because it is written as a
  // float. The substr call cuts the closing brace so that a second `created` can follow.
  const Case cases[] = {
      {R"({"id":"a","folder":"f","title":"t","created":1,"updated":2})", "missing field `mode`"},
      {R"(["a","f","t"])", "invalid length 3, expected struct CodeSession with 17 elements"},
      {session_text().substr(0, session_text().size() - 1) + R"(,"created":5})", "duplicate field `created`"},
      {R"({"id":"a","folder":"f","title":"t","created":1.7e12,"updated":2,"mode":"ask"})", "invalid type"},
      {session_text(R"("messages":[{"id":"m"}])"), "missing field `kind`"},
      {session_text(R"("todos":[{"text":"x"}])"), "missing field `status`"},
      {session_text(R"("stats":{})"), "missing field `requests`"},
      {session_text(R"("stats":{"requests":1.5,"turns":0})"), "invalid type"},
      {session_text(R"("stats":{"requests":-1,"turns":0})"), "invalid value"},
      {session_text(R"("stats":{"requests":1,"turns":0,"context":{"limit":3}})"), "missing field `system`"},
      {session_text(R"("stats":[3])"), "invalid length 1, expected struct Stats with 10 elements"},
      {session_text(R"("checkpoints":[{"id":"c","msg_index":-1,"hist_index":0,"label":"","ts":0}])"), "invalid value"},
      {session_text(R"("checkpoints":[{"id":"c","msg_index":0,"hist_index":0,"label":"","ts":0,"files":[{"path":"p","existed":1}]}])"),
       "invalid type"},
      {session_text(R"("checkpoints":[{"id":"c","msg_index":0,"hist_index":0,"label":"","ts":0,"changed":[{"path":"p","status":"M","add":4294967296}]}])"),
       "invalid value"},
      {session_text(R"("undone":{"snap":"","messages":[],"history":[],"checkpoints":[]})"), "missing field `todos`"},
      {session_text() + " x", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto s = read_session_file(c.text);
    ASSERT_FALSE(s) << c.text;
    // Only the start is compared, as the position follows the message; rfind with position 0
    // matches nowhere but at the beginning.
    EXPECT_EQ(s.error().rfind(c.error_start, 0), 0u) << c.text << " -> " << s.error();
    EXPECT_NE(s.error().find(" at line "), std::string::npos) << s.error();
  }
}

TEST(SessionFile, ArrayFormAndUnknownKeys) {
  // Six elements suffice because the required fields are declared first; the other eleven take
  // their defaults. A required field added after them would make such arrays unreadable.
  auto s = read_session_file(R"(["a","f","t",1,2,"ask"])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->mode, "ask");
  EXPECT_EQ(s->updated, 2);
  auto extra = read_session_file(session_text(R"("later":{"x":[1,2]})"));
  ASSERT_TRUE(extra);
  // An unknown key is accepted but not kept, so reading and writing a file again loses it.
  EXPECT_EQ(write_session_file(*extra).find("later"), std::string::npos);
  auto trailing = read_session_file(session_text() + "\n\n");
  EXPECT_TRUE(trailing);
}

TEST(SessionFile, WritesCompactInRecordOrder) {
  CodeSession s;
  s.id = "abc";
  s.folder = "demo";
  s.title = "Line\nTab\t\"q\" Übung";
  s.created = 1712345678901;
  s.updated = 1712345678902;
  s.mode = "ask";
  std::string text = write_session_file(s);
  EXPECT_EQ(text.rfind(R"({"id":"abc","folder":"demo","title":"Line\nTab\t\"q\" Übung","created":1712345678901,)", 0),
            0u)
      << text;
  EXPECT_NE(text.find(R"("messages":[],"history":[],"todos":[],"checkpoints":[],"allow":[])"), std::string::npos);
  // `undone` is declared between these two members, so their standing side by side shows that an
  // absent one leaves no null behind.
  EXPECT_NE(text.find(R"("read_times":{},"parent":""})"), std::string::npos) << text;
  EXPECT_EQ(text.find("undone"), std::string::npos);
  EXPECT_EQ(text.find(' '), text.find("Übung") - 1);  // the only blank is the title's own
  auto back = read_session_file(text);
  ASSERT_TRUE(back);
  // Compares every member through the record's defaulted equality, including the escaped title.
  EXPECT_EQ(*back, s);
}

TEST(SessionFile, UndoneNullReadsAsAbsentAndRoundTrips) {
  auto s = read_session_file(session_text(R"("undone":null)"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->undone);
  Msg m;
  m.id = "m";
  m.kind = "user";
  s->undone = Undone{"snap1", {m}, {HistMsg{"user", "hi"}}, {}, {Todo{"t", "pending"}}};
  std::string text = write_session_file(*s);
  EXPECT_NE(text.find(R"("undone":{"snap":"snap1","messages":[)"), std::string::npos);
  auto back = read_session_file(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->undone, s->undone);
}

TEST(Messages, DefaultsImageAndInputValues) {
  auto s = read_session_file(session_text(R"("messages":[{"id":"m","kind":"info","image":null}],"history":[["user","hi"]])"));
  ASSERT_TRUE(s) << s.error();
  const Msg& m = s->messages[0];
  EXPECT_TRUE(m.input.is_null());
  EXPECT_EQ(m.ts, 0);
  EXPECT_FALSE(m.image);
  Json value = msg_to_value(m);
  // Msg declares 12 fields; `image` and `said` are left out when unset, which leaves 10. The unset
  // `input` is among them, as null.
  EXPECT_EQ(value.size(), 10u);
  EXPECT_FALSE(value.contains("image"));
  EXPECT_EQ(s->history[0], (HistMsg{"user", "hi"}));
  // An array, a bare number and a nested object come back unchanged, since `input` takes any JSON
  // value.
  for (const char* input : {"[1,2]", "7", R"({"a":{"b":[true]}})"}) {
    auto with = read_session_file(session_text(std::string(R"("messages":[{"id":"m","kind":"tool","input":)") + input + "}]"));
    ASSERT_TRUE(with) << input;
    EXPECT_EQ(json::dump(with->messages[0].input), input);
  }
  auto todo = read_session_file(session_text(R"("todos":[{"text":"x","status":"someday"}])"));
  ASSERT_TRUE(todo);
  // An unknown status is kept as it stands, not refused.
  EXPECT_EQ(todo->todos[0].status, "someday");
}

TEST(Checkpoints, DefaultsAndLookup) {
  auto s = read_session_file(session_text(
      R"("checkpoints":[{"id":"c1","msg_index":0,"hist_index":0,"label":"a","ts":1},)"
      R"({"id":"c2","msg_index":2,"hist_index":1,"label":"b","ts":2,"changed":[{"path":"x","status":"A"}]},)"
      R"({"id":"c3","msg_index":3,"hist_index":2,"label":"c","ts":3}])"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->checkpoints[0].files.empty());
  EXPECT_EQ(s->checkpoints[1].changed[0], (Change{"x", "A", 0, 0}));
  Json written = session_to_value(*s);
  // All nine fields are present even for a checkpoint that gave only the five required ones.
  EXPECT_EQ(written["checkpoints"][0].size(), 9u);
  EXPECT_EQ(find_checkpoint(s->checkpoints, Json{{"checkpoint", "c2"}})->label, "b");
  // A number is not turned into text: it counts as the empty id, which none of the three
  // checkpoints has.
  EXPECT_FALSE(find_checkpoint(s->checkpoints, Json{{"checkpoint", 7}}));
  EXPECT_FALSE(find_checkpoint(s->checkpoints, Json::object()));
  std::string prompt;
  for (int i = 0; i < 100; ++i) prompt += "é";
  std::string label = checkpoint_label(prompt);
  // Each é takes two bytes in UTF-8, so 80 characters are 160 bytes; a cut by bytes would give 80.
  EXPECT_EQ(label.size(), 160u);
}

TEST(Stats, ArrayFormFloatsAndValueForm) {
  // Two elements cover `requests` and `turns`, the required fields of Stats; one element alone is
  // refused.
  auto s = read_session_file(session_text(R"("stats":[3,2])"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->stats.requests, 3u);
  EXPECT_EQ(s->stats.turns, 2u);
  EXPECT_TRUE(s->stats.route.is_null());
  auto cost = read_session_file(session_text(R"("stats":{"requests":0,"turns":0,"cost_usd":2})"));
  ASSERT_TRUE(cost);
  // A whole number is accepted for the cost but written as a float, and the brace shows that it is
  // the last member.
  EXPECT_NE(write_session_file(*cost).find(R"("cost_usd":2.0})"), std::string::npos);
  auto ctx = read_session_file(
      session_text(R"("stats":{"requests":0,"turns":0,"context":{"limit":1,"system":2,"conversation":3,"tools":4,"summary":5}})"));
  ASSERT_TRUE(ctx);
  // `memory`, `skills` and `mcp` are optional, so a context holding just the five older-style
  // required counts still reads, with 0 for the rest.
  EXPECT_EQ(ctx->stats.context.mcp, 0u);
  Json value = stats_to_value(Stats{});
  EXPECT_EQ(value["context"]["limit"], 0);
  EXPECT_TRUE(value["route"].is_null());
  EXPECT_EQ(value["cost_usd"], 0.0);
  Stats nan;
  nan.cost_usd = std::nan("");
  // Without the null, the window would be handed a number that JSON cannot express.
  EXPECT_TRUE(stats_to_value(nan)["cost_usd"].is_null());
}

TEST(Stats, CountsRepliesContextAndTokens) {
  Stats stats;
  std::vector<HistMsg> sent = {{"user", "hello"}, {"assistant", "hi"}};
  count_reply(stats, "m1", 10, sent);
  count_reply(stats, "m2", 1, sent);
  count_reply(stats, "m1", 1, sent);
  EXPECT_EQ(stats.models, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(stats.requests, 3u);
  // The sent history has 5 + 2 = 7 bytes and counts for each of the three replies: 21. The replies
  // themselves add 10 + 1 + 1 = 12.
  EXPECT_EQ(stats.chars_in, 21u);
  EXPECT_EQ(stats.chars_out, 12u);
  EXPECT_EQ(stats.last_model, "m1");

  // The first entry is a summary although its role is "user", because the summary text is tested
  // first. "<res" is too short for a result and falls to the conversation, with the two assistant
  // entries: 5 + 6 + 4 = 15.
  ContextUse use = history_context_use({{"user", "Summary of our session so far: x"},
                                        {"user", "<result path=\"a\">ok</result>"},
                                        {"user", "<res"},
                                        {"assistant", "0123456789"},
                                        {"assistant", ""}});
  EXPECT_EQ(use.summary, 32u / 4 + 4);
  EXPECT_EQ(use.tools, 29u / 4 + 4);
  EXPECT_EQ(use.conversation, (4u / 4 + 4) + 6 + 4);
}

}  // namespace
}  // namespace velk::code
