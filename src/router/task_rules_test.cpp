/*
 * Pins the prompt classifier with fixed prompts and the exact results they must give. One table
 * sends each prompt through class, kind and estimate, since the three answers are decided
 * separately: "Build me a game" is class quick yet kind code_project. The other tests cover
 * character weighting, pasted texts and the length limits. Reason texts follow the UI language,
 * which stays set between calls, so a test that changes it has to put English back.
 */
#include "router/task_rules.hpp"

#include "llm_client/texts.hpp"

#include <gtest/gtest.h>

namespace velk::router {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Characters count, not bytes: "äé" takes four bytes in UTF-8 but weighs 2, while two Chinese
// characters weigh 2 × 3 = 6.
TEST(TaskRules, WeightedLength) {
  EXPECT_EQ(weighted_length("abc"), 3u);
  EXPECT_EQ(weighted_length("你好"), 6u);
  EXPECT_EQ(weighted_length("한국"), 6u);
  EXPECT_EQ(weighted_length("äé"), 2u);
  EXPECT_EQ(weighted_length(""), 0u);
}

TEST(TaskRules, ClassesKindsAndEstimates) {
  // The reasons below are compared as whole English sentences, so the language is fixed first.
  llm_client::set_ui_language("en");
  struct Case {
    std::string prompt;
    const char* cls;
    const char* kind;
    std::uint8_t tier;
    std::uint8_t complexity;
  } cases[] = {
      {"", "quick", "chat", 1, 1},
      {"Is this open source?", "quick", "chat", 1, 1},
      {"open the window", "vision", "desktop", 2, 4},
      {"Please look at main.rs", "code", "code_small", 2, 5},
      {"```", "code", "code_small", 2, 5},
      {"Build me a game", "quick", "code_project", 2, 5},
      {"Build me a game from scratch", "quick", "architecture", 3, 9},
      {"Build me a website", "code", "code_project", 2, 5},
      {"Write a poem", "creative", "writing", 1, 1},
      {"Write 800 words about the sea", "quick", "writing", 2, 4},
      {"Why is the sky blue? Compare both theories", "reasoning", "chat", 2, 4},
      {"Fix the bug in my python script: it crashes with a traceback", "code", "code_debug", 2, 5},
      {"Recherchiere die neuesten Nachrichten über Solarenergie", "quick", "research", 2, 5},
      {"Recherchiere bitte die neuesten Nachrichten über Solarenergie in Europa", "general", "research", 2, 5},
      {"Übersetze bitte: Guten Morgen", "quick", "translate", 1, 1},
      {"Crea un logo para mi panadería", "quick", "image_gen", 2, 4},
      {"Analiza los datos de ventas del último trimestre y dame un gráfico", "reasoning", "data", 2, 4},
      {"请帮我写一个Python函数来排序列表", "code", "code_small", 2, 5},
      {"搜索最新新闻", "quick", "research", 2, 5},
      {"Lis https://example.org puis résume", "quick", "summarize", 2, 5},
      {"1. install nginx\n2. configure it\n3. restart", "quick", "chat", 2, 6},
      {"Migrate the whole codebase to a new architecture", "quick", "architecture", 3, 9},
      {"Prepara la fattura per il cliente", "quick", "document", 2, 4},
      {"Schneide das Video auf 30 Sekunden", "quick", "media", 2, 4},
  };
  // The prompt is printed with each failed check because all rows share one test, and EXPECT lets
  // the remaining rows run.
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_class(c.prompt), c.cls) << c.prompt;
    EXPECT_EQ(task_kind(c.prompt), c.kind) << c.prompt;
    RuleEstimate e = rule_estimate(c.prompt);
    EXPECT_EQ(e.tier, c.tier) << c.prompt;
    EXPECT_EQ(e.complexity, c.complexity) << c.prompt;
  }
  EXPECT_EQ(rule_estimate("").reason, "Rules: small, self-contained job → the fastest fitting model");
  EXPECT_EQ(rule_estimate("see https://example.org/a").reason, "Rules: research on the web → cloud model");
  llm_client::set_ui_language("de");
  EXPECT_EQ(rule_estimate("Write a poem").reason, "Regeln: kleine, abgeschlossene Aufgabe → schnellstes passendes Modell");
  // The pasted-text test expects an English reason without setting the language itself, so German
  // left on here could make it fail.
  llm_client::set_ui_language("en");
}

TEST(TaskRules, PastedTextsThatOnlyHaveToBeRead) {
  // The sentence has 45 characters with its trailing space, so 45 copies give 2025; the blank line
  // added next separates the instruction from this text.
  std::string pasted = repeat("The quick brown fox jumps over the lazy dog. ", 45);
  std::string prompt = "Summarise this\n\n" + pasted;
  auto instruction = read_only_instruction(prompt);
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(instruction);
  EXPECT_EQ(*instruction, "Summarise this");
  EXPECT_EQ(task_kind(prompt), "summarize");
  RuleEstimate e = rule_estimate(prompt);
  EXPECT_EQ(e.tier, 2);
  EXPECT_EQ(e.complexity, 4);
  EXPECT_EQ(e.reason, "Rules: a text that only has to be read → a model with a long context, no expensive one");
  EXPECT_EQ(task_kind("Translate to German:\n\n" + pasted), "translate");
  // "verfass" excludes the instruction; the prompt is then classified by the normal rules.
  EXPECT_FALSE(read_only_instruction("Verfasse eine Antwort auf diesen Text:\n\n" + pasted));
  // An instruction that also asks to build something is no read-only instruction.
  EXPECT_FALSE(read_only_instruction("Summarize and then deploy it\n\n" + pasted));
  // Without a blank line there is no separate instruction to return.
  EXPECT_FALSE(read_only_instruction("just one part"));
}

TEST(TaskRules, LengthThresholdsCountChineseThreeTimes) {
  std::string chinese = repeat("天", 70);
  EXPECT_EQ(weighted_length(chinese), 210u);
  EXPECT_EQ(prompt_class(chinese), "general");
  EXPECT_EQ(rule_estimate(repeat("天", 834)).tier, 3);  // 2502 weighted: very extensive
  EXPECT_EQ(rule_estimate(repeat("a ", 1251)).tier, 3);
  EXPECT_EQ(rule_estimate(repeat("a ", 1249)).tier, 2);
  EXPECT_TRUE(wants_long_answer("Schreibe einen ausführlichen Bericht"));
  EXPECT_TRUE(wants_long_answer("about 1,500 words"));
  EXPECT_FALSE(wants_long_answer("about 400 words"));
}

}  // namespace
}  // namespace velk::router
