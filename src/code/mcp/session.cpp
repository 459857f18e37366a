// MCP sessions: the handshake and tool list, requests matched to answers, and the two readers of
// a local server's output streams.
#include "code/mcp/session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "code/mod/store.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "util/build_values.hpp"
#include "util/output_decode.hpp"
#include "util/process.hpp"
#include "util/service_thread.hpp"
#include "util/tasks.hpp"

namespace velk::code::mcp {
namespace {

using helpers::shell_quote;

// Guards the value in options_slot(), which takes no lock itself: set_options and options both
// hold this mutex while they touch it.
std::mutex g_options_mutex;
// The defaults are built on the first call, so the environment variable is read once and a later
// change to it has no effect.
Options& options_slot() {
  static Options o = [] {
    Options d;
    // Tests of the running program shorten a server's start (its handshake and its tool list).
    if (const char* set = util::test_env("VELK_TEST_MCP_START_MS"); set && *set) {
      char* end = nullptr;
      const long ms = std::strtol(set, &end, 10);
      // The whole text must be a number from 100 to 600000: "250" sets both limits to 250 ms,
      // while "250x" (parsing stops at the x) and "99" leave the defaults.
      if (end && *end == '\0' && ms >= 100 && ms <= 600'000) d.initialize = d.list_tools = std::chrono::milliseconds(ms);
    }
    return d;
  }();
  return o;
}

// A server's last words on its error output may still be on their way when its standard output
// is found ended: they are read to their end first (a child that keeps the stream open is given up
// on after a while).
constexpr std::chrono::seconds kLastWordsWait{10};

// Can block for up to kLastWordsWait while the error stream is still open. It locks the tail's
// mutex itself, so a caller must not hold that one.
std::string ended_text(const McpSession& session) {
  if (session.tail) {
    std::unique_lock lock(session.tail->mutex);
    session.tail->changed.wait_for(lock, kLastWordsWait, [&] { return session.tail->closed; });
  }
  // The lock above ended with its block; tail_text takes the same mutex, so calling it inside that
  // block would deadlock.
  std::string tail = tail_text(session);
  if (tail.empty()) return "the server ended";
  return "the server ended: " + memory::shorten(tail, 1500);
}

// `ended` is set under the mutex that local_request holds while it adds a slot, so a request
// either has its slot closed here or sees the flag and fails at once; none can slip in between and
// wait out its whole limit. A waiting request keeps its own pointer to its slot, which therefore
// survives the clearing of the table.
void close_all(PendingTable& pending) {
  std::lock_guard lock(pending.mutex);
  pending.ended = true;
  for (auto& [id, slot] : pending.slots) {
    std::lock_guard slot_lock(slot->mutex);
    slot->closed = true;
    slot->changed.notify_all();
  }
  pending.slots.clear();
}

// A project's own server hears of its project; a shared one of every folder that uses it, each
// by its folder's name.
Json roots_list(Roots& roots, bool shared) {
  // For "/work/app" a shared server is told the name "app". A path that ends in a slash leaves an
  // empty name, and the full path stands in for it.
  Json list = Json::array();
  std::lock_guard lock(roots.mutex);
  for (const std::string& f : roots.folders) {
    std::string name = shared ? f.substr(f.find_last_of('/') + 1) : std::string("project");
    list.push_back(Json{{"name", name.empty() ? f : name}, {"uri", "file://" + f}});
  }
  return list;
}

// Relies on the reader having checked that `method` is a string and that an `id` is present; both
// are read here without a test. The id goes back unchanged, whatever its type, so that the server
// can match it.
void answer_request(const std::weak_ptr<McpSession>& weak, const Json& message, Roots& roots, bool shared) {
  std::string method = message["method"].get<std::string>();
  Json answer{{"id", message["id"]}, {"jsonrpc", "2.0"}};
  if (method == "roots/list") {
    answer["result"] = Json{{"roots", roots_list(roots, shared)}};
  } else if (method == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = Json{{"code", -32601}, {"message", "method not found"}};
  }
  // The reader holds the session weakly, so the session can be gone by now; the answer is then
  // dropped.
  if (auto session = weak.lock()) (void)write_line(*session, json::dump(answer));
}

// Hands an answer to the local_request that waits for it. Our ids are non-negative integers, so an
// answer with a string, null, negative or fractional id belongs to no request and is ignored.
void deliver(PendingTable& pending, const Json& message) {
  const Json& id = message["id"];
  std::uint64_t key = 0;
  if (id.is_number_unsigned()) {
    key = id.get<std::uint64_t>();
  } else if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
    key = static_cast<std::uint64_t>(id.get<std::int64_t>());
  } else {
    return;
  }
  std::shared_ptr<AnswerSlot> slot;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.slots.find(key);
    // No slot means that the request timed out, was stopped or was already answered.
    if (it == pending.slots.end()) return;
    slot = it->second;
    // Taking the slot out makes a second answer with the same id find nothing. The slot is filled
    // after the table's lock is released, and the shared pointer keeps it alive even if the
    // requester has just given up.
    pending.slots.erase(it);
  }
  std::lock_guard lock(slot->mutex);
  slot->answer = message;
  slot->changed.notify_all();
}

// The reader of a local server's standard output: answers to our requests, requests of its own,
// and the note that its tool list changed (`tools_changed` runs on a task of its own, since the
// new list's answer comes through this very reader).
void read_server_messages(std::shared_ptr<Roots> roots, bool shared, int fd, std::weak_ptr<McpSession> weak,
                          std::shared_ptr<PendingTable> pending, std::function<void()> tools_changed) {
  std::string buffer;
  char chunk[8192];
  bool failed = false;
  while (!failed) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read can end in the middle of a line. After `{"a":1}` with its line end and then `{"b`,
    // the first 8 bytes are handled and `{"b` stays in the buffer for the next read.
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
      std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!memory::valid_utf8(line)) {
        // Invalid UTF-8 ends the whole reader, not just this line: the descriptor is closed and
        // waiting requests fail as if the server had ended.
        failed = true;
        break;
      }
      auto parsed = json::parse(line);
      if (!parsed || !parsed->is_object()) continue;  // log text on the output, say
      const Json& m = *parsed;
      auto method = m.find("method");
      auto id = m.find("id");
      // The order of the tests matters, since a server's request carries both `method` and `id`,
      // an answer only `id`, and a notification only `method`. Testing for `id` first would take
      // the server's own requests for answers and leave them without a reply.
      if (method != m.end() && method->is_string() && id != m.end() && !id->is_null()) {
        answer_request(weak, m, *roots, shared);
      } else if (id != m.end()) {
        deliver(*pending, m);
      } else if (method != m.end() && *method == "notifications/tools/list_changed" && tools_changed) {
        util::spawn_task("mcp-tools", [tools_changed](std::stop_token) { tools_changed(); });
      }
    }
    buffer.erase(0, start);
  }
  ::close(fd);
  // Wakes the requests still waiting, which would otherwise sit out their full limits although
  // nobody reads their answers any more.
  close_all(*pending);
}

// The reader of its error output: a bounded tail for the error texts.
void read_server_stderr(int fd, std::shared_ptr<ErrorTail> tail) {
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string text = util::lossy_utf8(std::string_view(chunk, static_cast<std::size_t>(n)));
    std::lock_guard lock(tail->mutex);
    tail->text += text;
    // Trimming starts above 6000 bytes and goes down to about 4000, so a chatty server does not
    // cause an erase at each read. With 6100 bytes the cut is at 2100; it then moves forward past
    // UTF-8 continuation bytes, so the tail never starts inside a character.
    if (tail->text.size() >= 6001) {
      std::size_t cut = tail->text.size() - 4000;
      while (cut < tail->text.size() && (static_cast<unsigned char>(tail->text[cut]) & 0xC0) == 0x80) ++cut;
      tail->text.erase(0, cut);
    }
  }
  ::close(fd);
  // Set under the mutex that ended_text waits with, so its wait cannot miss the change and the
  // text it then reads is complete.
  std::lock_guard lock(tail->mutex);
  tail->closed = true;
  tail->changed.notify_all();
}

Json request_object(std::uint64_t id, std::string_view method, const Json& params) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
}

// Splits a JSON-RPC answer into result or error. A null `error` counts as none, an error without a
// text `message` is given as its whole JSON, and an answer with neither field succeeds with null.
std::expected<Json, std::string> evaluate(const Json& answer) {
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && !error->is_null()) {
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return std::unexpected(message->get<std::string>());
      }
      return std::unexpected(json::dump(*error));
    }
    auto result = answer.find("result");
    if (result != answer.end()) return *result;
  }
  return Json(nullptr);
}

// WHATWG-style check of the scheme and that a host follows it.
bool http_address(std::string_view url) {
  std::string_view u = helpers::trim(url);
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(u.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = u.substr(colon + 1);
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && host.front() != ':';
}

// Starts the server in the sandbox and wires its three streams. The session comes back before any
// message was exchanged; connect_server does the handshake.
std::expected<std::shared_ptr<McpSession>, std::string> open_local(const HandlePtr& handle) {
  auto session = std::make_shared<McpSession>();
  const std::string id = new_id();
  session->pid_file = std::string(kCodeHome) + "/mcp/" + id + ".pid";
  if (!handle->sandbox) return std::unexpected(no_sandbox_text());
  // The server's variables often hold access tokens, and the start's command line can be read by
  // every program of the machine: they go into a file only the sandbox user can read (handed
  // over beside the script, never in a text), which the start reads and removes.
  ScriptEnv values;
  std::string pairs;
  for (const auto& [name, value] : handle->entry.env) {
    // The name is pasted unquoted into shell text below, so a variable whose name has other
    // characters is left out. Its value never enters that text.
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain) continue;
    const std::string carrier = "VELK_MCP_" + std::to_string(values.size());
    pairs += " " + name + " \"$" + carrier + "\"";
    values.emplace_back(carrier, value);
  }
  std::string reads;
  if (!values.empty()) {
    const std::string env_file = std::string(kCodeHome) + "/mcp/" + id + ".env";
    // The quoting keeps the outer shell from expanding the carriers, which the inner bash does.
    // printf repeats its format for each name and value, and `%q` needs bash and escapes the value
    // so that reading the file back gives it exactly.
    auto written = sandbox_sh(*handle->sandbox,
                              "umask 077 && mkdir -p " + std::string(kCodeHome) + "/mcp && bash -c " +
                                  shell_quote("printf 'export %s=%q\\n'" + pairs) + " > " + env_file,
                              30, values);
    if (!written) return std::unexpected(written.error());
    reads = ". " + env_file + "; rm -f " + env_file + "\n";
  }
  std::string command;
  for (const std::string& w : handle->entry.argv) command += (command.empty() ? "" : " ") + shell_quote(w);
  // `exec` replaces the shell, so the number written from `$$` stays the server's own process id.
  // A missing folder falls back to the home directory. The profile's output is discarded because
  // standard output carries the protocol, and the variables are read after it so that they win
  // over what the profile sets.
  std::string script = "mkdir -p " + std::string(kCodeHome) + "/mcp; echo $$ > " + session->pid_file + "\ncd " +
                       shell_quote(handle->folder) + " 2>/dev/null || cd ~\n[ -f ~/.profile ] && . ~/.profile >/dev/null 2>&1\n" +
                       reads + "exec " + command;
  auto child = handle->sandbox->spawn({"bash", "-c", script});
  if (!child) return std::unexpected(child.error());
  int out = (*child)->take_output();
  int err = (*child)->take_errors();
  if ((*child)->input() < 0) return std::unexpected("stdin");
  if (out < 0) return std::unexpected("stdout");
  if (err < 0) return std::unexpected("stderr");
  session->pending = std::make_shared<PendingTable>();
  session->tail = std::make_shared<ErrorTail>();
  session->child = std::move(*child);
  // Both pointers are weak because the reader holds this function for as long as the stream is
  // open; strong ones would keep the handle and session alive just as long.
  std::function<void()> tools_changed = [weak_handle = std::weak_ptr<McpHandle>(handle),
                                         weak_session = std::weak_ptr<McpSession>(session)] {
    auto h = weak_handle.lock();
    auto s = weak_session.lock();
    if (h && s) (void)refresh_tools(*h, s);
  };
  // The readers outlive the call that started the server: they take none of its task's values.
  util::start_service_thread("mcp reader", [roots = handle->roots, shared = handle->shared, out, weak = std::weak_ptr<McpSession>(session),
                                            pending = session->pending, tools_changed = std::move(tools_changed)] {
    read_server_messages(roots, shared, out, weak, pending, tools_changed);
  }).detach();
  util::start_service_thread("mcp stderr", [err, tail = session->tail] { read_server_stderr(err, tail); }).detach();
  return session;
}

}  // namespace

void set_options(Options o) {
  std::lock_guard lock(g_options_mutex);
  options_slot() = o;
}

// Gives a copy, so callers use the limits without holding the lock, and a later set_options does
// not alter a wait already begun.
Options options() {
  std::lock_guard lock(g_options_mutex);
  return options_slot();
}

McpHandle::McpHandle(McpServer e, std::string f, std::shared_ptr<Sandbox> s, bool is_shared)
    : entry(std::move(e)), folder(std::move(f)), sandbox(std::move(s)), shared(is_shared),
      roots(std::make_shared<Roots>()) {
  // A shared server starts with no folders here; a project's own server has exactly its folder.
  if (!shared) roots->folders.push_back(folder);
}

void tell_roots_changed(McpHandle& handle) {
  std::shared_ptr<McpSession> session;
  {
    // The pointer is copied under the lock and the line written after it, so a server that is slow
    // to read its input does not block others who need the handle's session.
    std::shared_lock lock(handle.session_lock);
    session = handle.session;
  }
  // Only a server on our pipes can ask for them again; an HTTP server is not asked by us.
  if (!session || session->remote) return;
  (void)write_line(*session, json::dump(Json{{"jsonrpc", "2.0"}, {"method", "notifications/roots/list_changed"}}));
}

McpSession::~McpSession() {
  std::lock_guard lock(child_lock);
  child.reset();
}

std::string tail_text(const McpSession& session) {
  if (!session.tail) return {};
  std::lock_guard lock(session.tail->mutex);
  return std::string(helpers::trim(session.tail->text));
}

// Writes one message and its line end. The lock is held for the whole loop, since a long line can
// take several writes and two senders would otherwise mix their bytes. After a failure part of the
// line may already have been sent.
std::expected<void, std::string> write_line(McpSession& session, const std::string& line) {
  util::SigpipeBlock no_sigpipe;
  // The process (and with it the pipe) lives as long as the session; a stop only kills it.
  std::lock_guard lock(session.stdin_lock);
  int fd = session.child ? session.child->input() : -1;
  if (fd < 0) return std::unexpected(std::string(std::strerror(EPIPE)));
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool speaks_version(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) != std::end(kProtocolVersions);
}

// Copied under the lock because initialise_again clears the version and handshake sets it while
// other requests may be running.
std::string session_version(McpSession& session) {
  std::lock_guard lock(session.session_id_lock);
  return session.version;
}

namespace {

// Tells the server that we no longer wait for request `id`. A remote server is told on a task of
// its own, so a stop never waits for the server.
void tell_cancelled(const McpHandle& handle, const std::shared_ptr<McpSession>& session, std::uint64_t id,
                    std::string_view reason) {
  Json note{{"jsonrpc", "2.0"},
            {"method", "notifications/cancelled"},
            {"params", Json{{"reason", std::string(reason)}, {"requestId", id}}}};
  if (!session->remote) {
    (void)write_line(*session, json::dump(note));
    return;
  }
  // The task can outlive the caller's handle, so it takes a copy of the entry and a shared pointer
  // to the session.
  util::spawn_task("mcp-cancel", [entry = handle.entry, session, note](std::stop_token) {
    (void)http_post(entry, *session, note, options().notify);
  });
}

// Whole seconds, rounded down: 1500 ms reads "within 1 s". error_said takes this text apart again,
// so the two must change together.
std::string timed_out_text(std::string_view method, std::chrono::milliseconds limit) {
  return fmt::format("no answer to {} within {} s", method, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace

// Turns a known error text into a message key with its arguments, and gives null for other texts.
Json error_said(std::string_view error) {
  auto said = [](std::string_view key, std::vector<std::string> args) {
    return Json{{"key", std::string(key)}, {"args", std::move(args)}};
  };
  // The forms of timed_out_text and ended_text above.
  constexpr std::string_view no_answer = "no answer to ", within = " within ", seconds = " s";
  // "no answer to tools/list within 30 s" leaves "tools/list within 30", which splits into
  // "tools/list" and "30". The last " within " is the one used, so a method name may contain that
  // word, and the digit test turns away texts that merely look alike.
  if (error.starts_with(no_answer) && error.ends_with(seconds)) {
    std::string_view rest = error.substr(no_answer.size(), error.size() - no_answer.size() - seconds.size());
    auto at = rest.rfind(within);
    if (at != std::string_view::npos) {
      std::string_view count = rest.substr(at + within.size());
      if (!count.empty() && std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return said("mcp_no_answer", {std::string(rest.substr(0, at)), std::string(count)});
    }
  }
  if (error == "the server ended") return said("mcp_server_ended", {});
  // 18 is the length of "the server ended: ", so the argument is the server's own last words.
  if (error.starts_with("the server ended: ")) return said("mcp_server_ended_with", {std::string(error.substr(18))});
  if (error == kStoppedText) return said("mcp_stopped", {});
  return nullptr;
}

namespace {

constexpr std::string_view kStopReason = "The user stopped the task.";

// Sends a request down the pipe and waits for an answer, the end of the server, a stop or the
// limit, whichever comes first.
std::expected<Json, std::string> local_request(McpHandle& handle, const std::shared_ptr<McpSession>& session,
                                               std::string_view method, const Json& params,
                                               std::chrono::milliseconds limit, std::stop_token stop) {
  std::uint64_t id = handle.next_id.fetch_add(1);
  Json message = request_object(id, method, params);
  auto slot = std::make_shared<AnswerSlot>();
  {
    std::lock_guard lock(session->pending->mutex);
    // A server whose output has already ended will answer nothing: say so at once.
    if (session->pending->ended) return std::unexpected(ended_text(*session));
    // The slot must be in the table before the line is written, or a quick answer would find no
    // slot and be lost.
    session->pending->slots[id] = slot;
  }
  if (auto written = write_line(*session, json::dump(message)); !written) {
    std::lock_guard lock(session->pending->mutex);
    session->pending->slots.erase(id);
    return std::unexpected(written.error());
  }
  {
    // Declared before the lock below on purpose. If a stop is already requested, the callback runs
    // right here and takes the slot's mutex, which this thread must not hold yet. On the way out
    // the lock goes first, so the callback's destructor can wait for a running callback without a
    // deadlock.
    std::stop_callback wake(stop, [slot] {
      std::lock_guard lock(slot->mutex);
      slot->changed.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->changed.wait_for(lock, limit, [&] { return slot->answer.has_value() || slot->closed || stop.stop_requested(); });
    // An answer that has arrived wins, even when a stop or the end of the server came at the same
    // moment.
    if (slot->answer) return evaluate(*slot->answer);
    if (slot->closed) {
      lock.unlock();
      return std::unexpected(ended_text(*session));
    }
  }
  {
    std::lock_guard pending_lock(session->pending->mutex);
    // A late answer now finds no slot and is dropped. If deliver took the slot out in the
    // meantime, erasing the id does nothing.
    session->pending->slots.erase(id);
  }
  const bool stopped = stop.stop_requested();
  // The handshake's own request is never cancelled: the session simply ends with it.
  if (method != "initialize")
    tell_cancelled(handle, session, id, stopped ? std::string(kStopReason) : timed_out_text(method, limit));
  if (stopped) return std::unexpected(std::string(kStoppedText));
  return std::unexpected(timed_out_text(method, limit));
}

// Declared early because the calls form a ring: handshake uses request, which for a remote server
// can reach initialise_again, which calls handshake.
std::expected<void, std::string> handshake(McpHandle& handle, const std::shared_ptr<McpSession>& session);

// The server forgot the session `stale` (404): one caller opens a new one, the others use it.
std::expected<void, std::string> initialise_again(McpHandle& handle, const std::shared_ptr<McpSession>& session,
                                                  const std::string& stale) {
  std::lock_guard again(session->reinit_lock);
  {
    std::lock_guard lock(session->session_id_lock);
    // Another caller replaced or reset the session id while this one waited for the lock, so no
    // second handshake is started.
    if (session->session_id != stale) return {};
    session->session_id.reset();
    session->version.clear();
  }
  return handshake(handle, session);
}

std::expected<Json, std::string> remote_request(McpHandle& handle, const std::shared_ptr<McpSession>& session,
                                                std::string_view method, const Json& params,
                                                std::chrono::milliseconds limit, std::stop_token stop) {
  std::uint64_t id = handle.next_id.fetch_add(1);
  std::optional<std::string> sent_with;
  {
    std::lock_guard lock(session->session_id_lock);
    // Noted before the post, so that initialise_again can tell whether the id that failed is still
    // the current one.
    sent_with = session->session_id;
  }
  auto answer = http_post(handle.entry, *session, request_object(id, method, params), limit, stop);
  // A 404 means a forgotten session only if an id was sent. `initialize` is excluded because it
  // runs inside initialise_again, which already holds reinit_lock. The request is repeated once; a
  // second 404 is returned as an error.
  if (!answer && answer.error().status == 404 && sent_with && method != "initialize") {
    if (auto again = initialise_again(handle, session, *sent_with); !again) return std::unexpected(again.error());
    // The repeat gets a new id, and keeping it in `id` makes a later cancellation name the request
    // that was really sent last.
    id = handle.next_id.fetch_add(1);
    answer = http_post(handle.entry, *session, request_object(id, method, params), limit, stop);
  }
  if (!answer) {
    const HttpFailure& f = answer.error();
    if ((f.stopped || f.timed_out) && method != "initialize")
      tell_cancelled(handle, session, id, f.stopped ? std::string(kStopReason) : timed_out_text(method, limit));
    return std::unexpected(f.text);
  }
  // The exchange lets one caller take the flag and do the refresh. "tools/list" is left out
  // because refresh_tools sends it through here and would call itself again; a flag raised during
  // the listing waits for the next request.
  if (method != "tools/list" && session->tools_changed.exchange(false)) (void)refresh_tools(handle, session);
  if (!*answer) return std::unexpected("no answer");
  return evaluate(**answer);
}

// Agrees on a protocol version and then tells the server that the client is ready. The version is
// stored only after speaks_version accepts it, so a refused server leaves it untouched.
std::expected<void, std::string> handshake(McpHandle& handle, const std::shared_ptr<McpSession>& session) {
  Json init{{"capabilities", Json{{"roots", Json{{"listChanged", true}}}}},
            {"clientInfo", Json{{"name", "VELK Code"}, {"version", "1.2.10"}}},
            {"protocolVersion", std::string(kProtocolVersion)}};
  auto initialized = request(handle, session, "initialize", init, options().initialize);
  if (!initialized) return std::unexpected(initialized.error());
  const Json& r = *initialized;
  auto v = r.is_object() ? r.find("protocolVersion") : r.end();
  if (!r.is_object() || v == r.end() || !v->is_string())
    return std::unexpected(std::string("the server's answer to initialize names no protocol version"));
  const std::string version = v->get<std::string>();
  if (!speaks_version(version)) {
    std::string ours;
    for (std::string_view known : kProtocolVersions) ours += (ours.empty() ? "" : ", ") + std::string(known);
    return std::unexpected(
        fmt::format("the server speaks MCP version {}, which this client does not speak ({})",
                    memory::shorten(version, 40), ours));
  }
  {
    std::lock_guard lock(session->session_id_lock);
    session->version = version;
  }
  // The note carries no id, so no answer is awaited, and a failure to send it does not fail the
  // handshake.
  Json note{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (session->remote) {
    (void)http_post(handle.entry, *session, note, options().notify);
  } else {
    (void)write_line(*session, json::dump(note));
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> request(McpHandle& handle, const std::shared_ptr<McpSession>& session,
                                         std::string_view method, const Json& params, std::chrono::milliseconds limit,
                                         std::stop_token stop) {
  if (session->remote) return remote_request(handle, session, method, params, limit, stop);
  return local_request(handle, session, method, params, limit, stop);
}

std::expected<void, std::string> refresh_tools(McpHandle& handle, const std::shared_ptr<McpSession>& session) {
  std::vector<McpTool> tools;
  std::string cursor;
  // A `nextCursor` of "p2" makes the next request send {"cursor": "p2"}. The limit of ten pages
  // ends the loop even if a server keeps handing out cursors; what was read until then is used.
  for (int page = 0; page < 10; ++page) {
    Json params = page == 0 ? Json::object() : Json{{"cursor", cursor}};
    auto listed = request(handle, session, "tools/list", params, options().list_tools);
    if (!listed) return std::unexpected(listed.error());
    const Json& r = *listed;
    if (r.is_object() && r.contains("tools") && r["tools"].is_array()) {
      for (const Json& t : r["tools"]) {
        McpTool tool;
        if (t.is_object()) {
          if (t.contains("name") && t["name"].is_string()) tool.name = t["name"].get<std::string>();
          if (t.contains("description") && t["description"].is_string()) tool.description = t["description"].get<std::string>();
          if (t.contains("inputSchema")) tool.input_schema = t["inputSchema"];
          auto a = t.find("annotations");
          // A tool counts as read-only just when the hint is the boolean true; a missing hint or
          // the text "true" does not count.
          tool.read_only = a != t.end() && a->is_object() && a->contains("readOnlyHint") &&
                           (*a)["readOnlyHint"].is_boolean() && (*a)["readOnlyHint"].get<bool>();
        }
        tools.push_back(std::move(tool));
      }
    }
    auto next = r.is_object() ? r.find("nextCursor") : r.end();
    if (!r.is_object() || next == r.end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
  }
  std::unique_lock lock(handle.tools_lock);
  handle.tools = std::move(tools);
  return {};
}

// Opens the session, shakes hands and reads the tools, in that order. An entry without a command
// line is taken as a remote server, for which nothing is started and the address is checked first.
std::expected<void, std::string> connect_server(const HandlePtr& handle) {
  std::shared_ptr<McpSession> session;
  if (handle->entry.argv.empty()) {
    if (!http_address(handle->entry.url)) return std::unexpected("not an http(s) address: " + handle->entry.url);
    session = std::make_shared<McpSession>();
    session->remote = true;
    session->host_client = handle->entry.source == "VELK";
    session->sandbox = handle->sandbox;
  } else {
    auto local = open_local(handle);
    if (!local) return std::unexpected(local.error());
    session = std::move(*local);
  }
  {
    std::unique_lock lock(handle->session_lock);
    // Set before the handshake, so whoever reads the handle's session can meet one whose version
    // is not agreed yet.
    handle->session = session;
  }
  if (auto shaken = handshake(*handle, session); !shaken) return shaken;
  session->tools_changed.store(false);  // the list read now is the newest
  return refresh_tools(*handle, session);
}

}  // namespace velk::code::mcp
