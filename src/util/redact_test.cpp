#include "util/redact.hpp"

#include <gtest/gtest.h>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {

TEST(Redact, ReportsLoseNamesPathsAndKeys) {
  testing::ScopedEnv home("HOME", "/home/alice");
  testing::ScopedEnv user("USER", "alice");
  testing::ScopedEnv username("USERNAME", "al");
  EXPECT_EQ(redact_user("log /home/alice/.velk/x and \\home\\alice\\y"), "log ~/.velk/x and ~\\y");
  EXPECT_EQ(redact_user("user alice started"), "user <user> started");
  EXPECT_EQ(redact_user("al is short"), "al is short") << "names under 3 characters stay";
  EXPECT_EQ(redact_user("key sk-abcdefghijklmnopqrstuv used"), "key *** used");
  EXPECT_EQ(redact_user("Authorization: Bearer abc.def"), "Authorization: Bearer ***");
  EXPECT_EQ(redact_user("TOKEN=xyz, Password: hunter2"), "TOKEN=***, Password: ***");
  EXPECT_EQ(redact_user("id " + std::string(40, 'a') + " end"), "id *** end");
  EXPECT_EQ(redact_user("id " + std::string(39, 'a') + " end"), "id " + std::string(39, 'a') + " end");
}

}  // namespace
}  // namespace velk::util
