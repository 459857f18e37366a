#pragma once
// The local voice: a neural speech engine installed once into a Python environment in the sandbox,
// and a small service program of ours that keeps one voice loaded there and answers over its
// standard streams. `speak_local` hands it one text at a time and gets a WAV file back; an empty
// answer tells the window that no local audio is available.
//
// Line protocol: the service says "READY" once; a request is {"text":…,"voice":…} on one line; the
// answer is "OK <n>" and n bytes of WAV, or "ERR <reason>". One request at a time.
//
// The engine is installed only from pinned digests (build values): pip runs with --require-hashes
// and a voice is downloaded only when its files' digests are pinned. Without pins the set-up is
// refused with a log line, never run unchecked.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::voice {

// The voice folder in the sandbox and what lives in it.
inline constexpr std::string_view kVoiceDir = "/home/velk/.local/share/velk/voice";

// The embedded service program and the pins of this build.
std::string_view service_program();
std::string_view pinned_requirements();  // pip requirements with --hash lines; empty: none pinned
std::string_view pinned_voices();        // "<voice id> <sha256 .onnx> <sha256 .onnx.json>" lines

// The engine release this system speaks to; the build's requirements must pin exactly it.
inline constexpr std::string_view kEngineRequirement = "piper-tts==1.8.0";

// Why a requirements text is not fit to install from (none when it is): every requirement must
// carry a sha256 digest, and the engine must be pinned to its release.
std::optional<std::string> requirements_refusal(std::string_view requirements);

// "<locale>-<name>-medium" for the first two bytes of `lang` ("en" when shorter).
std::string voice_for_language(std::string_view lang);

// The scripts the host runs in the sandbox.
std::string install_check_script(std::string_view program, std::string_view voice_pins);
std::string setup_script();

// A started service: its process, the write end of its input and a buffered reader of its output.
class VoiceService {
 public:
  VoiceService(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~VoiceService();  // ends the process and waits for it
  VoiceService(const VoiceService&) = delete;
  VoiceService& operator=(const VoiceService&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped here).
  bool alive();
  // One line without its "\n"; "timeout" when none comes within `limit`; "" at the end of the stream.
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds limit);
  // Exactly n bytes; "timeout", "early eof" or the read error's text.
  std::expected<std::string, std::string> read_exact(std::size_t n, std::chrono::milliseconds limit);
  std::expected<void, std::string> write_all(std::string_view bytes);

 private:
  std::expected<bool, std::string> fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_;
  int in_, out_;
  std::string buffer_;
};

struct Times {
  std::chrono::milliseconds check{30'000};
  std::chrono::milliseconds setup{1'800'000};
  std::chrono::milliseconds start{40'000};
  std::chrono::milliseconds answer{300'000};
  std::chrono::milliseconds body{60'000};
};

// One request and its answer: the WAV bytes, or the reason ("ERR …" for the service's refusal).
std::expected<std::string, std::string> exchange(VoiceService& service, std::string_view text, std::string_view voice,
                                                 const Times& times = {});

struct ScriptRun {
  std::string out;
  int code = 0;
};

// What the voice reaches of the sandbox.
struct Host {
  // The sandbox status the application state caches, read without waiting.
  std::function<bool()> sandbox_ready;
  // A script as the user "velk"; the error text when it could not run at all.
  std::function<std::expected<ScriptRun, std::string>(std::string_view script, std::chrono::milliseconds limit)> run;
  // Starts a program in the sandbox as "velk" with piped standard input and output.
  struct Started {
    pid_t pid = -1;
    int in = -1, out = -1;
  };
  std::function<std::expected<Started, std::string>(const std::vector<std::string>& argv)> start;
  std::string requirements = std::string(pinned_requirements());
  std::string voice_pins = std::string(pinned_voices());
  Times times;
};

// The process-wide state of the local voice (three flags and the service slot).
class LocalVoice {
 public:
  explicit LocalVoice(Host host) : host_(std::move(host)) {}

  // The standard base64 of a WAV file, or "" when no local audio is available right now (nothing to
  // say, no sandbox, the set-up running, the service failing). The error is the reason the engine
  // cannot be installed: this build cannot install it (also the answer while no sandbox is ready),
  // or the last set-up failed; after a failed set-up the next call starts a new one, so a later try
  // works without a restart.
  std::expected<std::string, std::string> speak(std::string_view text, std::string_view lang);

  // True when the engine is installed (the ready flag is or becomes set); may start the set-up.
  bool ensure_installed();
  // Why this build cannot install the engine (every time), none when it can.
  std::optional<std::string> build_refusal() const;
  // Why the last set-up failed, once (then forgotten, so the next call tries again); none otherwise.
  std::optional<std::string> setup_failure();
  bool ready() const { return flags_->ready.load(); }
  bool failed() const { return flags_->failed.load(); }
  bool setting_up() const { return flags_->setup.load(); }
  // The process id of the running service (tests), or none.
  std::optional<pid_t> service_pid();

 private:
  struct Flags {
    std::atomic<bool> ready{false}, failed{false}, setup{false};
    std::mutex reason_lock;
    std::string reason;  // why the last set-up failed
  };
  // The set-up runs detached and outlives nothing it does not own.
  static void setup(Host host, std::shared_ptr<Flags> flags);
  std::expected<std::unique_ptr<VoiceService>, std::string> start_service();

  Host host_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  std::mutex slot_lock_;
  std::unique_ptr<VoiceService> service_;
};

}  // namespace velk::voice
