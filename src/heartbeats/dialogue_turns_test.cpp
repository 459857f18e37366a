/*
 * Checks which entries dialogue_turns keeps, how it cuts long texts and where it stops.
 */
#include "heartbeats/dialogue_turns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::heartbeats {
namespace {

TEST(DialogueTurns, KeepsUsableTurns) {
  std::string long_text(3000, 'x');
  auto turns = nlohmann::json::array({
      {{"role", "system"}, {"text", "s"}},
      {{"role", "User"}, {"text", "u"}},
      {{"role", "user"}, {"text", "   "}},
      {{"role", "user"}, {"text", 5}},
      "not an object",
      {{"role", "assistant"}, {"text", " hi "}},
      {{"role", "user"}, {"text", long_text}},
  });
  // Seven entries go in and two come out: the role is compared with its case, so "User" fails, and
  // the blank text and the number 5 are not usable either.
  auto out = dialogue_turns(turns);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Turn{"assistant", " hi "}));
  EXPECT_EQ(out[1].text.size(), 2000u);

  // The cut counts characters: 2000 two-byte characters stay whole characters.
  std::string umlauts;
  for (int i = 0; i < 2500; ++i) umlauts += "\xC3\xA4";
  auto cut = dialogue_turns(nlohmann::json::array({{{"role", "user"}, {"text", umlauts}}}));
  // 2000 characters of two bytes each.
  EXPECT_EQ(cut.at(0).text.size(), 4000u);

  auto many = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"role", "user"}, {"text", std::to_string(i)}});
  auto fourteen = dialogue_turns(many);
  ASSERT_EQ(fourteen.size(), 14u);
  // Of "0" to "19" the first 14 are kept, so the last one is "13".
  EXPECT_EQ(fourteen.back().text, "13");
  // An object in place of the array gives an empty list.
  EXPECT_TRUE(dialogue_turns(nlohmann::json::object()).empty());
}

}  // namespace
}  // namespace velk::heartbeats
