// Streamable HTTP: one POST per message, from the host for the system's own servers and through
// curl inside the sandbox for configured ones.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "code/mcp/session.hpp"
#include "code/mod/store.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "memory/note.hpp"
#include "net/http_client.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/output_decode.hpp"
#include "util/tasks.hpp"

namespace velk::code::mcp {
namespace {

using helpers::shell_quote;

// Accepts tab and the characters from 0x20 to 0x7e, and also an empty text. Line breaks and bytes
// above ASCII fail, so a header value from the server that passes can be sent back in a header.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The answer in an event stream: the first data line whose object carries the message's id. A
// changed tool list announced on the way is noted in the session.
std::expected<Json, std::string> from_event_stream(std::string_view body, const Json& id, McpSession& session) {
  for (std::string_view line : helpers::split_lines(body)) {
    if (!line.starts_with("data:")) continue;
    // Each data line is parsed as a message of its own, and one that is not a JSON object is
    // skipped without ending the search. Trimming removes the space that may follow the colon.
    auto value = json::parse(helpers::trim(line.substr(5)));
    if (!value || !value->is_object()) continue;
    auto method = value->find("method");
    // Sets the flag and goes on reading, since the awaited answer may come later in the same
    // stream. Announcements after the answer are not reached, because the function returns there.
    if (method != value->end() && *method == "notifications/tools/list_changed") session.tools_changed.store(true);
    auto it = value->find("id");
    // The id alone is not enough: a request from the server can carry the same id, but it also has
    // a method, which an answer does not.
    if (it != value->end() && *it == id && (method == value->end())) return *value;
  }
  return std::unexpected("no answer in the event stream");
}

// The sandbox way, abandoned at once when `stop` fires: the script's process group (written to
// `kill_file` by the script) is ended, and the run finishes on its own task.
std::optional<ShellOutput> run_stoppable(const std::shared_ptr<Sandbox>& sandbox, const std::string& script,
                                         std::uint32_t secs, const std::string& kill_file, std::stop_token stop) {
  // Without a way to stop, no task or kill file is needed and the call simply waits. Past this
  // point, an empty result means that the stop came first.
  if (!stop.stop_possible()) return sandbox->run(script, secs);
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<ShellOutput> out;
  };
  // Shared with the task and the stop callback, because after a stop this function returns while
  // the task may still be running and will write its result here.
  auto outcome = std::make_shared<Outcome>();
  util::spawn_task("mcp-post", [outcome, sandbox, script, secs](std::stop_token) {
    ShellOutput o = sandbox->run(script, secs);
    std::lock_guard lock(outcome->mutex);
    outcome->out = std::move(o);
    outcome->done.notify_all();
  });
  {
    // Created before the mutex is taken: if the stop has already fired, the callback runs inside
    // this constructor and locks the mutex itself. At the end of the block the lock is released
    // first, so the callback's destructor can wait for a callback that still needs the mutex.
    std::stop_callback wake(stop, [outcome] {
      // Taking the mutex keeps the notice from falling between the waiter's check of its condition
      // and its going to sleep, where it would be lost.
      std::lock_guard lock(outcome->mutex);
      outcome->done.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->done.wait(lock, [&] { return outcome->out.has_value() || stop.stop_requested(); });
    // When the result and the stop arrive together, the finished result is preferred and nothing
    // is ended.
    if (outcome->out) return std::move(outcome->out);
  }
  std::string f = shell_quote(kill_file);
  (void)sandbox->run("p=$(cat " + f + " 2>/dev/null) && { kill -TERM -- -\"$p\" 2>/dev/null || pkill -TERM -P \"$p\"; }; rm -f " +
                         f + "; true",
                     10);
  return std::nullopt;
}

}  // namespace

// A name with characters outside letters, digits, '-' and '_' gives no line, and curl_script then
// leaves that header out. Line breaks are removed from the value, so "a\r\nX: b" becomes "aX: b"
// and stays one header.
std::optional<std::string> header_line(std::string_view name, std::string_view value) {
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string v;
  for (char c : value) {
    if (c != '\r' && c != '\n') v += c;
  }
  return std::string(name) + ": " + v;
}

std::string curl_script(std::string_view url, const std::optional<std::string>& session_id,
                        const std::map<std::string, std::string>& headers, const Json& message, std::uint32_t seconds,
                        std::string_view version, std::string_view kill_file) {
  // Every header travels in a file the script writes from base64, so a bearer token never stands
  // on a command line where other programs of the sandbox could read it.
  std::string header_file = "Content-Type: application/json\nAccept: application/json, text/event-stream\n";
  // An empty version sends no header; http_post copies the version from the session, where it can
  // still be empty.
  if (auto h = header_line("MCP-Protocol-Version", version); h && !version.empty()) header_file += *h + "\n";
  if (session_id) {
    if (auto h = header_line("Mcp-Session-Id", *session_id)) header_file += *h + "\n";
  }
  for (const auto& [name, value] : headers) {
    if (auto h = header_line(name, value)) header_file += *h + "\n";
  }
  // Base64 holds no quotes or line breaks, so the message passes through the shell unchanged
  // whatever text it contains.
  std::string body = sandbox_channel::encode_base64(json::dump(message));
  // Stands first in the script, so the process id is on file before curl starts. run_stoppable
  // reads it to end the script, and the script's last line removes the file.
  std::string kill_line = kill_file.empty() ? std::string() : "echo $$ > " + shell_quote(kill_file) + "\n";
  // Prints what parse_curl_output reads: the "@@CODE" line, the two headers of interest, "@@BODY",
  // then at most 4000000 bytes of the body. The script exits with curl's own code, which http_post
  // needs to recognise a time limit. The "--" keeps an address from being read as an option, the
  // doubled braces are fmt's way of writing single ones, and a limit below five seconds is raised
  // to five.
  return kill_line + fmt::format(
      "b=$(mktemp) && h=$(mktemp) && o=$(mktemp) && q=$(mktemp) || exit 1\n"
      "printf '%s' {} | base64 -d > \"$b\"\n"
      "printf '%s' {} | base64 -d > \"$q\"\n"
      "code=$(curl -sS --max-time {} --proto '=http,https' -X POST -H @\"$q\" --data-binary @\"$b\" -D \"$h\" -o \"$o\" "
      "-w '%{{http_code}}' -- {}); rc=$?\n"
      "echo \"@@CODE $code\"; tr -d '\\r' < \"$h\" | grep -i -E '^(content-type|mcp-session-id):'; echo '@@BODY'; "
      "head -c 4000000 \"$o\"; rm -f \"$b\" \"$h\" \"$o\" \"$q\"{}; exit $rc",
      shell_quote(body), shell_quote(sandbox_channel::encode_base64(header_file)), std::max<std::uint32_t>(seconds, 5),
      shell_quote(url), kill_file.empty() ? std::string() : " " + shell_quote(kill_file));
}

std::expected<CurlAnswer, std::string> parse_curl_output(std::string_view output) {
  auto marker = output.find("@@BODY\n");
  std::size_t skip = 7;
  // The marker normally ends with a line break, seven characters in all. An output that stops
  // right after the marker is still an answer, with an empty body.
  if (marker == std::string_view::npos) {
    marker = output.find("@@BODY");
    skip = 6;
  }
  if (marker == std::string_view::npos) return std::unexpected("no answer from the server");
  CurlAnswer a;
  a.body = std::string(output.substr(marker + skip));
  // Only the part before the marker is searched, so a line in the body that looks like a header or
  // a status has no effect.
  for (std::string_view line : helpers::split_lines(output.substr(0, marker))) {
    if (line.size() > 6 && line.starts_with("@@CODE ")) {
      std::string_view v = helpers::trim(line.substr(7));
      if (v.starts_with('+')) v.remove_prefix(1);
      unsigned value = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // A status that is empty, not fully numeric or above 65535 becomes 0. curl writes 000 when
      // it got no response, which ends up as 0 too, and http_post reports that value as a server
      // it could not reach.
      a.status = (v.empty() || ec != std::errc() || end != v.data() + v.size() || value > 65535)
                     ? 0
                     : static_cast<std::uint16_t>(value);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is lowered because servers differ in how they write it. When a header is repeated
    // the last one counts, and an empty session id clears an earlier one.
    std::string name = helpers::to_lower(helpers::trim(line.substr(0, colon)));
    std::string value(helpers::trim(line.substr(colon + 1)));
    if (name == "mcp-session-id")
      a.session_id = value.empty() ? std::nullopt : std::optional<std::string>(value);
    else if (name == "content-type")
      a.content_type = helpers::to_lower(value);
  }
  return a;
}

// Sends one message and has three outcomes: a JSON answer, an empty optional when none is expected
// or the body is blank, and an HttpFailure. Both routes fill the same CurlAnswer, so the checks
// after them are shared. HttpFailure carries the text, the status, whether time ran out and
// whether the caller stopped it.
std::expected<std::optional<Json>, HttpFailure> http_post(const McpServer& entry, McpSession& session,
                                                          const Json& message, std::chrono::milliseconds limit,
                                                          std::stop_token stop) {
  std::optional<std::string> session_id;
  std::string version;
  {
    // Both values are copied under the lock, which is released before the request, so a slow
    // server does not hold up other users of the session.
    std::lock_guard lock(session.session_id_lock);
    session_id = session.session_id;
    version = session.version;
  }
  CurlAnswer answer;
  if (session.host_client) {
    net::Request request;
    request.method = "POST";
    request.url = entry.url;
    request.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    if (!version.empty()) request.headers.push_back({"MCP-Protocol-Version", version});
    for (const auto& [name, value] : entry.headers) request.headers.push_back({name, value});
    if (session_id) request.headers.push_back({"Mcp-Session-Id", *session_id});
    request.body = json::dump(message);
    net::Limits limits;
    limits.total = limit;
    auto response = net::fetch(request, limits, stop);
    if (!response) {
      const net::Error& e = response.error();
      if (e.kind == net::ErrorKind::cancelled) return std::unexpected(HttpFailure{std::string(kStoppedText), 0, false, true});
      return std::unexpected(HttpFailure{e.message, 0, e.is_timeout(), false});
    }
    answer.status = static_cast<std::uint16_t>(response->status);
    // A session id with other characters is ignored, because it would have to go back in a request
    // header.
    if (const std::string* sid = net::find_header(response->headers, "mcp-session-id"); sid && visible_ascii(*sid))
      answer.session_id = *sid;
    if (const std::string* type = net::find_header(response->headers, "content-type"); type && visible_ascii(*type))
      answer.content_type = helpers::to_lower(*type);
    answer.body = util::lossy_utf8(response->body);
  } else {
    if (!session.sandbox) return std::unexpected(HttpFailure{no_sandbox_text()});
    // Whole seconds, rounded down: 2500 ms gives 2. curl_script then allows curl 5 seconds and the
    // sandbox run gets 2 + 15 = 17, so curl reaches its limit first and can still report it.
    auto secs = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    // The name is empty exactly when the stop cannot fire, the case in which run_stoppable never
    // reads the file. A new id per call keeps parallel requests from ending each other.
    std::string kill_file = stop.stop_possible() ? "/tmp/velk-mcp-" + new_id() + ".pid" : std::string();
    auto ran = run_stoppable(session.sandbox,
                             curl_script(entry.url, session_id, entry.headers, message, secs, version, kill_file),
                             secs + 15, kill_file, stop);
    if (!ran) return std::unexpected(HttpFailure{std::string(kStoppedText), 0, false, true});
    const ShellOutput& out = *ran;
    auto parsed = parse_curl_output(out.out);
    if (!parsed) {
      // The sandbox's own reason when it could not run the script at all.
      if (out.code == 127 && !helpers::trim(out.err).empty())
        return std::unexpected(HttpFailure{std::string(helpers::trim(out.err))});
      // The marker is missing, so the script did not reach its end. Exit code 124 is the one
      // `timeout` uses, and it marks the failure as a time limit.
      return std::unexpected(HttpFailure{parsed.error(), 0, out.code == 124});
    }
    answer = std::move(*parsed);
    // curl's own exit code 28 is its time limit.
    if (answer.status == 0)
      return std::unexpected(HttpFailure{
          fmt::format("{} could not be reached: {}", entry.url, memory::shorten(helpers::trim(out.err), 300)), 0,
          out.code == 28});
  }
  // Stored before the status is checked, so an error answer can also renew the id. An answer
  // without one leaves the session's id in place.
  if (answer.session_id) {
    std::lock_guard lock(session.session_id_lock);
    session.session_id = answer.session_id;
  }
  if (answer.status < 200 || answer.status > 299)
    return std::unexpected(HttpFailure{
        fmt::format("HTTP {}: {}", answer.status, memory::shorten(helpers::trim(answer.body), 500)), answer.status});
  // A message without an id is a notification and has no answer, so a successful status is enough
  // and the body is not looked at.
  if (!message.is_object() || !message.contains("id")) return std::optional<Json>();
  if (helpers::trim(answer.body).empty()) return std::optional<Json>();
  // Both routes lower the content type, so this finds "Text/Event-Stream" too. A body of any other
  // type is parsed as a single JSON value.
  if (answer.content_type.find("event-stream") != std::string::npos) {
    auto found = from_event_stream(answer.body, message["id"], session);
    if (!found) return std::unexpected(HttpFailure{found.error()});
    return std::optional<Json>(std::move(*found));
  }
  auto parsed = json::parse(answer.body);
  if (!parsed) return std::unexpected(HttpFailure{parsed.error()});
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace velk::code::mcp
