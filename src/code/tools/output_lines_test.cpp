/*
 * Feeds raw log, remote and branch lines to their parsers and checks which lines are refused and
 * what JSON the accepted ones become. Records are compared as written text, so field names, their
 * order and the number form are pinned along with the values. The branch rows sit in one table,
 * where an absent record means the line must be refused.
 */
#include "code/tools/output_lines.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

namespace velk::code::tools {
namespace {

TEST(OutputLines, LogRemotes) {
  // The literals are split because a \x escape takes in every hex digit that follows: "\x1fb"
  // would be one escape, not a separator and a "b". Five fields are too few here, seven below are
  // too many, and six are accepted.
  EXPECT_FALSE(parse_log_line("a\x1f" "b\x1f" "c\x1f" "d\x1f" "e"));
  EXPECT_FALSE(parse_log_line("a\x1f" "b\x1f" "c\x1f" "d\x1f" "e\x1f" "f\x1f" "g"));
  auto log = parse_log_line("abc123\x1f" "abc\x1f" "Ann\x1f" "2024-01-02T03:04:05+00:00\x1f\x1f" "Fix: it");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->refs, "");
  EXPECT_EQ(json::write_record(*log),
            R"({"hash":"abc123","short":"abc","author":"Ann","date":"2024-01-02T03:04:05+00:00","refs":"","subject":"Fix: it"})");

  auto remote = parse_remote_line("origin\thttps://github.com/a/b.git");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->url, "https://github.com/a/b.git");
  EXPECT_FALSE(parse_remote_line("origin https://x"));
}

TEST(OutputLines, Branches) {
  struct Case {
    std::string line;
    std::optional<std::string> record;
  };
  // Dates are read as seconds and written as milliseconds. Text that is no number gives 0, and so
  // does 99999999999999999, which times 1000 no longer fits 64 bits.
  std::vector<Case> cases = {
      {"*\tmain\torigin/main\t1700000000", R"({"current":true,"name":"main","upstream":"origin/main","date":1700000000000,"remote":false})"},
      {" \torigin/main\t\t1700000000", R"({"current":false,"name":"origin/main","upstream":"","date":1700000000000,"remote":true})"},
      {" \torigin/HEAD\t\t1", std::nullopt},
      {" \tfeature/x\t\t5", R"({"current":false,"name":"feature/x","upstream":"","date":5000,"remote":false})"},
      {" \tfeature/x\torigin/feature/x\t5", R"({"current":false,"name":"feature/x","upstream":"origin/feature/x","date":5000,"remote":true})"},
      {" \tdev\t\tsoon", R"({"current":false,"name":"dev","upstream":"","date":0,"remote":false})"},
      {" \tdev\t\t-2\textra", R"({"current":false,"name":"dev","upstream":"","date":-2000,"remote":false})"},
      {" \tdev\t\t99999999999999999", R"({"current":false,"name":"dev","upstream":"","date":0,"remote":false})"},
      {"*\tmain\t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = parse_branch_line(c.line);
    ASSERT_EQ(b.has_value(), c.record.has_value()) << c.line;
    if (b) {
      EXPECT_EQ(json::write_record(*b), *c.record) << c.line;
    }
  }
}

}  // namespace
}  // namespace velk::code::tools
