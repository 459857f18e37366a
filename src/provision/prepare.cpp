// The OS preparation run: the script goes to a root shell in the sandbox, its marker and apt status
// lines become the progress record's step, fraction and detail.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "provision/config.hpp"
#include "provision/pipes.hpp"
#include "provision/progress.hpp"
#include "provision/provision.hpp"
#include "runtime/child_process.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/texts.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "util/output_decode.hpp"
#include "util/process.hpp"
#include "util/tasks.hpp"

namespace velk::provision {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until end of file. A read broken off by a signal is tried again; any other error ends the
// loop just as end of file does, so the caller gets what had arrived by then.
std::string read_rest(int fd) {
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Cuts to at most `limit` characters (UTF-8), with "…" when cut.
std::string cut_chars(std::string_view text, std::size_t limit) {
  // UTF-8 continuation bytes are skipped and the cut falls on the first byte of the next
  // character, so none is split: with limit 2, "aäb" stops at byte 3 and gives "aä…". A text of
  // exactly `limit` characters comes back whole.
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

}  // namespace

std::expected<void, std::string> run_preparation(const sandbox::SandboxHandle& sandbox) {
  update_progress(sandbox, [](sandbox::SandboxProgress& p) {
    p.phase = sandbox::Phase::os_step;
    p.step = "prepare";
    p.fraction = 0.10f;
    p.detail.clear();
  });
  const Config cfg = config();
  auto script = cfg.prepare_script(cfg.time_zone ? cfg.time_zone() : std::string());
  if (!script) return std::unexpected(script.error());
  std::string text;
  text.reserve(script->size());
  for (std::size_t i = 0; i < script->size(); ++i) {
    // Only the \r of a \r\n pair is dropped, so "a\r\nb" reaches the shell as "a\nb"; a lone \r
    // stays.
    if ((*script)[i] == '\r' && i + 1 < script->size() && (*script)[i + 1] == '\n') continue;
    text.push_back((*script)[i]);
  }
  runtime::ensure_running();
  util::Command command = runtime::sandbox_command_with_timeout("root", cfg.prepare_limit);
  runtime::SpawnOptions options;
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto child = runtime::spawn(command, options);
  if (!child) return std::unexpected(fmt::format("Failed to start the sandbox shell: {}", child.error()));
  if (child->out < 0) return std::unexpected(std::string("sandbox stdout unavailable"));
  if (child->err < 0) return std::unexpected(std::string("sandbox stderr unavailable"));

  util::SigpipeBlock no_sigpipe;
  // The script is fed from its own thread while this one reads stdout; a shell whose full output
  // pipe nobody empties would stop reading its input, and both sides would wait. Closing the
  // descriptor gives the shell its end of input.
  std::jthread writer = util::start_thread("prepare feed", [fd = child->in, &text] {
    util::SigpipeBlock block;
    write_all(fd, text);
    ::close(fd);
  });
  // The feeding thread closes this descriptor, so the record no longer names it.
  child->in = -1;
  std::string errors;
  // `errors` belongs to this thread until the join below; it is read only after that.
  std::jthread collector = util::start_thread("prepare errors", [fd = child->err, &errors] { errors = read_rest(fd); });

  sandbox_os::OsStepState state;
  std::mutex state_mutex;
  // One deadline covers both the reading and the wait for the exit.
  const auto deadline = Clock::now() + cfg.prepare_limit;
  bool timed_out = false;
  auto take_line = [&](std::string line) {
    std::string decoded = util::decode_output(line);
    while (!decoded.empty() && decoded.back() == '\r') decoded.pop_back();
    std::lock_guard lock(state_mutex);
    if (!sandbox_os::parse_progress_line(state, decoded)) return;
    update_progress(sandbox, [&](sandbox::SandboxProgress& p) {
      // Before the first step marker the record keeps the phase and step set at the start.
      if (state.step) {
        p.phase = sandbox::Phase::os_step;
        p.step = std::string(sandbox_os::STEPS[*state.step].name);
      }
      p.fraction = state.fraction;
      p.detail = state.detail;
    });
  };
  timed_out = !read_lines_until(child->out, deadline, take_line);
  const int status = end_within(child->pid, deadline, timed_out);
  // A run past the deadline has its own code whatever the status says; a shell ended by signal 9
  // counts as 128 + 9 = 137.
  const int code = timed_out ? util::kTimeoutExitCode : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  writer.join();
  collector.join();
  ::close(child->out);
  if (code == 0) return {};
  std::string why = timed_out ? util::timed_out_sentence(cfg.prepare_limit)
                              : std::string(helpers::trim(util::decode_output(errors)));
  std::string step;
  {
    std::lock_guard lock(state_mutex);
    step = sandbox_os::step_name(state);
  }
  return std::unexpected(sandbox::message("sandbox_build_failed", {step, cut_chars(why, 1500)}));
}

}  // namespace velk::provision
