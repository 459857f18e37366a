#pragma once
// The one road into the sandbox: a shell script as a user with a time limit, answered with the
// script's output. Scripts go to the resident runner inside the sandbox (runner.py, installed as
// /usr/local/lib/velk/runner after a digest check) over one pipe pair, many in flight at once;
// when the runner cannot be used (local mode, another user, VELK_SANDBOX_CHANNEL=0, a start that
// failed) each script runs as a host process of its own (the direct way).
//
// A script run inside a task's container (runtime::ContainerScope) goes to that container's own
// runner instead ("runner --container", one pipe pair per container, started on its first script,
// in local mode too): it never takes the direct way, and once the container is closed it does not
// run at all ("the task was stopped"). The channel binds runtime's container hooks: a container's
// end is an END to its runner, its release a FREE.
//
// Wire format: the runner greets with "VELK-RUNNER 1\n"; a request is "REQ <id> <user> <timeout s>
// <len>[ <vars len>]\n", the script's bytes and, with the sixth number, the variables as
// "NAME\0value\0" each; an answer is "RES <id> <exit> <timed out 0|1> <out len> <err len>\n" and
// the two outputs' bytes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/confinement.hpp"
#include "util/process.hpp"

namespace velk::sandbox_channel {

using util::CommandOutput;

// Variables for one script's environment, apart from its text.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Runs `script` ("\r\n" becomes "\n") as `user` (checked with runtime::valid_user_name first:
// "invalid user name"). The output of a finished script, also a timed-out one (code 124); an
// error text when the channel failed after the script was handed over, or the direct way could not
// start. A script is never run twice unless it is known not to have started. `variables` (names of
// letters, digits and "_", values without NUL: else "invalid variables") join the script's
// environment through the runner, never its text; only the direct way, which has no runner, sets
// them with export lines in front of the script.
// A user other than root runs the script under `confinement` (no-new-privileges and its seccomp
// filter, applied by the runner).
std::expected<CommandOutput, std::string> run(std::string_view user, std::string_view script,
                                              std::chrono::milliseconds limit, const Variables& variables = {},
                                              runtime::Confinement confinement = runtime::Confinement::command);

// The projects' git settings kept read-only for every task of the sandbox, where it keeps them
// (runtime::keeps_git_settings; elsewhere nothing to do): the guard makes the binds of
// `projects` ("/home/velk/code/<folder>"; of every project when empty) that are missing and
// keeps its daemon running, which makes them again wherever a writer outside the tasks replaced
// a bound file. With `changed` false (a turn's start) nothing more is done where the daemon keeps
// those projects already. Error: why they are not in place.
std::expected<void, std::string> keep_git_settings(const std::vector<std::string>& projects = {}, bool changed = true);
// Runs `script` as velk as run() does, but with the projects' git settings writable: the
// program's own git calls, in a namespace of their own that no task can look into.
std::expected<CommandOutput, std::string> run_git_writable(std::string_view script, std::chrono::milliseconds limit,
                                                           const Variables& variables = {});

// The runner's request for one script (what the channel writes).
std::string request_text(std::uint64_t id, std::string_view user, std::int64_t seconds, std::string_view script,
                         const Variables& variables,
                         runtime::Confinement confinement = runtime::Confinement::command);

// Discards the runner channel (waits for the channel lock).
void reset();
// Discards it only when the lock is free; true when it did.
bool try_drop();
// True while a live runner channel exists (read under the channel lock, without waiting when busy).
bool channel_alive();

// Seconds since the epoch of the latest run().
std::int64_t last_activity();

// True when the output shows that the user does not exist (never for root or exit code 0).
bool is_user_missing(std::string_view user, const CommandOutput& output);

struct AnswerHeader {
  std::uint64_t id = 0;
  std::int32_t exit = 0;
  bool timed_out = false;
  std::uint64_t out_len = 0;
  std::uint64_t err_len = 0;
};
// "RES id exit timedout outlen errlen": exactly six words; the two lengths together at most 512 MiB.
std::optional<AnswerHeader> parse_answer_header(std::string_view line);

// The runner program as installed (the zip of its package behind a first line that starts an
// isolated Python), its SHA-256 (64 lower-case hex digits) and the three-line shell text that
// installs it when the installed file differs.
std::string_view runner_program();
const std::string& runner_digest();
std::string runner_install_script();

// Standard base64 with padding, in one line (util::base64_encode).
std::string encode_base64(std::string_view bytes);
// A value single-quoted for a shell script: each ' written as '\'' (helpers::shell_quote).
std::string shell_quote(std::string_view value);

// Time limits of the channel; tests shorten them.
struct Options {
  std::chrono::milliseconds install_limit{30'000};
  std::chrono::milliseconds greeting_limit{15'000};
  std::chrono::milliseconds answer_grace{15'000};  // beyond the script's own limit
  std::chrono::milliseconds backoff{60'000};       // after three failed starts in a row
  std::chrono::milliseconds end_limit{15'000};     // for a container's runner to answer its end
  // Tests only: the runner as a host program of their own, started without the install step.
  std::optional<util::Command> runner_command;
  // Tests only: the runner of a task container, by its id, likewise.
  std::function<util::Command(const std::string& id)> container_command;
};
// Also forgets the failure count and back-off of earlier starts.
void set_options(Options options);

}  // namespace velk::sandbox_channel
