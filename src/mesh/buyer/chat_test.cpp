/*
 * Pins fingerprints and keys to fixed values, and compares pairs of inputs that must or must not
 * agree. The fixed values guard the exact bytes that are hashed: a change of separator or byte
 * order shows there even where comparisons between two results still hold. ChatIds is tried first
 * from one thread, through opening, reuse and forgetting, and then from eight at once.
 */
#include "mesh/buyer/chat.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velk::mesh::buyer {
namespace {

using json::Json;

TEST(Chat, FingerprintsRoleAndContent) {
  // Worked out by hand from the byte sequence the fingerprint covers (see siphash_test.cpp).
  EXPECT_EQ(message_fingerprint(Json::parse(R"({"role":"user","content":"hello"})")), 0xc2f1a76bf28a7097ULL);
  // A role that is no string adds nothing and the missing content reads "null", so the bytes
  // hashed are FF, the word null and FF.
  EXPECT_EQ(message_fingerprint(Json::parse(R"({"role":7})")), 0xfe8158658bf03e65ULL);

  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Equal rows show what is ignored: outer white space, a role that is empty, missing or no text,
  // further members, the order of keys, and the type of a content whose JSON reads like the text,
  // as 1 and "1" do. Unequal rows show that the role, inner spaces and the border between role and
  // content count.
  const Case cases[] = {
      {R"({"role":"user","content":"  word \n"})", R"({"role":"user","content":"word"})", true},
      {R"({"content":"x"})", R"({"role":"","content":"x"})", true},
      {R"({"role":5,"content":"x"})", R"({"role":"","content":"x"})", true},
      {R"({"role":"user"})", R"({"role":"user","content":null})", true},
      {R"({"role":"user","content":"null"})", R"({"role":"user"})", true},
      {R"({"role":"user","content":"x","name":"n"})", R"({"role":"user","content":"x"})", true},
      {R"({"role":"user","content":[{"type":"text","text":"a"}]})", R"({"content":[{"text":"a","type":"text"}],"role":"user"})", true},
      {R"({"role":"user","content":"x"})", R"({"role":"assistant","content":"x"})", false},
      {R"({"role":"user","content":"ab"})", R"({"role":"user","content":"a b"})", false},
      {R"({"role":"a","content":"bc"})", R"({"role":"ab","content":"c"})", false},
      {R"({"role":"user","content":"1"})", R"({"role":"user","content":1})", true},
      {R"({"role":"user","content":"[]"})", R"({"role":"user","content":[]})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_fingerprint(Json::parse(c.a)) == message_fingerprint(Json::parse(c.b)), c.same)
        << c.a << " vs " << c.b;
}

// Builds a chat whose roles alternate from the user: {"a", "b", "c"} becomes user, assistant,
// user.
std::vector<Json> chat(std::initializer_list<const char*> contents) {
  std::vector<Json> out;
  bool user = true;
  for (const char* c : contents) {
    out.push_back({{"role", user ? "user" : "assistant"}, {"content", c}});
    user = !user;
  }
  return out;
}

TEST(Chat, KeyCoversModelAndOpening) {
  EXPECT_EQ(chat_key("qwen3:8b", {}), "801dcad02f38c48984c325de964ab7c9");
  const std::vector<Json> opening = {Json::parse(R"({"role":"user","content":"hello"})"),
                                     Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})")};
  EXPECT_EQ(chat_key("qwen3:8b", opening), "0bfc830e4d0310af016b20f0a897c09d");

  const std::string k = chat_key("m", chat({"a", "b", "c"}));
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, chat_key("m", chat({"a", "b", "other later message", "more"})));
  EXPECT_NE(k, chat_key("m2", chat({"a", "b", "c"})));
  EXPECT_NE(k, chat_key("m", chat({"a", "B", "c"})));
  // One message feeds eight fingerprint bytes after the model and two feed sixteen, so the key
  // settles only once the second message exists.
  EXPECT_NE(chat_key("m", chat({"a"})), chat_key("m", chat({"a", "b"})));
}

TEST(Chat, TheOpeningLeavesOutTheLiveContextOfATurnsNewestMessage) {
  // The user message is second here and so belongs to the opening; its block must drop out for
  // this turn to match the next, where the same message comes back bare.
  const std::vector<Json> first_turn = {
      {{"role", "system"}, {"content", "rules"}},
      {{"role", "user"}, {"content", "Goal: hi\n\n<current-context>\nScreen: 1600x900\n</current-context>"}}};
  const std::vector<Json> next_turn = {{{"role", "system"}, {"content", "rules"}},
                                       {{"role", "user"}, {"content", "Goal: hi"}},
                                       {{"role", "assistant"}, {"content", "Final Answer: hello"}},
                                       {{"role", "user"}, {"content", "Goal: more\n\n<current-context>\nx\n</current-context>"}}};
  EXPECT_EQ(chat_key("m", first_turn), chat_key("m", next_turn));
  EXPECT_EQ(chat_key("m", first_turn), chat_key("m", {first_turn[0], next_turn[1]}));

  struct Case {
    const char* content;
    const char* kept;
  };
  // A block is cut only with two line breaks before it and nothing after it: the second row fails
  // by its last line break, the third by the space in place of the breaks.
  const Case cases[] = {
      {"a\n\n<current-context>\nb\n</current-context>", "a"},
      {"a\n\n<current-context>\nb\n</current-context>\n", "a\n\n<current-context>\nb\n</current-context>\n"},
      {"a <current-context>\nb\n</current-context>", "a <current-context>\nb\n</current-context>"},
      {"no block", "no block"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(without_current_context({{"role", "user"}, {"content", c.content}})["content"], c.kept) << c.content;
  const Json parts = {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "a"}}})}};
  EXPECT_EQ(without_current_context(parts), parts);
  // Another goal is another opening.
  EXPECT_NE(chat_key("m", first_turn), chat_key("m", {first_turn[0], Json{{"role", "user"}, {"content", "Goal: bye"}}}));
}

TEST(Chat, IdsKeepTheOpeningAndAddTheConversationsPart) {
  ChatIds ids;
  const auto first_turn = chat({"hello"});
  // This turn has another key than first_turn, as the assistant's "hi" has joined the opening. The
  // two ids are therefore compared from index 33 on, behind the 32 digits and the dash.
  const auto later_turn = chat({"hello", "hi", "how are you?"});
  const std::string a1 = ids.id_for("m", first_turn, "chat-a");
  const std::string a2 = ids.id_for("m", later_turn, "chat-a");
  const std::string b1 = ids.id_for("m", first_turn, "chat-b");
  EXPECT_EQ(a1.size(), 32u + 1 + 16);
  EXPECT_EQ(a1.substr(0, 32), chat_key("m", first_turn));
  EXPECT_EQ(a1[32], '-');
  EXPECT_EQ(a1.find_first_not_of("0123456789abcdef-"), std::string::npos);
  // One conversation keeps its part; another conversation with the same opening gets its own.
  EXPECT_EQ(a1.substr(33), a2.substr(33));
  EXPECT_NE(a1, b1);
  EXPECT_EQ(a1.substr(0, 32), b1.substr(0, 32));
  // A changed opening is another host chat, also within a conversation.
  EXPECT_NE(ids.id_for("m", chat({"bye"}), "chat-a").substr(0, 32), a1.substr(0, 32));
  // Calls outside a conversation share their part per opening.
  EXPECT_EQ(ids.id_for("m", first_turn, ""), ids.id_for("m", first_turn, ""));
  // Three parts: chat-a, chat-b and the one for calls without a conversation. The "bye" turn
  // reused chat-a's part and added none.
  EXPECT_EQ(ids.size(), 3u);
  // A deleted conversation starts over with a new part.
  ids.forget("chat-a");
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(ids.id_for("m", first_turn, "chat-a"), a1);
  EXPECT_EQ(chat_id("m", first_turn, "0011223344556677"), chat_key("m", first_turn) + "-0011223344556677");

  std::set<std::string> parts;
  for (int i = 0; i < 64; ++i) parts.insert(new_conversation_part());
  EXPECT_EQ(parts.size(), 64u);
}

TEST(Chat, IdsAreSafeAcrossThreads) {
  ChatIds ids;
  // Each thread writes its own element of a vector sized beforehand, so the results need no lock
  // and are read after the joins. All eight race to add the same key, and one part must win for
  // good.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) seen[t] = ids.id_for("m", chat({"x"}), "same");
    });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

TEST(Chat, BytesAndPromptText) {
  EXPECT_EQ(chat_bytes({}), 0u);
  // The compact form is what counts: "[1, 2]" is parsed and written again as [1,2], five bytes.
  EXPECT_EQ(chat_bytes({Json::parse(R"({"role":"user","content":"hi"})"), Json::parse("[1, 2]")}),
            std::string(R"({"content":"hi","role":"user"})").size() + 5);

  struct Case {
    const char* messages;
    std::optional<std::string> text;
  };
  // Parts of one message are joined without a break and each message ends in one, so an empty list
  // of parts still gives a line break while no messages give an empty text.
  const Case cases[] = {
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])", "ab\n"},
      {R"([{"role":"user","content":[]}])", "\n"},
      {R"([{"role":"user","content":"x"},{"role":"assistant"},{"role":"user","content":null},{"content":"y"}])",
       "x\n\n\ny\n"},
      {R"([{"role":"user","content":[{"type":"text"},{"type":"text","text":5},{"type":"text","text":"z"}]}])", "z\n"},
      {R"([])", ""},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}}]}])", std::nullopt},
      {R"([{"role":"user","content":[{"text":"no type"}]}])", std::nullopt},
      {R"([{"role":"user","content":["text"]}])", std::nullopt},
      {R"([{"role":"user","content":5}])", std::nullopt},
      {R"([{"role":"user","content":true}])", std::nullopt},
      {R"([{"role":"user","content":{"text":"x"}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto messages = Json::parse(c.messages).get<std::vector<Json>>();
    EXPECT_EQ(tokens::prompt_text(messages), c.text) << c.messages;
  }
}

}  // namespace
}  // namespace velk::mesh::buyer
