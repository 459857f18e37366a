/*
 * Checks which stored keys come through, that they are trimmed, and the order of the result.
 */
#include "core/keyed_providers.hpp"

#include <gtest/gtest.h>

namespace velk::core {
namespace {

TEST(KeyedProviders, SortedDirectProvidersWithKeys) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Two names drop out because they are not in the direct list, openai because its key is blank.
  EXPECT_EQ(core::keyed_providers({{"xai", " k1 "}, {"anthropic", "k2"}, {"openai", "   "}, {"openrouter", "k3"},
                                   {"higgsfield", "k4"}}),
            (Pairs{{"anthropic", "k2"}, {"xai", "k1"}}));
  // All seven direct names come through together, sorted.
  EXPECT_EQ(core::keyed_providers({{"gemini", "g"}, {"cerebras", "c"}, {"mistral", "m"}, {"github", "h"},
                                   {"openai", "o"}, {"anthropic", "a"}, {"xai", "x"}}),
            (Pairs{{"anthropic", "a"}, {"cerebras", "c"}, {"gemini", "g"}, {"github", "h"}, {"mistral", "m"},
                   {"openai", "o"}, {"xai", "x"}}));
}

}  // namespace
}  // namespace velk::core
