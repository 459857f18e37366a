#include "mesh/buyer/token_estimate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "util/tasks.hpp"
#include <nlohmann/json.hpp>
#include <string>

namespace velk::mesh::tokens {
namespace {

using nlohmann::json;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A byte-level description without merges: every ASCII byte is one token, so a text of n ASCII
// letters has n tokens. Bytes from 0x80 up are left out, so "é" cannot be encoded. The
// post-processor would add a beginning-of-sequence token.
std::shared_ptr<const tokenizer::Tokenizer> one_token_per_letter() {
  json vocab = json::object();
  for (int b = 33; b < 127; ++b) vocab[std::string(1, static_cast<char>(b))] = b;
  vocab["\xC4\xA0"] = 32;  // the byte-level stand-in for a blank
  json d = {
      {"added_tokens", json::array({{{"id", 1000}, {"content", "<s>"}, {"special", true}}})},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}})},
        {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1000}}, {"tokens", {"<s>"}}}}}}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
  };
  auto t = tokenizer::Tokenizer::from_json_text(d.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return std::make_shared<const tokenizer::Tokenizer>(std::move(*t));
}

std::string letters(std::size_t n) { return std::string(n, 'a'); }

TEST(TokenEstimate, AnswerBound) {
  auto tok = one_token_per_letter();
  struct Case {
    std::string answer, reasoning;
    std::uint64_t bound;
  };
  std::vector<Case> cases = {
      {"", "", 16},
      {letters(100), "", 119},          // 100 * 1.03 is exactly 103
      {letters(99), "", 118},           // ceil(101.97)
      {letters(1), "", 18},             // ceil(1.03)
      {letters(60), letters(40), 119},  // reasoning counts like the reply
      {"a b", "", 20},                  // 3 tokens: a, blank, b -> ceil(3.09) + 16
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_tokens(tok, c.answer, c.reasoning, std::nullopt, 5).answer, c.bound)
        << c.answer.size() << "+" << c.reasoning.size();
}

TEST(TokenEstimate, PromptBound) {
  auto tok = one_token_per_letter();
  struct Case {
    std::optional<std::string> prompt;
    std::uint64_t messages;
    std::optional<std::uint64_t> bound;
  };
  std::vector<Case> cases = {
      {letters(1000), 4, 1126},
      {"", 3, 88},
      {std::nullopt, 7, std::nullopt},
      {letters(10), kMax / 4, kMax},  // 8 * messages saturates instead of wrapping
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(tok, "", "", c.prompt, c.messages).prompt, c.bound);
}

TEST(TokenEstimate, AFailedEncodingSetsNoLimit) {
  auto tok = one_token_per_letter();
  EXPECT_EQ(count_tokens(*tok, "caf\xC3\xA9"), kMax);
  auto bounds = estimate_tokens(tok, letters(5), "caf\xC3\xA9", std::string("\xC3\xA9"), 2);
  EXPECT_EQ(bounds.answer, kMax);
  EXPECT_EQ(bounds.prompt, kMax);
  // The other bound is unaffected.
  EXPECT_EQ(estimate_tokens(tok, letters(100), "", std::string("\xC3\xA9"), 2).answer, 119u);
}

TEST(TokenEstimate, SpecialTokensAreNotCounted) {
  auto tok = one_token_per_letter();
  ASSERT_EQ(tok->encode("abc", true).value().size(), 4u);  // the description would add <s>
  EXPECT_EQ(count_tokens(*tok, "abc"), 3u);
  EXPECT_EQ(count_tokens(*tok, ""), 0u);
}

TEST(TokenEstimate, RunsOnTheBlockingPool) {
  auto tok = one_token_per_letter();
  std::weak_ptr<const tokenizer::Tokenizer> watch = tok;
  auto first = start_estimate_tokens(tok, letters(100), "", std::string(letters(1000)), 4);
  auto second = start_estimate_tokens(tok, letters(99), "", std::nullopt, 4);
  tok.reset();  // the tasks hold their own references
  auto a = first.get();
  auto b = second.get();
  EXPECT_EQ(a.answer, 119u);
  EXPECT_EQ(a.prompt, 1126u);
  EXPECT_EQ(b.answer, 118u);
  EXPECT_FALSE(b.prompt.has_value());
  util::wait_all(std::chrono::milliseconds(1000));
  EXPECT_TRUE(watch.expired());  // the last holder freed it
}

TEST(TokenEstimate, ScaledBoundSaturates) {
  struct Case {
    std::uint64_t count, bound;
  };
  std::vector<Case> cases = {
      {0, 0}, {100, 103}, {99, 102}, {kMax, kMax}, {kMax - kMax / 50, kMax},  // 1.03 times 98 % of 2^64 lies beyond 2^64 - 1
      {1'000'000'000'000ULL, 1'030'000'000'000ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(scaled_bound(c.count), c.bound) << c.count;
}

}  // namespace
}  // namespace velk::mesh::tokens
