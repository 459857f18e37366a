/*
 * Checks parse_semver, compare and version_newer against tables of literal versions. Parsing is
 * tested for acceptance and for the resulting fields, ordering through a chain of ascending
 * versions, and version_newer with texts that take either the semantic or the number list path.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

namespace velk::util {
namespace {

TEST(SemVer, ReadsValidAndRefusesMalformed) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The largest 64-bit number is accepted and the next one refused, which pins the overflow check.
  // "1.2.3-" and "1.2.3+" fail because a separator must be followed by an identifier.
  const Case cases[] = {
      {"1.2.10", true},         {"v2.0.0-rc.1+build.5", true}, {"0.0.0", true},       {"1.0.0-alpha-1.0", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},           {"1.2.3.4", false},            {"01.2.3", false},     {"1.2.3-01", false},
      {"1.2.3-", false},        {"1.2.3+", false},             {"1.2.3-a..b", false}, {"1.2.3-a_b", false},
      {"18446744073709551616.0.0", false},                    {"", false},           {" 1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
  auto v = parse_semver("v2.1.3-rc.1+build.5");
  // Stops the test here on failure, since the lines below dereference `v`.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version ranks strictly below the next one.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.2.9",       "1.2.10",
                             "1.10.0",      "2.0.0"};
  // Each neighbouring pair is compared in both directions, so a compare that is right only one way
  // round fails. "beta.2" before "beta.11" and "1.2.9" before "1.2.10" would fail under a plain
  // text comparison.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_EQ(compare(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare(*b, *a), std::strong_ordering::greater) << ascending[i + 1] << " > " << ascending[i];
  }
  // Neither the build part nor the leading "v" may affect the rank.
  EXPECT_EQ(compare(*parse_semver("1.2.10+a"), *parse_semver("v1.2.10+b")), std::strong_ordering::equal);
}

TEST(SemVer, VersionNewerReadsShortAndPrefixedVersions) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // In the last group "1..2" is read as {1,0,2}, above {1,0,1}. "x.1" is {0,1} and wins at the
  // second number despite being shorter than {0,0,0,1}. The number too large for 64 bits counts as
  // 0 and so is not newer than 1.
  const Case cases[] = {
      // semantic versions, with missing numbers as 0 and a leading "v"
      {"1.10", "1.9", true},       {"1.9", "1.10", false},         {"2.0", "2.0", false},
      {"v2.0", "1.0", true},       {"1.0", "v2.0", false},         {"v1.3", "0.9", true},
      {"1.2", "1.2-beta", true},   {"1.2-beta", "1.2", false},     {"1.2-beta.2", "1.2-beta.1", true},
      {"1.2.0", "1.2", false},     {"1.2", "1.2.0", false},        {"2", "1.9", true},
      {"1.0.0+build.2", "1.0.0+build.1", false},
      // no semantic version: numbers split at "." and "-"
      {"1.2.3.4", "1.2.3", true},  {"1.2.3", "1.2.3.4", false},    {"1..2", "1.0.1", true},
      {"+2.0.0.1", "2.0.0.0", true}, {"", "0.0.0.1", false},       {"x.1", "0.0.0.1", true},
      {"999999999999999999999.0.0.0", "1.0.0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace velk::util
