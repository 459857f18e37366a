/*
 * Checks that one match on family, tag or second pick is enough and that near misses are not.
 */
#include "ollama/recommend_rule.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velk::ollama {
namespace {

using namespace std::chrono;

TEST(RecommendationFilter, FamiliesTagsAndPicks) {
  ollama::TagAndFamily e{"qwen3:8b", "qwen3"};
  EXPECT_TRUE(ollama::is_recommendation_candidate(e, {"qwen3"}, {}, "", ""));
  EXPECT_TRUE(ollama::is_recommendation_candidate(e, {}, {"qwen3:8b"}, "", ""));
  EXPECT_TRUE(ollama::is_recommendation_candidate(e, {}, {}, "x", "qwen3:8b"));
  // Different case, a shorter family, another size and partial tags all fail, because whole
  // strings are compared.
  EXPECT_FALSE(ollama::is_recommendation_candidate(e, {"Qwen3", "qwen"}, {"qwen3:4b"}, "qwen3", "8b"));
}

}  // namespace
}  // namespace velk::ollama
