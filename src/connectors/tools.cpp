/*
 * Runs one mail or calendar call from the tool's name and raw input to a text and a success flag.
 * The entry point checks that the matching account is set up, then hands over to one handler,
 * which parses the input before it contacts a server. Sending and adding go through a confirmation
 * step first, while listing and reading ask nothing. Settings and services come in through the
 * environment, and no state is kept here between calls. Reading a mail and listing events also put
 * a page on the live desktop, whose failure does not change the outcome.
 */
#include "connectors/tools.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <random>

#include "connectors/local_time.hpp"
#include "connectors/mime.hpp"
#include "connectors/record.hpp"
#include "connectors/texts.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "platform/random_token.hpp"

namespace velk::connectors {
namespace {

ToolOutcome fail(std::string text) { return {std::move(text), false}; }

// The name opens the sentence, so callers pass it with a capital and, where needed, its article.
std::string not_connected(std::string_view what) {
  return fmt::format("{} is not connected. The user can set it up under Settings → Connectors.", what);
}

// Addressed to the model but worded in the current interface language, as is the text for a
// missing answer.
std::string_view declined_text() {
  return i18n::pick("The user declined this step. Do not run it; find another way or ask what they want instead.",
                    "Der Benutzer hat diesen Schritt abgelehnt. Führe ihn nicht aus und such einen anderen Weg oder "
                    "frag nach, was er stattdessen möchte.",
                    "El usuario rechazó este paso. No lo ejecutes; busca otro camino o pregunta qué quiere en su "
                    "lugar.");
}

std::string_view unanswered_text() {
  return i18n::pick("The question was not answered; the task was cancelled.",
                    "Die Rückfrage wurde nicht beantwortet, die Aufgabe wurde abgebrochen.",
                    "La pregunta no recibió respuesta; la tarea se canceló.");
}

// Pieces between every `sep`, each trimmed.
std::vector<std::string> split_trimmed(std::string_view text, std::string_view sep) {
  // Empty pieces are kept because callers read them by position: "X ::: 2025-03-04 09:30 ::: :::
  // Haus" yields an empty third piece, and "Haus" stays fourth.
  std::vector<std::string> out;
  for (auto piece : helpers::split_on(text, sep)) out.emplace_back(helpers::trim(piece));
  return out;
}

// A refusal and a missing answer are kept apart because they end the call with different texts.
enum class Answer { yes, declined, unanswered };

// A missing service never counts as consent: without `ask` the result is unanswered, and without
// `is_plain_yes` every answer is a refusal.
Answer ask_user(const ConnectorToolEnv& env, const std::string& question) {
  std::optional<std::string> answer = env.ask ? env.ask(question) : std::nullopt;
  if (!answer) return Answer::unanswered;
  return env.is_plain_yes && env.is_plain_yes(*answer) ? Answer::yes : Answer::declined;
}

// The confirmation step: none when the tool may go on, else the outcome that ends it.
std::optional<ToolOutcome> confirm(const ConnectorToolEnv& env, const std::string& question) {
  // Both conditions must hold. The level "free" without the extra flag still leads to the
  // question.
  if (env.freedom == "free" && env.free_external_actions) return std::nullopt;
  switch (ask_user(env, question)) {
    case Answer::yes: return std::nullopt;
    case Answer::declined: return fail(std::string(declined_text()));
    case Answer::unanswered: break;
  }
  return fail(std::string(unanswered_text()));
}

// Takes "4711", "#4711" or "#+4711", but no blanks or other signs inside. The result must fit 32
// bits, the size of an IMAP UID.
std::optional<std::uint32_t> read_mail_number(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the input is. For
    // "99999999999" the first nine digits fit, and the tenth makes 9999999999, which is over
    // 4294967295 and ends the loop.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return std::uint32_t(v);
}

// Best effort: it returns nothing, and a failed write only means that no page opens. The path
// handed on is the one the upload reported, not one put together here.
void show_page(const ConnectorToolEnv& env, std::string_view folder, std::string_view name, std::string_view page) {
  if (!env.upload_file) return;
  auto written = env.upload_file(folder, name, page);
  if (written && env.open_path) env.open_path(*written);
}

ToolOutcome mail_list(const ConnectorToolEnv& env, std::string_view input) {
  // The input parser has no failure result, so an error from this tool comes from the mail access
  // itself.
  auto request = parse_mail_list_input(input);
  auto mails = list_mail(env.connectors, request.folder, request.search, request.count, env.imap);
  if (!mails) return fail(mails.error());
  return {render_mail_list(*mails), true};
}

ToolOutcome mail_read(const ConnectorToolEnv& env, std::string_view input) {
  std::string_view folder, number_text = input;
  // The folder stands before the first bar, as in "INBOX | 4711". With the order reversed, "INBOX"
  // would be read as the number and refused. Without a bar the folder stays empty.
  if (auto bar = input.find('|'); bar != std::string_view::npos) {
    folder = helpers::trim(input.substr(0, bar));
    number_text = input.substr(bar + 1);
  }
  // Read before connecting, so a bad number costs no connection.
  auto number = read_mail_number(helpers::trim(number_text));
  if (!number) return fail("mail_read needs the number from mail_list, e.g. 4711.");

  auto connection = imap_connect(env.connectors, env.imap);
  if (!connection) return fail(connection.error());
  auto selected = imap_command(*connection, "SELECT " + imap_quote(imap_folder_name(folder)));
  if (!selected) return fail(selected.error());
  // The command can get an answer that is still a refusal. The connection works in that case, so
  // it is logged out properly before the call ends.
  if (!selected->ok) {
    imap_logout(std::move(*connection));
    return fail(fmt::format("Folder not found: {}", folder));
  }
  // PEEK fetches the mail without setting its seen flag; the separate STORE sets it afterwards.
  // The result of that STORE is ignored, so a mailbox that refuses the flag does not stop the mail
  // from being read.
  auto fetched = imap_command(*connection, fmt::format("UID FETCH {} (UID BODY.PEEK[])", *number));
  if (!fetched) return fail(fetched.error());
  (void)imap_command(*connection, fmt::format("UID STORE {} +FLAGS (\\Seen)", *number));
  imap_logout(std::move(*connection));
  // IMAP does not report an unknown UID as an error, it just returns no data. An empty list is
  // therefore the sign that the number does not exist in this folder.
  if (fetched->literals.empty()) return fail(fmt::format("No mail with the number {}.", *number));

  auto parsed = parse_mail(fetched->literals.front());
  if (!parsed) return fail("The mail could not be read.");
  MailMessage m;
  m.from = parsed->from;
  for (std::size_t i = 0; i < parsed->to.size(); ++i) m.to += (i ? ", " : "") + parsed->to[i];
  m.subject = parsed->subject;
  if (parsed->date) m.date = format_local_time(*parsed->date);
  // The plain text part wins; HTML is reduced to text only when there is none. With neither, the
  // body stays empty.
  if (parsed->text) m.body = *parsed->text;
  else if (parsed->html) m.body = mail_html_to_text(*parsed->html);
  m.attachments = parsed->attachments;

  // Shown only once the mail has been parsed, so a failed read leaves the desktop as it was.
  show_page(env, "/home/velk/Mail", fmt::format("mail-{}.html", *number), mail_message_html_page(m));
  return {render_mail_message(m), true};
}

ToolOutcome mail_send(const ConnectorToolEnv& env, std::string_view input) {
  // Only the first two ":::" separate; the text keeps any further ":::" it holds.
  auto first = input.find(":::");
  auto second = first == std::string_view::npos ? first : input.find(":::", first + 3);
  if (second == std::string_view::npos) return fail("Format: <to> ::: <subject> ::: <text>");
  std::string to(helpers::trim(input.substr(0, first)));
  std::string subject(helpers::trim(input.substr(first + 3, second - first - 3)));
  std::string text(helpers::trim(input.substr(second + 3)));
  // Only the recipient is required; an empty subject or text goes on to the question.
  if (to.empty()) return fail("Format: <to> ::: <subject> ::: <text>");

  // Holds the whole text, not an excerpt, so that the user agrees to exactly what will be sent.
  std::string question = fmt::format("{}\n\n{}: {}\n{}: {}\n\n{}",
                                     i18n::pick("Send this e-mail?", "Diese E-Mail senden?", "¿Enviar este correo?"),
                                     i18n::pick("To", "An", "Para"), to, i18n::pick("Subject", "Betreff", "Asunto"),
                                     subject, text);
  if (auto stop = confirm(env, question)) return *stop;

  // The server: the configured one; a name derived from the IMAP host only once the user has
  // confirmed it (it is then kept in the settings).
  std::string host(helpers::trim(env.connectors.smtp_host));
  if (host.empty()) {
    std::string imap(helpers::trim(env.connectors.imap_host));
    std::string derived = imap;
    // Replaces every lower-case "imap", going on behind each replacement. "imap.example.org"
    // becomes "smtp.example.org"; a host without that word is proposed unchanged.
    for (auto at = derived.find("imap"); at != std::string::npos; at = derived.find("imap", at + 4))
      derived.replace(at, 4, "smtp");
    // The format string is picked at run time, so fmt cannot check it while compiling. Each
    // translation must keep the two placeholders in the same order: derived host, then IMAP host.
    std::string ask_host = fmt::format(
        fmt::runtime(i18n::pick(
            "No SMTP server is set for sending. Use {} (derived from the IMAP server {})? It is then kept under "
            "Settings → Connectors.",
            "Für das Senden ist kein SMTP-Server eingetragen. {} verwenden (abgeleitet vom IMAP-Server {})? Er wird "
            "dann unter Einstellungen → Verbindungen gespeichert.",
            "No hay ningún servidor SMTP para enviar. ¿Usar {} (derivado del servidor IMAP {})? Se guardará en "
            "Ajustes → Conectores.")),
        derived, imap);
    // Asks directly instead of through `confirm`, so the free level does not skip it: a guessed
    // server would receive the user's password.
    switch (ask_user(env, ask_host)) {
      case Answer::yes: break;
      case Answer::declined:
        return fail("No SMTP server is set and the user did not confirm one; they can enter it under Settings → "
                    "Connectors.");
      case Answer::unanswered: return fail(std::string(unanswered_text()));
    }
    host = derived;
    // A failure to save is only logged. The host was confirmed, so this mail still goes out
    // through it.
    if (env.save_smtp_host) {
      if (auto saved = env.save_smtp_host(host); !saved)
        util::logf("CONNECTORS", "SMTP-Server nicht gespeichert: {}", saved.error());
    }
  }

  auto sender = parse_mailbox(helpers::trim(env.connectors.mail_address));
  if (!sender) return fail(fmt::format("Not a sender address: {}", env.connectors.mail_address));
  std::vector<Mailbox> recipients;
  // Commas and semicolons both separate recipients, and empty pieces such as the one after a
  // trailing comma are skipped. One unreadable address ends the call before anything is sent.
  for (auto piece : helpers::split_on(to, ",")) {
    for (auto inner : helpers::split_on(piece, ";")) {
      auto name = helpers::trim(inner);
      if (name.empty()) continue;
      auto box = parse_mailbox(name);
      if (!box) return fail(fmt::format("Not an address: {}", name));
      recipients.push_back(std::move(*box));
    }
  }
  auto message = build_plain_message(*sender, recipients, subject, text);
  if (!message) return fail(message.error());

  SmtpJob job;
  job.host = host;
  // Zero stands for a port that is not set and becomes 465. The STARTTLS choice reads the final
  // port, so it has to come after this line.
  job.port = env.connectors.smtp_port == 0 ? 465 : env.connectors.smtp_port;
  job.starttls = smtp_uses_starttls(job.port);
  job.user = mail_login_name(env.connectors);
  job.password = env.connectors.mail_password;
  job.from = sender->address;
  // The job gets the bare addresses; the parsed mailboxes went into the message itself.
  for (const auto& r : recipients) job.to.push_back(r.address);
  job.message = std::move(*message);
  auto sent = smtp_send(job, env.smtp);
  if (!sent) {
    // Failures of the kind `prepare` keep their own wording, the others get the "Sending failed"
    // prefix.
    if (sent.error().kind == SmtpFailure::prepare) return fail(sent.error().message);
    return fail(fmt::format("Sending failed: {}", sent.error().message));
  }
  return {fmt::format("E-mail to {} sent.", to), true};
}

std::int64_t now_seconds(const CalendarOptions& o) {
  if (o.now) return o.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ToolOutcome calendar_list(const ConnectorToolEnv& env, std::string_view input) {
  std::int64_t days = 7;
  auto words = helpers::split_white_space(input);
  if (!words.empty()) {
    auto w = words.front();
    std::int64_t v = 0;
    // The 7 days stay unless the whole first word is a number: "14 days" gives 14, while "soon",
    // "7d" and "+3" keep 7. A number too large for 64 bits does as well.
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec == std::errc() && end == w.data() + w.size()) days = v;
  }
  auto events = fetch_calendar_events(env.connectors, days, env.calendar);
  if (!events) return fail(events.error());
  std::string title = fmt::format("{} – {} {}", i18n::pick("Calendar", "Kalender", "Calendario"), days,
                                  i18n::pick("days", "Tage", "días"));
  // The name is fixed, so each listing is written under the same name instead of adding a new
  // file.
  show_page(env, "/home/velk/Kalender", "termine.html", calendar_html_page(*events, title));
  return {render_calendar_events(*events), true};
}

ToolOutcome calendar_add(const ConnectorToolEnv& env, std::string_view input) {
  // Unlike in mail_send, every ":::" separates here, and pieces after the fourth are ignored.
  auto parts = split_trimmed(input, ":::");
  if (parts.size() < 2 || parts[0].empty())
    return fail("Format: <title> ::: <start YYYY-MM-DD HH:MM> ::: [end] ::: [place]");
  const std::string& title = parts[0];
  const std::string& start_text = parts[1];
  std::string end_text = parts.size() > 2 ? parts[2] : "";
  std::string place = parts.size() > 3 ? parts[3] : "";

  std::string question = fmt::format(
      "{}\n\n{}\n{} {}{}",
      i18n::pick("Add this event to the calendar?", "Diesen Termin in den Kalender eintragen?",
                 "¿Añadir este evento al calendario?"),
      title, start_text, end_text.empty() ? "" : "– " + end_text, place.empty() ? "" : " · " + place);
  // Comes before the address and the times are checked, so those errors reach the model only after
  // a yes.
  if (auto stop = confirm(env, question)) return *stop;

  std::string collection(helpers::trim(env.connectors.caldav_url));
  // An account with only an iCal address passes the check at the entry point, so the address
  // needed for writing is tested here.
  if (collection.empty()) return fail("Adding events needs a CalDAV address (an iCal address can only be read).");
  auto start = local_time_to_ics_utc(start_text);
  if (!start) return fail(start.error());
  std::optional<UtcTime> end;
  if (!end_text.empty()) {
    // The end is compared as UTC seconds, not as text, so "2025-03-04T18:00" and "2025-03-04
    // 09:30" can be written differently. An end equal to the start is accepted.
    auto e = local_time_to_ics_utc(end_text);
    if (!e) return fail(e.error());
    // An event that ends before it starts is a typing error, not an event.
    if (e->unix_seconds < start->unix_seconds)
      return fail(fmt::format("The end {} lies before the start {}; check the times.", end_text, start_text));
    end = *e;
  }

  // The same id names the event and, further down, the file on the server.
  std::string uid = env.new_uuid ? env.new_uuid() : random_uuid();
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//VELK//Connectors//EN\r\nBEGIN:VEVENT\r\n";
  ics += fmt::format("UID:{}\r\nDTSTAMP:{}\r\nDTSTART:{}\r\n", uid, format_utc_compact(now_seconds(env.calendar)),
                     start->text);
  // iCalendar allows an end or a duration in one event, not both. Without an end the event lasts
  // one hour.
  ics += end ? fmt::format("DTEND:{}\r\n", end->text) : std::string("DURATION:PT1H\r\n");
  // Escaping keeps a line break in the title from starting a new property line and breaking the
  // event.
  ics += fmt::format("SUMMARY:{}\r\n", ics_escape(title));
  if (!place.empty()) ics += fmt::format("LOCATION:{}\r\n", ics_escape(place));
  ics += "END:VEVENT\r\nEND:VCALENDAR\r\n";

  while (!collection.empty() && collection.back() == '/') collection.pop_back();
  // The trailing slashes are gone by now, so exactly one stands before the file name. The user
  // name is trimmed, but the password goes as it is stored, since blanks can belong to it.
  auto status = put_calendar_object(fmt::format("{}/{}.ics", collection, uid), helpers::trim(env.connectors.calendar_user),
                                    env.connectors.calendar_password, ics, env.calendar);
  if (!status) return fail(status.error());
  // Servers may answer a successful PUT with different codes, such as 201 or 204, so the whole 2xx
  // range counts.
  if (*status >= 200 && *status <= 299) return {fmt::format("Event \"{}\" added.", title), true};
  return fail(fmt::format("Calendar: HTTP {}", http_status_text(*status)));
}

}  // namespace

// Must name the same tools as the chain in `run_connector_tool`; a new tool needs an entry in
// both.
bool is_connector_tool(std::string_view tool) {
  return tool == "mail_list" || tool == "mail_read" || tool == "mail_send" || tool == "calendar_list" ||
         tool == "calendar_add";
}

ToolOutcome run_connector_tool(const ConnectorToolEnv& env, std::string_view tool, std::string_view input) {
  // Every name without this prefix is treated as a calendar tool, so an unknown one is first
  // answered with "not connected" when no calendar is set up.
  const bool mail = tool.starts_with("mail_");
  if (mail && !mail_configured(env.connectors)) return fail(not_connected("E-mail"));
  if (!mail && !calendar_configured(env.connectors)) return fail(not_connected("The calendar"));
  if (tool == "mail_list") return mail_list(env, input);
  if (tool == "mail_read") return mail_read(env, input);
  if (tool == "mail_send") return mail_send(env, input);
  if (tool == "calendar_list") return calendar_list(env, input);
  if (tool == "calendar_add") return calendar_add(env, input);
  return fail(fmt::format("Unknown tool '{}'.", tool));
}

std::string random_uuid() { return platform::uuid_v4(); }

}  // namespace velk::connectors
