#pragma once
// The sandbox desktop's part of the application state (`state.desktop`): the status record the
// window shows, the session and root-watcher processes, the sizes and switches mirrored from the
// settings, and the locks that keep a start, a stream restart and an idle stop apart. Copies share
// everything, so a background task keeps a copy and never needs the application state.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_edits/desktop_edits.hpp"

namespace velk::desktop {

// A byte stream to a TCP port inside the sandbox (the sandbox's loopback is not the host's): a
// connected socket whose far end is relayed into the sandbox's own network. Closing it ends the
// relay.
class Conduit {
 public:
  Conduit(int fd, std::function<void()> on_close) : fd_(fd), on_close_(std::move(on_close)) {}
  Conduit(const Conduit&) = delete;
  Conduit& operator=(const Conduit&) = delete;
  ~Conduit();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::function<void()> on_close_;
};
using DevtoolsConnect = std::function<std::expected<std::unique_ptr<Conduit>, std::string>(int port)>;

// What the window sees: keys in this order in every JSON form.
struct DesktopStatus {
  std::string state = "stopped";  // stopped, starting, installing, running, error
  std::string message;
  std::string viewer_url;
  std::uint32_t width = 1600;
  std::uint32_t height = 900;
  bool mascot = true;
  std::string current_url;
  std::string current_title;
  std::string last_action;
  std::string stream;       // "video", "classic" or empty
  std::string encoder;      // "nvenc", "vp9" or empty
  std::string stream_note;  // why classic, or empty
};

// A message picked from the per-language tables when the status is read, so it follows a change
// of the interface language. `none`: the stored plain text counts.
enum class MessageKey { none, not_started, checking, installing, starting, running, stopped };

struct PendingFit {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool mascot = true;
};

// A long-lived process inside the sandbox that the program holds: its host process and the pipe
// ends the program keeps. Killed (its whole process group) when the slot lets go of it.
struct HeldProcess {
  pid_t pid = -1;
  int in = -1;   // its standard input, or -1
  int out = -1;  // its standard output, or -1
  HeldProcess() = default;
  HeldProcess(pid_t p, int i, int o) : pid(p), in(i), out(o) {}
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  ~HeldProcess();
  bool running() const;
  // Kills the process group and reaps the process; closes the pipes.
  void kill_and_wait();
};

// Every limit and seam of the desktop; the defaults are the real values, tests shorten them.
struct Options {
  // The host port of the viewer page (the token gate in front of the sandbox's bridge).
  int viewer_port = 16080;
  std::chrono::milliseconds probe_timeout{2000};  // one readiness probe
  std::chrono::milliseconds probe_pause{500};     // between two unanswered probes
  // A started session that neither says it is ready nor ends counts as failed after this long.
  std::chrono::seconds start_limit{900};
  std::chrono::seconds check_limit{30};     // the package check and the setup script
  std::chrono::seconds install_limit{1800};  // installing missing packages
  std::chrono::seconds probe_video_limit{60};
  // The host GPUs (name list, host order) for the GPU step; none until the hardware probe exists.
  std::function<std::vector<std::string>()> host_gpus = [] { return std::vector<std::string>(); };
  // The sandbox's program record ("here:" and "other:" lines); empty: the program-list script in
  // the sandbox. Tests give their own.
  std::function<std::string()> program_record;
  // How the browser's DevTools port inside the sandbox is reached; empty: the relay into the
  // sandbox (a direct connection in local mode). Tests point it at a stub on the host's loopback.
  DevtoolsConnect devtools_connect;
  int devtools_port = 19223;
  // How long a started program may take to show its window, and the browser's start probes.
  std::chrono::seconds window_wait{30};
  int browser_probes = 40;
  int page_load_tries = 30;
};

struct DesktopState {
  struct Shared {
    std::shared_mutex status_lock;
    DesktopStatus status;
    std::shared_mutex key_lock;
    MessageKey key = MessageKey::not_started;

    std::mutex session_lock;
    std::optional<HeldProcess> session;
    std::mutex start_lock;
    // Held by the session start, the stream restart and the idle stop (the idle stop never waits).
    std::timed_mutex stream_lock;
    std::mutex resize_lock;

    std::shared_mutex size_lock;
    std::int32_t width = 1600;  // the wanted size
    std::int32_t height = 900;
    std::atomic<bool> mascot{true};
    std::atomic<bool> gpu{true};  // mirrors `desktop_gpu`
    std::mutex fit_lock;
    std::optional<PendingFit> pending_fit;
    std::atomic<bool> fullscreen{false};

    std::mutex watcher_lock;
    std::optional<HeldProcess> watcher;
    // The root questions the window shows, by id (under watcher_lock): the container each was
    // asked for, and whether it was answered. Only an unanswered one takes an answer.
    struct RootAsk {
      std::string container;
      bool answered = false;
    };
    std::map<std::string, RootAsk, std::less<>> root_asks;
    std::mutex baseline_lock;
    std::optional<std::vector<std::string>> baseline;

    std::shared_mutex stream_mode_lock;
    std::string stream_mode = "auto";  // mirrors `desktop_stream`

    std::atomic<bool> viewing{false};
    std::atomic<std::uint64_t> remote_viewers{0};
    std::atomic<std::int64_t> last_use{0};
    std::atomic<bool> pending_start{false};
    std::atomic<std::int64_t> started_at{0};

    // The agent's inputs on the desktop (undo and the agent's view); its own lock.
    std::mutex edits_lock;
    desktop_edits::DesktopEditLog edits;

    // Programs that open_file started, by program name: their process ids, kept here (not in a
    // file the sandbox user could change) so the next start ends only that process.
    std::mutex started_lock;
    std::map<std::string, std::int64_t, std::less<>> started;

    std::string token;  // the viewer token (the process-wide desktop token in the program)
    Options options;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// The viewer port: VELK_DESKTOP_PORT when it holds a port number, else 16080.
int configured_viewer_port();
// "http://127.0.0.1:<port>/velk.html?token=<token>" and "&video=1" for the video stream.
std::string viewer_url(int port, std::string_view token, bool video);

// The state with its start values: stopped with the not-started message, 1600 × 900, mascot on,
// stream mode "auto", last use now.
DesktopState new_state(std::string_view token, Options options = {});

// Writes all of `data` to a pipe; false when the reader is gone (no SIGPIPE reaches the process).
bool write_fully(int fd, std::string_view data);

// Seconds since the epoch (0 before 1970).
std::int64_t unix_now();

}  // namespace velk::desktop
