/*
 * Tests the route memory, the small text helpers and the shared tool set with fixed inputs. The
 * route tests create their own ChatRouteMemory, so they leave the process-wide one untouched and
 * do not depend on each other's order. A helper builds decisions that carry a notice, which lets a
 * test see that storing removes it.
 */
#include "agent/chat_helpers.hpp"
#include "agent/chat_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

router::RouteDecision decision(std::string model) {
  router::RouteDecision d;
  d.model = std::move(model);
  d.notice = "A stronger model takes over";
  return d;
}

TEST(ChatRouteMemory, RememberRecallForget) {
  ChatRouteMemory memory;
  memory.remember("c1", "|medium", decision("m1"));
  auto got = memory.recall("c1", "|medium");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->model, "m1");
  EXPECT_FALSE(got->notice);
  EXPECT_FALSE(memory.recall("c1", "|high"));
  EXPECT_FALSE(memory.recall("c2", "|medium"));
  // Neither this call nor the next stores anything: the first has no model, the second no chat id.
  // The size of 1 is c1 alone.
  memory.remember("c2", "k", decision(""));
  memory.remember("", "k", decision("m"));
  EXPECT_EQ(memory.size(), 1u);
  memory.forget("c1");
  EXPECT_FALSE(memory.recall("c1", "|medium"));
  // Forgetting a chat that is already gone must do nothing.
  memory.forget("c1");
}

TEST(ChatRouteMemory, AtMostTwoHundredChats) {
  ChatRouteMemory memory;
  // Fills the map exactly to kMaxChats, so that the next new chat has to push one out.
  for (int i = 0; i < 200; ++i) memory.remember("chat" + std::to_string(i), "k", decision("m"));
  EXPECT_EQ(memory.size(), 200u);
  memory.remember("chat7", "k2", decision("other"));  // already present: nothing goes
  EXPECT_EQ(memory.size(), 200u);
  EXPECT_EQ(memory.recall("chat7", "k2")->model, "other");
  // The size stays at 200 because one chat leaves for the new one; which one goes is not checked.
  memory.remember("chat200", "k", decision("m"));
  EXPECT_EQ(memory.size(), 200u);
  EXPECT_TRUE(memory.recall("chat200", "k"));
}

TEST(ChatHelpers, SmallTexts) {
  EXPECT_EQ(join_with_bar("fast", "high"), "fast|high");
  EXPECT_EQ(complexity_band("code", 8), "code#7-8");
  // 3 and 4 lie on the two sides of a band limit.
  EXPECT_EQ(complexity_band("code", 3), "code#1-3");
  EXPECT_EQ(complexity_band("code", 4), "code#4-6");
  EXPECT_EQ(complexity_band("code", 10), "code#9-10");
  EXPECT_EQ(complexity_band("code", 0), "");
  EXPECT_EQ(complexity_band("", 5), "");
  EXPECT_EQ(key_line_from_text("Key abc:def"), "Key abc:def");
  // Carriage return and line feed give two colons, which must shrink to one.
  EXPECT_EQ(key_line_from_text(" abc\r\ndef "), "Key abc:def");
  // The repeated prefix and the doubled colon are both reduced.
  EXPECT_EQ(key_line_from_text("Key Key a::b"), "Key a:b");
  EXPECT_EQ(key_line_from_text("abc"), std::nullopt);
  EXPECT_EQ(key_line_from_text("abc:"), std::nullopt);
  EXPECT_EQ(tagged_error(std::string("ok"), 3), std::string("ok"));
  EXPECT_EQ(tagged_error(std::unexpected(std::string("no such element")), 3),
            std::unexpected(std::string("[3] no such element")));
  EXPECT_TRUE(has_listed_suffix("Page.HTM", {".html", ".htm"}));
  EXPECT_FALSE(has_listed_suffix("page.pdf", {".html", ".htm"}));
}

TEST(ChatHelpers, Documents) {
  EXPECT_TRUE(document_extension("report.PDF"));
  EXPECT_TRUE(document_extension("site/index.html"));
  EXPECT_TRUE(document_extension("photo.jpeg"));
  // Only the part after the last dot counts, here "gz".
  EXPECT_FALSE(document_extension("archive.tar.gz"));
  EXPECT_FALSE(document_extension("README"));
  EXPECT_FALSE(document_extension("docs.pdf/file"));
  EXPECT_FALSE(document_extension("photo.jfif"));
  // The search runs from the end: d.sh is passed over, and c.png wins over the earlier a.pdf.
  EXPECT_EQ(last_document_path({"a.pdf", "b.txt", "c.png", "d.sh"}), "c.png");
  EXPECT_EQ(last_document_path({"x", "y.c"}), std::nullopt);
}

TEST(ChatHelpers, HistoryAndRecall) {
  std::vector<ChatMessage> history(3);
  history[0].role = "user";
  history[1].role = "assistant";
  history[1].content = "first";
  history[2].role = "user";
  EXPECT_EQ(last_assistant_message(history)->content, "first");
  EXPECT_FALSE(last_assistant_message({}));
  EXPECT_EQ(strip_markers_in_list({{"[velk:talk] hi ", "a"}, {"plain", "b"}}), (std::vector<std::string>{"hi", "plain"}));
  std::vector<RecallNote> notes = {{"Printer", "lesson", std::string(900, 'x')}, {"Wifi", "note", "ssid"}};
  auto blocks = format_recall_notes(notes);
  // The cut keeps 800 of the 900 characters and adds an ellipsis, which comes on top of the 800.
  EXPECT_EQ(blocks[0], "## Printer (lesson)\n" + std::string(800, 'x') + "\u2026");
  EXPECT_EQ(recall_answer({notes[1]}, i18n::Lang::en), "## Wifi (note)\nssid");
  EXPECT_EQ(recall_answer(notes, i18n::Lang::en), blocks[0] + "\n\n" + blocks[1]);
  EXPECT_EQ(recall_answer({}, i18n::Lang::de), "Nichts Passendes im Gedächtnis gefunden.");
  // recall_answer itself passes only English, German and Spanish texts to pick; this line and the
  // Chinese one check that the other languages are found too.
  EXPECT_EQ(recall_answer({}, i18n::Lang::it), "Nulla di pertinente trovato nella memoria.");
  EXPECT_EQ(recall_answer({}, i18n::Lang::es), "No encontré nada adecuado en la memoria.");
  EXPECT_EQ(recall_answer({}, i18n::Lang::zh), "记忆中没有找到相关内容。");
}

TEST(ChatHelpers, CreativeAppHint) {
  // The stub writes its arguments into the result: the app, the number of installed apps, and ask
  // or go.
  AppHintText hint = [](std::string_view app, const std::vector<std::string>& installed, bool ask) {
    return std::string(app) + "/" + std::to_string(installed.size()) + (ask ? "/ask" : "/go");
  };
  EXPECT_EQ(creative_app_hint(std::nullopt, "free", {}, hint), std::nullopt);
  EXPECT_EQ(creative_app_hint("pixelzorv", "free", {"a"}, hint), "pixelzorv/1/go");
  // The level is compared with case, so "Free" still asks.
  EXPECT_EQ(creative_app_hint("pixelzorv", "Free", {}, hint), "pixelzorv/0/ask");
}

TEST(ChatTools, OneSetWithTheTextRenderer) {
  const auto& set = chat_tool_set();
  ASSERT_TRUE(set);
  // Equal addresses show that both calls return the same object, not an equal copy.
  EXPECT_EQ(&set, &chat_tool_set());
  // This number has to change together with the schemas when a tool is added or removed.
  EXPECT_EQ(set->specs.size(), 43u);
  llm_client::ToolCall call{"run_command", {{"command", "ls -la"}}};
  // The single argument appears as its bare value, without its name.
  EXPECT_EQ(set->render({call}, "I look."), "Thought: I look.\nAction: run_command\nAction Input: ls -la");
}

}  // namespace
}  // namespace velk::agent
