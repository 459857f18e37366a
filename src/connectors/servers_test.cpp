// The connectors against real servers on loopback: dovecot (IMAP over TLS), aiosmtpd (SMTP with
// STARTTLS and implicit TLS) and radicale (CalDAV), each started here with its own configuration.
#include <gtest/gtest.h>

#include <map>

#include "connectors/connector_test.hpp"
#include "connectors/local_time.hpp"
#include "connectors/test_servers.hpp"
#include "connectors/tools.hpp"
#include "i18n/i18n.hpp"

namespace velk::connectors {
namespace {

using testing::Dovecot;
using testing::Radicale;
using testing::SmtpServer;
using testing::Workspace;

// The password holds the characters IMAP quoting must escape.
const std::string kPassword = "sec\"ret\\pw";

// The headers must end with their own CRLF; the one added here forms the blank line before the
// body.
std::string mail(const std::string& headers, const std::string& body) { return headers + "\r\n" + body; }

// The servers and the mailbox are shared by all tests of the suite, so changes stay. ListsTheInbox
// needs "Invoice 2024" unread and ReadsMailAndMarksItSeen marks it seen, so the listing must run
// first, as it does in declaration order. Tests that send mail compare the number received with a
// count taken at their own start.
class MailServers : public ::testing::Test {
 protected:
  // The language is fixed because the tests compare English messages. The workspace comes first,
  // since both servers are built on it, and the mail is delivered before dovecot starts. Passing
  // true to deliver stores a mail as already seen: "Hello" lists as read, and the mails delivered
  // without it as unread.
  static void SetUpTestSuite() {
    i18n::set_current_language(i18n::Lang::en);
    ws_ = new Workspace();
    ASSERT_TRUE(ws_->ready()) << "openssl could not make the test certificates";
    dovecot_ = new Dovecot(*ws_, "alice", kPassword);
    dovecot_->add_user("empty", "nothing");
    dovecot_->deliver(mail("From: Bob <bob@example.com>\r\nTo: alice@example.org\r\nSubject: Hello\r\nDate: Thu, 02 Jan "
                           "2025 10:00:00 +0000\r\n",
                           "Hi Alice\r\n"),
                      true);
    // Serves several checks at once: an offset in the date, a second recipient with a name, and
    // one attachment with a file name next to one without.
    dovecot_->deliver(mail("From: Shop <shop@example.com>\r\nTo: alice@example.org, Carl <carl@example.org>\r\n"
                           "Subject: Invoice 2024\r\nDate: Fri, 03 Jan 2025 11:30:00 +0100\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=x\r\n",
                           "--x\r\nContent-Type: text/plain\r\n\r\nPlease pay.\r\n--x\r\nContent-Type: application/pdf\r\n"
                           "Content-Disposition: attachment; filename=invoice.pdf\r\n\r\n%PDF\r\n--x\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nzz\r\n--x--\r\n"));
    // HTML only and without a date. The title in the head must not turn up in the text that
    // mail_read returns.
    dovecot_->deliver(mail("From: news@example.com\r\nSubject: Newsletter\r\nContent-Type: text/html\r\n",
                           "<html><head><title>x</title></head><body><p>Big <b>news</b></p>Bye</body></html>\r\n"));
    // One character more than the 12000 that mail_read shows, so the cut is tested right at its
    // edge.
    dovecot_->deliver(mail("From: long@example.com\r\nSubject: Long\r\n", std::string(12001, 'L') + "\r\n"));
    dovecot_->deliver(mail("From: old@example.com\r\nSubject: Archived\r\n", "old\r\n"), true, "Archive");
    ASSERT_TRUE(dovecot_->start()) << dovecot_->log();
    smtp_ = new SmtpServer(*ws_, "alice", kPassword);
    ASSERT_TRUE(smtp_->ready()) << smtp_->log();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so that the workspace outlives the servers using it. The pointers
    // start as null, so this also holds when the setup stopped early.
    delete smtp_;
    delete dovecot_;
    delete ws_;
  }

  // The address carries a display name while the login is a bare user name, so the sending test
  // can show that the envelope gets the address alone. The ports are known only once the servers
  // have been created.
  static settings::Connectors account() {
    settings::Connectors c;
    c.mail_enabled = true;
    c.mail_address = "Alice <alice@example.org>";
    c.mail_user = "alice";
    c.mail_password = kPassword;
    c.imap_host = "localhost";
    c.imap_port = static_cast<std::uint16_t>(dovecot_->port());
    c.smtp_host = "localhost";
    c.smtp_port = static_cast<std::uint16_t>(smtp_->tls_port());
    return c;
  }
  // Trusts the test CA and sets every time limit explicitly, so a server that hangs fails the test
  // after seconds instead of blocking it.
  static ImapOptions trusted() {
    ImapOptions o;
    o.ca_file = ws_->ca().string();
    o.connect = o.handshake = o.greeting = std::chrono::seconds(10);
    o.response = std::chrono::seconds(20);
    return o;
  }

  // The tool environment with recorded questions and sandbox pages.
  struct Recorder {
    std::vector<std::string> questions;
    std::vector<std::string> answers;  // given in order; when used up the question goes unanswered
    std::map<std::string, std::string> pages;
    std::vector<std::string> opened;
    std::vector<std::string> saved_hosts;
  };
  // The callbacks hold a reference to the recorder, so it must outlive the returned environment.
  // The default account is built anew on each call, which lets a test change its copy freely.
  static ConnectorToolEnv env(Recorder& r, settings::Connectors c = account()) {
    ConnectorToolEnv e;
    e.connectors = std::move(c);
    e.freedom = "balanced";
    // The question is recorded before the answers are looked at, so an unanswered one can still be
    // checked.
    e.ask = [&r](const std::string& q) -> std::optional<std::string> {
      r.questions.push_back(q);
      if (r.answers.empty()) return std::nullopt;
      auto a = r.answers.front();
      r.answers.erase(r.answers.begin());
      return a;
    };
    // Compares the whole answer: "yes, but later" is not a yes.
    e.is_plain_yes = [](std::string_view a) { return a == "yes" || a == "ja"; };
    // Keeps the page under the path it returns, so a test can look up in pages the same path it
    // finds in opened.
    e.upload_file = [&r](std::string_view folder, std::string_view name, std::string_view bytes) {
      std::string path = std::string(folder) + "/" + std::string(name);
      r.pages[path] = std::string(bytes);
      return std::expected<std::string, std::string>(path);
    };
    e.open_path = [&r](std::string_view path) { r.opened.emplace_back(path); };
    e.save_smtp_host = [&r](std::string_view host) {
      r.saved_hosts.emplace_back(host);
      return std::expected<void, std::string>();
    };
    e.imap = trusted();
    e.smtp.ca_file = ws_->ca().string();
    e.smtp.timeout = std::chrono::seconds(10);
    return e;
  }

  // UID of the inbox mail with this subject.
  static std::uint32_t uid_of(const std::string& subject) {
    // Asks the server on each call, because UIDs are assigned there and are not known in advance.
    // The limit of 50 is well above the four inbox mails.
    auto mails = list_mail(account(), "", "", 50, trusted());
    EXPECT_TRUE(mails) << (mails ? "" : mails.error());
    if (mails)
      for (const auto& m : *mails)
        if (m.subject == subject) return m.uid;
    // ASSERT macros work only in functions returning void, so the failure is recorded here and 0
    // goes back to the caller, whose own checks then run on.
    ADD_FAILURE() << "no mail " << subject;
    return 0;
  }

  static Workspace* ws_;
  static Dovecot* dovecot_;
  static SmtpServer* smtp_;
};
Workspace* MailServers::ws_ = nullptr;
Dovecot* MailServers::dovecot_ = nullptr;
SmtpServer* MailServers::smtp_ = nullptr;

TEST_F(MailServers, ListsTheInbox) {
  // Dates are shown in local time, so the zone is pinned to keep the expected texts the same on
  // every machine.
  ScopedLocalZone utc("Etc/UTC");
  auto mails = list_mail(account(), "", "", 15, trusted());
  ASSERT_TRUE(mails) << mails.error() << "\n" << dovecot_->log();
  // Five mails were delivered, but one of them went to Archive.
  ASSERT_EQ(mails->size(), 4u);
  // Newest first: the UIDs must fall strictly, which also rules out a mail listed twice.
  for (std::size_t i = 1; i < mails->size(); ++i) EXPECT_GT((*mails)[i - 1].uid, (*mails)[i].uid);
  std::map<std::string, MailSummary> by_subject;
  for (const auto& m : *mails) by_subject[m.subject] = m;
  EXPECT_EQ(by_subject["Hello"].from, "Bob <bob@example.com>");
  EXPECT_EQ(by_subject["Hello"].date, "2025-01-02 10:00");
  EXPECT_FALSE(by_subject["Hello"].unread);
  // Sent at 11:30 with offset +0100, which is 10:30 in UTC.
  EXPECT_EQ(by_subject["Invoice 2024"].date, "2025-01-03 10:30");
  EXPECT_TRUE(by_subject["Invoice 2024"].unread);
  EXPECT_EQ(by_subject["Newsletter"].from, "news@example.com");
  // This mail has no Date header, and the column stays empty.
  EXPECT_EQ(by_subject["Long"].date, "");

  struct Case {
    const char* folder;
    const char* search;
    std::uint64_t count;
    std::vector<std::string> subjects;  // in the order listed
  } cases[] = {
      {"", " Unread ", 15, {"Long", "Newsletter", "Invoice 2024"}},
      {"INBOX", "invoice", 15, {"Invoice 2024"}},
      {"posteingang", "", 2, {"Long", "Newsletter"}},
      {"INBOX", "", 0, {"Long"}},
      {"Archive", "", 15, {"Archived"}},
  };
  // " Unread " works as a filter despite its spaces and capital, and leaves out "Hello", which was
  // delivered as seen. "posteingang" reaches the inbox, a count of 2 keeps the two newest, and a
  // count of 0 still lists one mail.
  for (const auto& c : cases) {
    auto r = list_mail(account(), c.folder, c.search, c.count, trusted());
    ASSERT_TRUE(r) << c.folder << "/" << c.search << ": " << r.error();
    std::vector<std::string> subjects;
    for (const auto& m : *r) subjects.push_back(m.subject);
    EXPECT_EQ(subjects, c.subjects) << c.folder << "/" << c.search;
  }
  auto missing = list_mail(account(), "Nope", "", 5, trusted());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Folder not found: Nope");
}

TEST_F(MailServers, ConnectionFailures) {
  auto wrong = account();
  wrong.mail_password = "wrong";
  auto refused = list_mail(wrong, "", "", 1, trusted());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("E-mail login refused")) << refused.error();

  // The test CA is not among the system's trusted roots.
  ImapOptions system_roots = trusted();
  // Without a CA file the check falls back to the system's roots.
  system_roots.ca_file.clear();
  auto untrusted = list_mail(account(), "", "", 1, system_roots);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("IMAP TLS: certificate verify failed")) << untrusted.error();

  // The certificate names localhost and 127.0.0.1, not 127.0.0.2 (which still reaches the server).
  auto other_name = account();
  other_name.imap_host = "127.0.0.2";
  auto mismatch = list_mail(other_name, "", "", 1, trusted());
  ASSERT_FALSE(mismatch);
  // Only the prefix is compared, since the rest of the message is not fixed here.
  EXPECT_TRUE(mismatch.error().starts_with("IMAP ")) << mismatch.error();

  auto default_port = account();
  // Port 0 stands for the default 993, and the error must name it. The test expects the connection
  // to fail, so no usable IMAP server may listen on that port of the machine.
  default_port.imap_port = 0;
  default_port.imap_host = "127.0.0.1";
  auto port993 = list_mail(default_port, "", "", 1, trusted());
  ASSERT_FALSE(port993);
  EXPECT_NE(port993.error().find("127.0.0.1:993"), std::string::npos) << port993.error();

  std::stop_source stop;
  // The stop is requested before the call, so the listing starts with a token that is already
  // cancelled and must report that instead of a connection error.
  stop.request_stop();
  ImapOptions cancelled = trusted();
  cancelled.stop = stop.get_token();
  auto gone = list_mail(account(), "", "", 1, cancelled);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "IMAP: cancelled.");
}

TEST_F(MailServers, ReadsMailAndMarksItSeen) {
  ScopedLocalZone utc("Etc/UTC");
  const auto invoice = uid_of("Invoice 2024");
  Recorder r;
  auto e = env(r);
  // The number is accepted with the "#" that mail_list prints in front of it.
  auto read = run_connector_tool(e, "mail_read", "#" + std::to_string(invoice));
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.text,
            "From: Shop <shop@example.com>\nTo: alice@example.org, carl@example.org\nDate: 2025-01-03 10:30\nSubject: "
            "Invoice 2024\nAttachments: invoice.pdf, attachment\n\nPlease pay.");
  // The page name is built from the UID: mail 2 would be stored as /home/velk/Mail/mail-2.html.
  const std::string page = "/home/velk/Mail/mail-" + std::to_string(invoice) + ".html";
  ASSERT_TRUE(r.pages.count(page));
  EXPECT_NE(r.pages[page].find("<h1>Invoice 2024</h1>"), std::string::npos);
  EXPECT_EQ(r.opened, (std::vector<std::string>{page}));

  // Listing again shows that reading set the seen flag on the server, not just in the returned
  // text.
  auto listed = list_mail(account(), "", "invoice", 5, trusted());
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_FALSE(listed->front().unread);

  // Naming the folder explicitly must give the same text as leaving it out.
  auto same = run_connector_tool(e, "mail_read", "INBOX | " + std::to_string(invoice));
  EXPECT_TRUE(same.ok);
  EXPECT_EQ(same.text, read.text);

  auto html = run_connector_tool(e, "mail_read", std::to_string(uid_of("Newsletter")));
  ASSERT_TRUE(html.ok) << html.text;
  // Tags are removed, the end of the paragraph becomes a line break, and the title "x" is gone.
  EXPECT_TRUE(html.text.ends_with("\n\nBig news\nBye")) << html.text;

  auto long_mail = run_connector_tool(e, "mail_read", std::to_string(uid_of("Long")));
  ASSERT_TRUE(long_mail.ok);
  // Of 12001 letters 12000 remain, followed by a line break and the ellipsis.
  EXPECT_TRUE(long_mail.text.ends_with(std::string(12000, 'L') + "\n…")) << long_mail.text.substr(0, 100);

  auto missing = run_connector_tool(e, "mail_read", "4711");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "No mail with the number 4711.");
  auto folder = run_connector_tool(e, "mail_read", "Nowhere | 1");
  EXPECT_EQ(folder.text, "Folder not found: Nowhere");
  // UIDs count per folder, so this number means something only together with "Archive".
  auto archived = list_mail(account(), "Archive", "", 1, trusted());
  ASSERT_TRUE(archived && !archived->empty());
  auto from_archive = run_connector_tool(e, "mail_read", "Archive | " + std::to_string(archived->front().uid));
  EXPECT_NE(from_archive.text.find("Subject: Archived\n\nold"), std::string::npos) << from_archive.text;

  // The part after the bar is a search here, not a mail number.
  auto listing = run_connector_tool(e, "mail_list", "INBOX | Hello");
  ASSERT_TRUE(listing.ok) << listing.text;
  EXPECT_EQ(listing.text, "#" + std::to_string(uid_of("Hello")) + " 2025-01-02 10:00 | Bob <bob@example.com> | Hello");
}

TEST_F(MailServers, SendsOverImplicitTlsAndStarttls) {
  Recorder r;
  r.answers = {"yes"};
  auto e = env(r);
  // The server keeps mail from other tests, so only the difference counts.
  const auto before = smtp_->received().size();
  // Recipients are split at both ";" and ",", and the trailing comma adds none. Only the first two
  // ":::" separate fields; the third belongs to the body and must arrive unchanged.
  auto sent = run_connector_tool(e, "mail_send",
                                 "bob@example.org; Carol <carol@example.org>, ::: Plan ::: Step one ::: step two\nDone.");
  ASSERT_TRUE(sent.ok) << sent.text << "\n" << smtp_->log();
  EXPECT_EQ(sent.text, "E-mail to bob@example.org; Carol <carol@example.org>, sent.");
  ASSERT_EQ(r.questions.size(), 1u);
  // The question repeats the recipients as typed, trailing comma included, so the user confirms
  // exactly what was entered.
  EXPECT_EQ(r.questions[0],
            "Send this e-mail?\n\nTo: bob@example.org; Carol <carol@example.org>,\nSubject: Plan\n\nStep one ::: step "
            "two\nDone.");
  auto received = smtp_->received();
  ASSERT_EQ(received.size(), before + 1);
  const auto& got = received.back();
  // The envelope holds bare addresses: the names of Alice and Carol are gone.
  EXPECT_TRUE(got.starts_with(R"({"from": "alice@example.org", "to": ["bob@example.org", "carol@example.org"]})")) << got;
  EXPECT_NE(got.find("Step one ::: step two"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  // STARTTLS on its own port, directly through the client (the tools choose it for 587 and 25).
  SmtpJob job{"localhost", static_cast<std::uint16_t>(smtp_->starttls_port()), true, "alice", kPassword,
              "alice@example.org", {"dave@example.org"}, "Subject: s\r\n\r\nbody\r\n"};
  SmtpOptions o;
  o.ca_file = ws_->ca().string();
  // Bounds the attempt below that speaks TLS to a plain-text port, where both sides could
  // otherwise wait for each other.
  o.timeout = std::chrono::seconds(5);
  auto starttls = smtp_send(job, o);
  ASSERT_TRUE(starttls) << starttls.error().message;
  EXPECT_EQ(smtp_->received().size(), before + 2);
  job.starttls = false;  // TLS from the first byte to a plain-text port fails
  EXPECT_FALSE(smtp_send(job, o));
  // STARTTLS is switched back on so that the wrong password is the one remaining cause of failure.
  job.starttls = true;
  job.password = "wrong";
  auto refused = smtp_send(job, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SmtpFailure::send);
  // Still two more than at the start: neither the failed TLS attempt nor the refused login
  // delivered anything.
  EXPECT_EQ(smtp_->received().size(), before + 2);
  EXPECT_TRUE(smtp_uses_starttls(587) && smtp_uses_starttls(25));
  EXPECT_FALSE(smtp_uses_starttls(465) || smtp_uses_starttls(2525));
}

TEST_F(MailServers, SendRefusalsAndTheDerivedServer) {
  const auto before = smtp_->received().size();
  {
    Recorder r;
    r.answers = {"yes"};
    auto e = env(r);
    auto bad = run_connector_tool(e, "mail_send", "bob ::: s ::: t");
    EXPECT_EQ(bad.text, "Not an address: bob");
    EXPECT_EQ(r.questions.size(), 1u);  // asked first
  }
  {
    Recorder r;
    // An answer that begins with yes but adds a condition must count as a refusal.
    r.answers = {"yes, but later"};
    auto e = env(r);
    auto declined = run_connector_tool(e, "mail_send", "bob@example.org ::: s ::: t");
    EXPECT_FALSE(declined.ok);
    EXPECT_EQ(declined.text,
              "The user declined this step. Do not run it; find another way or ask what they want instead.");
  }
  {
    Recorder r;  // no answer at all
    auto e = env(r);
    auto unanswered = run_connector_tool(e, "mail_send", "bob@example.org ::: s ::: t");
    EXPECT_EQ(unanswered.text, "The question was not answered; the task was cancelled.");
  }
  {
    Recorder r;
    auto e = env(r);
    // With both settings on, no question is asked, so the recorder needs no answers. The wrong
    // password then makes the sending itself fail, which keeps the count below unchanged.
    e.freedom = "free";
    e.free_external_actions = true;
    e.connectors.mail_password = "wrong";
    auto failed = run_connector_tool(e, "mail_send", "bob@example.org ::: s ::: t");
    EXPECT_TRUE(r.questions.empty());
    EXPECT_TRUE(failed.text.starts_with("Sending failed: ")) << failed.text;
  }
  // None of the four attempts above may have reached the server.
  EXPECT_EQ(smtp_->received().size(), before);

  // No SMTP server set: the one derived from the IMAP host is used only once the user confirms.
  Recorder r;
  // The first yes confirms the mail, the second the derived server.
  r.answers = {"yes", "yes"};
  auto c = account();
  c.smtp_host = "";
  auto e = env(r, c);
  // Only the host was cleared. The port still points at the test server, so the derived
  // "localhost" can really deliver.
  auto sent = run_connector_tool(e, "mail_send", "bob@example.org ::: derived ::: t");
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_EQ(r.questions.size(), 2u);
  EXPECT_EQ(r.questions[1],
            "No SMTP server is set for sending. Use localhost (derived from the IMAP server localhost)? It is then kept "
            "under Settings → Connectors.");
  // The confirmed host is handed over for saving exactly once.
  EXPECT_EQ(r.saved_hosts, (std::vector<std::string>{"localhost"}));
  EXPECT_EQ(smtp_->received().size(), before + 1);
}

TEST_F(MailServers, ConnectorTest) {
  ScopedLocalZone utc("Etc/UTC");
  ConnectorTestOptions o;
  o.imap = trusted();
  // With no second record the stored settings are tested as they are.
  auto works = connector_test(account(), std::nullopt, "mail", o);
  ASSERT_TRUE(works) << works.error();
  EXPECT_TRUE(works->starts_with("Works – newest mail: ")) << *works;

  auto empty_box = account();
  empty_box.mail_user = "empty";
  empty_box.mail_password = "nothing";
  // The stored record is empty here, so success shows that the given one is used. This user was
  // added in the setup without any mail.
  auto empty = connector_test(settings::Connectors{}, empty_box, "mail", o);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "Works – the inbox is empty.");

  // The mask stands for the stored password; a changed server does not get it.
  auto given = account();
  // A connector that is switched off can still be tested, so the user can try it before turning it
  // on.
  given.mail_enabled = false;
  // Four bullets followed by the last four characters of the stored password.
  given.mail_password = "••••t\\pw";
  EXPECT_TRUE(connector_test(account(), given, "mail", o));
  // Both names reach the same server and are in its certificate, so the refusal comes from
  // comparing the host text and not from a failed connection.
  given.imap_host = "127.0.0.1";
  auto moved = connector_test(account(), given, "mail", o);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "The mail server changed: enter the password again to test the new server.");
  // This is not the mask, so it goes to the new host as typed, and the server itself refuses it.
  given.mail_password = " wrong ";
  auto broken = connector_test(account(), given, "mail", o);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("E-mail login refused")) << broken.error();
}

// ---- CalDAV ------------------------------------------------------------------------------

class CalendarServer : public ::testing::Test {
 protected:
  // One calendar serves the whole suite, so events added by one test remain for the next. The
  // workspace must exist before the server that is built on it.
  static void SetUpTestSuite() {
    i18n::set_current_language(i18n::Lang::en);
    ws_ = new Workspace();
    radicale_ = new Radicale(*ws_, "alice", "calpw");
    ASSERT_TRUE(radicale_->ready()) << radicale_->log();
  }
  static void TearDownTestSuite() {
    delete radicale_;
    delete ws_;
  }
  static settings::Connectors account() {
    settings::Connectors c;
    c.calendar_enabled = true;
    c.caldav_url = radicale_->calendar_url();
    c.calendar_user = "alice";
    c.calendar_password = "calpw";
    return c;
  }
  // The clock is fixed by the caller, because listings depend on the current time. No ask callback
  // is set, which works since the free settings let calendar_add run without a question.
  static ConnectorToolEnv env(std::int64_t now) {
    ConnectorToolEnv e;
    e.connectors = account();
    e.freedom = "free";
    e.free_external_actions = true;
    e.calendar.now = [now] { return now; };
    return e;
  }
  static Workspace* ws_;
  static Radicale* radicale_;
};
Workspace* CalendarServer::ws_ = nullptr;
Radicale* CalendarServer::radicale_ = nullptr;

TEST_F(CalendarServer, AddsAndListsAcrossTheClockChange) {
  ScopedLocalZone berlin("Europe/Berlin");
  // Berlin changes to summer time in the night to 2030-03-31; "now" is the day before at noon UTC.
  auto noon = local_time_to_ics_utc("2030-03-30 13:00");
  ASSERT_TRUE(noon);
  auto e = env(noon->unix_seconds);
  // No end is given, so the event gets a length of one hour: it is stored as DURATION:PT1H and
  // listed as 18:00 to 19:00.
  auto before = run_connector_tool(e, "calendar_add", "Before ::: 2030-03-30 18:00");
  ASSERT_TRUE(before.ok) << before.text << radicale_->log();
  EXPECT_EQ(before.text, "Event \"Before\" added.");
  // The title contains a comma and a semicolon, which iCalendar text must escape. The fields are
  // title, start, end and place.
  auto after = run_connector_tool(e, "calendar_add", "After, late; really ::: 2030-03-31 10:00 ::: 2030-03-31 11:30 ::: Room 2");
  ASSERT_TRUE(after.ok) << after.text;
  // That night the clock jumps from 02:00 to 03:00, so 02:30 never occurs. It is refused instead
  // of being shifted to another time.
  auto gap = run_connector_tool(e, "calendar_add", "Gap ::: 2030-03-31 02:30");
  EXPECT_EQ(gap.text, "Time does not exist in this time zone.");
  auto backwards = run_connector_tool(e, "calendar_add", "Oops ::: 2030-03-31 12:00 ::: 2030-03-31 11:00");
  EXPECT_FALSE(backwards.ok);
  EXPECT_EQ(backwards.text, "The end 2030-03-31 11:00 lies before the start 2030-03-31 12:00; check the times.");

  // What was stored: UTC times, one hour apart from local time before the change and two after.
  std::string stored;
  // Directory order is not defined, so the event files are joined into one text and each expected
  // line is searched for on its own.
  for (auto& f : std::filesystem::directory_iterator(radicale_->collection()))
    if (f.path().extension() == ".ics") stored += testing::slurp(f.path());
  // 18:00 at UTC+1 is stored as 17:00Z. A day later 10:00 at UTC+2 becomes 08:00Z, and its end
  // 11:30 becomes 09:30Z.
  for (const char* line : {"DTSTART:20300330T170000Z\r\n", "DURATION:PT1H\r\n", "SUMMARY:Before\r\n",
                           "DTSTART:20300331T080000Z\r\n", "DTEND:20300331T093000Z\r\n",
                           "SUMMARY:After\\, late\\; really\r\n", "LOCATION:Room 2\r\n"})
    EXPECT_NE(stored.find(line), std::string::npos) << line << " in\n" << stored;

  auto listed = run_connector_tool(e, "calendar_list", "3 days");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text,
            "2030-03-30 18:00 – 19:00 | Before\n2030-03-31 10:00 – 11:30 | After, late; really @ Room 2");
  // A count of 0 does not mean an empty window: the second event starts at 08:00 UTC, 20 hours
  // after "now", and is still listed.
  auto one_day = run_connector_tool(e, "calendar_list", "0");
  EXPECT_EQ(one_day.text, "2030-03-30 18:00 – 19:00 | Before\n2030-03-31 10:00 – 11:30 | After, late; really @ Room 2");
  // Three days on, "now" is noon UTC on 2 April, after both events, so the window that an empty
  // argument stands for finds nothing.
  auto later = env(noon->unix_seconds + 3 * 86400);
  EXPECT_EQ(run_connector_tool(later, "calendar_list", "").text, "(no events)");

  ConnectorTestOptions o;
  o.calendar.now = [&] { return noon->unix_seconds; };
  auto works = connector_test(account(), std::nullopt, "calendar", o);
  ASSERT_TRUE(works) << works.error();
  // The two refused events were not stored, otherwise the count would be higher.
  EXPECT_EQ(*works, "Works – appointments in the next 30 days: 2");
}

TEST_F(CalendarServer, Refusals) {
  // This is 17 March 2030, after the dates added below: an event in the past is accepted.
  auto e = env(1900000000);
  // With a fixed id both adds aim at the same event, and the second must be refused instead of
  // replacing the first.
  e.new_uuid = [] { return std::string("11111111-2222-4333-8444-555555555555"); };
  ASSERT_TRUE(run_connector_tool(e, "calendar_add", "First ::: 2030-03-01 10:00").ok);
  auto again = run_connector_tool(e, "calendar_add", "Second ::: 2030-03-01 11:00");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text, "Calendar: HTTP 412 Precondition Failed");

  e.connectors.calendar_password = "wrong";
  auto denied = run_connector_tool(e, "calendar_list", "");
  EXPECT_EQ(denied.text, "Calendar: HTTP 401 Unauthorized – check the CalDAV address, user and password.");
  // The connector test has to report the same text as the tool, so the user gets the same advice
  // in both places.
  auto broken = connector_test(e.connectors, std::nullopt, "calendar", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), denied.text);

  // A masked password is not sent to a changed address.
  auto given = account();
  // Four bullets and the last four characters of "calpw", the mask of the stored password.
  given.calendar_password = "••••alpw";
  given.caldav_url = "http://127.0.0.1:1/other/";
  auto moved = connector_test(account(), given, "calendar", {});
  ASSERT_FALSE(moved);
  // The message speaks of the changed address and not of a failed connection, so the check comes
  // before any request.
  EXPECT_EQ(moved.error(), "The CalDAV address changed: enter the password again to test the new address.");
}

}  // namespace
}  // namespace velk::connectors
