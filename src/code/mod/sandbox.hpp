#pragma once
// The one way the code operations reach the sandbox: run a shell script as the sandbox user, and
// move whole files in and out. The program hands in the sandbox it runs; tests hand in their own.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code {

struct ShellOutput {
  std::string out;
  std::string err;
  std::uint64_t ms = 0;
  int code = 0;  // 124 after the time limit, 127 with a text in `err` when there is no sandbox
};

// Variables handed to one script through its environment: values that must never stand in the
// script's text (an access token, say).
using ScriptEnv = std::vector<std::pair<std::string, std::string>>;

// Why a file could not be read. Callers decide on the kind, never on words of the text.
struct FileReadError {
  enum class Kind { missing, too_large, other };
  Kind kind = Kind::other;
  std::string text;
};

// A program running inside the sandbox with its three standard streams as pipes. Whoever reads a
// stream takes its descriptor (and closes it when done); the rest close with the object. Dropping
// the object ends the program when it still runs.
class SandboxProcess {
 public:
  SandboxProcess(int in, int out, int err, std::function<void()> kill);
  ~SandboxProcess();
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  // The write end of its standard input (-1 once closed).
  int input() const { return in_; }
  void close_input();
  // Hands the read end of its standard output or error over to the caller (-1 the second time).
  int take_output();
  int take_errors();
  // Ends the program and everything it started in its group; again does nothing.
  void kill();

 private:
  int in_ = -1, out_ = -1, err_ = -1;
  std::function<void()> kill_;
};

// How the host sees a file of the sandbox: enough to tell that it changed since it was read.
struct FileStamp {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A folder of the sandbox that the host holds as one of its own: its path inside the sandbox and
// the same folder on the host. Below it the host may read files itself, never through a link.
struct HostFolder {
  std::string inside;   // absolute, without a trailing slash
  std::string on_host;  // absolute
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // Runs `script` with POSIX sh as the sandbox user "velk"; the script states its own folder.
  virtual ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) = 0;
  ShellOutput run(std::string_view script, std::uint32_t timeout_secs) { return run(script, timeout_secs, {}); }
  // Replaces the file at the sandbox path with `content`, creating its parent folders.
  virtual std::expected<void, std::string> write_file(std::string_view path, std::string_view content) = 0;
  // The file's bytes; an error, by kind, for a missing file or one larger than `cap` bytes.
  virtual std::expected<std::string, FileReadError> read_file(std::string_view path, std::uint64_t cap) = 0;
  // The same with the error's text alone.
  std::expected<std::string, std::string> read_bytes(std::string_view path, std::uint64_t cap);
  // Starts `argv` inside the sandbox as the sandbox user (after making sure the sandbox runs), with
  // pipes for its standard streams. Error: the system's reason. Without a sandbox: no_sandbox_text().
  virtual std::expected<std::unique_ptr<SandboxProcess>, std::string> spawn(const std::vector<std::string>& argv);
  // The shell lines (each ending ";" and a line feed) that give a program started by spawn the
  // desktop session's display, locale and PATH; empty where there is no desktop.
  virtual std::string desktop_prefix() { return {}; }
  // The stamp of the file at an absolute sandbox path, looked at without running anything in the
  // sandbox; none where that cannot tell (then only a read tells).
  virtual std::optional<FileStamp> file_stamp(std::string_view /*path*/) { return std::nullopt; }
  // The folder of the sandbox the host holds (its home, where the host keeps it); none where the
  // host sees none of it (the virtual machine, local mode).
  virtual std::optional<HostFolder> host_folder() { return std::nullopt; }
  // The git settings of the project ("/home/velk/code/<folder>") read-only for every task as they
  // are now (its submodules and worktrees, what a writer outside the tasks replaced), where the
  // sandbox keeps them so; nothing to do elsewhere. `changed`: after the user's own change (every
  // bind looked at); else a turn's start, which the sandbox's own watch of kept projects spares
  // the look. Error: why they are not kept.
  virtual std::expected<void, std::string> keep_git_settings(std::string_view /*project*/, bool /*changed*/ = true) {
    return {};
  }
  // `run` with the projects' git settings writable: the program's own git calls.
  virtual ShellOutput run_git_writable(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) {
    return run(script, timeout_secs, env);
  }
  // `run` in a container of its own, as a task's commands run (every project's git settings and
  // the home's read-only, the desktop's files too), ended with the script: what the window's git
  // starts on the user's behalf (hooks, a transport's or merge driver's program) has a task's
  // reach and no more, and nothing of it outlives the call.
  virtual ShellOutput run_as_task(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) {
    return run(script, timeout_secs, env);
  }
};

// The answer of a program that has no sandbox: every script ends with 127 and the localized
// "no sandbox is set up" text; file moves fail with the same text.
std::shared_ptr<Sandbox> missing_sandbox();
// That text, in the user's language.
std::string no_sandbox_text();

// Runs a script and turns its outcome into its standard output (exit code 0, unchanged) or an
// error text: standard error trimmed, else standard output trimmed, cut to 2000 characters with
// "…" appended when longer.
std::expected<std::string, std::string> sandbox_sh(Sandbox& sandbox, std::string_view script,
                                                   std::uint32_t timeout_secs, const ScriptEnv& env = {});

// The same with the projects' git settings writable: the user's own changes through the window
// (a folder renamed or removed, a file uploaded), never a task's.
std::expected<std::string, std::string> sandbox_sh_git_writable(Sandbox& sandbox, std::string_view script,
                                                                std::uint32_t timeout_secs, const ScriptEnv& env = {});

// The error text sandbox_sh makes of a failed run.
std::string script_error_text(const ShellOutput& output);

// The first 60000 bytes of a sandbox file as text, or an error.
std::expected<std::string, std::string> read_text_head(Sandbox& sandbox, std::string_view path);

}  // namespace velk::code
