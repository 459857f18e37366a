#pragma once
// The one way the code operations reach the sandbox: run a shell script as the sandbox user, and
// move whole files in and out. The program hands in the sandbox it runs; tests hand in their own.
#include <cstdint>
#include <expected>
#include <memory>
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

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // Runs `script` with POSIX sh as the sandbox user "velk"; the script states its own folder.
  virtual ShellOutput run(std::string_view script, std::uint32_t timeout_secs, const ScriptEnv& env) = 0;
  ShellOutput run(std::string_view script, std::uint32_t timeout_secs) { return run(script, timeout_secs, {}); }
  // Replaces the file at the sandbox path with `content`, creating its parent folders.
  virtual std::expected<void, std::string> write_file(std::string_view path, std::string_view content) = 0;
  // The file's bytes; an error for a missing file or one larger than `cap` bytes.
  virtual std::expected<std::string, std::string> read_bytes(std::string_view path, std::uint64_t cap) = 0;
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

// The error text sandbox_sh makes of a failed run.
std::string script_error_text(const ShellOutput& output);

// The first 60000 bytes of a sandbox file as text, or an error.
std::expected<std::string, std::string> read_text_head(Sandbox& sandbox, std::string_view path);

}  // namespace velk::code
