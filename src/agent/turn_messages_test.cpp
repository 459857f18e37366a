/*
 * Checks the message-list functions on small hand-made lists, with sizes chosen to land on or just
 * beside each limit. Most cases build messages with one helper, call a function and compare the
 * whole result, often against an untouched copy to show that nothing changed. Time is simulated
 * through the picture slot's clock, so no test waits. Expected numbers follow from characters / 3
 * per message, except for the history window, which counts characters / 4 plus 8 per turn.
 */
#include "agent/turn_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::agent {
namespace {

// Leaves image and cache_prefix at their defaults; tests that need them set them afterwards.
ChatMessage msg(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(TurnTexts, RouteMarkersAndSpokenParts) {
  EXPECT_EQ(strip_route_markers("  [velk:talk]  "), "");
  // The second marker sits inside a word, and its halves must join without a gap.
  EXPECT_EQ(strip_route_markers("[velk:paid] hello wor[velk:free]ld"), "hello world");
  EXPECT_EQ(split_on_do("Here it is.\nDO click 3"), "Here it is.");
  EXPECT_EQ(split_on_do("  DO click 3"), "");
  EXPECT_EQ(split_on_do("  Just talk.  "), "Just talk.");
  EXPECT_EQ(split_on_do("DOS is old"), "DOS is old");
}

TEST(TurnTexts, MergeUserTurns) {
  std::vector<ChatMessage> list = {msg("system", "s"), msg("user", "first")};
  merge_user_turns(list, "second", std::nullopt, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].content, "first\n\nsecond");
  merge_user_turns(list, "third", std::string("IMG"), true);
  EXPECT_EQ(list[1].image, "IMG");
  // No picture is given this time, so the one from "third" must survive.
  merge_user_turns(list, "fourth", std::nullopt, true);
  EXPECT_EQ(list[1].image, "IMG");
  // With an assistant reply last, `merge` finds no user message to extend and must append.
  list.push_back(msg("assistant", "a"));
  merge_user_turns(list, "after", std::nullopt, true);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].content, "after");
  merge_user_turns(list, "no merge", std::nullopt, false);
  EXPECT_EQ(list.size(), 5u);
}

TEST(TurnTexts, TalkImageSlot) {
  // The lambda captures `now` by reference, so advancing this variable ages the stored picture.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  TalkImageSlot slot([&] { return now; });
  slot.store("data:image/png;base64,AAAA");
  EXPECT_EQ(slot.take(), "AAAA");
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.store("BBBB");
  now += std::chrono::seconds(61);
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.store("CCCC");
  // One byte above the limit: the store is refused and must also discard "CCCC".
  slot.store(std::string(6'291'457, 'x'));
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.store(std::string(6'291'456, 'y'));
  EXPECT_EQ(slot.take()->size(), 6'291'456u);
  slot.store("DDDD");
  // After the comma only blanks remain, which counts as no picture and clears "DDDD".
  slot.store("data:,   ");
  EXPECT_EQ(slot.take(), std::nullopt);
}

TEST(HistoryWindow, TurnsTaken) {
  EXPECT_TRUE(chat_history_window({}, 10000, 20).recent.empty());
  // This turn costs (100000 + 1) / 4 + 8 = 25008, far above the budget of 500, yet as the newest
  // it must be taken.
  std::vector<ChatTurn> one = {{std::string(100000, 'p'), "a"}};
  auto w1 = chat_history_window(one, 500, 2);
  EXPECT_EQ(w1.recent.size(), 1u);
  EXPECT_FALSE(w1.summary);

  std::vector<ChatTurn> many;
  // Each turn costs only about 12, so in the next checks the message limit decides, not the budget
  // of 10000.
  for (int i = 0; i < 30; ++i) many.push_back({"q" + std::to_string(i), "Final Answer: a" + std::to_string(i)});
  auto limit2 = chat_history_window(many, 10000, 2);
  EXPECT_EQ(limit2.recent.size(), 1u);
  // 20 messages hold 10 turns, q20 to q29, leaving exactly 20 older ones for the summary.
  auto limit20 = chat_history_window(many, 10000, 20);
  EXPECT_EQ(limit20.recent.size(), 10u);
  EXPECT_EQ(limit20.recent.front().prompt, "q20");
  ASSERT_TRUE(limit20.summary);
  // 20 older turns: no left-out line.
  EXPECT_TRUE(limit20.summary->starts_with("Earlier in this conversation (summary, oldest first):\n- q0 \u2192  a0\n"));

  std::vector<ChatTurn> thirty_one = many;
  thirty_one.push_back({"q30", "a30"});
  auto w = chat_history_window(thirty_one, 10000, 12);  // 6 turns taken, 25 older
  EXPECT_EQ(w.recent.size(), 6u);
  ASSERT_TRUE(w.summary);
  // Of the 25 older turns, the first five are only counted, so the lines run from q5 to q24.
  EXPECT_TRUE(w.summary->starts_with("Earlier in this conversation (summary, oldest first):\n- \u2026 5 earlier "
                                     "exchanges left out\n- q5 \u2192  a5\n"));
  EXPECT_TRUE(w.summary->ends_with("- q24 \u2192  a24\n"));

  std::vector<ChatTurn> all = {{"a", "b"}, {"c", "d"}};
  auto both = chat_history_window(all, 10000, 20);
  EXPECT_EQ(both.recent, all);
  EXPECT_FALSE(both.summary);

  std::vector<ChatTurn> budget = {{std::string(400, 'x'), ""}, {"short", "y"}};  // 108 tokens for the older one
  // The newer turn costs (5 + 1) / 4 + 8 = 9, so both need 117: too much for 100, within 200.
  EXPECT_EQ(chat_history_window(budget, 100, 20).recent.size(), 1u);
  EXPECT_EQ(chat_history_window(budget, 200, 20).recent.size(), 2u);
}

// The leading blanks must go before the cut, and the second lines must not appear; 120 and 160
// characters remain, each followed by an ellipsis.
TEST(HistoryWindow, SummaryLinesAreCut) {
  std::vector<ChatTurn> turns = {{"  " + std::string(130, 'p') + "\nsecond line", std::string(170, 'a') + "\nmore"},
                                 {"new", "x"}};
  auto w = chat_history_window(turns, 10000, 2);
  ASSERT_TRUE(w.summary);
  EXPECT_EQ(*w.summary, "Earlier in this conversation (summary, oldest first):\n- " + std::string(120, 'p') +
                            "\u2026 \u2192 " + std::string(160, 'a') + "\u2026\n");
}

TEST(CompressSteps, WhenAndHow) {
  std::vector<ChatMessage> list = {msg("system", "s"), msg("user", "task")};
  // Six messages of 100 tokens each exceed the budget of 10 many times over, so only the message
  // count can prevent compression here.
  for (int i = 0; i < 6; ++i) list.push_back(msg(i % 2 ? "assistant" : "user", std::string(300, 'x')));
  std::uint64_t mark = 0;
  auto copy = list;
  compress_steps(copy, 2, {"a"}, 10, mark, i18n::Lang::en);  // exactly 6 beyond the kept ones
  EXPECT_EQ(copy, list);

  // The added reply is the entire middle: it alone is replaced, and the last six still begin with
  // a user message.
  list.insert(list.begin() + 2, msg("assistant", std::string(300, 'y')));  // 7 beyond the kept ones
  std::vector<std::string> log;
  for (int i = 0; i < 100; ++i) log.push_back("step " + std::to_string(i));
  compress_steps(list, 2, log, 10, mark, i18n::Lang::en);
  // Two leading messages, the summary, the acknowledgement and the six kept ones.
  ASSERT_EQ(list.size(), 2u + 1 + 1 + 6);
  EXPECT_TRUE(list[2].content.starts_with("[History compressed] Steps so far:\nstep 60\n"));
  EXPECT_TRUE(list[2].content.ends_with("step 99\n\nContinue with the goal."));
  EXPECT_EQ(list[2].role, "user");
  EXPECT_EQ(list[3].role, "assistant");
  EXPECT_EQ(list[3].content, "Thought: Understood, I will continue the work.");
  // The 3 is a third of the budget of 10, rounded down.
  EXPECT_EQ(mark, [&] {
    std::uint64_t t = 0;
    for (const auto& m : list) t += estimated_tokens(m.content);
    return t + 3;
  }());

  // Still above the budget but not above the new mark: no second compression.
  list.push_back(msg("user", "z"));
  auto before = list;
  // The one-character message adds 0 tokens, which leaves the estimate 3 below the mark.
  compress_steps(list, 2, log, 10, mark, i18n::Lang::en);
  EXPECT_EQ(list, before);

  std::vector<ChatMessage> small = {msg("system", "s"), msg("user", "t")};
  // Ten messages would be enough to compress, but one character each gives an estimate of 0.
  for (int i = 0; i < 8; ++i) small.push_back(msg("assistant", "x"));
  std::uint64_t mark2 = 0;
  auto small_copy = small;
  compress_steps(small_copy, 2, log, 1000, mark2, i18n::Lang::de);
  EXPECT_EQ(small_copy, small);  // under the budget
}

TEST(CompressSteps, GermanAndAlternation) {
  std::vector<ChatMessage> list = {msg("system", "s")};
  // Starting with the assistant at i = 0 makes the last six start at i = 2, again an assistant
  // message.
  for (int i = 0; i < 8; ++i) list.push_back(msg(i % 2 ? "user" : "assistant", std::string(30, 'x')));
  std::uint64_t mark = 0;
  compress_steps(list, 1, {"a"}, 1, mark, i18n::Lang::de);
  EXPECT_EQ(list[1].content, "[Verlauf komprimiert] Bisherige Schritte:\na\n\nMach mit dem Ziel weiter.");
  EXPECT_EQ(list[2].role, "assistant");  // the first kept message is an assistant reply: no extra one
  EXPECT_EQ(list.size(), 1u + 1 + 6);
}

TEST(ContextBreakdownAndMerge, Counts) {
  std::vector<ChatMessage> list = {msg("system", "123456"), msg("user", "[History compressed] Steps so far:\nab"),
                                   msg("user", "Observation: 123456789"), msg("user", "Observation:"),
                                   msg("assistant", "abc"), msg("system", "xyz")};
  auto b = context_breakdown(list, 99);
  // System is 6 / 3 = 2. Conversation gets "Observation:" without its trailing space (4), the
  // assistant text (1) and the second system message (1). The observation has 22 characters, so 7,
  // and the summary 37, so 12.
  EXPECT_EQ(b, (ContextBreakdown{99, 2, 4 + 1 + 1, 7, 12}));

  std::vector<ChatMessage> seq = {msg("system", "a"), msg("system", "b"), msg("user", "one"), msg("user", "two"),
                                  msg("user", "  "), msg("assistant", "x")};
  // The picture belongs to the second of three user messages and must end up on the merged one.
  seq[3].image = "I";
  auto merged = merge_same_role_messages(seq);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[2].content, "one\n\ntwo");
  EXPECT_EQ(merged[2].image, "I");
  std::vector<ChatMessage> cached = {msg("user", "a"), msg("user", "b")};
  // Only the first message has a cached prefix, which is enough to keep the two apart.
  cached[0].cache_prefix = 1;
  EXPECT_EQ(merge_same_role_messages(cached).size(), 2u);
  std::vector<ChatMessage> blank_first = {msg("user", " "), msg("user", "b")};
  // Blank text before gets no separator, but its space is kept.
  EXPECT_EQ(merge_same_role_messages(blank_first)[0].content, " b");
}

TEST(ShortenToolOutput, Savings) {
  auto history = [](int observations, std::size_t size) {
    std::vector<ChatMessage> h = {msg("system", "s"), msg("user", std::string(2000, 't'))};
    // "Observation: " has 13 characters, so each message is exactly `size` long; `size` must be at
    // least 13.
    for (int i = 0; i < observations; ++i) h.push_back(msg("user", "Observation: " + std::string(size - 13, 'o')));
    for (int i = 0; i < 6; ++i) h.push_back(msg("assistant", std::string(2000, 'r')));
    return h;
  };
  auto three = history(3, 1500);
  auto before = three;
  shorten_tool_output(three, 1);
  EXPECT_EQ(three, before);  // 3 x 1260 = 3780

  auto four = history(4, 1500);
  // Four savings of 1260 make 5040, past the threshold of 4000.
  shorten_tool_output(four, 1);
  EXPECT_EQ(four[1].content, std::string(2000, 't'));  // the task itself stays
  for (int i = 2; i < 6; ++i)
    EXPECT_EQ(four[i].content, "Observation: " + std::string(227, 'o') + " \u2026 [shortened, read it again if you need it]");
  EXPECT_EQ(four.back().content, std::string(2000, 'r'));  // the last six stay

  auto again = four;
  // The shortened messages are skipped and nothing else qualifies, so a repeated call changes
  // nothing.
  shorten_tool_output(four, 1);
  EXPECT_EQ(four, again);

  // Exactly 500 characters is not longer than 500, so these messages add no saving.
  auto exact = history(9, 500);
  auto exact_before = exact;
  shorten_tool_output(exact, 0);
  EXPECT_EQ(exact, exact_before);

  std::vector<ChatMessage> mixed = {msg("assistant", std::string(501, 'a'))};
  // Inserting at the front moves the 501-character reply to index 8. Together the nine save 8 *
  // 760 + 261 = 6341, so even the one just over the limit is cut.
  for (int i = 0; i < 8; ++i) mixed.insert(mixed.begin(), msg("assistant", std::string(1000, 'b')));
  for (int i = 0; i < 6; ++i) mixed.push_back(msg("user", "x"));
  shorten_tool_output(mixed, 0);
  EXPECT_EQ(mixed[8].content, std::string(240, 'a') + " \u2026 [shortened, read it again if you need it]");
}

}  // namespace
}  // namespace velk::agent
