#include "desktop/held.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "desktop/scripts.hpp"
#include "runtime/container.hpp"
#include "runtime/runtime.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"

namespace velk::desktop {
namespace {

using namespace std::chrono_literals;

std::mutex g_mutex;  // one take, release or end at a time: each reads what the one before wrote
bool g_held = false;  // a take succeeded and no release or end came since
// A stop is under way: its end does all a release would, so the containers it ends do not release
// first (a second start of velk-held in the user's wait).
std::atomic<bool> g_stopping{false};

// The installed velk-held's stamp: FNV-1a of its text, so a stop finds it current with the shell's
// own `read` instead of starting base64 and cmp under a loaded machine's scheduler.
std::string held_stamp(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return fmt::format("{:016x}-{}", h, text.size());
}

// Installs velk-held where it is missing or differs, under a temporary name of its own (the
// desktop's set-up writes it too, and drops the stamp as it does). An older velk-held kept copies
// of the home's files in /var/lib/velk-held for a put-back that no longer exists: they go with it.
const std::string& held_install_line() {
  static const std::string line = [] {
    const std::string path = kHeldProgram;
    const std::string_view text = asset("velk-held.py");
    const std::string stamp = held_stamp(text);
    return fmt::format(
        "s=; read -r s < {1}.stamp 2>/dev/null; if [ \"$s\" != {2} ] || [ ! -x {1} ]; then "
        "mkdir -p /usr/local/lib/velk && rm -f {1}.stamp && echo {0} | base64 -d > {1}.held && {{ cmp -s {1}.held {1} || "
        "{{ chmod 755 {1}.held && mv -f {1}.held {1}; }}; rm -f {1}.held; }} && rm -rf /var/lib/velk-held && echo {2} > {1}.stamp; fi\n",
        sandbox_channel::encode_base64(std::string(text)), path, stamp);
  }();
  return line;
}

// The waiter's pid and start time, checked against /proc with the shell's builtins only; its
// answer read up to its last line ".". "stale" from it, or no waiter: velk-held starts as before.
constexpr const char* kAskWaiter =
    "W=/run/velk-held; if [ -p $W/ask ] && [ -p $W/answer ] && read -r p t 2>/dev/null < $W/waiter && "
    "read -r l 2>/dev/null < /proc/$p/stat; then set -- ${l##*\") \"}; if [ \"${20}\" = \"$t\" ]; then "
    "exec 4<>$W/answer; echo end 1<>$W/ask; while IFS= read -r l <&4; do [ \"$l\" = . ] && exit 0; "
    "[ \"$l\" = stale ] && break; printf '%s\\n' \"$l\"; done; fi; fi\n";

// Runs velk-held as root outside every container (a task's own thread may be the caller, and its
// container is closed by then). Without a runner channel no sandbox runs: nothing to record.
std::optional<util::CommandOutput> held(std::string_view word, std::chrono::milliseconds limit) {
  if (!sandbox_channel::channel_alive()) return std::nullopt;
  runtime::ContainerScope outside(nullptr);
  std::string script;
  // The stop asks the velk-held a take left waiting, when it still runs (see velk-held's waiter).
  if (word == "end") script = kAskWaiter;
  // A hold can begin before the desktop starts (a task's first desktop action starts it): velk-held
  // comes along, so the hold is recorded from the task's start (outside local mode, where the host
  // itself is the sandbox).
  if (runtime::active_kind() != runtime::Kind::local) script += held_install_line();
  script += std::string("if [ -x ") + kHeldProgram + " ]; then exec /usr/bin/python3 -I " + kHeldProgram + " " +
            std::string(word) + "; fi; echo none\n";
  auto out = sandbox_channel::run("root", script, limit);
  if (!out) {
    util::logf("STOP", "velk-held {}: {}", word, out.error());
    return util::CommandOutput{.stdout_text = "", .stderr_text = out.error(), .code = 125};
  }
  return *out;
}

bool read_number(std::string_view word, std::uint64_t& into) {
  if (word.empty()) return false;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), into);
  return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::optional<HeldEnd> parse_held_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  constexpr std::string_view kEnded = "ended ";
  constexpr std::string_view kLeft = " left ";
  constexpr std::string_view kSession = " session";
  if (!text.starts_with(kEnded)) return std::nullopt;
  text.remove_prefix(kEnded.size());
  const bool session = text.ends_with(kSession);
  if (session) text.remove_suffix(kSession.size());
  const auto at = text.find(kLeft);
  if (at == std::string_view::npos) return std::nullopt;
  HeldEnd end{.session = session};
  if (!read_number(text.substr(0, at), end.ended) || !read_number(text.substr(at + kLeft.size()), end.survivors))
    return std::nullopt;
  return end;
}

void take_desktop() {
  std::lock_guard lock(g_mutex);
  if (g_held) return;
  if (auto out = held("take", 20s); out && out->code == 0) g_held = true;
}

void stop_begins() { g_stopping.store(true); }

bool desktop_held() {
  std::lock_guard lock(g_mutex);
  return g_held;
}

void let_go_of_desktop() {
  if (g_stopping.load()) return;
  std::lock_guard lock(g_mutex);
  if (g_stopping.load()) return;
  if (!g_held) return;
  // Another task still runs: the desktop stays held.
  for (const auto& box : runtime::live_containers()) {
    if (!box->closed()) return;
  }
  if (auto out = held("release", 20s); out && out->code == 0) g_held = false;
}

HeldEnd end_held_work() {
  std::lock_guard lock(g_mutex);
  // Looked at whether or not this program saw a hold begin: a hold of an earlier run of it, and
  // what carries the task group, are ended too.
  g_held = false;
  const auto out = held("end", 20s);
  g_stopping.store(false);
  if (!out) return {};
  if (out->code == 0 && out->stdout_text.starts_with("none")) return {};
  if (auto end = parse_held_end(out->stdout_text)) return *end;
  // What could not be looked at is not reported as ended: the stop says something may be left.
  util::logf("STOP", "Antwort von velk-held end unverständlich: {} {}", out->stdout_text,
             out->stderr_text);
  return HeldEnd{.ended = 0, .survivors = 1};
}

}  // namespace velk::desktop
