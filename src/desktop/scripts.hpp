#pragma once
// The texts the desktop sends into the sandbox: the root setup script that writes the viewer page,
// the browser's configuration and the auxiliary programs, and the session script that starts the
// X display, Xfce, the VNC server, the websocket bridge and the stream. Pure functions of their
// inputs, so each can be checked without a sandbox.
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.hpp"

namespace velk::desktop {

// The desktop session's own folder: its logs, its servers' sockets, the viewer tokens, the bus
// address and the keyring's key. It lies in /run, where only root makes names, is the desktop
// user's alone (0700), emptied as every session starts, and read-only in every task's container:
// no task can leave a link or a file of its own there for the session to write through or read.
inline constexpr const char* kSessionDir = "/run/velk-session";
// The desktop's programs' runtime folder (XDG_RUNTIME_DIR): the tasks' programs write there too,
// but only root makes it, so it cannot be a link that a task put in its place.
inline constexpr const char* kRuntimeDir = "/run/velk-xdg";
// The links to the creative apps the launcher installed as app images (desktop::link_zorv_apps).
inline constexpr const char* kZorvBin = "/home/velk/.local/share/velk/zorv-bin";
// Where the sandbox session's servers listen. VNC, sound and video use Unix sockets in the session's
// folder, so reaching them takes the viewer token through the websocket bridge.
inline constexpr const char* kVncSocket = "/run/velk-session/vnc.sock";
inline constexpr const char* kAudioSocket = "/run/velk-session/audio.sock";
inline constexpr const char* kVideoSocket = "/run/velk-session/video.sock";
inline constexpr const char* kTokenFile = "/run/velk-session/tokens";
// The web folder the bridge serves: noVNC's files linked in, beside the viewer page.
inline constexpr const char* kWebRoot = "/usr/local/share/velk/www";
inline constexpr int kDevtoolsPort = 19223;

// The embedded file of that name (see assets/), "" when there is none.
std::string_view asset(std::string_view name);

// "echo <base64> | base64 -d > P.new && chmod <mode> P.new && mv -f P.new P": a half-written file
// never replaces a working one.
std::string install_line(std::string_view path, std::string_view text, std::string_view mode = "755");
// The lines that install what the root services share (velk_contain.py, velk_allow.py) beside
// them in /usr/local/lib/velk; they come before any of the services starts.
std::string root_modules_lines();

// The stop list of every session script and of the stop.
std::string_view stop_list();
// The programs whose presence the session start checks, and the packages it installs otherwise.
std::string required_programs(bool vm_or_local);
const std::vector<std::string>& desktop_packages();

// The root script that installs packages with apt-get while holding the sandbox's apt lock file.
std::string apt_script(const std::vector<std::string>& packages);

// One line of Chromium flags (/etc/velk/chromium-flags).
std::string browser_flags(bool gpu, bool local, i18n::Lang lang);
// /etc/chromium/policies/managed/velk.json.
std::string browser_policies();
// The viewer page with its two placeholders filled for the language.
std::string viewer_page(i18n::Lang lang);

// The first GPU whose name is none of the remote or virtual adapters, or "".
std::string pick_gpu(const std::vector<std::string>& names);

// The confinement launcher, the Chromium wrapper and the creative apps' wrappers; "CONFINE_OK".
std::string confine_script_text(bool enabled);

struct SetupInputs {
  i18n::Lang lang = i18n::Lang::en;
  bool gpu = false;    // a GPU line is set
  bool local = false;  // local mode: the host is the sandbox
  bool confine = true;
  // The update service's allow list: "<sha256>  <package file>" lines of the recorded releases.
  std::string zorv_sums;
};
// The root lines that make the session's folder and the runtime folder before a session starts:
// real folders of the desktop user's, mode 0700, a link or file in their place removed; outside
// local mode also the X servers' and the session manager's socket folders as a system has them
// (root's, 1777).
std::string session_folder_lines(bool local);
// The root setup script of a full start.
std::string setup_script(const SetupInputs& in);

enum class Runtime { linux_sandbox, vm, local };
struct SessionInputs {
  std::string prefix;  // the desktop environment prefix
  int width = 1600, height = 900;
  std::string token;
  Runtime runtime = Runtime::linux_sandbox;
  std::string video_line;  // the stream start line, or ""
  // The password of the session's keyring (its Secret Service keeps the browser's saved passwords
  // encrypted); empty: no keyring is unlocked.
  std::string keyring_key;
};
// The file the session leaves its message bus address in, so programs started into the session
// later (the browser among them) find the bus and its Secret Service.
inline constexpr const char* kBusAddressFile = "/run/velk-session/bus";
// The session bus's configuration: the system's packaged services start as the session's own, any
// other service file only through VELK's activation service (velk-bus), whose copies of them live
// in kBusServices, in the task container of whoever asked the bus for the service.
inline constexpr const char* kSessionBusConfig = "/usr/local/lib/velk/session-bus.conf";
inline constexpr const char* kBusServices = "/var/lib/velk-bus/services";
// The supplementary group of every command of a task's container (the session's programs and the
// user's lack it), and the program that keeps what the session starts while a task holds the
// desktop (velk-held: take, release, end).
inline constexpr const char* kTaskGroup = "velk-task";
inline constexpr const char* kHeldProgram = "/usr/local/lib/velk/velk-held";
// The word the session script is started with ("/bin/sh -s <it>"), by which velk-held knows it.
inline constexpr const char* kSessionScriptName = "velk-desktop-session";
// dbus-launch's option for that configuration ("--config-file=… "), "" in local mode, where the
// host's own session bus settings stay.
std::string session_bus_option(Runtime runtime);
// The websocket bridge's port inside the sandbox (local mode: one the host's gate does not take).
int inner_bridge_port(Runtime runtime);
// The line the session script prints on its standard output once the websocket bridge takes
// connections: the start waits for it rather than for a number of probes.
inline constexpr std::string_view kSessionReadyLine = "velk-desktop-ready";
// The session script, run as velk on a long-lived "/bin/sh -s".
std::string session_script(const SessionInputs& in);
// The three token lines: "<t>: unix_socket:<vnc>", "<t>a: …audio", "<t>v: …video".
std::string token_file(std::string_view token);
// "sh /usr/local/lib/velk/stream serve <encoder> velk-keep-video >/run/velk-session/video.log 2>&1 &\n"
// for the video stream, else "".
std::string video_start_line(std::string_view stream, std::string_view encoder);
// The shell function that sets the X screen to W × H.
std::string_view velk_size_function();

}  // namespace velk::desktop
