/*
 * Checks the answer readers on literal IMAP and CalDAV text, including malformed numbers and
 * several namespace prefixes. The last part hands calendar_data_events a tiny reader in place of
 * the iCalendar one, to show that each decoded text reaches it and that the results are joined in
 * order.
 */
#include "connectors/server_answers.hpp"

#include <gtest/gtest.h>

namespace velk::connectors {
namespace {

using Uids = std::vector<std::uint32_t>;

TEST(ImapSearchUids, ReadsSearchLines) {
  struct Case {
    std::string answer;
    Uids uids;
  };
  std::vector<Case> cases = {
      {"* SEARCH 4 17 9\r\nA3 OK UID SEARCH completed\r\n", {4, 17, 9}},
      {"* SEARCH\r\n", {}},
      {"* search 5\r\n", {}},
      {"* SEARCH 1 2\r\n* 3 EXISTS\r\n* SEARCH 3\r\n", {1, 2, 3}},
      {"* SEARCH 5 x 6", {5, 6}},
      {"* SEARCH +7 -8 4294967295 4294967296 + 08", {7, 4294967295u, 8}},
      {"* SEARCHING 5", {5}},  // the line begins with the eight characters, so its numbers count
  };
  // The matching is case sensitive, so "* search 5" yields nothing. Bad pieces are skipped one by
  // one: "5 x 6" still gives 5 and 6, and 4294967295 is the largest number kept.
  for (const auto& c : cases) EXPECT_EQ(imap_search_uids(c.answer), c.uids) << c.answer;
}

TEST(CalendarData, FindsAndDecodesEveryElement) {
  std::string answer =
      "<d:multistatus xmlns:d=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\">"
      "<d:response><cal:calendar-data>BEGIN:VEVENT&#13;\nSUMMARY:A &amp;lt; B&#13;\nEND:VEVENT</cal:calendar-data></d:response>"
      "<d:response><C:calendar-data content-type=\"text/calendar\">SUMMARY:&quot;Q&quot; &apos;x&apos; &lt;y&gt;</C:calendar-data></d:response>"
      "<d:response><calendar-data>\nSUMMARY:third\n</calendar-data></d:response>"
      "</d:multistatus>";
  auto texts = calendar_data_texts(answer);
  ASSERT_EQ(texts.size(), 3u);
  // "&amp;lt;" must become "&lt;" and stop there. Decoding &amp; first would turn it into "<".
  EXPECT_EQ(texts[0], "BEGIN:VEVENT\r\nSUMMARY:A &lt; B\r\nEND:VEVENT");
  EXPECT_EQ(texts[1], "SUMMARY:\"Q\" 'x' <y>");
  EXPECT_EQ(texts[2], "\nSUMMARY:third\n");
  EXPECT_TRUE(calendar_data_texts("<d:multistatus/>").empty());

  // Events come from the iCalendar reader handed in, for all elements in order.
  auto events = calendar_data_events(answer, [](std::string_view text) {
    std::vector<std::string> found;
    // Searching on from at + 1 finds later summaries in the same text.
    for (auto at = text.find("SUMMARY:"); at != std::string_view::npos; at = text.find("SUMMARY:", at + 1)) {
      auto end = text.find_first_of("\r\n", at);
      // The 8 skips "SUMMARY:"; without a line end, npos as the length takes the rest.
      found.emplace_back(text.substr(at + 8, end == std::string_view::npos ? end : end - at - 8));
    }
    return found;
  });
  EXPECT_EQ(events, (std::vector<std::string>{"A &lt; B", "\"Q\" 'x' <y>", "third"}));
}

}  // namespace
}  // namespace velk::connectors
