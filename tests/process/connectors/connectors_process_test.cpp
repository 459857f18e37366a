// The connector test through the built program's bridge, as the settings window calls it: the
// stored settings and settings on screen, a working and a broken set-up, against dovecot and
// radicale on loopback. The program trusts the test CA through SSL_CERT_FILE, as OpenSSL does for
// the system's roots.
#include <gtest/gtest.h>

#include <chrono>

#include "process/program_harness.hpp"
#include "connectors/local_time.hpp"
#include "connectors/test_servers.hpp"

namespace velk::connectors {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// Runs one scenario from start to quit: a mail server and a calendar server are filled with one
// item each, the program is started with their addresses, and connector_test is asked for its
// sentences. Calls without a "connectors" record test what set_settings stored; calls with one
// test that record instead. The steps build on each other, because on_screen is changed in place
// and keeps its earlier changes.
class ConnectorProcess : public velk::app::testing::ProgramFixture {};

TEST_F(ConnectorProcess, ConnectorTestAnswersItsSentences) {
  // Declared before both servers, so it is destroyed after them and outlives their use of it.
  testing::Workspace ws;
  ASSERT_TRUE(ws.ready());
  testing::Dovecot dovecot(ws, "alice", "mailpw");
  dovecot.deliver(
      "From: Bob <bob@example.com>\r\nSubject: Hello\r\nDate: Thu, 02 Jan 2025 10:00:00 +0000\r\n\r\nHi\r\n");
  ASSERT_TRUE(dovecot.start()) << dovecot.log();
  testing::Radicale radicale(ws, "alice", "calpw");
  ASSERT_TRUE(radicale.ready()) << radicale.log();
  // Two days ahead of now, 2 * 86400 = 172800 seconds, so the appointment falls inside the 30 days
  // counted below whenever the test runs.
  auto soon = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
              2 * 86400;
  radicale.put("soon.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:soon\r\n"
                           "DTSTAMP:20250101T000000Z\r\nDTSTART:" + format_utc_compact(soon) +
                               "\r\nSUMMARY:Soon\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");

  ASSERT_NO_FATAL_FAILURE(make_home("velk-connectors"));
  env_.push_back("VELK_TEST_NO_SANDBOX=1");
  env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  env_.push_back("SSL_CERT_FILE=" + ws.ca().string());
  // Fixes the zone, so the mail's 10:00 +0000 can be expected as "10:00" on a host in another
  // zone.
  env_.push_back("TZ=Etc/UTC");
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << read(stdout_path());

  // Ports and the calendar address come from the running servers, so both must be up before this
  // record is built.
  json connectors = {{"mail_enabled", true},       {"mail_address", "alice@example.org"},
                     {"mail_user", "alice"},       {"mail_password", "mailpw"},
                     {"imap_host", "localhost"},   {"imap_port", dovecot.port()},
                     {"calendar_enabled", true},   {"caldav_url", radicale.calendar_url()},
                     {"calendar_user", "alice"},   {"calendar_password", "calpw"}};
  auto stored = invoke(*page, "set_settings", {{"patch", {{"connectors", connectors}}}});
  ASSERT_TRUE(stored.is_object()) << stored.dump();

  // The stored settings.
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "mail"}}), json("Works – newest mail: Hello (2025-01-02 10:00)"));
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "calendar"}}),
            json("Works – appointments in the next 30 days: 1"));

  // Settings on screen: the masked password stands for the stored one; a wrong one is refused.
  json on_screen = connectors;
  // The mask is four bullets and the last four characters: "mailpw" is shown as "••••ilpw".
  on_screen["mail_password"] = "••••ilpw";
  // The test still has to log in with mail switched off, so a set-up can be tried before it is
  // enabled.
  on_screen["mail_enabled"] = false;
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "mail"}, {"connectors", on_screen}}),
            json("Works – newest mail: Hello (2025-01-02 10:00)"));
  // Not in the masked form, so it is tried as typed and does not fall back to the stored password.
  on_screen["mail_password"] = "wrong";
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "mail"}, {"connectors", on_screen}}, 422),
            json({{"error",
                   "E-mail login refused: check the address, the password (many providers need an app password) "
                   "and the IMAP server."}}));
  on_screen["calendar_password"] = "nope";
  // The kind is "Mail" with a capital, and the answer expected is the calendar's. The mail
  // password is still wrong here too, so a mail test would have given the login sentence.
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "Mail"}, {"connectors", on_screen}}, 422),
            json({{"error", "Calendar: HTTP 401 Unauthorized – check the CalDAV address, user and password."}}));
  // Above 65535, the highest port. The password in the record is still wrong, yet the error must
  // name the port value, so the record is checked before any login.
  on_screen["imap_port"] = 70000;
  auto bad_record = invoke(*page, "connector_test", {{"kind", "mail"}, {"connectors", on_screen}}, 422);
  EXPECT_NE(bad_record["error"].get<std::string>().find("`70000`"), std::string::npos) << bad_record.dump();

  // German sentences once the language is German.
  invoke(*page, "set_language", {{"language", "de"}});
  // Uses the stored settings again: the wrong calendar password tested on screen must not have
  // replaced the stored one.
  EXPECT_EQ(invoke(*page, "connector_test", {{"kind", "calendar"}}),
            json("Klappt – Termine in den nächsten 30 Tagen: 1"));

  // The reply is checked before waiting, since without an accepted quit there would be no exit to
  // wait for.
  auto quit = post(*page, "/quit", json());
  ASSERT_TRUE(quit);
  EXPECT_EQ(velk::app::testing::wait_exit(pid), 0);
}

}  // namespace
}  // namespace velk::connectors
