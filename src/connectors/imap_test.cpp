/*
 * Runs the IMAP client, nearly throughout, against scripted replies instead of a network. Written
 * bytes are cut into command lines and logged, a Respond function turns each line into reply
 * bytes, and the client's next reads deliver them. Greeting and LOGIN are handled while
 * connecting, so the first command afterwards carries tag a2, a number several scripted replies
 * contain literally. The tests compare returned results and error texts, and where the exchange
 * itself matters, the logged command lines.
 */
#include "connectors/imap.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "connectors/local_time.hpp"

namespace velk::connectors {
namespace {

// A server played by a function: every command line the client writes gets the bytes it returns.
class ScriptStream final : public ByteStream {
 public:
  using Respond = std::function<std::string(const std::string& tag, const std::string& command)>;
  // The log stays owned by the caller and is written through the pointer, so it has to outlive the
  // stream.
  ScriptStream(std::string greeting, Respond respond, std::vector<std::string>* log)
      : pending_(std::move(greeting)), respond_(std::move(respond)), log_(log) {}
  bool stall = false;  // reading with nothing pending times out instead of ending the stream

  // Delivers pending reply bytes from at_ onward, at most `size` per call. With nothing pending it
  // reports the end of the stream, or a timeout when `stall` is set; it never blocks, and the
  // deadline is ignored.
  std::expected<std::size_t, StreamError> read_some(char* data, std::size_t size, Deadline) override {
    if (pending_.size() == at_) {
      if (stall) return std::unexpected(StreamError{StreamError::Kind::timeout, "timed out"});
      return std::size_t(0);
    }
    std::size_t n = std::min(size, pending_.size() - at_);
    std::memcpy(data, pending_.data() + at_, n);
    at_ += n;
    // Once drained, text and position are reset together; a leftover at_ would make the next
    // appended reply start in its middle.
    if (at_ == pending_.size()) {
      pending_.clear();
      at_ = 0;
    }
    return n;
  }
  // Replies are produced during the write itself, so they are ready before the client reads. A
  // line may arrive over several writes, or several lines in one; whatever follows the last CRLF
  // waits in written_.
  std::expected<std::size_t, StreamError> write_some(const char* data, std::size_t size, Deadline) override {
    written_.append(data, size);
    for (auto nl = written_.find("\r\n"); nl != std::string::npos; nl = written_.find("\r\n")) {
      std::string line = written_.substr(0, nl);
      written_.erase(0, nl + 2);
      log_->push_back(line);
      // Only the first space separates: "a2 EXAMINE "INBOX"" gives tag "a2" and command "EXAMINE
      // "INBOX"".
      auto space = line.find(' ');
      pending_ += respond_(line.substr(0, space), line.substr(space + 1));
    }
    return size;
  }

 private:
  // Server bytes not yet read; the greeting is placed here at construction because the server
  // speaks first.
  std::string pending_;
  std::size_t at_ = 0;
  std::string written_;
  Respond respond_;
  std::vector<std::string>* log_;
};

// The blanks around the user name and the quote and backslash in the password are deliberate: the
// LOGIN line must show the name trimmed and both characters escaped.
settings::Connectors account() {
  settings::Connectors c;
  c.mail_user = " ann ";
  c.mail_password = "sec\"ret\\";
  c.imap_host = "imap.example.org";
  return c;
}

// Must be declared before the connection it creates, so that the log is destroyed after the stream
// writing to it. `stream` is a borrowed pointer; the connection owns the object, so use it only
// while that connection lives.
struct Session {
  std::vector<std::string> log;
  ScriptStream* stream = nullptr;
  std::expected<ImapConnection, std::string> connect(std::string greeting, ScriptStream::Respond respond) {
    auto s = std::make_unique<ScriptStream>(std::move(greeting), std::move(respond), &log);
    stream = s.get();
    return imap_connect_over(std::move(s), account(), ImapOptions{});
  }
};

// A server that accepts LOGIN and answers the other commands from a table (OK when absent).
ScriptStream::Respond server(std::function<std::string(const std::string&, const std::string&)> rest) {
  // LOGIN and LOGOUT are answered here and never reach `rest`; a test that wants LOGIN refused has
  // to pass its own function instead.
  return [rest](const std::string& tag, const std::string& command) -> std::string {
    if (command.starts_with("LOGIN")) return tag + " OK logged in\r\n";
    if (command == "LOGOUT") return "* BYE\r\n" + tag + " OK bye\r\n";
    return rest(tag, command);
  };
}

TEST(ImapQuote, ControlCharactersAndEscapes) {
  EXPECT_EQ(imap_quote("sec\"ret\\"), "\"sec\\\"ret\\\\\"");
  // Tab, DEL and the two-byte UTF-8 form of U+0085 all vanish. The string is split because a
  // following "c" or "d" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(imap_quote("a\tb\x7f" "c\xc2\x85" "d"), "\"abcd\"");
  EXPECT_EQ(imap_quote("Grüße"), "\"Grüße\"");
  EXPECT_EQ(imap_folder_name(" Posteingang "), "INBOX");
  EXPECT_EQ(imap_folder_name(""), "INBOX");
  EXPECT_EQ(imap_folder_name(" Archive "), "Archive");
}

TEST(ImapConnect, GreetingAndLogin) {
  Session ok;
  auto c = ok.connect("* OK ready\r\n", server([](auto& tag, auto&) { return tag + " OK\r\n"; }));
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(ok.log.size(), 1u);
  EXPECT_EQ(ok.log[0], "a1 LOGIN \"ann\" \"sec\\\"ret\\\\\"");

  Session preauth;
  ASSERT_TRUE(preauth.connect("* PREAUTH hi\r\n", server([](auto& tag, auto&) { return tag + " OK\r\n"; })));
  EXPECT_EQ(preauth.log.size(), 1u);  // LOGIN is still sent

  Session bye;
  // A BYE greeting ends the attempt, and its line becomes the error text with the trailing blanks
  // removed.
  auto refused = bye.connect("* BYE too busy  \r\n", server([](auto& tag, auto&) { return tag + " OK\r\n"; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "IMAP: * BYE too busy");

  Session no;
  auto login = no.connect("* OK\r\n", [](const std::string& tag, const std::string&) { return tag + " NO [AUTHENTICATIONFAILED] nope\r\n"; });
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(),
            "E-mail login refused: check the address, the password (many providers need an app password) and the IMAP "
            "server.");

  // This goes through imap_connect itself. The error must speak of the control character, so a
  // mere connection failure would not pass.
  settings::Connectors tab = account();
  tab.mail_password = "with\ttab";
  auto control = imap_connect(tab);
  ASSERT_FALSE(control);
  EXPECT_NE(control.error().find("control character"), std::string::npos) << control.error();
}

TEST(ImapCommand, LiteralsAndLimits) {
  struct Case {
    // Replies name tag a2 because LOGIN used a1. When a reply runs out the stream ends, which
    // gives "early eof" inside a literal but "IMAP connection closed." inside a line.
    std::string reply;
    std::string error;  // empty: success
    // Literals expected in the response: "{+5}" introduces five bytes, while "{5+}" and "{}" stay
    // ordinary text. 67108865 is kMaxLiteral + 1 and is refused although none of its bytes follow.
    std::size_t literals = 0;
  } cases[] = {
      {"* 1 FETCH (BODY[] {+5}\r\nhello)\r\na2 OK done\r\n", "", 1},
      {"* 1 FETCH (X {5+}\r\na2 OK\r\n", "", 0},
      {"* 1 FETCH (X {}\r\na2 OK\r\n", "", 0},
      {"* 1 FETCH (X {67108865}\r\n", "Message too large.", 0},
      {"* 1 FETCH (BODY[] {10}\r\nshort", "early eof", 0},
      {"* 1 FETCH (A {3}\r\nabc B {2}\r\nxy)\r\na2 OK\r\n", "", 2},
      {"* partial", "IMAP connection closed.", 0},
      {"a2 NO [NONEXISTENT] gone\r\n", "", 0},
  };
  for (const auto& c : cases) {
    Session s;
    std::string reply = c.reply;
    auto conn = s.connect("* OK\r\n", server([reply](auto&, auto&) { return reply; }));
    ASSERT_TRUE(conn);
    auto r = imap_command(*conn, "UID FETCH 1 (BODY.PEEK[])");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), c.error) << c.reply;
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error();
    EXPECT_EQ(r->literals.size(), c.literals) << c.reply;
    // A tagged NO is still a successful call, with ok false; only the "a2 OK" replies expect true.
    EXPECT_EQ(r->ok, c.reply.find("a2 OK") != std::string::npos);
  }

  Session two;
  auto conn = two.connect("* OK\r\n", server([](auto&, auto&) {
                            return std::string("* 1 FETCH (A {3}\r\nabc B {2}\r\nxy)\r\na2 OK\r\n");
                          }));
  auto r = imap_command(*conn, "X");
  ASSERT_TRUE(r);
  // Each literal leaves its "{n}" and line end in the text, followed by its index between two \x01
  // bytes. The pieces are split so that the digit is not taken into the hex escape.
  EXPECT_EQ(r->text, "* 1 FETCH (A {3}\r\n\x01" "0\x01 B {2}\r\n\x01" "1\x01)\r\na2 OK\r\n");
  EXPECT_EQ(r->literals, (std::vector<std::string>{"abc", "xy"}));
}

TEST(ImapCommand, TheWholeResponseIsBoundedNotOnlyEachPiece) {
  // Each piece stays far below its own limit; together they pass the response's bound of 1000.
  struct Case {
    std::string name;
    std::string reply;
    bool too_large;
  } cases[] = {
      {"many short lines", [] {
         std::string r;
         // One line is 12 bytes, so 100 of them make 1200 and pass the bound of 1000.
         for (int i = 0; i < 100; ++i) r += "* 1 EXISTS\r\n";
         return r + "a2 OK\r\n";
       }(), true},
      {"two literals", "* 1 FETCH (A {600}\r\n" + std::string(600, 'a') + " B {600}\r\n" + std::string(600, 'b') +
                           ")\r\na2 OK\r\n", true},
      {"many empty literals", [] {
         std::string r = "* 1 FETCH (";
         // The text is only 7 bytes a piece, 280 in all; it is the 64 bytes counted per literal,
         // 2560 for 40, that exceed the bound.
         for (int i = 0; i < 40; ++i) r += "X {0}\r\n";
         return r + ")\r\na2 OK\r\n";
       }(), true},
      {"one literal over the bound", "* 1 FETCH (A {5000}\r\n" + std::string(5000, 'a') + ")\r\na2 OK\r\n", true},
      {"within the bound", "* 1 FETCH (A {600}\r\n" + std::string(600, 'a') + ")\r\na2 OK\r\n", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    std::string reply = c.reply;
    auto stream = std::make_unique<ScriptStream>("* OK\r\n", server([reply](auto&, auto&) { return reply; }), &log);
    ImapOptions options;
    options.max_response = 1000;
    auto conn = imap_connect_over(std::move(stream), account(), options);
    ASSERT_TRUE(conn) << c.name;
    auto r = imap_command(*conn, "UID FETCH 1 (BODY.PEEK[])");
    if (c.too_large) {
      ASSERT_FALSE(r) << c.name;
      // The 5000-byte literal also ends here and not in "Message too large.", since it is far
      // below kMaxLiteral.
      EXPECT_EQ(r.error(), "IMAP response too large.") << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
}

TEST(ImapCommand, LargestLiteralAndTimeout) {
  Session big;
  auto conn = big.connect("* OK\r\n", server([](auto& tag, auto&) {
                            // 67108864 is exactly kMaxLiteral, the largest size accepted, and the
                            // default max_response leaves 8 MiB beyond it for the lines.
                            return "* 1 FETCH (BODY[] {67108864}\r\n" + std::string(kMaxLiteral, 'm') + ")\r\n" + tag + " OK\r\n";
                          }));
  auto r = imap_command(*conn, "UID FETCH 1 (BODY.PEEK[])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->literals.size(), 1u);
  EXPECT_EQ(r->literals[0].size(), kMaxLiteral);

  Session slow;
  auto c2 = slow.connect("* OK\r\n", server([](auto&, auto&) { return std::string("* waiting\r\n"); }));
  // Set only after connecting. The client then reads the untagged line, still lacks its tagged
  // one, and the next read times out.
  slow.stream->stall = true;
  auto t = imap_command(*c2, "NOOP");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "IMAP server timed out.");
}

TEST(ImapList, CommandSequenceAndFallback) {
  // Pins the zone, so the +0000 date below is expected as 10:00 wherever the test runs.
  ScopedLocalZone utc("Etc/UTC");
  Session s;
  auto conn = s.connect("* OK\r\n", server([](const std::string& tag, const std::string& command) -> std::string {
                          if (command.starts_with("EXAMINE")) return tag + " OK [READ-ONLY]\r\n";
                          // Refusing the CHARSET form makes the client repeat the search without
                          // it, visible as a3 and a4 in the log.
                          if (command.starts_with("UID SEARCH CHARSET")) return tag + " NO [BADCHARSET]\r\n";
                          // The "x" is skipped and the repeated 12 is kept: sorted downwards this
                          // is 12, 12, 7, 3, and a count of 2 requests "12,12".
                          if (command.starts_with("UID SEARCH")) return "* SEARCH 3 12 7 x 12\r\n" + tag + " OK\r\n";
                          std::string h1 = "From: Ann <ann@x.org>\r\nSubject: First\r\nDate: Thu, 02 Jan 2025 10:00:00 +0000\r\n\r\n";
                          return "* 2 FETCH (UID 12 FLAGS (\\Seen) BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" +
                                 std::to_string(h1.size()) + "}\r\n" + h1 + ")\r\n* 1 FETCH (UID 7 FLAGS () " +
                                 "BODY[HEADER.FIELDS (FROM SUBJECT DATE)] \"Subject: quoted\")\r\n* 9 FETCH (FLAGS ())\r\n" +
                                 tag + " OK\r\n";
                        }));
  ASSERT_TRUE(conn);
  auto mails = list_mail_on(std::move(*conn), "", "  UnRead ", 2);
  ASSERT_TRUE(mails) << mails.error();
  EXPECT_EQ(s.log, (std::vector<std::string>{"a1 LOGIN \"ann\" \"sec\\\"ret\\\\\"", "a2 EXAMINE \"INBOX\"",
                                             "a3 UID SEARCH CHARSET UTF-8 UNSEEN", "a4 UID SEARCH UNSEEN",
                                             "a5 UID FETCH 12,12 (UID FLAGS BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])",
                                             "a6 LOGOUT"}));
  // The third FETCH item has no UID and yields no summary.
  ASSERT_EQ(mails->size(), 2u);
  EXPECT_EQ((*mails)[0], (MailSummary{12, "Ann <ann@x.org>", "First", "2025-01-02 10:00", false}));
  // Headers sent as a quoted string instead of a literal leave the text fields empty; UID and
  // flags are still read, and the missing \Seen means unread.
  EXPECT_EQ((*mails)[1], (MailSummary{7, "", "", "", true}));
}

TEST(ImapList, SearchesCountsAndEmptyBoxes) {
  struct Case {
    std::string search;
    std::uint64_t count;
    std::string uids;  // the SEARCH answer
    std::string expect_search;
    // The trailing space in the expected text matters: "3 " would not match "3,2,1", so it proves
    // that a count of 0 is raised to one mail.
    std::string expect_fetch;  // empty: no FETCH
  } cases[] = {
      {"", 0, "1 2 3", "UID SEARCH CHARSET UTF-8 ALL", "UID FETCH 3 "},
      {"ungelesen", 80, "1 2 3", "UID SEARCH CHARSET UTF-8 UNSEEN", "UID FETCH 3,2,1 "},
      {"invoice \"2024\"", 15, "", "UID SEARCH CHARSET UTF-8 OR OR FROM \"invoice \\\"2024\\\"\" SUBJECT \"invoice \\\"2024\\\"\" BODY \"invoice \\\"2024\\\"\"", ""},
  };
  for (const auto& c : cases) {
    Session s;
    std::string uids = c.uids;
    auto conn = s.connect("* OK\r\n", server([uids](const std::string& tag, const std::string& command) -> std::string {
                            if (command.starts_with("UID SEARCH")) return "* SEARCH " + uids + "\r\n" + tag + " OK\r\n";
                            // FETCH gets a bare OK without data, because only the commands are
                            // checked here.
                            return tag + " OK\r\n";
                          }));
    auto mails = list_mail_on(std::move(*conn), "INBOX", c.search, c.count);
    ASSERT_TRUE(mails) << mails.error();
    ASSERT_GE(s.log.size(), 4u);
    EXPECT_EQ(s.log[2], "a3 " + c.expect_search);
    if (c.expect_fetch.empty()) {
      // An empty SEARCH answer leads straight to LOGOUT: LOGIN, EXAMINE, SEARCH and LOGOUT are the
      // four lines.
      EXPECT_EQ(s.log.size(), 4u);
      EXPECT_EQ(s.log[3], "a4 LOGOUT");
    } else {
      EXPECT_TRUE(s.log[3].starts_with("a4 " + c.expect_fetch)) << s.log[3];
    }
  }

  Session missing;
  auto conn = missing.connect("* OK\r\n", server([](const std::string& tag, const std::string&) { return tag + " NO no such\r\n"; }));
  auto r = list_mail_on(std::move(*conn), " Nope ", "", 5);
  ASSERT_FALSE(r);
  // The folder is quoted as the caller gave it, blanks included, hence the two spaces. LOGOUT is
  // still sent after the failure.
  EXPECT_EQ(r.error(), "Folder not found:  Nope ");
  EXPECT_EQ(missing.log.back(), "a3 LOGOUT");
}

}  // namespace
}  // namespace velk::connectors
