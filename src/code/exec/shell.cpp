#include "code/exec/shell.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/web.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/unicode.hpp"
#include "helpers/regex.hpp"
#include "sandbox/command.hpp"
#include "shell_read/verdicts.hpp"
#include "util/tasks.hpp"

namespace velk::code::exec {
namespace {

using tools::attr;
using tools::attr_num;
using tools::attr_true;

constexpr std::string_view kCwdDir = "/home/velk/.velk-code/cwd/";

const char* const kDevServerWords[] = {"http.server", "npm run dev", "npm start", "npm run start", "yarn dev",
                                       "pnpm dev",    "npx vite",    "npx serve", "live-server",   "php -s ",
                                       "flask run",   "uvicorn ",    "nodemon ",  "next dev",      "rails s",
                                       "manage.py runserver"};

// Shows a running command's output in its tool message, at most every 300 ms.
class LiveOutput {
 public:
  LiveOutput(TurnContext& ctx, const Msg& msg) : ctx_(ctx), msg_(msg) {
    if (!msg_.id.empty()) thread_ = util::start_thread("live output", [this] { loop(); });
  }
  ~LiveOutput() { finish(); }

  void add(std::string_view line) {
    if (msg_.id.empty()) return;
    std::lock_guard lock(mutex_);
    text_ += line;
    text_ += '\n';
    dirty_ = true;
    wake_.notify_one();
  }

  // Ends without a further update.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return done_ || dirty_; });
      if (done_) return;
      auto due = last + std::chrono::milliseconds(300);
      if (wake_.wait_until(lock, due, [&] { return done_; })) return;
      dirty_ = false;
      Msg shown = msg_;
      shown.output = tools::cut_middle(tools::strip_ansi(text_), 12000);
      lock.unlock();
      // The window follows the output through events; the session file is written once, with the
      // finished message.
      emit_msg_event(ctx_.session_id, shown);
      last = std::chrono::steady_clock::now();
      lock.lock();
    }
  }

  TurnContext& ctx_;
  Msg msg_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string text_;
  bool dirty_ = false;
  bool done_ = false;
  std::jthread thread_;
};

std::string job_file(std::string_view id, std::string_view ext) {
  return std::string(kJobsDir) + "/" + std::string(id) + std::string(ext);
}

}  // namespace

std::string shell_run_text(const ShellRun& run, std::uint64_t limit) {
  std::string text = tools::strip_ansi(run.out);
  if (run.timed_out) {
    text += fmt::format(
        "\n\n[stopped after {} s \u2013 start long-running programs (servers, watchers) with background=\"true\"]", limit);
  }
  if (!helpers::trim(run.err).empty()) text += tools::strip_ansi(run.err);
  return tools::cut_middle(text, 2'000'000);
}

namespace {

ToolOutput run_result(const ShellRun& run, std::uint64_t limit) {
  std::string text = shell_run_text(run, limit);
  if (helpers::trim(text).empty()) return {fmt::format("(no output, exit code {})", run.code), run.code == 0};
  if (run.code == 0) return {std::move(text), true};
  return {text + fmt::format("\n[exit code {}]", run.code), false};
}

ToolOutput start_background(TurnContext& ctx, std::string_view command) {
  std::string id = "bg" + new_id().substr(0, 6);
  std::string body = bash_script(ctx.project, command);
  std::string delimiter = heredoc_delimiter("VELK_BG_EOF", body);
  std::string d(kJobsDir);
  std::string first(helpers::first_chars(first_line(command), 200));
  std::string script = "mkdir -p " + d + "\n";
  script += "cat > " + job_file(id, ".sh") + " <<'" + delimiter + "'\n" + body;
  if (!body.ends_with('\n')) script += '\n';
  script += delimiter + "\n";
  // The third line names the project folder, so deleting the folder ends its jobs.
  script += "printf '%s\\n%s\\n%s\\n' " + q(ctx.session_id) + " " + q(first) + " " + q(ctx.project) + " > " +
            job_file(id, ".meta") + "\n";
  script += "nohup setsid sh -c 'sh \"$1\"; echo $? > \"$2\"' velk-bg " + job_file(id, ".sh") + " " +
            job_file(id, ".exit") + " > " + job_file(id, ".log") + " 2>&1 < /dev/null &\n";
  script += "echo $! > " + job_file(id, ".pid") + "\n";
  script += "sleep 3\n";
  script += "tail -c 4000 " + job_file(id, ".log");
  auto started = sandbox_sh(*ctx.sandbox, script, 30);
  if (!started) return {started.error(), false};
  return {"Started in the background as id=\"" + id + "\". First output:\n" + tools::strip_ansi(*started) +
              "\n(Read more with <bash_output id=\"" + id + "\"/>, stop it with <kill id=\"" + id + "\"/>.)",
          true};
}

// A line that passes the permission gate as read-only may run git: there, git runs none of the
// programs the repository's configuration names (the repositories that "-C", "--git-dir" and
// "--work-tree" point to included).
std::string git_guard_for(std::string_view command) {
  bool git = false;
  std::vector<std::string> places;
  for (auto& place : shell_read::read_only_git_places(helpers::trim(command))) {
    git = true;
    if (!place.empty()) places.push_back(std::move(place));
  }
  return git ? git_guard_lines(places, true) : std::string();
}

}  // namespace

std::string bash_script(std::string_view project, std::string_view command, std::optional<std::string_view> cwd) {
  sandbox::DesktopSeam desktop = sandbox::desktop_seam();
  std::string folder = q(project);
  std::string script = desktop.env_prefix();
  if (!script.empty() && !script.ends_with('\n')) script += '\n';
  script +=
      "export TERM=dumb NO_COLOR=1 CI=1 GIT_PAGER=cat PAGER=cat FORCE_COLOR=0 npm_config_yes=true "
      "PIP_DISABLE_PIP_VERSION_CHECK=1\n";
  script += "cd " + folder + " || exit 1\n";
  if (cwd) {
    std::string file = q(*cwd);
    script += "d=$(cat " + file + " 2>/dev/null)\n";
    script += "case \"$d\" in " + folder + "|" + folder + "/*) [ -d \"$d\" ] && cd \"$d\";; esac\n";
  }
  script += git_guard_for(command);
  std::string body = desktop.pin_display(std::string(command));
  if (!body.ends_with('\n')) body += '\n';
  if (cwd) {
    std::string file = q(*cwd);
    body += "__velk_rc=$?\n";
    body += "mkdir -p \"$(dirname " + file + ")\" 2>/dev/null; case \"$PWD\" in " + folder + "|" + folder +
            "/*) pwd > " + file + ";; *) printf '%s\\n' " + folder + " > " + file + ";; esac\n";
    body += "exit $__velk_rc\n";
  }
  // A delimiter of its own per script: a command that holds a line equal to a fixed delimiter
  // would end the document early and run the rest in the outer shell.
  std::string delimiter = heredoc_delimiter("VELK_CMD_EOF", body);
  script += "f=$(mktemp /tmp/velk-cmd.XXXXXX)\n";
  script += "cat > \"$f\" <<'" + delimiter + "'\n" + body + delimiter + "\n";
  script += "bash \"$f\" < /dev/null 2>&1\ncode=$?\nrm -f \"$f\"\nexit $code\n";
  return script;
}

bool is_dev_server(std::string_view command) {
  for (std::string_view line : helpers::split_on(command, "\n")) {
    std::string_view t = helpers::trim_end(line);
    if (t == "&") return true;
    if (t.ends_with('&') && !t.ends_with("&&") && !t.ends_with(">&")) return true;
  }
  std::string lower = helpers::to_lower(command);
  for (const char* word : kDevServerWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::expected<std::string, std::string> check_job_id(std::string_view id) {
  std::string t = trimmed(id);
  bool valid = t.size() >= 2 && t.size() <= 12 && t.starts_with("bg");
  for (char c : t) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) valid = false;
  }
  if (!valid) return std::unexpected("Unknown process id: " + t);
  return t;
}

std::string cwd_file(std::string_view session_id) {
  std::string name;
  for (char c : session_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') name += c;
  }
  return std::string(kCwdDir) + name;
}

std::pair<std::string, bool> kill_background(Sandbox& sandbox, std::string_view id_text) {
  auto id = check_job_id(id_text);
  if (!id) return {id.error(), false};
  std::string script = "p=$(cat " + job_file(*id, ".pid") + " 2>/dev/null) || { echo 'unknown'; exit 0; }\n" +
                       "kill -TERM -$p 2>/dev/null; kill -TERM $p 2>/dev/null; sleep 1; kill -KILL -$p "
                       "2>/dev/null; rm -f " +
                       job_file(*id, ".pid") + "; echo stopped";
  auto out = sandbox_sh(sandbox, script, 20);
  if (!out) return {out.error(), false};
  return {"Process " + *id + ": " + trimmed(*out), true};
}

ShellRun run_foreground(TurnContext& ctx, std::string_view command, std::uint32_t limit_secs) {
  std::string script = bash_script(ctx.project, command);
  ShellRunner shell = ctx.shell ? ctx.shell : sandbox_shell_runner();
  std::atomic<bool> never{false};
  return shell(script, std::chrono::seconds(limit_secs), {}, never);
}

ToolOutput run_bash(TurnContext& ctx, const ToolCall& call, const Msg& msg) {
  std::string command = trimmed(call.body);
  if (command.empty()) return {"<bash> needs a command", false};
  if (attr_true(call, "background") || is_dev_server(command)) return start_background(ctx, command);
  std::uint64_t limit = std::clamp<std::uint64_t>(attr_num(call, "timeout").value_or(120), 5, 600);
  if (!attr_num(call, "timeout")) limit = 120;

  std::string script = bash_script(ctx.project, command, cwd_file(ctx.session_id));
  for (std::size_t at = script.find("\r\n"); at != std::string::npos; at = script.find("\r\n", at)) script.erase(at, 1);
  ShellRunner shell = ctx.shell ? ctx.shell : sandbox_shell_runner();
  static const std::atomic<bool> kNever{false};
  const std::atomic<bool>& stop = ctx.live ? ctx.live->cancel : kNever;
  ShellRun run;
  {
    LiveOutput live(ctx, msg);
    run = shell(script, std::chrono::seconds(limit), [&](std::string_view line) { live.add(line); }, stop);
  }
  if (run.stopped) return {"Stopped by the user.", false, Said{"code_stopped_by_user", {}}};
  return run_result(run, limit);
}

ToolOutput bash_output(TurnContext& ctx, const ToolCall& call) {
  auto id = check_job_id(attr(call, "id"));
  if (!id) return {id.error(), false};
  std::string filter(attr(call, "filter"));
  std::optional<helpers::Regex> pattern;
  if (!helpers::trim(filter).empty()) {
    auto compiled = helpers::Regex::compile(filter);
    if (!compiled) return {"filter is no valid regex: " + compiled.error(), false};
    pattern = std::move(*compiled);
  }
  std::string log = job_file(*id, ".log");
  std::string script = "[ -f " + log + " ] || { echo 'unknown'; exit 0; }\n";
  script += "if kill -0 $(cat " + job_file(*id, ".pid") +
            " 2>/dev/null) 2>/dev/null; then echo 'running'; else echo \"exited $(cat " + job_file(*id, ".exit") +
            " 2>/dev/null)\"; fi\n";
  script += "size=$(stat -c %s " + log + "); off=$(cat " + job_file(*id, ".off") + " 2>/dev/null || echo 0); ";
  if (attr_true(call, "all")) script += "off=0; ";
  script += "[ \"$off\" -gt \"$size\" ] && off=0\n";
  script += "echo \"$size\" > " + job_file(*id, ".off") + "\n";
  script += "if [ \"$off\" -eq 0 ]; then tail -c 20000 " + log + "; else tail -c +$((off + 1)) " + log +
            " | head -c 20000; fi";
  auto out = sandbox_sh(*ctx.sandbox, script, 20);
  if (!out) return {out.error(), false};
  std::string_view all = *out;
  auto nl = all.find('\n');
  std::string_view status_line = all.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  std::string status = "running";
  if (helpers::trim(status_line) == "unknown") return {"Unknown process id: " + *id, false};
  if (status_line.starts_with("exited")) {
    std::string code = trimmed(status_line.substr(6));
    status = code.empty() ? "exited" : "exited (exit code " + code + ")";
  }
  std::string text = tools::strip_ansi(rest);
  if (pattern) {
    std::string kept;
    for (std::string_view line : helpers::split_on(text, "\n")) {
      if (!pattern->search(line)) continue;
      if (!kept.empty()) kept += '\n';
      kept += line;
    }
    text = std::move(kept);
  }
  if (!helpers::trim(text).empty()) return {"Process " + *id + " is " + status + ". New output:\n" + text, true};
  return {"Process " + *id + " is " + status + ". No new output" + (pattern ? " matching the filter" : "") + ".", true};
}

ToolOutput kill_tool(TurnContext& ctx, const ToolCall& call) {
  auto [text, ok] = kill_background(*ctx.sandbox, attr(call, "id"));
  return {std::move(text), ok};
}

ToolOutput open_tool(TurnContext& ctx, const ToolCall& call) {
  std::string address(attr(call, "url"));
  if (address.empty()) address = trimmed(call.body);
  emit_code_event("preview", Json{{"session", ctx.session_id}, {"url", address}});
  std::string browser_error = "the sandbox browser is not available";
  if (ctx.desktop.navigate) {
    auto page = ctx.desktop.navigate(address);
    if (page) {
      std::string text = *page;
      if (ctx.model_sees_pictures && ctx.model_sees_pictures() && ctx.desktop.capture) {
        if (auto shot = ctx.desktop.capture()) {
          ctx.set_picture(std::move(*shot));
          text +=
              "\n\n(A screenshot of the page comes with the next message: check how it really looks \u2013 layout, "
              "colours, sizes, overlaps \u2013 and fix what is off.)";
        }
      }
      return {std::move(text), true};
    }
    browser_error = page.error();
  }
  auto fetched = fetch_page(ctx, address, "");
  if (fetched.ok) return {"(desktop browser unavailable: " + browser_error + ") Page text:\n" + fetched.text, true};
  return {browser_error + " / " + fetched.text, false};
}

}  // namespace velk::code::exec
