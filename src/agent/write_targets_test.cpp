#include "agent/write_targets.hpp"

#include <gtest/gtest.h>

namespace velk::agent {
namespace {

using Strings = std::vector<std::string>;

TEST(RedirectTargets, PlainRedirectionsOnly) {
  struct Case {
    std::string command;
    Strings targets;
  };
  std::vector<Case> cases = {
      {"echo hi > out.txt", {"out.txt"}},
      {"echo hi >out.txt", {"out.txt"}},
      {">first.txt echo", {"first.txt"}},
      {"cmd 2> err.log", {}},
      {"cmd &> all.log", {}},
      {"cmd >> log.txt", {}},
      {"cmd \\> x", {}},
      {"cmd > 'my file.txt'", {"my file.txt"}},
      {"cmd > \"my file.txt\"", {"my file.txt"}},
      {"cmd > /dev/null", {}},
      {"cmd > $OUT", {}},
      {"cmd > \"$(date).log\"", {}},
      {"a > x; b > y", {"x", "y"}},
      {"a > x && b > x", {"x", "x"}},
      {"a >x|b", {"x"}},
      {"cmd > ''", {""}},  // the two quotes are taken as a plain word; removing them leaves an empty target
  };
  for (const auto& c : cases) EXPECT_EQ(agent::redirect_targets(c.command), c.targets) << c.command;
}

TEST(WriteTargets, PerTool) {
  EXPECT_EQ(agent::write_targets("shell", "ls > a.txt"), Strings{"a.txt"});
  EXPECT_EQ(agent::write_targets("run_command", "ls > a.txt"), Strings{"a.txt"});
  EXPECT_EQ(agent::write_targets("execute_command", "ls > a.txt"), Strings{"a.txt"});
  EXPECT_EQ(agent::write_targets("write_file", " notes/x.md :::content > y"), Strings{"notes/x.md"});
  EXPECT_EQ(agent::write_targets("write_file", "solo.md"), Strings{"solo.md"});
  EXPECT_EQ(agent::write_targets("write_file", "  :::body"), Strings{});
  EXPECT_EQ(agent::write_targets("read_file", "ls > a.txt"), Strings{});
}

TEST(ExistingFiles, TheCommandQuotesEveryPath) {
  EXPECT_EQ(agent::existing_files_command({"/a b", "/it's"}),
            "[ -s '/a b' ] && printf '%s\\n' '/a b'; [ -s '/it'\\''s' ] && printf '%s\\n' '/it'\\''s'; ");
  EXPECT_EQ(agent::existing_files_command({}), "");
}

}  // namespace
}  // namespace velk::agent
