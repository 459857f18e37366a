/*
 * Runs redact_user and redact_emails over fixed texts and compares the whole result, so the text
 * around a mask is checked as well as the mask. The redact_user tests set HOME, USER and USERNAME
 * through ScopedEnv before the first call, since the result depends on them.
 */
#include "util/redact.hpp"

#include <gtest/gtest.h>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {

TEST(Redact, ReportsLoseNamesPathsAndKeys) {
  testing::ScopedEnv home("HOME", "/home/alice");
  testing::ScopedEnv user("USER", "alice");
  testing::ScopedEnv username("USERNAME", "al");
  // The user name is also part of the home path, so the path must be replaced first: masking
  // "alice" earlier would leave a path that no longer matches HOME.
  EXPECT_EQ(redact_user("log /home/alice/.velk/x and \\home\\alice\\y"), "log ~/.velk/x and ~\\y");
  EXPECT_EQ(redact_user("user alice started"), "user <user> started");
  EXPECT_EQ(redact_user("al is short"), "al is short") << "names under 3 characters stay";
  // "key" is followed by a blank, not "=" or ":", so only the key shape can cause this mask.
  EXPECT_EQ(redact_user("key sk-abcdefghijklmnopqrstuv used"), "key *** used");
  EXPECT_EQ(redact_user("Authorization: Bearer abc.def"), "Authorization: Bearer ***");
  EXPECT_EQ(redact_user("TOKEN=xyz, Password: hunter2"), "TOKEN=***, Password: ***");
  // 40 and 39 letters pin both sides of the limit for long runs.
  EXPECT_EQ(redact_user("id " + std::string(40, 'a') + " end"), "id *** end");
  EXPECT_EQ(redact_user("id " + std::string(39, 'a') + " end"), "id " + std::string(39, 'a') + " end");
}

TEST(Redact, KeyShapesLabelsAndSpaces) {
  // A home of one character is below the minimum of four, and empty names must not match anywhere.
  testing::ScopedEnv home("HOME", "/");
  testing::ScopedEnv user("USER", "");
  testing::ScopedEnv username("USERNAME", "");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a sk-proj-ab12CD34ef b", "a *** b"},
      {"AIzaSyA1234567890abcdefghij", "***"},
      {"ghs_abcdefghij0123456789 and gho_abcdefghij0123456789", "*** and ***"},
      {"github_pat_11ABCDEFG0123456789_abcdef", "***"},
      {"csk-abcdef123456", "***"},
      {"xai-short", "xai-short"},                       // too short for a key
      {"task-abcdefghijklmnop", "task-abcdefghijklmnop"},  // "sk-" inside a word
      {"Bearer\tabc", "Bearer\t***"},
      {"bearer\u00a0secret", "bearer\u00a0***"},     // no-break space after the label
      {"key: value;rest", "key: ***;rest"},
      {R"("url": "http://h/v.html?token=abc",)", R"("url": "http://h/v.html?token=***",)"},  // JSON stays JSON
      {"password='pw1'", "password='***'"},
      {"key=", "key="},
      {"a monkey=banana", "a monkey=***"},             // masks more, never less
      {"path / is the root", "path / is the root"},    // a home of "/" is not masked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_user(c.in), c.out) << c.in;
  }
}

TEST(Redact, EmailAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "a@b" and "user@localhost" have no dot in the domain, and "3.4" ends in a digit instead of two
  // letters, so they stay. The full stop after "example.com" is not part of the address.
  const Case cases[] = {
      {"mail alice.smith+velk@example.co.uk now", "mail <email> now"},
      {"<bob@mail.example.org>, carol_1@x.io", "<<email>>, <email>"},
      {"trailing dot: dave@example.com.", "trailing dot: <email>."},
      {"not one: @example.com, a@b, user@localhost", "not one: @example.com, a@b, user@localhost"},
      {"version 1.2@3.4", "version 1.2@3.4"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_emails(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk::util
