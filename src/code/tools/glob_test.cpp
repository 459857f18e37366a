/*
 * Pins the exact expression text first, then the behaviour of the compiled pattern. The second
 * test goes through glob_to_regex, so it also covers the compile options, and ends with patterns
 * that must not compile.
 */
#include "code/tools/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::code::tools {
namespace {

TEST(GlobPatterns, Translation) {
  EXPECT_EQ(glob_regex_text("src/**/*.ts"), "^src/(?:.*/)?[^/]*\\.ts$");
  // Blanks are trimmed before the loop that removes every leading "./".
  EXPECT_EQ(glob_regex_text(" ././docs/*.md "), "^docs/[^/]*\\.md$");
  EXPECT_EQ(glob_regex_text("{a,b}.js"), "^(?:a|b)\\.js$");
  EXPECT_EQ(glob_regex_text("a,b}"), "^a,b\\}$");
  EXPECT_EQ(glob_regex_text("f?[1]#&-~|^$+()"), "^f[^/]\\[1\\]\\#\\&\\-\\~\\|\\^\\$\\+\\(\\)$");
}

TEST(GlobPatterns, Matching) {
  struct Case {
    std::string pattern;
    std::vector<std::string> yes, no;
  };
  std::vector<Case> cases = {
      {"src/**/*.ts", {"src/a.ts", "src/x/y/a.ts"}, {"src2/a.ts", "src/a.tsx", "SRC/a.ts"}},
      {"*.md", {"README.md", ".md"}, {"docs/README.md"}},
      {" ./docs/*.md ", {"docs/a.md"}, {"docs/x/a.md", "a.md"}},
      {"{a,b}.js", {"a.js", "b.js"}, {"c.js", "ab.js", "{a,b}.js"}},
      {"a,b", {"a,b"}, {"a", "b"}},
      {"**", {"a", "a/b/c", ".hidden/x"}, {}},
      {"file[1].txt", {"file[1].txt"}, {"file1.txt"}},
      {"dir/?", {"dir/a"}, {"dir/ab", "dir//"}},
      {"ünï/*", {"ünï/x"}, {"uni/x"}},
      {"x/**", {"x/a", "x/a\nb"}, {"x"}},
      {"a", {"a"}, {"a\n"}},
  };
  for (const auto& c : cases) {
    auto re = glob_to_regex(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    for (const auto& p : c.yes) EXPECT_TRUE(re->matches(p)) << c.pattern << " ~ " << p;
    for (const auto& p : c.no) EXPECT_FALSE(re->matches(p)) << c.pattern << " !~ " << p;
  }
  // The first "}" closes the inner group and clears in_braces, so the second is escaped and the
  // outer group stays open.
  EXPECT_FALSE(glob_to_regex("{a,{b,c}}"));
  EXPECT_FALSE(glob_to_regex("{a,b"));
}

}  // namespace
}  // namespace velk::code::tools
