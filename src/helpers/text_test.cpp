/*
 * Table-driven checks pin the exact text that form_urlencode and shell_quote return, with the
 * empty text among the cases.
 */
#include "helpers/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::helpers {
namespace {

using Views = std::vector<std::string_view>;

using Strings = std::vector<std::string>;

TEST(FormUrlencode, EncodesLikeHtmlForms) {
  // The umlaut is two UTF-8 bytes and so gives two escapes, %C3%B6. A literal + has to become %2B,
  // since a bare + already stands for a blank.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"wetter in k\xC3\xB6ln", "wetter+in+k%C3%B6ln"},
      {"a+b=c&d", "a%2Bb%3Dc%26d"},
      {"50% off", "50%25+off"},
      {"node.js_v2~beta-1", "node.js_v2~beta-1"},
      {"  a ", "++a+"},
      {"a/b:c\n\r\t", "a%2Fb%3Ac%0A%0D%09"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

TEST(ShellQuote, AlwaysOneSingleQuotedWord) {
  // Nothing can be escaped inside single quotes, so each ' closes the word, adds \' and opens it
  // again; $, backticks and newlines pass through unchanged.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"it's", R"('it'\''s')"},
      {"a'b'c", R"('a'\''b'\''c')"},
      {"$HOME `x` \"y\"\nz", "'$HOME `x` \"y\"\nz'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

}  // namespace
}  // namespace velk::helpers
