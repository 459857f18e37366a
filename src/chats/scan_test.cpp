/*
 * Runs scan_chat over a table of literal texts and compares the three fields of the result with
 * the expected ones. Nothing touches the disk and no state passes between rows, so a new case is
 * one more row. Between them the rows take both ways through the scanner: plain texts are decided
 * by the byte walk, while an escaped top-level "id" or a leading byte-order mark goes to the
 * parser.
 */
#include "chats/scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::chats {
namespace {

TEST(ChatScan, TellsChatKeyAndWhetherTheBytesAreTheListedChat) {
  struct Case {
    std::string text;
    bool chat;
    std::int64_t key;
    // Can be true only where chat is true, since the scan joins the two.
    bool as_stored;
  };
  // A key that is not a signed 64-bit integer counts as 0 and the chat stays listed:
  // 9223372036854775807 is kept, one more gives 0, and 1e3 gives 0 because the number is not
  // written as an integer.
  const Case cases[] = {
      {R"({"id":"a","updated":5})", true, 5, true},
      {" {\"id\" : \"a\" ,\n \"updated\" : -7 }\n", true, -7, true},
      {R"({"id":"a","updated":7.5})", true, 0, true},
      {R"({"id":"a","updated":1e3})", true, 0, true},
      {R"({"id":"a","updated":"5"})", true, 0, true},
      {R"({"id":"a","updated":9223372036854775807})", true, 9223372036854775807, true},
      {R"({"id":"a","updated":9223372036854775808})", true, 0, true},
      {R"({"id":"a","updated":-9223372036854775809})", true, 0, true},
      {R"({"id":"a"})", true, 0, true},
      // Member order in every object, repeats.
      {R"({"updated":1,"id":"a"})", true, 1, false},
      {R"({"id":"a","x":{"b":1,"a":2}})", true, 0, false},
      {R"({"id":"a","x":[{"b":1,"c":2},{"a":1}]})", true, 0, true},
      {R"({"id":"a","updated":1,"updated":4})", true, 4, false},
      {R"({"id":"a","B":1})", true, 0, false},
      {"{\"id\":\"a\",\"\xc3\xa4\":1,\"z\":2}", true, 0, false},
      {R"({"\u0061":1,"id":"a"})", true, 0, false},
      // The id: the last one decides; escapes are decoded.
      {R"({"id":"b","id":"a b"})", false, 0, false},
      {R"({"id":"\u0061"})", true, 0, true},
      {R"({"id":"a\/b"})", false, 0, false},
      {R"({"id":5})", false, 0, false},
      {R"({"id":{"id":"a"}})", false, 0, false},
      {R"({"x":{"id":"a"}})", false, 0, false},
      {"{\"id\":\"" + std::string(81, 'a') + "\"}", false, 0, false},
      // Turns: every object turn needs a non-empty string id.
      {R"({"id":"a","turns":[{"id":"t1"},{"id":"t2","x":{"a":1}}]})", true, 0, true},
      {R"({"id":"a","turns":[{"id":"t1"},{"prompt":"p"}]})", true, 0, false},
      {R"({"id":"a","turns":[{"id":""}]})", true, 0, false},
      {R"({"id":"a","turns":[{"id":3}]})", true, 0, false},
      {R"({"id":"a","turns":[{"id":"\u0074"}]})", true, 0, true},
      {R"({"id":"a","turns":[1,"x",[{"prompt":"p"}]]})", true, 0, true},
      {R"({"id":"a","x":{"turns":[{"prompt":"p"}]}})", true, 0, true},
      // Not chats.
      {"[1,2]", false, 0, false},
      {"{", false, 0, false},
      {R"({"id":"a"} x)", false, 0, false},
      {"", false, 0, false},
      {"{\"id\":\"a\",\"t\":\"\xff\"}", false, 0, false},
      {std::string(200, '[') + std::string(200, ']'), false, 0, false},
      // A byte-order mark is read past, and the chat rebuilt without it.
      {"\xEF\xBB\xBF{\"id\":\"a\",\"updated\":2}", true, 2, false},
  };
  for (const auto& c : cases) {
    const ChatScan got = scan_chat(c.text);
    EXPECT_EQ(got.chat, c.chat) << c.text;
    // For a text that is no chat the key is compared with itself, so the key column of those rows
    // checks nothing; scan_chat may leave there whatever "updated" it had read.
    EXPECT_EQ(got.key, c.chat ? c.key : got.key) << c.text;
    EXPECT_EQ(got.as_stored, c.as_stored) << c.text;
  }
}

}  // namespace
}  // namespace velk::chats
