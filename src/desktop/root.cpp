/*
 * Carries root questions between the watcher process and the window, and notices programs that are
 * installed only in the sandbox. A detached thread reads the watcher's JSON lines; a question goes
 * into `root_asks` and out as a status event, and the answer returns through the watcher's stdin.
 * `watcher_lock` guards the watcher slot and `root_asks`, `baseline_lock` the program names.
 * Status events are sent after these locks are released. A new question prompts a snapshot of the
 * local-only names, and an "ended" line a comparison with it.
 */
#include "desktop/root.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/programs.hpp"
#include "desktop/status.hpp"
#include "runtime/child_process.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "util/service_thread.hpp"
#include "util/tasks.hpp"

namespace velk::desktop {

// Only the first line with the prefix counts, even when it yields no words. With prefix "here:",
// the line "here: git a/b vim" gives git and vim: a word with a forbidden character is left out
// whole, not trimmed.
std::vector<std::string> package_line(std::string_view text, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with(prefix)) {
      std::string_view rest = line.substr(prefix.size());
      std::size_t words = 0;
      std::size_t i = 0;
      while (i < rest.size() && words < 200) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        std::size_t start = i;
        while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (start == i) break;
        // Counted before the check, so words that are left out also use up the limit of 200.
        ++words;
        std::string_view w = rest.substr(start, i - start);
        bool ok = w.size() <= 100;
        for (char c : w) {
          // The test below 128 keeps the result ASCII whatever the locale makes of `isalnum`.
          if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128) &&
              std::string_view("+._:-").find(c) == std::string_view::npos) {
            ok = false;
          }
        }
        if (ok) out.emplace_back(w);
      }
      return out;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

void snapshot_local_only(const DesktopState& desktop) {
  // The list is read before the lock is taken, so a slow reading holds up nobody who needs the
  // baseline.
  auto names = installed_programs(desktop).here;
  std::lock_guard lock(desktop.shared->baseline_lock);
  desktop.shared->baseline = std::move(names);
}

// Compares the current names with the baseline and makes them the new baseline, so a name is not
// reported again by the next call. With git before and git, mylocal now, the event names mylocal
// only.
void report_local_only(const DesktopState& desktop) {
  auto names = installed_programs(desktop).here;
  std::optional<std::vector<std::string>> before;
  {
    std::lock_guard lock(desktop.shared->baseline_lock);
    before = std::move(desktop.shared->baseline);
    desktop.shared->baseline = names;
  }
  // Without an earlier snapshot every name would look new, so this call only leaves a baseline
  // behind.
  if (!before) return;
  nlohmann::ordered_json fresh = nlohmann::ordered_json::array();
  for (const auto& n : names) {
    if (std::find(before->begin(), before->end(), n) == before->end()) fresh.push_back(n);
  }
  if (fresh.empty()) return;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "local_only";
  o["names"] = std::move(fresh);
  emit_status(desktop, std::move(o));
}

namespace {

// The window's end of a question: "root_ask_done" with the watcher's or the program's word.
void emit_done(const DesktopState& desktop, nlohmann::ordered_json ask) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "root_ask_done";
  o["ask"] = std::move(ask);
  emit_status(desktop, std::move(o));
}

// Tells the service that the question is withdrawn; under watcher_lock. Without a watcher the
// service itself sees the task's end and withdraws it.
void send_withdrawal(const DesktopState& desktop, std::string_view id) {
  if (!desktop.shared->watcher || desktop.shared->watcher->in < 0) return;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["allow"] = false;
  o["withdrawn"] = true;
  (void)write_fully(desktop.shared->watcher->in, o.dump() + "\n");
}

// Has the shape of a gone line from the watcher, so that `emit_done` can pass on either.
nlohmann::ordered_json withdrawn_notice(std::string_view id) {
  nlohmann::ordered_json ask = nlohmann::ordered_json::object();
  ask["id"] = id;
  ask["gone"] = true;
  ask["withdrawn"] = true;
  return ask;
}

// One line of the watcher about a question: a new one (shown, unless its task was stopped before
// it came: then withdrawn at once) or a gone one.
void question_line(const DesktopState& desktop, nlohmann::ordered_json value) {
  const bool gone = value.is_object() && value.value("gone", false) == true;
  const std::string id = value.is_object() && value.contains("id") && value["id"].is_string() ? value["id"].get<std::string>() : "";
  if (gone) {
    bool was_open = false;
    {
      std::lock_guard lock(desktop.shared->watcher_lock);
      // The erase tells whether the question was still listed. One that `withdraw_root_questions`
      // already removed gives 0, which prevents a second "root_ask_done".
      was_open = desktop.shared->root_asks.erase(id) > 0;
    }
    // A withdrawn question is gone from the window already.
    if (was_open) emit_done(desktop, std::move(value));
    return;
  }
  if (id.empty()) return;
  const std::string container =
      value.contains("container") && value["container"].is_string() ? value["container"].get<std::string>() : "";
  // Such a question never enters `root_asks`, so the window neither shows it nor can answer it.
  if (runtime::container_stopped(container)) {
    {
      std::lock_guard lock(desktop.shared->watcher_lock);
      send_withdrawal(desktop, id);
    }
    return;
  }
  {
    std::lock_guard lock(desktop.shared->watcher_lock);
    // Recorded before the event goes out, because `root_answer` refuses an id that is not in the
    // table.
    desktop.shared->root_asks[id] = DesktopState::Shared::RootAsk{container, false};
  }
  DesktopState copy = desktop;
  // Runs as its own task so that the reader can go on to the next line; it holds a copy of the
  // state because it may outlive the caller's reference.
  util::spawn_task("desktop-local-snapshot", [copy](std::stop_token) { snapshot_local_only(copy); });
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["kind"] = "root_ask";
  o["ask"] = std::move(value);
  emit_status(desktop, std::move(o));
}

}  // namespace

// A read may end in the middle of a line, so the rest stays in `pending` until its newline
// arrives. Lines that are not JSON objects are skipped, and an unfinished last line is dropped at
// the end of the stream.
void watch_root_questions(const DesktopState& desktop, int fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      nlohmann::ordered_json value = nlohmann::ordered_json::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) continue;
      if (value.value("ended", false) == true) {
        DesktopState copy = desktop;
        util::spawn_task("desktop-local-only", [copy](std::stop_token) { report_local_only(copy); });
        continue;
      }
      question_line(desktop, std::move(value));
    }
  }
}

void start_root_watcher(const DesktopState& desktop) {
  runtime::SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = runtime::spawn(runtime::sandbox_command("root", {"/bin/sh", "-s"}), o);
  if (!child) return;
  // The shell reads this line as its script, and `exec` puts the watcher in its place on the same
  // stdin. What is written to `child->in` afterwards therefore reaches the watcher as answers.
  const char* line = "exec /usr/bin/python3 -I /usr/local/lib/velk/velk-root --watch\n";
  if (!write_fully(child->in, line)) {
    HeldProcess dropped(child->pid, child->in, child->out);
    return;
  }
  // The reader thread owns this descriptor and closes it; the slot gets -1 instead, so there is a
  // single owner.
  int out = child->out;
  {
    std::lock_guard lock(desktop.shared->watcher_lock);
    // The earlier watcher is killed when its slot lets go of it; the reader sees its end.
    desktop.shared->watcher.emplace(child->pid, child->in, -1);
  }
  DesktopState copy = desktop;
  util::start_service_thread("root questions", [copy, out] {
    watch_root_questions(copy, out);
    ::close(out);
  }).detach();
}

std::expected<void, std::string> root_answer(const DesktopState& desktop, std::string_view id, bool allow) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["allow"] = allow;
  std::string line = o.dump() + "\n";
  // Held over the lookup, the write and the mark, so no withdrawal or second answer can come in
  // between.
  std::lock_guard lock(desktop.shared->watcher_lock);
  auto open = desktop.shared->root_asks.find(id);
  if (open == desktop.shared->root_asks.end() || open->second.answered) {
    return std::unexpected(std::string("no open question"));
  }
  if (!desktop.shared->watcher || desktop.shared->watcher->in < 0) return std::unexpected(std::string("no listener"));
  // A failed write leaves the question unanswered, so the user can try again.
  if (!write_fully(desktop.shared->watcher->in, line)) return std::unexpected(std::string(std::strerror(errno)));
  // The service takes the first answer only: a second one is refused here.
  open->second.answered = true;
  return {};
}

// `stopped` is called with `watcher_lock` held. Answered questions are passed over and stay listed
// until the watcher reports them gone.
std::size_t withdraw_root_questions(const DesktopState& desktop,
                                    const std::function<bool(std::string_view container)>& stopped) {
  std::vector<std::string> withdrawn;
  {
    std::lock_guard lock(desktop.shared->watcher_lock);
    for (auto it = desktop.shared->root_asks.begin(); it != desktop.shared->root_asks.end();) {
      if (it->second.answered || !stopped(it->second.container)) {
        ++it;
        continue;
      }
      // The id belongs to the table entry, so it is sent and copied before the erase destroys it.
      send_withdrawal(desktop, it->first);
      withdrawn.push_back(it->first);
      it = desktop.shared->root_asks.erase(it);
    }
  }
  for (const auto& id : withdrawn) emit_done(desktop, withdrawn_notice(id));
  return withdrawn.size();
}

}  // namespace velk::desktop
