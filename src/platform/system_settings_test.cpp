/*
 * Checks the page table with exact, differently cased, unknown and empty names, and names with
 * extra text.
 */
#include "platform/system_settings.hpp"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

TEST(SystemSettings, OnlyTheTwoPagesAreKnown) {
  struct Case {
    std::string kind;
    std::vector<std::string> command;  // empty: refused
  };
  const Case cases[] = {
      {"sound", {"pavucontrol", "--tab=3"}},
      {"microphone", {"pavucontrol", "--tab=4"}},
      {"Sound", {}},
      {"privacy", {}},
      {"", {}},
      {"sound --tab=1", {}},
  };
  for (const auto& c : cases) {
    auto command = system_settings_command(c.kind);
    if (c.command.empty()) {
      ASSERT_FALSE(command) << c.kind;
      EXPECT_EQ(command.error(), "unknown settings page");
      // Only refused kinds are passed to open_system_settings, so the test never starts a mixer;
      // accepted kinds are compared as command lines only.
      EXPECT_EQ(open_system_settings(c.kind).error(), "unknown settings page");
    } else {
      ASSERT_TRUE(command) << c.kind;
      EXPECT_EQ(*command, c.command);
    }
  }
}

}  // namespace
}  // namespace velk::platform
