/*
 * Feeds literal messages to parse_mail and address texts to parse_mailbox, then checks
 * build_plain_message both by searching its bytes and by reading them back with parse_mail.
 * Because of that round trip, a change in how headers are written or decoded can fail the last
 * test while the reader tests still pass. Headers read back are compared exactly; the body read
 * back is searched for the words it must hold.
 */
#include "connectors/mime.hpp"

#include <gtest/gtest.h>

namespace velk::connectors {
namespace {

TEST(Mime, ReadsHeadersBodyAndAttachments) {
  std::string raw =
      "From: =?utf-8?q?J=C3=BCrgen?= <juergen@example.org>\r\n"
      "To: Ann <ann@example.org>, team: bob@example.org, carol@example.org;\r\n"
      "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\n"
      "Date: Mon, 03 Feb 2025 09:00:00 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo Welt\r\n"
      "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nxx\r\n"
      "--b1\r\nContent-Type: image/png; name=\"pic.png\"\r\n\r\nyy\r\n"
      "--b1--\r\n";
  auto m = parse_mail(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, "Jürgen <juergen@example.org>");
  // To mixes a plain mailbox with a group of two. The group is flattened in order and its name is
  // dropped.
  EXPECT_EQ(m->to, (std::vector<std::string>{"ann@example.org", "bob@example.org", "carol@example.org"}));
  EXPECT_EQ(m->subject, "Grüße");
  ASSERT_TRUE(m->date);
  // 09:00 at +0100 is 08:00 UTC, so the value is midnight UTC, 1738540800, plus 28800 seconds.
  EXPECT_EQ(*m->date, 1738569600);
  ASSERT_TRUE(m->text);
  EXPECT_EQ(*m->text, "Hallo Welt");
  EXPECT_FALSE(m->html);
  // The nameless second attachment is listed as "attachment". The image counts through its name
  // parameter although it has no Content-Disposition.
  EXPECT_EQ(m->attachments, (std::vector<std::string>{"report.pdf", "attachment", "pic.png"}));
}

TEST(Mime, HtmlOnlyGroupsAndMissingHeaders) {
  auto html = parse_mail(
      "From: undisclosed: ; , Real: ann@example.org;\r\nContent-Type: text/html\r\n\r\n<p>Hi <b>there</b></p>\r\n");
  ASSERT_TRUE(html);
  // The first group is empty, so the sender comes from the member of the second.
  EXPECT_EQ(html->from, "ann@example.org");
  EXPECT_FALSE(html->text);
  ASSERT_TRUE(html->html);
  EXPECT_NE(html->html->find("<b>there</b>"), std::string::npos);

  auto bare = parse_mail("X-Other: 1\r\n\r\nbody\r\n");
  ASSERT_TRUE(bare);
  // Absent text headers read as empty strings, while an absent date has no value and so stays
  // distinct from time 0.
  EXPECT_EQ(bare->from, "");
  EXPECT_EQ(bare->subject, "");
  EXPECT_FALSE(bare->date);
}

TEST(Mime, Mailboxes) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;  // null: refused
  } cases[] = {
      {"ann@example.org", "", "ann@example.org"},
      {"Ann Smith <ann@example.org>", "Ann Smith", "ann@example.org"},
      {"\"Smith, Ann\" <ann@example.org>", "Smith, Ann", "ann@example.org"},
      {"bob", "", nullptr},
      {"ann@example.org, bob@example.org", "", nullptr},
      {"team: ann@example.org;", "", nullptr},
      {"@example.org", "", nullptr},
      {"ann@", "", nullptr},
      {"ann@example.org\r\nBcc: x@y.z", "", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    auto box = parse_mailbox(c.text);
    // A refused text leaves no mailbox to read, so the name and address checks must be skipped.
    if (c.address == nullptr) {
      EXPECT_FALSE(box) << c.text;
      continue;
    }
    ASSERT_TRUE(box) << c.text;
    EXPECT_EQ(box->name, c.name);
    EXPECT_EQ(box->address, c.address);
  }
}

TEST(Mime, BuildsAPlainTextMessage) {
  // The subject holds a line break followed by what would then be a header of its own.
  auto bytes = build_plain_message({"Ann", "ann@example.org"}, {{"", "bob@example.org"}, {"Carol", "carol@example.org"}},
                                   "Grüße\r\nBcc: evil@example.org", "Zeile eins ::: bleibt\nZeile zwei ü");
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_NE(bytes->find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << *bytes;
  // The search includes the newline: the words may stay inside the subject but must not begin a
  // line.
  EXPECT_EQ(bytes->find("\nBcc:"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("Message-Id: <"), std::string::npos) << *bytes;
  auto back = parse_mail(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, "Ann <ann@example.org>");
  EXPECT_EQ(back->to, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
  // CR and LF each became one space, hence the two spaces.
  EXPECT_EQ(back->subject, "Grüße  Bcc: evil@example.org");
  ASSERT_TRUE(back->text);
  EXPECT_NE(back->text->find("Zeile eins ::: bleibt"), std::string::npos);
  EXPECT_NE(back->text->find("Zeile zwei ü"), std::string::npos);
  EXPECT_TRUE(back->date);

  auto none = build_plain_message({"", "ann@example.org"}, {}, "s", "b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The message has no recipient.");
}

}  // namespace
}  // namespace velk::connectors
