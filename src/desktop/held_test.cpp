// The desktop as held by tasks: velk-held's answer, and what the desktop's set-up leaves in the
// sandbox for it (the task group before the bus configuration, the program). The bus's refusals are
// asked of a running bus in sandbox_desktop_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/held.hpp"
#include "desktop/scripts.hpp"

namespace velk::desktop {
namespace {

TEST(HeldEnd, ReadsOnlyTheAnswerOfVelkHeld) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
    bool session = false;
  };
  const std::vector<Case> cases = {
      {"ended 3 left 0\n", std::pair<std::uint64_t, std::uint64_t>{3, 0}},
      {"ended 0 left 2", std::pair<std::uint64_t, std::uint64_t>{0, 2}},
      {"ended 12 left 1 \r\n", std::pair<std::uint64_t, std::uint64_t>{12, 1}},
      {"ended 40 left 0 session\n", std::pair<std::uint64_t, std::uint64_t>{40, 0}, true},
      {"ended 40 left 0 sessions", std::nullopt},
      {"ended 40 session left 0", std::nullopt},
      {"", std::nullopt},
      {"none\n", std::nullopt},
      {"ended  left 0", std::nullopt},
      {"ended 3 left", std::nullopt},
      {"ended -1 left 0", std::nullopt},
      {"ended 3 left 0 more", std::nullopt},
      {"Traceback (most recent call last):", std::nullopt},
      // One line and nothing after it: a second line is not the answer of this velk-held.
      {"ended 3 left 0\nTraceback (most recent call last):\n", std::nullopt},
      {"ended 3 left 0\nput back 2 left 0 aside /home/velk/.velk-put-aside/a\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_held_end(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->ended, c.want->first) << c.text;
      EXPECT_EQ(got->survivors, c.want->second) << c.text;
      EXPECT_EQ(got->session, c.session) << c.text;
    }
  }
}

// The group exists before the bus reads the configuration that names it, and velk-held is there.
TEST(HeldSetup, TheTaskGroupComesBeforeTheBusConfigurationAndVelkHeldIsInstalled) {
  const std::string s = setup_script({});
  const auto group = s.find(std::string("groupadd -g 31338 ") + kTaskGroup);
  const auto config = s.find("base64 -d > /usr/local/lib/velk/session-bus.conf.new");
  ASSERT_NE(group, std::string::npos);
  ASSERT_NE(config, std::string::npos);
  EXPECT_LT(group, config);
  EXPECT_NE(s.find(std::string("base64 -d > ") + kHeldProgram + ".new"), std::string::npos);
  EXPECT_FALSE(asset("velk-held.py").empty());
}

}  // namespace
}  // namespace velk::desktop
