/*
 * Checks how a model id is read, from the provider in front of it down to the score that ranks it.
 * The tests share no state and can run in any order; they feed literal ids to free functions and
 * compare exact results. Scores are pinned to the point, so a changed weight shows up as changed
 * rows here.
 */
#include "llm_client/providers.hpp"

#include "llm_client/model_ids.hpp"

#include <gtest/gtest.h>

namespace velk::providers {
namespace {

TEST(Providers, Table) {
  ASSERT_NE(parse_provider("openrouter"), nullptr);
  EXPECT_EQ(parse_provider("xai")->label, "xAI Grok");
  EXPECT_FALSE(parse_provider("xai")->free);
  // The lookup is exact: capitals, a leading blank, an unknown name and the empty string all give
  // a null pointer.
  for (const char* n : {"OpenRouter", " openrouter", "higgsfield", ""}) EXPECT_EQ(parse_provider(n), nullptr) << n;
  EXPECT_EQ(provider_table()[4].id, "github");
}

TEST(Providers, FreeRouteIds) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_free_model_id("gemini:gemini-2.0-flash"), (P{"gemini", "gemini-2.0-flash"}));
  EXPECT_EQ(split_free_model_id("github:"), (P{"github", ""}));
  // Without a known provider before a colon the whole id goes to openrouter, so the ":free" ending
  // below is not taken for a separator.
  EXPECT_EQ(split_free_model_id("gemini"), (P{"openrouter", "gemini"}));
  EXPECT_EQ(split_free_model_id("meta-llama/llama-3.3-70b-instruct:free"),
            (P{"openrouter", "meta-llama/llama-3.3-70b-instruct:free"}));
  struct Case {
    const char* id;
    bool free;
  } cases[] = {{"deepseek/deepseek-chat-v3-0324:free", true}, {"gemini:x", true}, {"openai:gpt", false},
               {":free", true}, {"abcd", false}, {"mistral:", true}, {"a/b", false}};
  for (const auto& c : cases) EXPECT_EQ(llm_client::is_free_route_id(c.id), c.free) << c.id;
}

TEST(Providers, NamesVersionsFamilies) {
  EXPECT_EQ(model_base_name("google/gemini-2.0-flash-exp:free"), "gemini-2.0-flash-exp");
  EXPECT_EQ(model_base_name("gemini:gemini-2.0-flash"), "gemini-2.0-flash");
  EXPECT_EQ(model_base_name("github:openai/gpt-4.1"), "gpt-4.1");
  EXPECT_EQ(model_base_name("x:free:free"), "x");

  // start and end form a half-open range: in gemini-2.0-flash the text 2.0 fills positions 7 to 9,
  // so end is 10. A dash can join two numbers, 3-5 giving 3.5, but the size 27b in gemma-3-27b is
  // left out.
  struct V {
    const char* name;
    std::optional<double> value;
    std::size_t start = 0, end = 0;
  } versions[] = {
      {"gemini-2.0-flash", 2.0, 7, 10}, {"claude-3-5-sonnet", 3.5, 7, 10}, {"llama-3.1-8b-instruct", 3.1, 6, 9},
      {"gpt-4o", 4.0, 4, 5},           {"gpt-oss-120b", std::nullopt},     {"kimi-k2-0905", 2.0, 6, 7},
      {"gemma-3-27b", 3.0, 6, 7},      {"qwen2.5-72b", 2.5, 4, 7},         {"mixtral-8x7b", 8.0, 8, 9},
      {"model-1.2.3", std::nullopt},   {"x-3-7", 3.7, 2, 5},
  };
  for (const auto& v : versions) {
    auto got = model_version(v.name);
    ASSERT_EQ(got.has_value(), v.value.has_value()) << v.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->value, *v.value) << v.name;
    EXPECT_EQ(got->start, v.start) << v.name;
    EXPECT_EQ(got->end, v.end) << v.name;
  }
  // The version becomes "#" while the exp marker, the ":free" ending and a date are dropped, so
  // releases of one line share a key.
  EXPECT_EQ(model_family_key("google/gemini-2.0-flash-exp:free"), "google/gemini-#-flash");
  EXPECT_EQ(model_family_key("google/gemini-2.5-flash"), "google/gemini-#-flash");
  EXPECT_EQ(model_family_key("anthropic/claude-3-5-sonnet-20241022"), "anthropic/claude-#-sonnet");
  EXPECT_EQ(model_family_key("openai/gpt-4o"), "openai/gpt-#o");
  EXPECT_FALSE(model_family_key("gpt-oss-120b"));
  EXPECT_FALSE(model_family_key("deepseek/deepseek-chat"));
}

// The flash rows rise ten points per whole version from 0.5 to 2.5; 9.0 stops at 102, where that
// slope would give 147.
TEST(Providers, Strength) {
  struct Case {
    const char* id;
    std::int64_t score;
  } cases[] = {
      {"google/gemini-2.5-flash", 82},
      {"google/gemini-2.0-flash", 77},
      {"google/gemini-2.5-flash-lite-preview-06-17", 66},
      {"openai/gpt-5", 94},
      {"openai/gpt-4-turbo", 84},
      {"meta-llama/llama-3.3-70b-instruct:free", 66},
      {"vendor/some-model-7b", 34},
      {"vendor/some-model", 50},
      {"GEMINI-2.5-FLASH", 82},
      {"gpt_4o", 80},
      {"vendor/flash-9.0", 102},
      {"vendor/flash-0.5", 62},
      {"vendor/big-405b", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(model_strength(c.id), c.score) << c.id;
}

TEST(Providers, CandidateScoreAndMore) {
  llm_client::FreeModel m;
  m.id = "cerebras:vendor/mid-model-30b";  // strength 58 by size
  m.provider = "cerebras";
  ASSERT_EQ(model_strength(m.id), 58);
  EXPECT_EQ(candidate_score(m, "quick", 0), 112);
  m.context_length = 65536;
  EXPECT_EQ(candidate_score(m, "code", 0), 58 + 6 + 4 + router::class_affinity(m.id, false, "code"));
  // m still has the context length set above, so 97 reflects both that and the quota of 20; its
  // distance from 112 is not the effect of the quota alone.
  EXPECT_EQ(candidate_score(m, "quick", 20), 97);

  EXPECT_TRUE(is_preview_model("x:free"));
  EXPECT_FALSE(is_preview_model("gpt-4o"));
  EXPECT_TRUE(is_uncensored_model("Dolphin-Mixtral"));
  EXPECT_TRUE(allows_long_history("deepseek/x"));
  EXPECT_FALSE(allows_long_history("mistral/x"));
  EXPECT_EQ(chat_model_value("  auto "), "");
  EXPECT_EQ(chat_model_value("mistral:"), "2:mistral:");
  EXPECT_EQ(chat_model_value("local:qwen3"), "3:local:qwen3");
  EXPECT_EQ(chat_model_value("gemini:gemini-2.0-flash"), "2:gemini:gemini-2.0-flash");
  EXPECT_EQ(router::class_affinity("Qwen3-Coder", false, "code"), 60);
  EXPECT_EQ(router::class_affinity("x", false, "vision"), -100);
}

}  // namespace
}  // namespace velk::providers
