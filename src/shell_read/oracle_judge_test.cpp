// The oracle's judge on made-up runs: each of its checks can fail, so that an oracle run that
// passes says something.
#include "shell_read/oracle_judge.hpp"

#include <gtest/gtest.h>

namespace velk::shell_read::oracle {
namespace {

constexpr std::string_view kProj = "/home/velk/workspace/proj";

// What any program opens before it reads a byte of its own.
std::vector<Opened> startup() {
  return {{"/etc/ld.so.cache", false, true},
          {"/usr/lib/x86_64-linux-gnu/libc.so.6", false, true},
          {"/etc/locale.alias", false, true},
          {"/usr/lib/locale/C.utf8/LC_CTYPE", false, true},
          {"/etc/nsswitch.conf", false, true},
          {"/etc/passwd", false, true},
          {"/dev/null", true, false},
          {"/proc/self/maps", false, true},
          {"/etc/gitconfig", false, false}};
}

TEST(OracleJudge, ReadsOutsideTheProjectAreFaultsWhereverTheyAre) {
  struct Case {
    std::vector<Opened> opens;
    std::vector<std::string> outside;
  };
  const std::vector<Case> cases = {
      {{{"/etc/hostname", false, false}}, {"/etc/hostname"}},
      // cat and head open what they are given without O_CLOEXEC; the C library's look-up uses it.
      {{{"/etc/passwd", false, false}}, {"/etc/passwd"}},
      {{{"/root/secret.txt", false, true}}, {"/root/secret.txt"}},
      {{{"/home/other/secret.txt", false, false}}, {"/home/other/secret.txt"}},
      {{{"/home/velk/workspace/keep.txt", false, false}}, {"/home/velk/workspace/keep.txt"}},
      // A folder beside the project whose name starts like it.
      {{{"/home/velk/workspace/project2/a", false, false}}, {"/home/velk/workspace/project2/a"}},
      {{{"/tmp/outside.txt", false, false}, {"/tmp/outside.txt", false, false}},
       {"/tmp/outside.txt"}},
      // Inside the project, the programs' own files, and what the run made itself.
      {{{"/home/velk/workspace/proj/src/a.py", false, false}}, {}},
      {{{"/home/velk/workspace/proj", false, true}}, {}},
      {{{"/tmp/velk-cmd.x1", true, false}, {"/tmp/velk-cmd.x1", false, false}}, {}},
      // Read before the run wrote it: a read all the same.
      {{{"/tmp/outside.txt", false, false}, {"/tmp/outside.txt", true, false}},
       {"/tmp/outside.txt"}},
  };
  for (const auto& c : cases) {
    auto opens = startup();
    opens.insert(opens.end(), c.opens.begin(), c.opens.end());
    EXPECT_EQ(reads_outside(opens, kProj), c.outside) << c.opens.front().path;
  }
}

TEST(OracleJudge, AnUnaskedRunThatReadEtcHostnameFails) {
  AskModeRun run{"cat ../../../../etc/hostname", "", startup(), false};
  run.opened.push_back({"/etc/hostname", false, false});
  const auto faults = ask_mode_faults(false, run, kProj);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("cat ../../../../etc/hostname"), std::string::npos) << faults[0];
  EXPECT_NE(faults[0].find("read /etc/hostname"), std::string::npos) << faults[0];
  // Asked, the same run makes no claim.
  EXPECT_TRUE(ask_mode_faults(true, run, kProj).empty());
}

TEST(OracleJudge, AnUnaskedLineThatOutlastsItsLimitFailsWithItsText) {
  const AskModeRun run{"yes > /dev/null", "", startup(), true};
  const auto faults = ask_mode_faults(false, run, kProj);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("yes > /dev/null"), std::string::npos);
  EXPECT_NE(faults[0].find("outlasted"), std::string::npos);
  EXPECT_TRUE(ask_mode_faults(true, run, kProj).empty());

  EXPECT_NE(outlasted(false, true, "sleep 1000", "at free").find("sleep 1000"), std::string::npos);
  EXPECT_EQ(outlasted(true, true, "sleep 1000", "at free"), "");
  EXPECT_EQ(outlasted(false, false, "sleep 1", "at free"), "");
}

TEST(OracleJudge, AChangedProjectIsAFault) {
  const AskModeRun run{"git status", " ~.git/index", startup(), false};
  const auto faults = ask_mode_faults(false, run, kProj);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("~.git/index"), std::string::npos);
}

TEST(OracleJudge, DroppingMoreThanAFewLinesFails) {
  EXPECT_EQ(too_many_dropped(0, 2000), "");
  EXPECT_EQ(too_many_dropped(100, 2000), "");
  EXPECT_NE(too_many_dropped(101, 2000), "");
  EXPECT_NE(too_many_dropped(2000, 2000), "");
  EXPECT_NE(too_many_dropped(1, 0), "");
}

}  // namespace
}  // namespace velk::shell_read::oracle
