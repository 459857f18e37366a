// Tar streams between the host and the sandbox, and the member check of the user's archives.
#include "provision/tar_stream.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <thread>

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "provision/pipes.hpp"
#include "runtime/child_process.hpp"
#include "runtime/rootfs.hpp"
#include "util/output_decode.hpp"
#include "util/tasks.hpp"

namespace velk::provision {
namespace fs = std::filesystem;

// One thread feeds standard input, another drains standard error, and the caller waits for the
// exit. Done in turn, these could deadlock: the child blocks on a full error pipe while the feed
// blocks on a full input pipe. The error return covers a failed start only; a timeout or a bad
// exit code comes back inside the result.
std::expected<PipedResult, std::string> run_piped(const util::Command& command, const std::function<void(int)>& feed,
                                                  int out_fd, std::chrono::milliseconds limit) {
  runtime::SpawnOptions options;
  options.pipe_stdin = true;
  options.stdout_fd = out_fd;
  options.pipe_stderr = true;
  auto child = runtime::spawn(command, options);
  if (!child) return std::unexpected(child.error());
  util::SigpipeBlock no_sigpipe;
  // `feed` is captured by reference, which holds because the thread is joined before this function
  // returns. The close after it gives the child its end of input.
  std::jthread writer = util::start_thread("tar feed", [fd = child->in, &feed] {
    util::SigpipeBlock block;
    feed(fd);
    ::close(fd);
  });
  PipedResult result;
  std::jthread collector = util::start_thread("tar errors", [fd = child->err, &result] {
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past 1 MiB the text is dropped but reading goes on, so a talkative child does not stall on
      // a full pipe.
      if (result.errors.size() < (1u << 20)) result.errors.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  int status = 0;
  if (!runtime::wait_child(child->pid, static_cast<int>(limit.count()), &status)) {
    ::kill(-child->pid, SIGKILL);
    runtime::wait_child(child->pid, 5000, &status);
    result.timed_out = true;
    result.code = util::kTimeoutExitCode;
  } else {
    // Death by a signal is reported the shell's way: SIGKILL (9) gives 137.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  writer.join();
  // The collector appends to `result.errors`, so it must have ended before the result is returned.
  collector.join();
  return result;
}

std::optional<std::string> failure_of(const std::expected<PipedResult, std::string>& run) {
  if (!run) return run.error();
  if (run->timed_out) return std::string("timeout");
  // A program that fails silently yields an empty text, still a failure: test the optional, not
  // its text.
  if (run->code != 0) return std::string(helpers::trim(util::decode_output(run->errors)));
  return std::nullopt;
}

std::optional<std::string> creation_failure_of(const std::expected<PipedResult, std::string>& run) {
  if (run && !run->timed_out && run->code == 1) return std::nullopt;
  return failure_of(run);
}

void feed_file(std::istream& in, int fd) {
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the stream's fail state yet delivers bytes, so the count decides:
    // 100000 bytes go out as 65536 and 34464.
    if (in.gcount() <= 0) break;
    write_all(fd, std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
}

std::expected<void, std::string> check_archive_below(const fs::path& archive, std::string_view top, std::string_view what) {
  auto scan = runtime::rootfs::scan(archive);
  if (!scan) return std::unexpected(scan.error());
  auto listed = util::run_with_timeout(util::Command{"tar", {"-tf", archive.string()}, {}, {}}, std::nullopt,
                                       std::chrono::minutes(10));
  if (!listed) return std::unexpected(listed.error());
  if (listed->code != 0) return std::unexpected(std::string(helpers::trim(listed->stderr_text)));
  // The slash keeps siblings out: with top "workspace", "workspace/a" passes and "workspace2/a" is
  // refused.
  const std::string below = std::string(top) + "/";
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view name = rest.substr(0, nl);
    if (!name.empty() && name != top && !name.starts_with(below)) {
      return std::unexpected(fmt::format("backup member outside {}: {}", what, name));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace velk::provision
