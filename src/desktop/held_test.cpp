// The desktop as held by tasks: velk-held's answer, and what the desktop's set-up leaves in the
// sandbox for it (the task group, the session bus's refusals, the program).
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
  };
  const std::vector<Case> cases = {
      {"ended 3 left 0\n", std::pair<std::uint64_t, std::uint64_t>{3, 0}},
      {"ended 0 left 2", std::pair<std::uint64_t, std::uint64_t>{0, 2}},
      {"ended 12 left 1 \r\n", std::pair<std::uint64_t, std::uint64_t>{12, 1}},
      {"", std::nullopt},
      {"none\n", std::nullopt},
      {"ended  left 0", std::nullopt},
      {"ended 3 left", std::nullopt},
      {"ended -1 left 0", std::nullopt},
      {"ended 3 left 0 more", std::nullopt},
      {"Traceback (most recent call last):", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_held_end(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->ended, c.want->first) << c.text;
      EXPECT_EQ(got->survivors, c.want->second) << c.text;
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

// The session bus refuses a task's processes the calls that start a program outside its container
// or change what the session starts later, and only them.
TEST(HeldSetup, TheSessionBusRefusesTheTaskGroupTheCallsThatStartOrChangeTheSession) {
  const std::string conf(asset("session-bus.conf"));
  const auto begin = conf.find("<policy group=\"velk-task\">");
  ASSERT_NE(begin, std::string::npos);
  const std::string policy = conf.substr(begin, conf.find("</policy>", begin) - begin);
  for (const char* rule : {
           "send_interface=\"org.freedesktop.DBus\" send_member=\"UpdateActivationEnvironment\"",
           "<deny send_destination=\"org.freedesktop.systemd1\"/>",
           "send_interface=\"org.xfce.Xfconf\" send_member=\"SetProperty\"",
           "send_interface=\"org.xfce.FileManager\" send_member=\"Execute\"",
           "send_interface=\"org.xfce.FileManager\" send_member=\"Launch\"",
           "send_interface=\"org.xfce.Thunar\" send_member=\"LaunchFiles\"",
           "<deny send_interface=\"org.xfce.Terminal5\"/>",
           "<deny send_interface=\"org.freedesktop.Application\"/>",
       }) {
    EXPECT_NE(policy.find(rule), std::string::npos) << rule;
  }
  EXPECT_EQ(policy.find("<allow"), std::string::npos) << "the task group's policy only refuses";
}

}  // namespace
}  // namespace velk::desktop
