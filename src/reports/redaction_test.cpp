/*
 * Checks the redaction helpers one by one: which settings values count as secrets, how their list
 * is ordered, what redact makes of typical lines, and how the tails of files and texts are cut.
 */
#include "reports/redaction.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "util/test_tempdir.hpp"

namespace velk::reports {
namespace {

using nlohmann::json;
using util::testing::ScopedEnv;
using util::testing::TempDir;

TEST(Redaction, CollectsStringsUnderSecretKeysAtAnyDepth) {
  const json settings = {
      {"mail_password", "  pw-8char  "},              // trimmed, 8 characters
      {"short_pin", "12345"},                          // 5 characters: not taken
      {"hotkeys", {"Ctrl+Alt+S", "F9"}},               // "key" inside a name; F9 too short
      {"api_keys", {{"openai", "sk-abcdefghijkl"}, {"note", {{"deep", "nested-value"}}}}},
      {"language", "deutsch"},                         // no marker: never a secret
      {"author", "Ada Lovelace"},                      // "auth" matches anywhere in the key
      {"limits", {{"token_budget", 123456}}},          // numbers are no secrets
      {"Cookie_Jar", {true, nullptr, "cookie-value"}},  // the key is lower-cased first
  };
  std::vector<std::string> found;
  collect_secrets(settings, false, found);
  // The values are found in the order of the object's keys, so sorting makes the comparison
  // independent of it. Upper case sorts before lower case.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Ada Lovelace", "Ctrl+Alt+S", "cookie-value", "nested-value", "pw-8char",
                                             "sk-abcdefghijkl"}));
}

TEST(Redaction, LongerSecretsGoFirstAndRepeatsCountOnce) {
  const json settings = {{"a_token", "abcdef"}, {"b_token", "abcdef"}, {"c_token", "xxabcdefxx"}};
  // The lengths are 15, 10 and 6. Sorting brings the two "abcdef" side by side, where the repeat
  // is dropped; "tiny" has fewer than six characters.
  const auto list = secret_list(settings, {"session-token-1", "tiny"});
  EXPECT_EQ(list, (std::vector<std::string>{"session-token-1", "xxabcdefxx", "abcdef"}));
  // The longer secret is replaced whole, so no piece of it stays.
  EXPECT_EQ(redact("one xxabcdefxx two abcdef three", list), "one *** two *** three");
}

TEST(Redaction, UserHomeKeysAndAddresses) {
  // The variables are set for the test, so the machine's own user name and home cannot change the
  // results.
  ScopedEnv home("HOME", "/home/demo");
  ScopedEnv user("USER", "demo");
  ScopedEnv username("USERNAME", "");
  struct Case {
    std::string in, out;
  };
  // The bearer token ends before the comma and the password before the semicolon, and the blanks
  // after "password=" stay. Only the last line depends on the list passed in.
  const Case cases[] = {
      {"open /home/demo/x failed", "open ~/x failed"},
      {"demo wrote this", "<user> wrote this"},
      {"write to ada.lovelace+velk@example.org today", "write to <email> today"},
      {"Authorization: Bearer abc.def, next", "Authorization: Bearer ***, next"},
      {"password=  hunter2;rest", "password=  ***;rest"},
      {"a stored secret: canary-secret-77", "a stored secret: ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in, {"canary-secret-77"}), c.out) << c.in;
}

TEST(Redaction, LastLinesOfAFile) {
  TempDir dir;
  const auto file = dir.path() / "velk.log";
  {
    // The block closes the stream, so the whole file is written before it is read.
    std::ofstream out(file, std::ios::binary);
    for (int i = 1; i <= 5; ++i) out << "line " << i << "\r\n";
    out << "bad \xff byte";
  }
  // The file has six lines, the last without a line end. The carriage returns go with their
  // newlines, and the byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(last_lines(file, 3), "line 4\nline 5\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(last_lines(file, 100).substr(0, 7), "line 1\n");
  EXPECT_EQ(last_lines(dir.path() / "missing.log", 3), "");
}

TEST(Redaction, LastCharactersCountCodePoints) {
  // The text has seven bytes, and its last two characters take four of them.
  EXPECT_EQ(last_chars("aäöü", 2), "öü");
  EXPECT_EQ(last_chars("abc", 10), "abc");
  EXPECT_EQ(last_chars("abc", 0), "");
}

}  // namespace
}  // namespace velk::reports
