/*
 * Checks the request builders by block count, byte length and cache mark, and compares exact JSON
 * where field order matters. Long texts of one repeated letter make the expected lengths easy to
 * follow. The later tests cover tool call clean-up and the choice of provider keys.
 */
#include "helpers/model_request.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

using llm_client::ChatMessage;
using nlohmann::ordered_json;

// One JSON document per line, so a single string comparison covers number, order and content of
// the blocks.
std::string dump_all(const std::vector<ordered_json>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b.dump() + "\n";
  return out;
}

ChatMessage message(std::string role, std::string content, std::size_t prefix = 0, std::size_t split = 0) {
  return {std::move(role), std::move(content), prefix, split, std::nullopt};
}

TEST(SystemBlocks, CachedPartsOfLongStablePrompts) {
  std::string c1500(1500, 'a');
  std::string c1001(1001, 'b');
  struct Case {
    std::string name;
    ChatMessage msg;
    std::vector<std::pair<std::size_t, bool>> blocks;  // (length, cached)
  };
  // The cases sit on both sides of the limits: prefix 1000 against 1001, split 1000 against 1100,
  // and a split equal to the prefix, which would leave the second cached block empty.
  std::vector<Case> cases = {
      {"prefix 1000 is not cached", message("system", c1500, 1000), {{1500, false}}},
      {"prefix 1001 on 1001 bytes", message("system", c1001, 1001), {{1001, true}}},
      {"prefix beyond the content", message("system", c1001, 5000), {{1001, true}}},
      {"cached part and tail", message("system", c1500, 1200), {{1200, true}, {300, false}}},
      {"split of 1000 ignored", message("system", c1500, 1200, 1000), {{1200, true}, {300, false}}},
      {"split equal to prefix ignored", message("system", c1500, 1200, 1200), {{1200, true}, {300, false}}},
      {"two cached blocks", message("system", c1500, 1200, 1100), {{1100, true}, {100, true}, {300, false}}},
      {"user messages add nothing", message("user", c1500, 1200), {}},
  };
  for (const auto& c : cases) {
    auto blocks = llm_client::anthropic_system_blocks({c.msg});
    // ASSERT rather than EXPECT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.name;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i]["type"], "text");
      EXPECT_EQ(blocks[i]["text"].get<std::string>().size(), c.blocks[i].first) << c.name;
      EXPECT_EQ(blocks[i].contains("cache_control"), c.blocks[i].second) << c.name;
      if (c.blocks[i].second) {
        EXPECT_EQ(blocks[i]["cache_control"].dump(), R"({"type":"ephemeral"})");
      }
    }
  }
  auto two = llm_client::anthropic_system_blocks({message("system", "one"), message("user", "u"), message("system", "two")});
  // ordered_json keeps insertion order, so "type" must come before "text". The user message
  // between the two system ones leaves no trace.
  EXPECT_EQ(dump_all(two), "{\"type\":\"text\",\"text\":\"one\"}\n{\"type\":\"text\",\"text\":\"two\"}\n");
}

TEST(SystemBlocks, OffsetsInsideACharacterNeverSplitIt) {
  std::string content(1100, 'a');
  // Two characters of two bytes each, starting at 1100 and 1102; offsets 1101 and 1103 fall inside
  // one.
  content += "\xC3\xA4\xC3\xA4";  // bytes 1100..1103
  // 1101 lies inside the first of them, so the cached part grows to all 1104 bytes and no tail
  // remains.
  auto blocks = llm_client::anthropic_system_blocks({message("system", content, 1101)});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["text"], content);
  // dump() throws on invalid UTF-8, so this would catch a character cut in half.
  EXPECT_NO_THROW((void)blocks[0].dump());
  // Here the prefix 1102 is a valid border but the split 1101 is not. The split is dropped,
  // leaving a cached block of 1102 bytes and a tail of 2.
  auto split = llm_client::anthropic_system_blocks({message("system", content, 1102, 1101)});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0]["text"].get<std::string>().size(), 1102u);
}

TEST(AnthropicMessages, ConversationBlocks) {
  std::string long_text(1500, 'x');
  // Both long messages carry the same prefix, so only their position can explain the different
  // block counts.
  std::vector<ChatMessage> msgs = {message("system", "sys", 0), message("user", long_text, 1200),
                                   message("assistant", long_text, 1200)};
  auto out = llm_client::anthropic_messages(msgs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["role"], "user");
  ASSERT_EQ(out[0]["content"].size(), 1u);  // not the last message: one plain block
  EXPECT_FALSE(out[0]["content"][0].contains("cache_control"));
  EXPECT_EQ(out[1]["role"], "assistant");
  ASSERT_EQ(out[1]["content"].size(), 2u);  // the last message: cached part and tail
  EXPECT_TRUE(out[1]["content"][0].contains("cache_control"));

  ChatMessage with_image = message("user", "what is this?");
  with_image.image = "iVBORw0KGgo=";
  auto img = llm_client::anthropic_messages({with_image});
  ASSERT_EQ(img.size(), 1u);
  // Comparing the whole dump fixes the image block ahead of the text, and shows that a prefix of 0
  // leaves even the last message without a cache mark.
  EXPECT_EQ(img[0].dump(),
            R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},{"type":"text","text":"what is this?"}]})");
  EXPECT_TRUE(llm_client::anthropic_messages({}).empty());
}

TEST(StreamedToolCalls, TrimsNamesAndReadsArguments) {
  // A small reader in place of the real one: text that is not JSON is wrapped under "input"
  // instead of being lost.
  llm_client::ParseToolArguments parse = [](std::string_view text) {
    auto v = nlohmann::json::parse(text, nullptr, false);
    return v.is_discarded() ? nlohmann::json{{"input", std::string(text)}} : v;
  };
  auto calls = llm_client::streamed_tool_calls(
      {{"  read_file ", R"({"path":"a"})"}, {"   ", "{}"}, {"shell", "ls -la"}}, parse);
  // The call with the blank name disappears although its arguments are valid JSON.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[0].arguments, (nlohmann::json{{"path", "a"}}));
  EXPECT_EQ(calls[1].name, "shell");
  EXPECT_EQ(calls[1].arguments, (nlohmann::json{{"input", "ls -la"}}));
}

TEST(KeyedProviders, SortedDirectProvidersWithKeys) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The blank key and the two names outside the table drop out, and " k1 " comes back trimmed.
  EXPECT_EQ(core::keyed_providers({{"xai", " k1 "}, {"anthropic", "k2"}, {"openai", "   "}, {"openrouter", "k3"},
                                   {"higgsfield", "k4"}}),
            (Pairs{{"anthropic", "k2"}, {"xai", "k1"}}));
  // With a key for each name in the table, all seven must return in alphabetical order, which
  // differs from the table's own.
  EXPECT_EQ(core::keyed_providers({{"gemini", "g"}, {"cerebras", "c"}, {"mistral", "m"}, {"github", "h"},
                                   {"openai", "o"}, {"anthropic", "a"}, {"xai", "x"}}),
            (Pairs{{"anthropic", "a"}, {"cerebras", "c"}, {"gemini", "g"}, {"github", "h"}, {"mistral", "m"},
                   {"openai", "o"}, {"xai", "x"}}));
}

}  // namespace
}  // namespace velk::helpers
