// The mail and calendar tools' frame: connector checks, inputs, questions and the calendar's
// requests, against loopback stubs (the real servers are in servers_test.cpp).
#include "connectors/tools.hpp"

#include <gtest/gtest.h>

#include "connectors/calendar.hpp"
#include "connectors/local_time.hpp"
#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"

namespace velk::connectors {
namespace {

using testkit::StubServer;
using testkit::text_reply;

// Records the questions and supplies the answer to them. An empty `answer` stands for a user who
// never replied.
struct Asked {
  std::vector<std::string> questions;
  std::optional<std::string> answer = "yes";
};

// Builds settings with a calendar only. The blanks around the user name and password let the
// request test show that the first is trimmed and the second is not.
ConnectorToolEnv calendar_env(Asked& asked, const std::string& caldav, const std::string& ics = "") {
  ConnectorToolEnv e;
  e.connectors.calendar_enabled = true;
  e.connectors.caldav_url = caldav;
  e.connectors.ics_url = ics;
  e.connectors.calendar_user = " ann ";
  e.connectors.calendar_password = " pw ";
  // Holds `asked` by reference, so it must outlive the environment. A test can change the answer
  // between two calls on the same environment.
  e.ask = [&asked](const std::string& q) {
    asked.questions.push_back(q);
    return asked.answer;
  };
  // Only the exact word "yes" agrees, so any other answer is a refusal.
  e.is_plain_yes = [](std::string_view a) { return a == "yes"; };
  // A fixed id makes the path of the PUT request known in advance, so the stub can be scripted for
  // it.
  e.new_uuid = [] { return std::string("0f0e0d0c-0b0a-4908-8706-050403020100"); };
  e.calendar.now = [] { return std::int64_t(1740830400); };  // 2025-03-01 12:00 UTC
  e.calendar.timeout = std::chrono::seconds(5);
  return e;
}

class ConnectorTools : public ::testing::Test {
 protected:
  // The language is shared by the whole process and some tests switch it. Setting it before and
  // after each test keeps one from changing the texts of the next.
  void SetUp() override { i18n::set_current_language(i18n::Lang::en); }
  void TearDown() override { i18n::set_current_language(i18n::Lang::en); }
  // Pins the local zone, because the expected UTC times depend on it: in early March, Berlin is
  // one hour ahead of UTC.
  ScopedLocalZone zone_{"Europe/Berlin"};
};

TEST_F(ConnectorTools, NotConnectedAndFormats) {
  Asked asked;
  ConnectorToolEnv off;
  // Present only to record questions; the test ends by checking that none was asked.
  off.ask = [&asked](const std::string& q) {
    asked.questions.push_back(q);
    return std::optional<std::string>("yes");
  };
  EXPECT_EQ(run_connector_tool(off, "mail_list", "").text,
            "E-mail is not connected. The user can set it up under Settings → Connectors.");
  // The account is checked before the input, so this malformed start time is not mentioned.
  EXPECT_EQ(run_connector_tool(off, "calendar_add", "x ::: y").text,
            "The calendar is not connected. The user can set it up under Settings → Connectors.");

  // The copy keeps the `ask` callback, so its questions land in the same list.
  ConnectorToolEnv mail = off;
  mail.connectors.mail_enabled = true;
  mail.connectors.imap_host = "192.0.2.1";  // never contacted by the cases below
  mail.connectors.mail_password = "pw";
  mail.connectors.mail_address = "a@b.c";
  // In turn: nothing at all, folder and number in the wrong order, no digits after "#", and a
  // number beyond 32 bits.
  for (const char* input : {"", "4711 | INBOX", "#x", "99999999999"}) {
    auto r = run_connector_tool(mail, "mail_read", input);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "mail_read needs the number from mail_list, e.g. 4711.") << input;
  }
  // One separator, an empty recipient and no separator at all. Each is refused before the user is
  // asked.
  for (const char* input : {"a@b.c ::: only two", " ::: s ::: t", "just text"}) {
    EXPECT_EQ(run_connector_tool(mail, "mail_send", input).text, "Format: <to> ::: <subject> ::: <text>") << input;
  }
  EXPECT_TRUE(asked.questions.empty());
  // The name is compared as it stands, so a trailing blank makes it a different tool.
  EXPECT_FALSE(is_connector_tool("mail_list "));
  EXPECT_TRUE(is_connector_tool("calendar_add"));
}

TEST_F(ConnectorTools, DerivedSmtpServerIsAskedFor) {
  Asked asked;
  // Answers the question about the server, the only one left once sending needs no confirmation.
  asked.answer = "no";
  ConnectorToolEnv e;
  e.connectors.mail_enabled = true;
  e.connectors.imap_host = " imap.example.org ";
  e.connectors.mail_password = "pw";
  e.connectors.mail_address = "a@example.org";
  // Both settings are needed to skip the send question; either one alone would add a second entry
  // to the list.
  e.freedom = "free";
  e.free_external_actions = true;
  e.ask = [&asked](const std::string& q) {
    asked.questions.push_back(q);
    return asked.answer;
  };
  e.is_plain_yes = [](std::string_view a) { return a == "yes"; };
  bool saved = false;
  e.save_smtp_host = [&saved](std::string_view) {
    saved = true;
    return std::expected<void, std::string>();
  };
  auto r = run_connector_tool(e, "mail_send", "b@example.org ::: s ::: t");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(asked.questions.size(), 1u);  // free: no send question, but the server is asked for
  // The IMAP host was stored with blanks around it, and both names appear trimmed.
  EXPECT_EQ(asked.questions[0],
            "No SMTP server is set for sending. Use smtp.example.org (derived from the IMAP server imap.example.org)? "
            "It is then kept under Settings → Connectors.");
  EXPECT_EQ(r.text,
            "No SMTP server is set and the user did not confirm one; they can enter it under Settings → Connectors.");
  // A refused server must not end up in the settings.
  EXPECT_FALSE(saved);
}

TEST_F(ConnectorTools, CalendarAddWritesOneEvent) {
  StubServer dav;
  dav.script("PUT", "/dav/cal/0f0e0d0c-0b0a-4908-8706-050403020100.ics", text_reply("", 201));
  Asked asked;
  // The two trailing slashes must collapse, or the request would miss the scripted path.
  auto e = calendar_env(asked, dav.base_url() + "/dav/cal//");
  // The title holds a comma, a semicolon and a line break. The question and the outcome show it
  // raw; only the SUMMARY line is escaped.
  auto r = run_connector_tool(e, "calendar_add", "Team, weekly;\nplanning ::: 2025-03-04 09:30");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "Event \"Team, weekly;\nplanning\" added.");
  ASSERT_EQ(asked.questions.size(), 1u);
  // The blank after the start time is part of the question's format and stays when there is no
  // end.
  EXPECT_EQ(asked.questions[0], "Add this event to the calendar?\n\nTeam, weekly;\nplanning\n2025-03-04 09:30 ");
  auto put = dav.requests_to("/dav/cal/0f0e0d0c-0b0a-4908-8706-050403020100.ics");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("content-type"), "text/calendar; charset=utf-8");
  // Tells the server to create the file only if nothing exists at that path, so an existing event
  // cannot be overwritten.
  EXPECT_EQ(put[0].header("if-none-match"), "*");
  EXPECT_EQ(put[0].header("user-agent"), "VELK");
  EXPECT_EQ(put[0].header("authorization"), "Basic YW5uOiBwdyA=");  // user trimmed, password as stored
  // 09:30 in Berlin is 08:30 UTC. No end was given, so the event gets a duration of one hour.
  EXPECT_EQ(put[0].body,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//VELK//Connectors//EN\r\nBEGIN:VEVENT\r\n"
            "UID:0f0e0d0c-0b0a-4908-8706-050403020100\r\nDTSTAMP:20250301T120000Z\r\nDTSTART:20250304T083000Z\r\n"
            "DURATION:PT1H\r\nSUMMARY:Team\\, weekly\\;\\nplanning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  dav.script("PUT", "/dav/cal/0f0e0d0c-0b0a-4908-8706-050403020100.ics", text_reply("", 204));
  // The end is written with a "T" and is still understood; 18:00 becomes 17:00 UTC. The fifth
  // piece, "extra", is dropped.
  auto with_end = run_connector_tool(e, "calendar_add", "Trip ::: 2025-03-04 09:30 ::: 2025-03-04T18:00 ::: Lyon ::: extra");
  ASSERT_TRUE(with_end.ok) << with_end.text;
  EXPECT_EQ(asked.questions.back(), "Add this event to the calendar?\n\nTrip\n2025-03-04 09:30 – 2025-03-04T18:00 · Lyon");
  // Both calls used the same path, so the newest request is the last one in the list.
  auto body = dav.requests_to("/dav/cal/0f0e0d0c-0b0a-4908-8706-050403020100.ics").back().body;
  EXPECT_NE(body.find("DTSTART:20250304T083000Z\r\nDTEND:20250304T170000Z\r\nSUMMARY:Trip\r\nLOCATION:Lyon\r\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("DURATION"), std::string::npos);

  // The outcome names the status, not the body "no" that came with it.
  dav.script("PUT", "/dav/cal/0f0e0d0c-0b0a-4908-8706-050403020100.ics", text_reply("no", 403));
  EXPECT_EQ(run_connector_tool(e, "calendar_add", "X ::: 2025-03-04 09:30").text, "Calendar: HTTP 403 Forbidden");
}

TEST_F(ConnectorTools, CalendarAddRefusals) {
  StubServer dav;
  Asked asked;
  auto e = calendar_env(asked, dav.base_url() + "/cal");
  // The last column tells the two stages apart: format errors come before the question (0),
  // unreadable times after it (1). February 30 has the right shape but is no real day.
  struct Case {
    const char* input;
    const char* text;
    std::size_t questions;
  } cases[] = {
      {"only title", "Format: <title> ::: <start YYYY-MM-DD HH:MM> ::: [end] ::: [place]", 0},
      {" ::: 2025-03-04 09:30", "Format: <title> ::: <start YYYY-MM-DD HH:MM> ::: [end] ::: [place]", 0},
      {"X ::: 2025-02-30 10:00", "Time not understood (YYYY-MM-DD HH:MM): 2025-02-30 10:00", 1},
      {"X ::: 2025-03-04 09:30 ::: tomorrow", "Time not understood (YYYY-MM-DD HH:MM): tomorrow", 1},
  };
  for (const auto& c : cases) {
    asked.questions.clear();
    auto r = run_connector_tool(e, "calendar_add", c.input);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text) << c.input;
    EXPECT_EQ(asked.questions.size(), c.questions) << c.input;
  }
  // Even the cases the user agreed to ended before any request was sent.
  EXPECT_EQ(dav.request_count(), 0u);

  asked.questions.clear();
  auto read_only = calendar_env(asked, "", dav.base_url() + "/x.ics");
  EXPECT_EQ(run_connector_tool(read_only, "calendar_add", "X ::: 2025-03-04 09:30").text,
            "Adding events needs a CalDAV address (an iCal address can only be read).");
  // The missing CalDAV address is noticed only after the yes, so one question was asked.
  EXPECT_EQ(asked.questions.size(), 1u);

  // The password never travels in the clear to another machine.
  auto clear = calendar_env(asked, "http://192.0.2.10/cal/");
  EXPECT_EQ(run_connector_tool(clear, "calendar_add", "X ::: 2025-03-04 09:30").text,
            "Calendar: the CalDAV address must begin with https:// so that the password is never sent in the clear.");
  // Reading falls under the same rule as writing, with the same sentence.
  EXPECT_EQ(run_connector_tool(clear, "calendar_list", "").text,
            "Calendar: the CalDAV address must begin with https:// so that the password is never sent in the clear.");

  i18n::set_current_language(i18n::Lang::de);
  asked.answer = std::nullopt;
  // The empty third piece means no end, and the fourth is still read as the place. That leaves two
  // blanks before the dot in the question, one from the format and one from the place.
  auto unanswered = run_connector_tool(e, "calendar_add", "X ::: 2025-03-04 09:30 ::: ::: Haus");
  EXPECT_EQ(asked.questions.back(), "Diesen Termin in den Kalender eintragen?\n\nX\n2025-03-04 09:30  · Haus");
  EXPECT_EQ(unanswered.text, "Die Rückfrage wurde nicht beantwortet, die Aufgabe wurde abgebrochen.");
  i18n::set_current_language(i18n::Lang::es);
  // Not a clear no, but not a plain yes either, so it counts as declined.
  asked.answer = "luego";
  auto declined = run_connector_tool(e, "calendar_add", "X ::: 2025-03-04 09:30");
  EXPECT_EQ(asked.questions.back(), "¿Añadir este evento al calendario?\n\nX\n2025-03-04 09:30 ");
  EXPECT_EQ(declined.text,
            "El usuario rechazó este paso. No lo ejecutes; busca otro camino o pregunta qué quiere en su lugar.");
}

TEST_F(ConnectorTools, CalendarListFromAnIcalAddress) {
  StubServer web;
  // The clock stands at March 1, 12:00 UTC. "Yesterday" began 23 hours earlier and is still
  // listed, "Past" began 48 hours earlier and is not. "Soon" occurs twice with the same time and
  // must appear once.
  web.script("GET", "/feed.ics",
             text_reply("BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Past\nDTSTART:20250227T120000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nSUMMARY:Yesterday\nDTSTART:20250228T130000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nSUMMARY:Soon\nDTSTART:20250303T100000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nSUMMARY:Soon\nDTSTART:20250303T100000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nSUMMARY:Far\nDTSTART:20250625T100000Z\nEND:VEVENT\n"
                        "BEGIN:VEVENT\nSUMMARY:Beyond\nDTSTART:20250801T100000Z\nEND:VEVENT\nEND:VCALENDAR\n",
                        200, "text/calendar"));
  Asked asked;
  auto e = calendar_env(asked, "", web.base_url() + "/feed.ics");
  std::vector<std::pair<std::string, std::string>> pages;
  // Stands in for the sandbox and keeps each page in memory. No `open_path` is set, so the page is
  // written but not opened.
  e.upload_file = [&pages](std::string_view folder, std::string_view name, std::string_view bytes) {
    pages.emplace_back(std::string(folder) + "/" + std::string(name), std::string(bytes));
    return std::expected<std::string, std::string>(pages.back().first);
  };
  auto r = run_connector_tool(e, "calendar_list", "soon");
  ASSERT_TRUE(r.ok) << r.text;
  // The feed gives no end times, and each event is shown with a length of one hour. The times are
  // in Berlin time, 13:00 UTC being 14:00.
  EXPECT_EQ(r.text, "2025-02-28 14:00 – 15:00 | Yesterday\n2025-03-03 11:00 – 12:00 | Soon");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].first, "/home/velk/Kalender/termine.html");
  EXPECT_NE(pages[0].second.find("<title>Calendar – 7 days</title>"), std::string::npos);

  i18n::set_current_language(i18n::Lang::de);
  // The page title repeats the 500 days asked for, although the range stops at 120. "Far" lies 116
  // days ahead and is listed, "Beyond" lies 153 days ahead and is not.
  auto wide = run_connector_tool(e, "calendar_list", "500");
  EXPECT_TRUE(wide.text.ends_with("| Far")) << wide.text;  // 120 days reach June, not August
  EXPECT_NE(pages.back().second.find("<title>Kalender – 500 Tage</title>"), std::string::npos);

  // An iCal address that answers with an error is an error, not an empty calendar.
  web.script("GET", "/feed.ics", text_reply("gone", 404));
  EXPECT_EQ(run_connector_tool(e, "calendar_list", "").text, "Calendar: HTTP 404 Not Found – check the iCal address.");

  auto webcal = calendar_env(asked, "", "webcal://127.0.0.1:1/feed.ics");
  auto refused = run_connector_tool(webcal, "calendar_list", "");
  EXPECT_FALSE(refused.ok);
  // Only the prefix is compared, so the reason behind it may vary.
  EXPECT_TRUE(refused.text.starts_with("Calendar: ")) << refused.text;
}

TEST(CalendarClient, ReportBodyAndStatusTexts) {
  // Both times must appear twice: in the filter that selects the events, and in the expand element
  // that has the server turn repeating events into single ones.
  EXPECT_EQ(report_body("20250301T083000Z", "20250308T093000Z"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
            "  <D:prop><C:calendar-data><C:expand start=\"20250301T083000Z\" end=\"20250308T093000Z\"/></C:calendar-data>"
            "</D:prop>\n"
            "  <C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range "
            "start=\"20250301T083000Z\" end=\"20250308T093000Z\"/></C:comp-filter></C:comp-filter></C:filter>\n"
            "</C:calendar-query>");
  EXPECT_EQ(http_status_text(412), "412 Precondition Failed");
  // A code without a known phrase is given as the bare number.
  EXPECT_EQ(http_status_text(299), "299");
  // A refusal needs all three: plain http, a host other than this machine, and a password. Each of
  // the first three lines lacks one of them.
  EXPECT_FALSE(clear_text_refusal("http://127.0.0.1:5232/a/", "pw"));
  EXPECT_FALSE(clear_text_refusal("https://dav.example.org/", "pw"));
  EXPECT_FALSE(clear_text_refusal("http://dav.example.org/", ""));
  EXPECT_TRUE(clear_text_refusal("http://dav.example.org/", "pw"));
  auto uuid = random_uuid();
  EXPECT_EQ(uuid.size(), 36u);
  // The version digit follows 8 characters, a hyphen, 4 characters and another hyphen, which puts
  // it at index 14.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, random_uuid());
}

}  // namespace
}  // namespace velk::connectors
