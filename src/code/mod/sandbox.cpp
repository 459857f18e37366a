#include "code/mod/sandbox.hpp"

#include <unistd.h>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/process.hpp"

namespace velk::code {
namespace {

// spawn is not overridden, since the base class already fails with the same text; the git and task
// variants reach run through their defaults.
class MissingSandbox final : public Sandbox {
 public:
  ShellOutput run(std::string_view, std::uint32_t, const ScriptEnv&) override {
    ShellOutput out;
    out.code = 127;
    out.err = no_sandbox_text();
    return out;
  }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override {
    return std::unexpected(no_sandbox_text());
  }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override {
    return std::unexpected(FileReadError{FileReadError::Kind::other, no_sandbox_text()});
  }
};

}  // namespace

std::expected<std::string, std::string> Sandbox::read_bytes(std::string_view path, std::uint64_t cap) {
  auto bytes = read_file(path, cap);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

SandboxProcess::SandboxProcess(int in, int out, int err, std::function<void()> kill)
    : in_(in), out_(out), err_(err), kill_(std::move(kill)) {}

// Descriptors that were taken are -1 by now and are skipped, so a reader's own descriptor is not
// closed a second time. The pipes close before the program is ended.
SandboxProcess::~SandboxProcess() {
  close_input();
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  kill();
}

void SandboxProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int SandboxProcess::take_output() { return std::exchange(out_, -1); }
int SandboxProcess::take_errors() { return std::exchange(err_, -1); }

void SandboxProcess::kill() {
  // The function is moved out before it is called, so a second kill, such as the destructor's
  // after an explicit one, finds nothing to do.
  if (auto k = std::exchange(kill_, nullptr)) k();
}

std::expected<std::unique_ptr<SandboxProcess>, std::string> Sandbox::spawn(const std::vector<std::string>&) {
  return std::unexpected(no_sandbox_text());
}

std::string no_sandbox_text() {
  return std::string(i18n::pick("No sandbox is set up yet.", "Es ist noch keine Sandbox eingerichtet.",
                                "Todavía no hay ningún sandbox configurado."));
}

std::shared_ptr<Sandbox> missing_sandbox() { return std::make_shared<MissingSandbox>(); }

std::string script_error_text(const ShellOutput& output) {
  std::string_view text = helpers::trim(output.err);
  // Some programs report their failure on standard output, so that is the second choice.
  if (text.empty()) text = helpers::trim(output.out);
  // Ended at its time limit without a word: say so, rather than fail with an empty error. (A script
  // that fails its own check without a word stays silent: callers word that themselves.)
  if (text.empty() && output.code == util::kTimeoutExitCode)
    return std::string(i18n::pick("It did not finish within its time limit and was ended.",
                                  "Es wurde innerhalb seiner Frist nicht fertig und wurde beendet.",
                                  "No terminó dentro de su plazo y se detuvo."));
  // The limit counts characters while the size comparison below counts bytes; the head is a prefix
  // of the text, so it is shorter in bytes exactly when something was cut.
  std::string_view head = helpers::first_chars(text, 2000);
  std::string result(head);
  if (head.size() < text.size()) result += "…";
  return result;
}

std::expected<std::string, std::string> sandbox_sh(Sandbox& sandbox, std::string_view script,
                                                   std::uint32_t timeout_secs, const ScriptEnv& env) {
  ShellOutput output = sandbox.run(script, timeout_secs, env);
  // On success, whatever the script wrote to standard error is dropped.
  if (output.code == 0) return std::move(output.out);
  return std::unexpected(script_error_text(output));
}

std::expected<std::string, std::string> sandbox_sh_git_writable(Sandbox& sandbox, std::string_view script,
                                                                std::uint32_t timeout_secs, const ScriptEnv& env) {
  ShellOutput output = sandbox.run_git_writable(script, timeout_secs, env);
  if (output.code == 0) return std::move(output.out);
  return std::unexpected(script_error_text(output));
}

std::expected<std::string, std::string> read_text_head(Sandbox& sandbox, std::string_view path) {
  std::string quoted = helpers::shell_quote(path);
  // The -f test turns away folders and pipes as well as missing files, so head is not left waiting
  // on a pipe. Its message goes to standard error, where script_error_text picks it up.
  return sandbox_sh(sandbox, "[ -f " + quoted + " ] || { echo 'No such file.' >&2; exit 1; }\nhead -c 60000 " + quoted, 30);
}

}  // namespace velk::code
