/*
 * Checks the text helpers and the JSON that conversations turn into, partly by exact comparison
 * and partly by counting parts and looking for cache marks. The helpers sys_with_tail() and
 * cached() set the byte offsets directly, so that offsets can be tried which system_message()
 * would have adjusted. Many lengths sit close to 1000 bytes because the choice between cached and
 * plain text changes there. One tool conversation, built by tool_conversation(), is run through
 * both provider forms and the flattened text form. Nothing here needs a server.
 */
#include "llm_client/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velk::llm_client {
namespace {

TEST(Messages, TruncateCountsCharacters) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* want;
  } cases[] = {
      {"äbc", 2, "äb…"}, {"äbc", 3, "äbc"}, {"", 0, ""}, {"a", 0, "…"}, {"日本語テキスト", 3, "日本語…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.want) << c.text;
  // The ellipsis counts as a character, so a text cut to 2 has 3.
  EXPECT_EQ(char_count(truncate_chars("äbc", 2)), 3u);
  // 35 bytes but 34 characters, as "ü" takes two bytes.
  EXPECT_EQ(char_count(std::string(33, 'x') + "ü"), 34u);
}

TEST(Messages, SystemMessagePrefix) {
  // Byte 1 is inside the two-byte "ä", so the prefix grows to the whole text.
  EXPECT_EQ(system_message("ä", 1).cache_prefix, 2u);
  EXPECT_EQ(system_message("12345", 10).cache_prefix, 5u);
  EXPECT_EQ(system_message("12345", 0).cache_prefix, 0u);
  EXPECT_EQ(system_message("", 3).cache_prefix, 0u);
  EXPECT_EQ(system_message("abcdef", 3).cache_prefix, 3u);
  EXPECT_EQ(system_message("abc", 3).role, "system");
  EXPECT_FALSE(is_user_message(message_new("User", "x")));
  EXPECT_TRUE(is_user_message(message_new("user", "x")));
  EXPECT_FALSE(is_user_message(std::nullopt));
}

// `total` is the length of the whole content and must be at least `stable` + 4, or the unsigned
// subtraction wraps around. 1200 and 1500 give 1200 "s", 296 "t" and the word "tail", which marks
// the end of the moved text.
ChatMessage sys_with_tail(std::size_t stable, std::size_t total) {
  std::string c(stable, 's');
  c += std::string(total - stable - 4, 't') + "tail";
  ChatMessage m = message_new("system", c);
  m.cache_prefix = stable;
  return m;
}

TEST(Messages, VolatileSystemTailMoves) {
  EXPECT_TRUE(split_system_context({}).empty());
  // With no second message there is nowhere to move the tail, so the message stays whole.
  std::vector<ChatMessage> one = {sys_with_tail(1200, 1500)};
  EXPECT_EQ(split_system_context(one), one);

  // [system, assistant]: a new user message carries the tail.
  auto out = split_system_context({sys_with_tail(1200, 1500), message_new("assistant", "hi")});
  ASSERT_EQ(out.size(), 3u);
  // The 300 bytes behind the prefix are gone from the system message and now stand in the new user
  // message.
  EXPECT_EQ(out[0].content.size(), 1200u);
  EXPECT_EQ(out[2].role, "user");
  EXPECT_TRUE(out[2].content.starts_with("<current-context>\n"));
  EXPECT_TRUE(out[2].content.ends_with("tail\n</current-context>"));

  // [system, user]: appended after "\n\n"; the old text becomes the user's cache prefix.
  out = split_system_context({sys_with_tail(1200, 1500), message_new("user", "question")});
  ASSERT_EQ(out.size(), 2u);
  // 8 is the length of "question"; the context appended after it lies outside the prefix.
  EXPECT_EQ(out[1].cache_prefix, 8u);
  EXPECT_TRUE(out[1].content.starts_with("question\n\n<current-context>\n"));

  // Blank tail: shortened, nothing appended.
  ChatMessage blank = message_new("system", "stable   \n ");
  // The prefix ends right after "stable", which leaves only white space as the tail.
  blank.cache_prefix = 6;
  out = split_system_context({blank, message_new("user", "q")});
  EXPECT_EQ(out[0].content, "stable");
  EXPECT_EQ(out[1].content, "q");
}

TEST(Messages, ChatCompletionsFormCacheMarks) {
  std::vector<ChatMessage> conv = {sys_with_tail(1200, 1500), message_new("user", "question")};
  // The capital letters check that the model name is lower-cased before it is matched.
  auto cached = to_provider_messages("Anthropic/Claude-Sonnet-4", conv);
  ASSERT_EQ(cached.size(), 2u);
  // System: stable part over 1000 bytes becomes one cached part (tail moved away).
  ASSERT_TRUE(cached[0]["content"].is_array());
  // After the move the message ends at its prefix, so no plain part follows the cached one.
  EXPECT_EQ(cached[0]["content"].size(), 1u);
  EXPECT_TRUE(cached[0]["content"][0].contains("cache_control"));
  // Last user: old text cached, appended context plain.
  ASSERT_EQ(cached[1]["content"].size(), 2u);
  EXPECT_EQ(cached[1]["content"][0]["text"], "question");
  EXPECT_TRUE(cached[1]["content"][0].contains("cache_control"));
  EXPECT_FALSE(cached[1]["content"][1].contains("cache_control"));
  // The two line breaks belong to the uncached part, because the prefix was fixed before they were
  // added.
  EXPECT_TRUE(cached[1]["content"][1]["text"].get<std::string>().starts_with("\n\n<current-context>"));

  // The tail is moved for this model too, but its contents stay plain strings without marks.
  auto plain = to_provider_messages("openai/gpt-4o", conv);
  EXPECT_TRUE(plain[0]["content"].is_string());
  EXPECT_TRUE(plain[1]["content"].is_string());
  EXPECT_EQ(plain.dump().find("cache_control"), std::string::npos);

  // A single user message (index 0) gets no mark.
  auto single = to_provider_messages("anthropic/x", {message_new("user", "hi")});
  EXPECT_EQ(single[0]["content"], "hi");
}

// A picture is named by what it is: a JPEG kept as sent is no PNG to the provider.
TEST(Messages, APictureIsNamedByItsOwnType) {
  // The strings need only the right opening: the type is read from the first characters and the
  // picture is never decoded.
  struct Case {
    const char* base64;
    const char* type;
  };
  for (const Case& c : {Case{"iVBORw0KGgo=", "image/png"}, Case{"/9j/4AAQSkZJRg==", "image/jpeg"}}) {
    ChatMessage pic = message_new("user", "look");
    pic.image = c.base64;
    auto out = to_provider_messages("openai/gpt-4.1", {pic});
    // The picture is the second part here but the first block in the messages-API form checked
    // next, where the text follows it.
    EXPECT_EQ(out[0]["content"][1]["image_url"]["url"], std::string("data:") + c.type + ";base64," + c.base64);
    EXPECT_EQ(anthropic_message(0, 0, pic)["content"][0]["source"]["media_type"], c.type);
  }
}

TEST(Messages, AnchorAndPictures) {
  ChatMessage m = message_new("system", std::string(1500, 'a'));
  m.cache_prefix = 1400;
  // An anchor has to be over 1000, so this one has no effect: 1400 bytes cached and 100 plain.
  m.cache_anchor = 1000;
  EXPECT_EQ(text_parts(m).size(), 2u);  // cached + tail
  // One byte more and the anchor counts, giving parts of 1001, 399 and 100 bytes.
  m.cache_anchor = 1001;
  auto parts = text_parts(m);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["text"].get<std::string>().size(), 1001u);
  EXPECT_TRUE(parts[1].contains("cache_control"));
  EXPECT_FALSE(parts[2].contains("cache_control"));

  ChatMessage pic = message_new("user", "look");
  // This does not begin like a JPEG, so the picture is sent as image/png.
  pic.image = "QUJD";
  auto out = to_provider_messages("google/gemini-2.5-pro", {message_new("system", "s"), pic});
  ASSERT_EQ(out[1]["content"].size(), 2u);
  EXPECT_EQ(out[1]["content"][0]["text"], "look");
  EXPECT_EQ(out[1]["content"][1]["image_url"]["url"], "data:image/png;base64,QUJD");
  // In the last message the mark sits on the picture, which follows the text, so the text is
  // covered as well.
  EXPECT_TRUE(out[1]["content"][1].contains("cache_control"));
  // A prefix of 4 covers all of "look", so no tail part follows the picture and there are still
  // two parts.
  pic.cache_prefix = 4;
  out = to_provider_messages("google/gemini-2.5-pro", {message_new("system", "s"), pic});
  EXPECT_EQ(out[1]["content"].size(), 2u);
}

TEST(Messages, MessagesApiForm) {
  // The system message is not the first one, so nothing is split, and its text is still collected
  // as a system block.
  std::vector<ChatMessage> conv = {message_new("user", "a"), message_new("system", "mid"), message_new("user", "b")};
  auto blocks = anthropic_system_blocks(conv);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["text"], "mid");
  ChatMessage last = message_new("user", "bb");
  // The prefix cuts "bb" after its first letter: picture, cached "b" and plain "b" make the three
  // blocks.
  last.cache_prefix = 1;
  last.image = "P";
  auto msg = anthropic_message(2, 2, last);
  ASSERT_EQ(msg["content"].size(), 3u);
  EXPECT_EQ(msg["content"][0]["type"], "image");
  EXPECT_TRUE(msg["content"][1].contains("cache_control"));
  // At index 1 of 2 the message is not the last, so its prefix is ignored and one text block
  // follows the picture.
  EXPECT_EQ(anthropic_message(2, 1, last)["content"].size(), 2u);
}

// The offsets are stored unchecked, so they may lie past the end or inside a character.
ChatMessage cached(std::string role, std::string content, std::size_t prefix, std::size_t anchor = 0) {
  ChatMessage m = message_new(std::move(role), std::move(content));
  m.cache_prefix = prefix;
  m.cache_anchor = anchor;
  return m;
}

TEST(Messages, SystemBlocksOfLongStablePrompts) {
  std::string c1500(1500, 'a');
  std::string c1001(1001, 'b');
  struct Case {
    const char* name;
    ChatMessage msg;
    std::vector<std::pair<std::size_t, bool>> blocks;  // (length, cached)
  };
  // 1000 and 1001 fix the limit from both sides. A prefix of 5000 on 1001 bytes is clamped to the
  // content, and in each split case the lengths add up to the whole: 1100 + 100 + 300 = 1500.
  std::vector<Case> cases = {
      {"prefix 1000 is not cached", cached("system", c1500, 1000), {{1500, false}}},
      {"prefix 1001 on 1001 bytes", cached("system", c1001, 1001), {{1001, true}}},
      {"prefix beyond the content", cached("system", c1001, 5000), {{1001, true}}},
      {"cached part and tail", cached("system", c1500, 1200), {{1200, true}, {300, false}}},
      {"anchor of 1000 ignored", cached("system", c1500, 1200, 1000), {{1200, true}, {300, false}}},
      {"anchor equal to prefix ignored", cached("system", c1500, 1200, 1200), {{1200, true}, {300, false}}},
      {"two cached blocks", cached("system", c1500, 1200, 1100), {{1100, true}, {100, true}, {300, false}}},
      {"user messages add nothing", cached("user", c1500, 1200), {}},
  };
  for (const auto& c : cases) {
    // Each conversation is a single message, so split_system_context() leaves it whole and the
    // tail shows up here as a plain block.
    auto blocks = anthropic_system_blocks({c.msg});
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.name;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i]["type"], "text") << c.name;
      EXPECT_EQ(blocks[i]["text"].get<std::string>().size(), c.blocks[i].first) << c.name;
      EXPECT_EQ(blocks[i].contains("cache_control"), c.blocks[i].second) << c.name;
      if (c.blocks[i].second) {
        EXPECT_EQ(blocks[i]["cache_control"], (nlohmann::json{{"type", "ephemeral"}})) << c.name;
      }
    }
  }
  auto two = anthropic_system_blocks({message_new("system", "one"), message_new("user", "u"), message_new("system", "two")});
  // System messages are not joined: each has its own block. Comparing the whole array also shows
  // that short texts carry no mark.
  EXPECT_EQ(two, nlohmann::json::parse(R"([{"type":"text","text":"one"},{"type":"text","text":"two"}])"));
}

// Offsets that fall inside a multi-byte character never cut it: the prefix then covers the whole
// content and an anchor there is ignored, in every form, so the body always dumps as valid UTF-8.
TEST(Messages, OffsetsInsideACharacterNeverSplitIt) {
  // 1104 bytes in all. The two characters start at 1100 and 1102, so 1101 and 1103 fall inside
  // one.
  std::string content(1100, 'a');
  content += "\xC3\xA4\xC3\xA4";  // two "ä", bytes 1100..1103
  auto blocks = anthropic_system_blocks({cached("system", content, 1101)});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["text"], content);
  EXPECT_TRUE(blocks[0].contains("cache_control"));
  // The JSON library throws when it writes a string that is not valid UTF-8, so a character cut in
  // two would show up here.
  EXPECT_NO_THROW((void)blocks.dump());

  // The prefix 1102 is a boundary and is kept, while the anchor 1101 is not and is dropped. That
  // leaves one cached block and the second "ä" as the plain tail.
  auto anchored = anthropic_system_blocks({cached("system", content, 1102, 1101)});
  ASSERT_EQ(anchored.size(), 2u);
  EXPECT_EQ(anchored[0]["text"].get<std::string>().size(), 1102u);
  EXPECT_TRUE(anchored[0].contains("cache_control"));
  EXPECT_EQ(anchored[1]["text"], "\xC3\xA4");
  EXPECT_NO_THROW((void)anchored.dump());

  // The volatile-tail move keeps the whole system message when its prefix is inside a character.
  std::vector<ChatMessage> conv = {cached("system", content, 1103), message_new("user", "q")};
  // A prefix widened to the whole content leaves no tail, so the split returns the conversation
  // unchanged.
  EXPECT_EQ(split_system_context(conv), conv);

  // Last user message with a picture: the head is the whole content, no tail part.
  ChatMessage pic = cached("user", "gr\xC3\xBC\xC3\x9F", 3);  // "grüß", byte 3 is inside "ü"
  pic.image = "QUJD";
  auto out = to_provider_messages("anthropic/claude", {message_new("system", "s"), pic});
  ASSERT_EQ(out[1]["content"].size(), 2u);
  EXPECT_EQ(out[1]["content"][0]["text"], pic.content);
  EXPECT_NO_THROW((void)out.dump());
  // Same message without the picture: one cached part with the whole content.
  pic.image.reset();
  out = to_provider_messages("anthropic/claude", {message_new("system", "s"), pic});
  ASSERT_EQ(out[1]["content"].size(), 1u);
  EXPECT_EQ(out[1]["content"][0]["text"], pic.content);
  EXPECT_TRUE(out[1]["content"][0].contains("cache_control"));
  EXPECT_NO_THROW((void)out.dump());
  // The message is both first and last here. Unlike the chat-completions form, this one applies
  // the prefix at index 0 too.
  auto api = anthropic_messages({pic});
  ASSERT_EQ(api[0]["content"].size(), 1u);
  EXPECT_NO_THROW((void)api.dump());

  // A prefix on a boundary just before a multi-byte character still splits there.
  pic.cache_prefix = 2;
  // Byte 2 is where "ü" starts, so "gr" is cached and the four bytes after it stay plain.
  out = to_provider_messages("anthropic/claude", {message_new("system", "s"), pic});
  ASSERT_EQ(out[1]["content"].size(), 2u);
  EXPECT_EQ(out[1]["content"][0]["text"], "gr");
  EXPECT_EQ(out[1]["content"][1]["text"], "\xC3\xBC\xC3\x9F");
}

TEST(Messages, MessagesApiConversationBlocks) {
  std::string long_text(1500, 'x');
  auto out = anthropic_messages(
      {message_new("system", "sys"), cached("user", long_text, 1200), cached("assistant", long_text, 1200)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["role"], "user");
  ASSERT_EQ(out[0]["content"].size(), 1u);  // not the last message: one plain block
  EXPECT_EQ(out[0]["content"][0]["text"], long_text);
  EXPECT_FALSE(out[0]["content"][0].contains("cache_control"));
  EXPECT_EQ(out[1]["role"], "assistant");
  ASSERT_EQ(out[1]["content"].size(), 2u);  // the last message: cached part and tail
  EXPECT_TRUE(out[1]["content"][0].contains("cache_control"));
  EXPECT_FALSE(out[1]["content"][1].contains("cache_control"));

  // A system message last still counts for the index: no message gets cached blocks.
  out = anthropic_messages({cached("user", long_text, 1200), message_new("system", "late")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["content"].size(), 1u);

  ChatMessage with_image = message_new("user", "what is this?");
  with_image.image = "iVBORw0KGgo=";
  // The picture comes before the text. Being last is not enough for a mark in this form; without a
  // prefix the text stays plain.
  EXPECT_EQ(anthropic_messages({with_image}), nlohmann::json::parse(R"([{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},
      {"type":"text","text":"what is this?"}]}])"));
  // An empty conversation gives an empty array, not null.
  EXPECT_EQ(anthropic_messages({}), nlohmann::json::array());

  // The volatile system tail travels to the last user message, as in the system blocks.
  ChatMessage sys = sys_with_tail(1200, 1500);
  out = anthropic_messages({sys, message_new("user", "question")});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0]["content"].size(), 2u);
  EXPECT_EQ(out[0]["content"][0]["text"], "question");
  EXPECT_TRUE(out[0]["content"][0].contains("cache_control"));
  EXPECT_TRUE(out[0]["content"][1]["text"].get<std::string>().starts_with("\n\n<current-context>\n"));
  // Given the same conversation, the system blocks keep the first 1200 bytes while the messages
  // carry the rest, so the prompt is neither lost nor doubled.
  auto system = anthropic_system_blocks({sys, message_new("user", "question")});
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0]["text"].get<std::string>().size(), 1200u);
}

// Reading a request takes role and content from a message but drops "image" and "cache_prefix", so
// the result equals a plain user message. A missing field or a negative token limit refuses the
// whole request, and the missing field is named in the error.
TEST(Messages, RequestJsonForm) {
  std::string error;
  auto r = request_from_json(nlohmann::json::parse(
      R"({"model":"m","messages":[{"role":"user","content":"hi","image":"x","cache_prefix":3}],"max_tokens":5,"stream":true})"),
      &error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->messages[0], message_new("user", "hi"));
  EXPECT_EQ(r->max_tokens, 5u);
  EXPECT_EQ(r->stream, true);
  EXPECT_FALSE(r->temperature);
  EXPECT_FALSE(request_from_json(nlohmann::json::parse(R"({"messages":[{"role":"user"}]})"), &error));
  EXPECT_EQ(error, "missing field `content`");
  EXPECT_FALSE(request_from_json(nlohmann::json::parse(R"({"messages":[],"max_tokens":-1})"), &error));
  // Simply widened to double, 0.3f would print as 0.30000001192092896; the short form has to be
  // kept.
  EXPECT_EQ(float_json(0.3f).dump(), "0.3");
  // JSON has no infinity, so the value becomes null.
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}

TEST(Messages, UnicodeLowerCase) {
  // "Ä" takes the Unicode path and the other letters the ASCII one.
  EXPECT_EQ(lower_unicode("ÄBC-Claude"), "äbc-claude");
  EXPECT_TRUE(supports_prompt_cache("ANTHROPIC/x"));
  EXPECT_TRUE(supports_prompt_cache("some-CLAUDE"));
  // Neither "claude" nor the "google/" in front is there, so the name does not match.
  EXPECT_FALSE(supports_prompt_cache("gemini-2.5-pro"));
}

// An OpenAI client's tool round trip: the user's question, the assistant's turn with two calls (the
// second's arguments nested), and the two results.
std::vector<ChatMessage> tool_conversation() {
  // The empty text matters: it becomes null in the chat-completions form and leaves out the text
  // block in the messages-API form.
  ChatMessage asked = message_new("assistant", "");
  asked.tool_calls = {{"call_a", "get_weather", R"({"city":"Paris","unit":"celsius"})"},
                      {"call_b", "plan_trip", R"({"stops":[{"city":"Lyon","days":2}],"by":"train"})"}};
  ChatMessage first = message_new("tool", "18 degrees and sunny");
  first.tool_call_id = "call_a";
  ChatMessage second = message_new("tool", "booked");
  second.tool_call_id = "call_b";
  return {message_new("system", "Be brief."), message_new("user", "Weather in Paris, and plan my trip?"), asked, first,
          second};
}

// Offered native tools, each provider receives the conversation in its own form with the calls'
// ids and whole JSON arguments; offered none, the agents' text form.
TEST(Messages, ToolConversationsInEachProvidersForm) {
  using nlohmann::json;
  const auto conversation = tool_conversation();

  const json chat = to_provider_messages("openai/gpt-4.1", conversation, true);
  // The arguments stay the exact text of the calls, as a JSON string. Each result keeps the id
  // that ties it to its call.
  EXPECT_EQ(chat, json::parse(R"([
    {"role":"system","content":"Be brief."},
    {"role":"user","content":"Weather in Paris, and plan my trip?"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"call_a","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"unit\":\"celsius\"}"}},
      {"id":"call_b","type":"function","function":{"name":"plan_trip","arguments":"{\"stops\":[{\"city\":\"Lyon\",\"days\":2}],\"by\":\"train\"}"}}]},
    {"role":"tool","content":"18 degrees and sunny","tool_call_id":"call_a"},
    {"role":"tool","content":"booked","tool_call_id":"call_b"}])"));

  const json anthropic = anthropic_messages(conversation, true);
  // The system message is missing because it goes into a separate field. The arguments are real
  // objects here, nested list included, and each result is a user message of its own.
  EXPECT_EQ(anthropic, json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"Weather in Paris, and plan my trip?"}]},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"call_a","name":"get_weather","input":{"city":"Paris","unit":"celsius"}},
      {"type":"tool_use","id":"call_b","name":"plan_trip","input":{"stops":[{"city":"Lyon","days":2}],"by":"train"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_a","content":"18 degrees and sunny"}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_b","content":"booked"}]}])"));

  // No native tools: the calls become the assistant's Action lines, the results Observations.
  for (const json& flat : {to_provider_messages("m", conversation, false), anthropic_messages(conversation, false)}) {
    const std::string text = flat.dump();
    // This also catches the keys "tool_calls" and "tool_call_id", which both contain the searched
    // text.
    EXPECT_EQ(text.find("tool_call"), std::string::npos) << text;
    EXPECT_EQ(text.find("tool_use"), std::string::npos) << text;
    EXPECT_NE(text.find("Action: get_weather"), std::string::npos) << text;
    EXPECT_NE(text.find("Action: plan_trip"), std::string::npos) << text;
    EXPECT_NE(text.find("Observation: 18 degrees and sunny"), std::string::npos) << text;
  }
  const auto flat = flatten_tool_turns(conversation);
  // Index 3 is the first tool result, after system, user and assistant; flattening keeps the
  // number and order of messages.
  EXPECT_EQ(flat[3].role, "user");
  EXPECT_TRUE(flat[2].tool_calls.empty());
  EXPECT_EQ(flatten_tool_turns({message_new("user", "hi")}), (std::vector<ChatMessage>{message_new("user", "hi")}));
}

TEST(Messages, CallArgumentsAsObjects) {
  using nlohmann::json;
  // Empty arguments mean a call without any and give an empty object, not an empty "input". The
  // array is valid JSON but no object, so its text is wrapped just like the text that does not
  // parse.
  const struct {
    const char* arguments;
    json object;
  } cases[] = {
      {R"({"a":1})", json{{"a", 1}}},
      {"", json::object()},
      {R"({"a":1,})", json{{"a", 1}}},  // a trailing comma is repaired
      {"[1,2]", json{{"input", "[1,2]"}}},
      {"not json", json{{"input", "not json"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call_arguments_object({"id", "f", c.arguments}), c.object) << c.arguments;
}

}  // namespace
}  // namespace velk::llm_client
