/*
 * Keeps a running desktop session usable: it restarts a broken one, fits the screen size to the
 * viewer, switches between video and classic streaming and installs helper programs that are
 * absent. A new size goes through fit, which applies it or parks it until fit_to_viewer picks it
 * up. Stream changes meet in restart_stream, which check_tools also calls when an installation may
 * have made video possible. The state lies in desktop.shared, each part under its own lock, and
 * slow work started from fit, set_stream_mode and spawn_tool_check runs in background tasks.
 */
#include "desktop/health.hpp"

#include "desktop/words.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/env.hpp"
#include "desktop/scripts.hpp"
#include "desktop/session.hpp"
#include "desktop/status.hpp"
#include "helpers/text.hpp"
#include "sandbox_channel/channel.hpp"
#include "util/log.hpp"
#include "util/outside_programs.hpp"
#include "util/tasks.hpp"

namespace velk::desktop {
namespace {

// pkill reports failure when nothing matches; the final true keeps that from becoming the script's
// result.
constexpr std::string_view kVideoStop = "pkill -f velk-keep-video; pkill -f /usr/local/lib/velk/velk-capture; true";

// The helper programs, in the table's order.
std::vector<util::OutsideProgram> tools() { return util::programs_for(util::ProgramUse::desktop_tool); }

}  // namespace

void log_stream_broken(std::string_view problem) {
  util::logf("DESKTOP", "Stream broken ({}) \xE2\x80\x93 restarting the session", problem);
}

// Answers true after a restart, false when the session is fine or not running, and an error when
// the restart failed. The script prints a marker only for a part that does not respond, so empty
// output means healthy; "NO_X" and "NO_WS" on two lines become "NO_X, NO_WS" for the log.
std::expected<bool, std::string> check_health(const DesktopState& desktop) {
  if (!session_held(desktop)) return false;
  if (status(desktop).state != "running") return false;
  auto out = exec(desktop,
                  "xdotool getdisplaygeometry >/dev/null 2>&1 || echo NO_X; pgrep -f velk-keep-x11vnc >/dev/null || "
                  "pgrep -f 'Xvnc :7' >/dev/null || echo NO_VNC; pgrep -f velk-keep-websockify >/dev/null || echo NO_WS",
                  std::chrono::seconds(20));
  std::string problem;
  if (!out) {
    // A check that could not run counts as a broken session too.
    problem = out.error();
  } else {
    problem = trim(out->stdout_text);
    std::string joined;
    for (char c : problem) {
      if (c == '\n') joined += ", ";
      else joined.push_back(c);
    }
    problem = joined;
  }
  if (problem.empty()) {
    if (stream_ready(desktop)) return false;
    problem = "NO_STREAM";
  }
  log_stream_broken(problem);
  {
    // The lock ends with this block, so it is not held during the long start, and the status no
    // longer says "running" meanwhile.
    std::unique_lock lock(desktop.shared->status_lock);
    desktop.shared->status.state = "starting";
  }
  auto started = ensure_started(desktop);
  if (!started) return std::unexpected(started.error());
  return true;
}

// Accepts only the sizes in the table: "1920x1080" and "1920 x 1080" pass, while "800x600" or a
// capital X give none.
std::optional<std::pair<std::int32_t, std::int32_t>> parse_resolution(std::string_view text) {
  std::string t = trim(text);
  auto x = t.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto w = parse_i32(trim(std::string_view(t).substr(0, x)));
  auto h = parse_i32(trim(std::string_view(t).substr(x + 1)));
  if (!w || !h) return std::nullopt;
  static constexpr std::pair<int, int> kSizes[] = {{1280, 720},  {1600, 900},  {1920, 1080}, {2560, 1440}, {1440, 900},
                                                   {1680, 1050}, {1600, 1200}, {1920, 1200}, {1280, 960}};
  for (auto [sw, sh] : kSizes) {
    if (*w == sw && *h == sh) return std::pair{*w, *h};
  }
  return std::nullopt;
}

// A fixed resolution outside full screen ignores the budget, and an unknown one becomes 1600x900.
// Otherwise the size shrinks to the budget with its proportions kept: 2560x1440 at 2,304,000
// pixels gives a factor of about 0.79, so 2023x1138, then 2016x1136 in steps of 8, or 2022x1138 in
// full screen.
std::pair<std::int32_t, std::int32_t> target_size(std::int32_t w, std::int32_t h, bool fullscreen,
                                                  std::string_view resolution, std::uint64_t budget) {
  if (!fullscreen && resolution != "auto") {
    return parse_resolution(resolution).value_or(std::pair<std::int32_t, std::int32_t>{1600, 900});
  }
  // Converting a double outside the int32 range is undefined behaviour, so the ends and NaN are
  // handled first.
  auto sat = [](double v) -> std::int32_t {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
  };
  const long long area = static_cast<long long>(w) * static_cast<long long>(h);
  if (area > static_cast<long long>(budget)) {
    const double f = std::sqrt(static_cast<double>(budget) / static_cast<double>(area));
    w = sat(std::trunc(w * f));
    h = sat(std::trunc(h * f));
  }
  // Runs after the scaling, so the minimum wins over the budget, and a zero or negative size ends
  // up at 1024x640. Both minimums are multiples of 8, so the rounding below cannot fall under
  // them.
  w = std::clamp(w, 1024, 2560);
  h = std::clamp(h, 640, 1600);
  const int step = fullscreen ? 2 : 8;
  return {w - w % step, h - h % step};
}

void fit(const DesktopState& desktop, std::int32_t w, std::int32_t h, bool mascot, bool defer) {
  auto& sh = *desktop.shared;
  bool changed;
  {
    std::shared_lock lock(sh.size_lock);
    changed = sh.width != w || sh.height != h;
  }
  const bool running = session_held(desktop);
  {
    std::lock_guard lock(sh.fit_lock);
    // A parked request leaves size, status and mascot untouched. Any call that gets past this
    // point replaces an older parked one, which would otherwise undo it later.
    if (defer && running && changed) {
      sh.pending_fit = PendingFit{w, h, mascot};
      return;
    }
    sh.pending_fit.reset();
  }
  bool stored_changed;
  {
    std::unique_lock lock(sh.size_lock);
    // Compared again under the exclusive lock, since another call may have stored a size after the
    // first look; this result decides whether a live resize is needed.
    stored_changed = sh.width != w || sh.height != h;
    sh.width = w;
    sh.height = h;
  }
  sh.mascot.store(mascot);
  {
    std::unique_lock lock(sh.status_lock);
    sh.status.width = static_cast<std::uint32_t>(std::max(w, 0));
    sh.status.height = static_cast<std::uint32_t>(std::max(h, 0));
    sh.status.mascot = mascot;
  }
  if (running && stored_changed) {
    DesktopState copy = desktop;
    util::spawn_task("desktop-resize", [copy, w, h](std::stop_token) { resize_live(copy, w, h); });
  } else {
    emit_status_kind(desktop, "status");
  }
}

// Takes the parked request out under the lock, so it is applied once, and releases the lock before
// fit takes it again. In full screen the current size stays and only the mascot setting is carried
// over.
void fit_to_viewer(const DesktopState& desktop) {
  std::optional<PendingFit> p;
  {
    std::lock_guard lock(desktop.shared->fit_lock);
    p = std::move(desktop.shared->pending_fit);
    // A moved-from optional still counts as holding a value, so it has to be emptied explicitly.
    desktop.shared->pending_fit.reset();
  }
  if (!p) return;
  if (desktop.shared->fullscreen.load()) {
    std::shared_lock lock(desktop.shared->size_lock);
    p->width = desktop.shared->width;
    p->height = desktop.shared->height;
  }
  fit(desktop, p->width, p->height, p->mascot, false);
}

void set_stream_mode(const DesktopState& desktop, std::string_view mode) {
  // Any unknown mode is treated as "auto".
  std::string m = mode == "classic" || mode == "video" ? std::string(mode) : std::string("auto");
  bool changed;
  {
    std::unique_lock lock(desktop.shared->stream_mode_lock);
    changed = desktop.shared->stream_mode != m;
    desktop.shared->stream_mode = m;
  }
  if (changed) {
    DesktopState copy = desktop;
    util::spawn_task("desktop-stream", [copy](std::stop_token) { restart_stream(copy); });
  }
}

void restart_stream(const DesktopState& desktop) {
  // Held to the end so that two restarts cannot mix their stop and start steps; the state is read
  // only after the wait for it.
  std::unique_lock stream(desktop.shared->stream_lock);
  if (status(desktop).state != "running") return;
  (void)exec(desktop, kVideoStop, std::chrono::seconds(20));
  probe_video(desktop);
  std::string line = current_video_line(desktop);
  if (!line.empty()) {
    // The line may end in "&", which is cut off because setsid -f already puts the program in the
    // background: "prog &" is run as "setsid -f prog".
    line = trim(line);
    while (!line.empty() && line.back() == '&') line.pop_back();
    (void)exec(desktop, "setsid -f " + trim(line), std::chrono::seconds(20));
  }
  emit_status_kind(desktop, "status");
}

// Makes a reason fit for one log line: control characters, line breaks included, are dropped, and
// at most 200 characters, not bytes, are kept.
std::string clean_reason(std::string_view reason) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < reason.size() && count < 200;) {
    unsigned char c = static_cast<unsigned char>(reason[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::uint32_t cp = c;
    // The control characters 128 to 159 take two bytes in UTF-8, so only that length needs
    // decoding: C2 85 gives 133 and is dropped. Longer sequences keep their lead byte as cp, which
    // lies above that range.
    if (len == 2 && i + 1 < reason.size()) cp = ((c & 0x1F) << 6) | (reason[i + 1] & 0x3F);
    const bool control = cp < 32 || (cp >= 127 && cp <= 159);
    if (!control) {
      out.append(reason.substr(i, len));
      ++count;
    }
    i += len;
  }
  return out;
}

void stream_classic(const DesktopState& desktop, std::string_view reason) {
  const std::string why = clean_reason(reason);
  {
    std::unique_lock lock(desktop.shared->status_lock);
    auto& s = desktop.shared->status;
    // Once the stream is classic, further reports end here, so the fallback runs once per video
    // stream.
    if (s.stream != "video") return;
    util::logf("DESKTOP", "Video abgeschaltet ({}): {}", s.encoder, why);
    s.stream = "classic";
    s.encoder.clear();
    s.stream_note = "fail";
    s.viewer_url = viewer_url(desktop.shared->options.viewer_port, desktop.shared->token, false);
  }
  set_pixel_budget(2'304'000);
  (void)exec(desktop, kVideoStop, std::chrono::seconds(20));
  emit_status_kind(desktop, "status");
}

// Reads the "MISSING <name>" lines that the script in check_tools prints, so the two wordings must
// stay the same.
std::vector<std::string> missing_tool_packages(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& t : tools()) {
    if (output.find("MISSING " + std::string(t.name)) != std::string_view::npos) {
      for (auto& p : util::packages_of(t)) out.push_back(std::move(p));
    }
  }
  return out;
}

// Failures are only logged; the desktop goes on without the programs. The script also accepts a
// name that exists as a path, for entries that are no commands on PATH.
void check_tools(const DesktopState& desktop) {
  std::string names;
  for (const auto& t : tools()) names += (names.empty() ? "" : " ") + std::string(t.name);
  auto out = sandbox_channel::run(
      "root",
      fmt::format("export PATH=/usr/sbin:/usr/bin:/sbin:/bin; for b in {}; do command -v $b >/dev/null 2>&1 || [ -e $b ] || echo MISSING $b; done",
                  names),
      std::chrono::seconds(20));
  if (!out) {
    util::logf("DESKTOP", "Hilfsprogramme nicht geprüft: {}", out.error());
    return;
  }
  auto packages = missing_tool_packages(out->stdout_text);
  if (packages.empty()) {
    util::log("DESKTOP", "Hilfsprogramme vollständig");
    return;
  }
  std::string joined;
  for (const auto& p : packages) joined += (joined.empty() ? "" : ", ") + p;
  auto install = sandbox_channel::run("root", apt_script(packages), std::chrono::seconds(900));
  if (!install) {
    util::logf("DESKTOP", "nicht installiert ({}): {}", joined, install.error());
    return;
  }
  if (install->code != 0) {
    util::logf("DESKTOP", "nicht installiert ({}): {}", joined, trim(install->stdout_text));
    return;
  }
  util::logf("DESKTOP", "installiert: {}", joined);
  // Only a stream that lacked ffmpeg is restarted; others are not interrupted.
  if (status(desktop).stream_note == "no_ffmpeg") restart_stream(desktop);
}

// In the background because the installation alone may take up to 900 seconds.
void spawn_tool_check(const DesktopState& desktop) {
  DesktopState copy = desktop;
  util::spawn_task("desktop-tools", [copy](std::stop_token) { check_tools(copy); });
}

}  // namespace velk::desktop
