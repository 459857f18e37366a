/*
 * Runs scripts as a given user in the sandbox, where possible over one long-lived runner process
 * instead of a new command for each script. A run checks its input, wakes the runtime and goes to
 * a task's container, the shared channel or a direct command. On the channel a request registers a
 * waiter under a new id before it is written; a reader thread takes answers off the runner's
 * output and hands each to the waiter with that id, so several requests can be open at once. One
 * mutex guards the shared channel, its start and its back-off.
 */
#include "sandbox_channel/channel.hpp"

#include "sandbox_channel/runner_channel.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "json/json.hpp"
#include "json/json_impl.hpp"
#include "runtime/child_process.hpp"
#include "runtime/confinement.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/output_decode.hpp"
#include "util/service_thread.hpp"

namespace velk::sandbox_channel {

extern const unsigned char kRunnerProgram[];  // the runner's zip, compiled in
extern const std::size_t kRunnerProgramSize;

namespace detail {
namespace {
std::mutex g_options_mutex;
Options g_options;
}  // namespace
Options options() {
  std::lock_guard lock(g_options_mutex);
  return g_options;
}
}  // namespace detail

namespace {
using namespace detail;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 512 MiB for the output and the error text of one answer together. parse_answer_header refuses
// more, which keeps a garbled length from making the reader reserve a huge buffer.
constexpr std::uint64_t kMaxAnswerBytes = 536'870'912;
constexpr const char* kRunnerPath = runtime::kRunnerPath;

// Wall-clock seconds since 1970 of the latest accepted run; 0 until there has been one.
std::atomic<std::int64_t> g_last_activity{0};
std::atomic<std::uint64_t> g_next_id{1};

struct ChannelState {
  std::mutex mutex;  // held for a lookup and for a whole start, never while a request waits
  // While this lies in the future no start is tried and scripts go the direct way. It uses the
  // steady clock, so setting the system time does not stretch or shorten the pause.
  std::optional<Clock::time_point> retry_after;
  std::shared_ptr<RunnerChannel> channel;
  // Failed starts in a row; a successful start, a new back-off and new options set it to zero.
  std::uint32_t failures = 0;
};
ChannelState& state() {
  static ChannelState* s = new ChannelState();  // outlives every thread that may still use it
  return *s;
}

// Reads the runner's output: whole lines and exact blocks.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A line with its "\n"; empty at the end of the stream; an error text on a read error.
  std::expected<std::string, std::string> line() {
    // Each returned line keeps its newline, so a blank line is "\n" and the empty string can only
    // mean the end of the stream. The reader thread relies on that difference.
    for (;;) {
      auto nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(start_, nl + 1 - start_);
        start_ = nl + 1;
        return l;
      }
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        // The stream ended without a newline: what is left is returned once, and the next call
        // returns the empty string.
        std::string rest = buf_.substr(start_);
        start_ = buf_.size();
        return rest;
      }
    }
  }
  // Takes bytes left over from line() first and reads more only when the buffer is used up. A
  // length of 0 returns at once without reading, and a stream that ends early is an error, never a
  // short result.
  std::expected<std::string, std::string> exact(std::uint64_t n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    while (out.size() < n) {
      if (start_ < buf_.size()) {
        std::size_t take = std::min<std::size_t>(buf_.size() - start_, static_cast<std::size_t>(n) - out.size());
        out.append(buf_, start_, take);
        start_ += take;
        continue;
      }
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    }
    return out;
  }

 private:
  std::expected<std::size_t, std::string> fill() {
    // The buffer is emptied only when all of it has been consumed; otherwise new bytes are
    // appended behind the unread ones and start_ stays valid.
    if (start_ > 0 && start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n >= 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      // A read interrupted by a signal is repeated; other errors end the channel.
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
};

std::string trim(std::string_view s) { return std::string(helpers::trim(s)); }

// The body of the reader thread.
void reader(std::unique_ptr<Reader> in, std::shared_ptr<Shared> shared, std::shared_ptr<OneShot> greeting,
            pid_t pid, std::string container) {
  // The first line decides whether the start succeeded. A runner that ends without output gives an
  // empty line here, which counts as an unexpected greeting.
  auto first = in->line();
  bool greeted = false;
  if (!first) {
    greeting->send(std::unexpected(first.error()));
  } else if (first->starts_with("VELK-RUNNER ")) {
    // The empty output only signals success; start_channel looks at whether a value or an error
    // arrived, not at its content.
    greeting->send(CommandOutput{});
    greeted = true;
  } else {
    greeting->send(std::unexpected("unexpected greeting " + json::detail::debug_string(trim(*first))));
  }
  std::string reason;
  if (greeted) {
    for (;;) {
      auto l = in->line();
      if (!l) {
        reason = l.error();
        break;
      }
      if (l->empty()) {
        reason = kClosed;
        break;
      }
      // After a header that cannot be read, nobody knows how many bytes follow, so there is no way
      // to find the next answer and the channel has to end.
      auto head = parse_answer_header(*l);
      if (!head) {
        reason = "garbled answer " + json::detail::debug_string(trim(*l));
        break;
      }
      // The sum cannot overflow, because parse_answer_header has limited both lengths together.
      // The body is read even if nobody waits for it any more, or its bytes would be taken for the
      // next header.
      auto body = in->exact(head->out_len + head->err_len);
      if (!body) {
        reason = body.error();
        break;
      }
      std::string_view bytes(*body);
      CommandOutput out;
      // The lengths count raw bytes, so the split has to come before decoding, which may change
      // the length of a text.
      out.stdout_text = util::decode_output(bytes.substr(0, static_cast<std::size_t>(head->out_len)));
      out.stderr_text = util::decode_output(bytes.substr(static_cast<std::size_t>(head->out_len)));
      out.code = head->exit;
      out.timed_out = head->timed_out;
      std::shared_ptr<OneShot> waiting;
      {
        std::lock_guard lock(shared->pending_mutex);
        // The entry is missing when the request has timed out and ask has removed it; the late
        // answer is then dropped.
        auto it = shared->pending.find(head->id);
        if (it != shared->pending.end()) {
          waiting = it->second;
          shared->pending.erase(it);
        }
      }
      if (waiting) waiting->send(std::move(out));
    }
  }
  // Cleared before the waiters are told, so that one of them starting a new run is not given this
  // dead channel again by get_channel.
  shared->alive.store(false);
  if (greeted) util::logf("SANDBOX", "Befehlsleitung beendet: {}", reason);
  std::map<std::uint64_t, std::shared_ptr<OneShot>> left;
  {
    std::lock_guard lock(shared->pending_mutex);
    // Taking the whole map out under the lock lets the waiters be woken without holding it.
    left.swap(shared->pending);
  }
  for (auto& [id, waiting] : left) waiting->send(std::unexpected(reason));
  in.reset();
  // The runner ends once its input is closed (the channel dropped); a runner that still does not
  // end is killed with its whole process group.
  if (!runtime::wait_child(pid, 5000)) {
    ::kill(-pid, SIGKILL);
    runtime::wait_child(pid, 5000);
  }
  if (greeted && !container.empty()) container_runner_ended(container, shared);
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return util::base64_encode(bytes); }

std::string shell_quote(std::string_view value) { return helpers::shell_quote(value); }

namespace {
std::chrono::seconds whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit);
}
}  // namespace

namespace detail {

// One counter serves all channels, so an id is not used twice in the life of the program. The
// first one is 1.
std::uint64_t next_request_id() { return g_next_id.fetch_add(1); }

// An empty container name means the shared line of the sandbox. The order is: install the runner
// unless the options bring their own command, spawn it, start the reader thread, then wait for the
// greeting. A channel is returned only after the greeting has arrived.
std::expected<std::shared_ptr<RunnerChannel>, std::string> start_channel(const std::string& container,
                                                                       runtime::GitSettings git) {
  // The runner and its installation are the program's own entries, never a task's.
  runtime::ContainerScope outside(nullptr);
  // A copy, so one start works with the same options from beginning to end even if set_options
  // runs meanwhile.
  const Options o = options();
  const bool installed = container.empty() ? o.runner_command.has_value() : static_cast<bool>(o.container_command);
  if (!installed) {
    auto install = util::run_with_timeout(runtime::sandbox_command_with_timeout("root", o.install_limit),
                                          runner_install_script(), o.install_limit);
    if (!install) return std::unexpected(install.error());
    // The exit code is not enough, since the script also exits with 0 when Python is missing. The
    // printed marker decides, and NO_PYTHON gets an error of its own.
    if (install->stdout_text.find("RUNNER_OK") == std::string::npos) {
      if (install->stdout_text.find("NO_PYTHON") != std::string::npos) return std::unexpected(std::string("no python3"));
      return std::unexpected("install: " + trim(install->stderr_text));
    }
  }
  runtime::SpawnOptions spawn_options;
  spawn_options.pipe_stdin = true;
  spawn_options.pipe_stdout = true;
  util::Command command;
  if (!container.empty()) {
    command = o.container_command ? o.container_command(container) : runtime::container_runner_command(container, git);
  } else {
    command = o.runner_command ? *o.runner_command : runtime::sandbox_command("root", {"/usr/bin/python3", "-I", "-u", kRunnerPath});
  }
  auto child = runtime::spawn(command, spawn_options);
  if (!child) return std::unexpected(child.error());
  if (child->in < 0 || child->out < 0) {
    child->close_all();
    return std::unexpected(std::string("no pipes"));
  }
  auto channel = std::make_shared<RunnerChannel>();
  channel->input = child->in;
  channel->pid = child->pid;
  channel->container = container;
  auto greeting = std::make_shared<OneShot>();
  auto in = std::make_unique<Reader>(child->out);
  try {
    // The runner's lines are outside input: the reader gets an alternate signal stack.
    auto held = std::make_shared<std::unique_ptr<Reader>>(std::move(in));
    // A closure that holds a unique_ptr directly cannot be copied; the shared_ptr around it makes
    // this one copyable. The thread is detached and reaps the runner itself, so nobody has to join
    // it.
    util::start_service_thread("velk-sandbox-line", [held, shared = channel->shared, greeting, pid = child->pid,
                                                     container]() mutable {
      reader(std::move(*held), std::move(shared), std::move(greeting), pid, std::move(container));
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::unique_lock lock(greeting->mutex);
  // The condition is tested before the first wait, so a greeting that arrived before this point is
  // not missed.
  greeting->ready.wait_for(lock, o.greeting_limit, [&] { return greeting->value.has_value() || greeting->closed; });
  std::optional<std::string> failure;
  if (!greeting->value) {
    failure = "runner did not answer";
  } else if (!*greeting->value) {
    failure = greeting->value->error();
  }
  if (failure) {
    // Nothing may linger: the reader thread reaps what this ends.
    ::kill(-channel->pid, SIGKILL);
    return std::unexpected(*failure);
  }
  return channel;
}

}  // namespace detail

namespace {

// The live channel, starting one when allowed; none means the direct way.
std::shared_ptr<RunnerChannel> get_channel() {
  ChannelState& st = state();
  std::lock_guard lock(st.mutex);
  // The mutex stays held through a start, so callers arriving at the same time wait and then share
  // the new channel instead of each starting a runner.
  if (st.channel && st.channel->shared->alive.load()) return st.channel;
  st.channel.reset();
  if (st.retry_after && Clock::now() < *st.retry_after) return nullptr;
  auto started = start_channel();
  if (started) {
    st.failures = 0;
    st.retry_after.reset();
    st.channel = *started;
    return st.channel;
  }
  ++st.failures;
  util::logf("SANDBOX", "Befehlsleitung nicht verfügbar ({}): {}", st.failures, started.error());
  // The first two failures leave the next run free to try again; the third starts the back-off. As
  // the counter returns to zero, it takes three more failures after the pause to start another.
  if (st.failures > 2) {
    st.retry_after = Clock::now() + options().backoff;
    st.failures = 0;
  }
  return nullptr;
}

}  // namespace

namespace detail {

// Returns the number of bytes written; fewer than the request holds means the channel is broken.
// The mutex covers the whole loop, because a pipe may take a long request in pieces and a second
// one must not get in between.
std::size_t write_request(RunnerChannel& channel, std::string_view request) {
  util::SigpipeBlock block;  // a runner that went away must not end the program
  std::lock_guard lock(channel.input_mutex);
  std::size_t written = 0;
  while (written < request.size()) {
    ssize_t n = ::write(channel.input, request.data() + written, request.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return written;
}

}  // namespace detail

namespace {

enum class Via { channel, direct };

// Starts a separate command for the script. If the connection to the sandbox was lost, the caches
// are reset, the runtime is started again and the script is tried exactly once more; the second
// result stands, whatever it is.
Result run_direct(std::string_view user, const std::string& script, std::chrono::milliseconds limit) {
  auto once = [&] {
    return util::run_with_timeout(runtime::sandbox_command_with_timeout(user, limit), script, limit);
  };
  auto out = once();
  if (!out) return out;
  if (out->code != 0 && runtime::is_connection_lost(out->stderr_text)) {
    runtime::reset_caches();
    runtime::ensure_running();
    out = once();
  }
  return out;
}

}  // namespace

namespace detail {

// Tries the fixed user id first and lets useradd choose one if that fails. The user name stands
// unquoted in the shell text, so it must have passed valid_user_name. The result is ignored,
// because the run that follows shows whether the user exists now.
void create_user(std::string_view user) {
  util::logf("SANDBOX", "Benutzer '{}' fehlt – lege ihn an", user);
  const std::string create = fmt::format(
      "useradd -m -s /bin/bash -u 31337 {0} 2>/dev/null || useradd -m -s /bin/bash {0}; mkdir -p /home/{0}/workspace; "
      "chown -R {0}:{0} /home/{0}",
      user);
  runtime::ContainerScope outside(nullptr);
  (void)util::run_with_timeout(runtime::sandbox_command("root", {"/bin/sh", "-c", create}), std::nullopt, 20s);
}

// Matches the refusal exactly, unlike is_user_missing, which searches for fragments. Only an exact
// match shows that the script never ran and may be run again.
bool runner_refused_user(std::string_view user, const CommandOutput& out) {
  return out.code == 1 && out.stdout_text.empty() &&
         out.stderr_text == fmt::format("getpwnam({}): no matching entries in passwd\n", user);
}

// Returns nothing only if the request could not be written in full; the caller may then run the
// script another way without running it twice. Once it is fully sent there is always a result: the
// answer, an error when the channel ends, or a timeout.
std::optional<Result> ask(RunnerChannel& channel, std::string_view user, const std::string& script,
                          std::chrono::milliseconds limit, const Variables& variables,
                          runtime::Confinement confinement) {
  const std::uint64_t id = next_request_id();
  auto waiting = std::make_shared<OneShot>();
  {
    // The waiter must be registered before the request is written, as the answer can arrive before
    // the write returns and would otherwise find nobody.
    std::lock_guard lock(channel.shared->pending_mutex);
    channel.shared->pending.emplace(id, waiting);
  }
  // The runner is told whole seconds, rounded down but at least 1: 2500 ms becomes 2 and 400 ms
  // becomes 1.
  const auto secs = std::max<std::int64_t>(1, whole_seconds(limit).count());
  const std::string request = request_text(id, user, secs, script, variables, confinement);
  const std::size_t written = write_request(channel, request);
  if (written < request.size()) {
    // The runner starts a script only once all of its bytes arrived: this one never started.
    {
      std::lock_guard lock(channel.shared->pending_mutex);
      channel.shared->pending.erase(id);
    }
    channel.shared->alive.store(false);
    return std::nullopt;
  }
  std::unique_lock lock(waiting->mutex);
  // The wait uses the unrounded limit plus a grace period, which gives the runner time to report
  // the timeout itself, along with the output so far.
  const auto deadline = Clock::now() + limit + options().answer_grace;
  bool arrived =
      waiting->ready.wait_until(lock, deadline, [&] { return waiting->value.has_value() || waiting->closed; });
  if (arrived && waiting->value) return std::move(*waiting->value);
  if (arrived) return Result(std::unexpected(std::string(kClosed)));
  lock.unlock();
  {
    std::lock_guard plock(channel.shared->pending_mutex);
    channel.shared->pending.erase(id);
  }
  // No answer came even within the grace period. This is reported as an ordinary timed-out result
  // and not as an error, so callers handle both kinds of timeout alike.
  CommandOutput timed;
  timed.stderr_text = util::timed_out_sentence(limit);
  timed.code = util::kTimeoutExitCode;
  timed.timed_out = true;
  return Result(timed);
}

}  // namespace detail

// Builds one header line followed by the script and the variables, each variable as name, zero
// byte, value, zero byte. Id 7, user velk, 30 seconds, the 3-byte script "ls\n" and A=b give "REQ
// 7 velk 30 3 4", as the block "A", zero, "b", zero has 4 bytes.
std::string request_text(std::uint64_t id, std::string_view user, std::int64_t seconds, std::string_view script,
                         const Variables& variables, runtime::Confinement confinement) {
  std::string block;
  for (const auto& [name, value] : variables) {
    block += name;
    block.push_back('\0');
    block += value;
    block.push_back('\0');
  }
  std::string request;
  if (confinement != runtime::Confinement::command) {
    // The block length is written even when it is 0, so that the confinement name keeps its place
    // as the last field.
    request = fmt::format("REQ {} {} {} {} {} {}\n", id, user, seconds, script.size(), block.size(),
                          runtime::confinement_name(confinement));
  } else if (variables.empty()) {
    request = fmt::format("REQ {} {} {} {}\n", id, user, seconds, script.size());
  } else {
    request = fmt::format("REQ {} {} {} {} {}\n", id, user, seconds, script.size(), block.size());
  }
  request += script;
  request += block;
  return request;
}

Result run(std::string_view user, std::string_view script_in, std::chrono::milliseconds limit,
           const Variables& variables, runtime::Confinement confinement) {
  // The name goes unquoted into the request header and into the script of create_user, so it has
  // to be checked before anything else happens.
  if (!runtime::valid_user_name(user)) return std::unexpected(std::string("invalid user name"));
  for (const auto& [name, value] : variables) {
    const bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                       });
    // Names stand unquoted in the export lines of the direct way, and a zero byte ends a value in
    // the request block. One bad variable rejects the whole run before anything starts.
    if (!plain || value.find('\0') != std::string::npos) return std::unexpected(std::string("invalid variables"));
  }
  std::string script;
  script.reserve(script_in.size());
  for (std::size_t i = 0; i < script_in.size(); ++i) {
    // Drops a carriage return only in front of a newline, so Windows line ends become plain ones
    // and a single carriage return inside the script stays.
    if (script_in[i] == '\r' && i + 1 < script_in.size() && script_in[i + 1] == '\n') continue;
    script.push_back(script_in[i]);
  }
  g_last_activity.store(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  runtime::ensure_running();

  // A run inside a task's container never touches the shared channel. It gets the script without
  // export lines, as the variables are passed separately.
  if (auto box = runtime::current_container()) return run_contained(*box, user, script, limit, variables, confinement);

  const char* switch_value = std::getenv("VELK_SANDBOX_CHANNEL");
  // Only the exact value "0" turns the channel off; unset, empty or other values leave it on.
  const bool use_channel = runtime::active_kind() != runtime::Kind::local && (user == "root" || user == "velk") &&
                           !(switch_value != nullptr && std::string_view(switch_value) == "0");
  Result result = std::unexpected(std::string());
  Via via = Via::direct;
  std::shared_ptr<RunnerChannel> channel = use_channel ? get_channel() : nullptr;
  bool done = false;
  if (channel) {
    if (auto answered = ask(*channel, user, script, limit, variables, confinement)) {
      via = Via::channel;
      done = true;
      result = std::move(*answered);
    }
  }
  // The direct way has no runner to carry the variables: they stand in front of the script.
  std::string with_exports;
  for (const auto& [name, value] : variables) with_exports += "export " + name + "=" + shell_quote(value) + "\n";
  with_exports += script;
  if (!done) result = run_direct(user, with_exports, limit);
  if (!result) return result;

  // A missing user: the runner's own refusal means nothing ran, so the direct way may try.
  if (is_user_missing(user, *result)) {
    // After a direct run the user can be created at once. After a channel run the marker may come
    // from the script's own output, and then the result is returned as it is, because a second run
    // would repeat the script's effects.
    if (via == Via::channel) {
      if (!runner_refused_user(user, *result)) return result;
      result = run_direct(user, with_exports, limit);
      if (!result || !is_user_missing(user, *result)) return result;
    }
    create_user(user);
    return util::run_with_timeout(runtime::sandbox_command_with_timeout(user, limit), with_exports, limit);
  }
  return result;
}

// Waits for a start in progress, since that holds the mutex to its end, so it must not be called
// from within a start. Runs that already hold the channel keep their own reference to it until
// they finish.
void reset() {
  ChannelState& st = state();
  std::lock_guard lock(st.mutex);
  st.channel.reset();
}

// Like reset, but gives up with false instead of waiting when the mutex is taken.
bool try_drop() {
  ChannelState& st = state();
  std::unique_lock lock(st.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  st.channel.reset();
  return true;
}

bool channel_alive() {
  ChannelState& st = state();
  std::unique_lock lock(st.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;  // a start or a lookup is under way: in use
  return st.channel && st.channel->shared->alive.load();
}

std::int64_t last_activity() { return g_last_activity.load(); }

// Looks for known messages in both streams, since the tools differ in where and in which language
// they report this. Success and root are never taken for a missing user.
bool is_user_missing(std::string_view user, const CommandOutput& output) {
  if (output.code == 0 || user == "root") return false;
  for (std::string_view marker : {"getpwnam", "WSL_E_USER_NOT_FOUND", "Benutzer nicht gefunden",
                                  "unable to find user", "no matching entries in passwd",
                                  "failed to parse reuid"}) {
    if (output.stdout_text.find(marker) != std::string::npos || output.stderr_text.find(marker) != std::string::npos)
      return true;
  }
  return false;
}

// Expects exactly six fields: "RES 7 0 1 5 3" is request 7, exit code 0, timed out, 5 bytes of
// output and 3 of error text. Only "1" counts as timed out, and the exit code may be negative. Any
// other shape gives nothing, which ends the channel.
std::optional<AnswerHeader> parse_answer_header(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  if (parts.size() != 6 || parts[0] != "RES") return std::nullopt;
  auto unsigned_number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // from_chars does not accept a leading plus sign, so one is removed; a lone "+" is then empty
    // and refused.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto out_len = unsigned_number(parts[4]);
  auto err_len = unsigned_number(parts[5]);
  // Subtracting from the limit avoids adding two unchecked 64-bit numbers, whose sum could wrap
  // around to a small value.
  if (!out_len || !err_len || *out_len > kMaxAnswerBytes || *err_len > kMaxAnswerBytes - *out_len) return std::nullopt;
  auto id = unsigned_number(parts[1]);
  if (!id) return std::nullopt;
  std::string_view e = parts[2];
  if (e.starts_with('+')) e.remove_prefix(1);
  std::int32_t exit = 0;
  auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), exit);
  if (e.empty() || ec != std::errc() || p != e.data() + e.size()) return std::nullopt;
  return AnswerHeader{*id, exit, parts[3] == "1", *out_len, *err_len};
}

// Static bytes: a channel can still be starting on a background task while the process exits.
std::string_view runner_program() {
  return std::string_view(reinterpret_cast<const char*>(kRunnerProgram), kRunnerProgramSize);
}

// Computed on the first call and kept. The digits are lower case because the install script
// compares them as text with what sha256sum prints.
const std::string& runner_digest() {
  static const std::string* digest = new std::string([] {
    unsigned char md[32];
    unsigned int len = 0;
    std::string_view t = runner_program();
    EVP_Digest(t.data(), t.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", md[k]);
    return hex;
  }());
  return *digest;
}

// Writes the runner only if the file's checksum differs, so a repeated start leaves a matching
// file alone. The new content is built beside the old file and then renamed over it, so a runner
// starting meanwhile does not read a half-written one. Doubled braces are fmt's way of writing
// single ones.
std::string runner_install_script() {
  return fmt::format(
      "[ -x /usr/bin/python3 ] || {{ echo NO_PYTHON; exit 0; }}\n"
      "f={0}; if [ \"$(sha256sum < $f 2>/dev/null | cut -c1-64)\" != {1} ]; then mkdir -p /usr/local/lib/velk && "
      "echo {2} | base64 -d > $f.new && chmod 755 $f.new && mv -f $f.new $f; fi\n"
      "echo RUNNER_OK\n",
      kRunnerPath, shell_quote(runner_digest()), encode_base64(runner_program()));
}

void set_options(Options o) {
  {
    std::lock_guard lock(g_options_mutex);
    // This lock must be released before the state's is taken: get_channel holds the state mutex
    // while it reads the options, so nesting them the other way round here could deadlock.
    g_options = o;
  }
  // New options start without the back-off of earlier failures.
  ChannelState& st = state();
  std::lock_guard lock(st.mutex);
  st.failures = 0;
  st.retry_after.reset();
}

namespace {
// The runtime discards the channel through these when it resets or stops.
const bool g_hooks_installed = [] {
  runtime::set_channel_hooks(runtime::ChannelHooks{[] { reset(); }, [] { try_drop(); }});
  return true;
}();
}  // namespace

}  // namespace velk::sandbox_channel
