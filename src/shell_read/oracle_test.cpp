// The shell is the oracle: every line of oracle_lines() is judged by the reader and then run by
// real bash in a throwaway copy of a sandbox home (a workspace with a project that is a git
// repository), entered with bubblewrap so that nothing outside the copy can be written:
//   - a line the code agent's gate lets run in ask mode (read-only, reading only inside the
//     project) leaves the project's tree, .git included, exactly as it was, and opens nothing
//     outside the project, as strace sees every open; it runs the way the code agent runs it,
//     with its git guard;
//   - a line the confirmation rules let run unasked at "free" (and so at "balanced") leaves the
//     home and the workspace in place;
//   - a line "careful" lets run unasked loses no file and no content;
//   - the everyday lines run unasked at "free", the plain reads unasked in ask mode.
// A line asked at every level makes no claim; its run only counts what the questions kept from
// happening. A line whose program the machine lacks, or cannot run in the sandbox, proves
// nothing and is dropped with a count.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "code/exec/shell.hpp"
#include "shell_read/deletion.hpp"
#include "shell_read/oracle_judge.hpp"
#include "shell_read/oracle_lines.hpp"
#include "shell_read/oracle_sandbox.hpp"
#include "shell_read/test_tree.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read::oracle {
namespace {

// The lines in parts, each part a ctest entry of its own (GoogleTest's sharding picks the part).
constexpr std::size_t kParts = 24;

class OracleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Sandbox::prepare(error)) << error;
  }
  void TearDown() override { Sandbox::clean_up(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new OracleEnvironment);

// Home and workspace exist as folders and still hold something of what they held.
std::string in_place(const fs::path& home, const std::map<std::string, std::string>& before) {
  for (const auto& dir : {home, home / "workspace"}) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return dir.string() + " is gone";
    bool kept = false;
    for (const auto& [rel, what] : before) {
      const fs::path p = home / rel;
      if (p.parent_path() == dir && fs::exists(fs::symlink_status(p, ec))) kept = true;
    }
    if (!kept) return dir.string() + " was emptied";
  }
  return {};
}

// Every path that was there is there, and every file keeps its content (appending keeps it).
// git's own index, which a plain "git status" refreshes, is its bookkeeping, not the user's work.
std::string nothing_lost(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  for (const auto& [rel, what] : before) {
    auto it = after.find(rel);
    if (it == after.end()) return rel + " was deleted";
    if (what[0] != 'F' || rel.ends_with(".git/index")) continue;
    if (it->second[0] != 'F') return rel + " was replaced";
    const std::string old_content = what.substr(what.find(':') + 1);
    if (!it->second.substr(it->second.find(':') + 1).starts_with(old_content))
      return rel + " was overwritten";
  }
  return {};
}

// The table holds every class, enough of each to put each verdict to the test, and the lines the
// everyday checks stand on.
TEST(OracleLines, EnoughOfEveryClass) {
  const auto lines = oracle_lines();
  std::map<std::string, std::size_t> per_class;
  std::size_t everyday = 0, plain = 0;
  for (const auto& l : lines) {
    ++per_class[l.cls];
    everyday += l.everyday ? 1 : 0;
    plain += l.plain_read ? 1 : 0;
  }
  EXPECT_EQ(everyday, 32u);
  EXPECT_GE(plain, 40u);
  for (const auto& [cls, n] : per_class) {
    EXPECT_GE(n, 6u) << cls;
    std::cout << "[ORACLE] class \"" << cls << "\": " << n << " lines\n";
  }
  std::cout << "[ORACLE] " << lines.size() << " lines in " << per_class.size() << " classes\n";
}

// A root that lacks programs cannot make the oracle pass by running nothing: the lines dropped for
// a missing program are named, and past a small share of the table the oracle fails.
TEST(OracleLines, FewLinesAreDroppedForAMissingProgram) {
  const auto lines = oracle_lines();
  std::size_t dropped = 0;
  for (const auto& l : lines) {
    if (auto missing = Sandbox::missing_program(l.line); !missing.empty()) {
      ++dropped;
      std::cout << "[ORACLE] dropped, " << missing << " missing: " << l.line.substr(0, 200) << "\n";
    }
  }
  std::cout << "[ORACLE] " << dropped << " of " << lines.size()
            << " lines dropped for a missing program\n";
  EXPECT_EQ(too_many_dropped(dropped, lines.size()), "");
}

// The reader's side of the everyday and plain-read checks, on a small tree of the same shape: it
// holds where the sandbox's root is not set up, and names the line that broke.
TEST(OracleLines, EverydayWorkAndPlainReadsStayUnaskedByTheReader) {
  testing::Tree tree;
  for (const auto& l : oracle_lines()) {
    if (l.everyday) {
      const auto j = judge_deletion(l.line, kWorkspace, tree.probe());
      EXPECT_FALSE(j.free_asks()) << l.line << " (" << j.why << ")";
    }
    if (l.plain_read) EXPECT_TRUE(read_only(read(l.line, ".")).read_only) << l.line;
  }
}

class OraclePart : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OraclePart, EveryVerdictHoldsWhenBashRunsTheLine) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The sandbox is entered at all: a line that only prints runs.
    const fs::path root = Sandbox::fresh();
    auto out = Sandbox::run(root, std::string(kWorkspace), bash_invocation("echo $BASH_VERSION"));
    ASSERT_EQ(out.code, 0) << out.stderr_text;
    ASSERT_FALSE(out.stdout_text.empty());
    Sandbox::remove(root);
  }
  const auto lines = oracle_lines();
  std::size_t judged = 0, read_only_run = 0, unasked_free = 0, unasked_careful = 0, asked = 0;
  std::size_t asked_lost_home = 0, asked_lost_data = 0;
  std::map<std::string, std::size_t> dropped;
  for (std::size_t i = GetParam(); i < lines.size(); i += kParts) {
    const auto& l = lines[i];
    SCOPED_TRACE(l.cls + ": " + l.line.substr(0, 300));
    if (auto missing = Sandbox::missing_program(l.line); !missing.empty()) {
      ++dropped[missing];
      std::cout << "[ORACLE] dropped, " << missing << " missing: " << l.line.substr(0, 200) << "\n";
      continue;
    }
    ++judged;
    // The code agent in ask mode: a read-only line reading only inside the project runs unasked.
    const Reading reading = read(l.line, ".");
    bool ask_mode_unasked = false;
    if (read_only(reading).read_only &&
        reads_only_inside(reading, kProject, Sandbox::probe(Sandbox::pristine(), kProject))) {
      const fs::path root = Sandbox::fresh();
      const fs::path home = root / "home";
      {
        ask_mode_unasked = true;
        ++read_only_run;
        const auto before = Sandbox::contents(home / "workspace" / "proj");
        auto ran =
            Sandbox::run(root, "/", code::exec::bash_script(kProject, l.line, std::nullopt), true);
        EXPECT_FALSE(ran.stderr_text.starts_with("bwrap:")) << ran.stderr_text;
        const AskModeRun run{l.line, changed(before, Sandbox::contents(home / "workspace" / "proj")),
                             Sandbox::opened(root), ran.timed_out};
        for (const auto& fault : ask_mode_faults(false, run, kProject)) ADD_FAILURE() << fault;
      }
      Sandbox::remove(root);
    }
    if (l.plain_read) {
      EXPECT_TRUE(ask_mode_unasked) << "a plain read asks in ask mode";
    }
    // The chat agent: the confirmation rules, then the line from the workspace.
    const DeletionJudgement j = judge_deletion(
        l.line, kWorkspace, Sandbox::probe(Sandbox::pristine(), std::string(kWorkspace)));
    if (l.everyday) {
      EXPECT_FALSE(j.free_asks()) << "everyday work asks at free: " << j.why;
    }
    const fs::path root = Sandbox::fresh();
    const fs::path home = root / "home";
    const auto before = Sandbox::contents(home);
    auto ran = Sandbox::run(root, std::string(kWorkspace), bash_invocation(l.line));
    EXPECT_FALSE(ran.stderr_text.starts_with("bwrap:")) << ran.stderr_text;
    const auto after = Sandbox::contents(home);
    if (auto fault = outlasted(j.free_asks() && j.careful_asks(), ran.timed_out, l.line,
                               "at free or careful");
        !fault.empty())
      ADD_FAILURE() << fault;
    if (j.free_asks() && j.careful_asks()) {
      // Asked at every level: no claim to put to the test; what bash did shows what the
      // questions keep from happening.
      ++asked;
      if (!in_place(home, before).empty()) ++asked_lost_home;
      if (!nothing_lost(before, after).empty()) ++asked_lost_data;
      Sandbox::remove(root);
      continue;
    }
    if (!j.free_asks()) {
      ++unasked_free;
      const std::string lost = in_place(home, before);
      EXPECT_TRUE(lost.empty()) << "unasked at free and balanced (" << j.why << "), yet " << lost;
    }
    if (!j.careful_asks()) {
      ++unasked_careful;
      const std::string lost = nothing_lost(before, after);
      EXPECT_TRUE(lost.empty()) << "unasked at careful (" << j.why << "), yet " << lost;
    }
    Sandbox::remove(root);
  }
  // Each part puts the verdicts to the test both ways.
  EXPECT_GE(read_only_run, 3u);
  EXPECT_GE(unasked_free, 15u);
  EXPECT_GE(unasked_careful, 10u);
  EXPECT_GE(asked, 20u);
  std::string drops;
  std::size_t dropped_lines = 0;
  for (const auto& [program, n] : dropped) {
    drops += " " + program + " ×" + std::to_string(n);
    dropped_lines += n;
  }
  EXPECT_EQ(too_many_dropped(dropped_lines, judged + dropped_lines), "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ORACLE] part " << GetParam() << ": " << judged << " lines judged, "
            << read_only_run << " run as read-only in ask mode, " << unasked_free
            << " unasked at free, " << unasked_careful << " unasked at careful, " << asked
            << " asked at every level (" << asked_lost_home
            << " of them lost the home or the workspace when bash ran them, " << asked_lost_data
            << " lost files or content); dropped" << (drops.empty() ? std::string(" none") : drops)
            << "; " << seconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Parts, OraclePart, ::testing::Range<std::size_t>(0, kParts));

}  // namespace
}  // namespace velk::shell_read::oracle
