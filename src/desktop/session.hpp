#pragma once
// The desktop session: start (every desktop action awaits ensure_started first), stop, the
// readiness probe, the stream choice and the live resolution.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/state.hpp"

namespace velk::desktop {

// Makes sure the Xfce session on display :7 runs and its viewer page answers; installs, writes the
// setup files and starts it when needed. The error is a text in the user's language.
std::expected<void, std::string> ensure_started(const DesktopState& desktop);
// A task body: ensure_started, a failure only logged.
void start_in_background(const DesktopState& desktop);
// Ends the session's processes and sets "stopped" (also for a desktop that never started); a view
// opened afterwards does not start it again, as it would after the idle stop.
void stop(const DesktopState& desktop);
// After the emergency stop ended the whole session: a fresh one starts, in the background.
void start_fresh(const DesktopState& desktop);
// The viewer page answers with 2xx within the probe limit.
bool stream_ready(const DesktopState& desktop);
// Decides classic or video and stores stream, encoder, note and viewer address in the status.
void probe_video(const DesktopState& desktop);
// The largest video picture in pixels (the pixel budget of the fit).
std::uint64_t pixel_budget();
void set_pixel_budget(std::uint64_t pixels);
// The stream start line of the current status ("" for classic).
std::string current_video_line(const DesktopState& desktop);
// A task body: the running session's resolution to W × H (xrandr, else a restart).
void resize_live(const DesktopState& desktop, std::int32_t width, std::int32_t height);
// The view is visible or not; a visible view after an idle stop starts the desktop again.
void set_viewing(const DesktopState& desktop, bool on);
// Whether a session process is held.
bool session_held(const DesktopState& desktop);
// Local mode: the viewer token for the outside relay that serves the desktop, in `vnc_token` of the
// data folder (no line feed, readable by this user only). A failure is only logged.
void write_viewer_token(const std::filesystem::path& data_dir, std::string_view token);
// The password of the sandbox desktop's keyring: 32 random bytes as hex in `sandbox-keyring.key` of
// the data folder (readable by this user only), made on first use. Empty when it cannot be kept.
std::string keyring_key(const std::filesystem::path& data_dir);
// Parses the encoder probe's output ("vp9 8") and decides; exposed for tests.
struct StreamChoice {
  std::string stream, encoder, note;
  std::uint64_t budget = 2'304'000;
};
StreamChoice decide_stream(std::string_view mode, bool local, std::string_view probe_output, bool probe_failed);

}  // namespace velk::desktop
