/*
 * Turns text into base64 audio with a Piper voice that runs as a long-lived process in the
 * sandbox. A call to speak checks the installation, starts a background set-up if one is needed,
 * starts the service, and then sends one JSON line and reads back "OK <size>" with that many
 * bytes. The slot lock covers the kept service, so calls that reach it take turns. The flags are
 * shared with the set-up task, which reports its outcome through them to a later call. Empty text
 * as a result means there is no audio this time, while an error carries a reason meant for the
 * user.
 */
#include "voice/voice.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::voice {
namespace {

using Clock = std::chrono::steady_clock;
// 12 × 1024 × 1024 bytes. The announced size is held against this before the body is read, so a
// wrong number cannot make the buffer grow without bound.
constexpr std::size_t kMaxAnswer = 12'582'912;

std::string dir(std::string_view rest = {}) { return std::string(kVoiceDir) + std::string(rest); }

// A deadline in the past gives 0, with which poll returns at once, since a negative number would
// make it wait forever. The upper cap keeps the cast to int in range.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// The rest after "OK " as an unsigned decimal number: one optional "+", digits only, no overflow.
std::optional<std::size_t> answer_size(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::size_t n = 0;
  // from_chars takes no plus sign, which is why one is removed above. It also stops quietly at the
  // first foreign character, so the end is compared: "+12" gives 12, but "12x" is refused.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string voice_for_language(std::string_view lang) {
  static constexpr std::pair<std::string_view, std::string_view> kVoices[] = {
      {"de", "de_DE-thorsten-medium"}, {"es", "es_ES-davefx-medium"}, {"fr", "fr_FR-siwis-medium"},
      {"it", "it_IT-paola-medium"},    {"zh", "zh_CN-huayan-medium"}, {"nl", "nl_NL-mls-medium"},
      {"pt", "pt_BR-faber-medium"},    {"ru", "ru_RU-irina-medium"},  {"tr", "tr_TR-dfki-medium"}};
  // Two characters are enough, so "de-AT" is looked up as "de". Shorter codes and languages
  // outside the table get the English voice at the end.
  std::string_view key = lang.size() < 2 ? std::string_view("en") : lang.substr(0, 2);
  for (const auto& [k, voice] : kVoices)
    if (k == key) return std::string(voice);
  return "en_US-lessac-medium";
}

// Gives nothing when the list is acceptable, otherwise the reason for refusing it. The text is
// first joined into logical lines, then each entry must carry a sha256 digest, and one of them
// must pin the engine.
std::optional<std::string> requirements_refusal(std::string_view requirements) {
  // Logical lines: a trailing backslash continues a requirement on the next line.
  std::vector<std::string> entries;
  std::string current;
  for (auto raw : helpers::split_lines(requirements)) {
    std::string_view line = helpers::trim(raw);
    // A "#" starts a comment at the beginning of a line or after a space, so one inside a word, as
    // in "a#b", stays part of the requirement.
    if (auto hash = line.find('#'); hash != std::string_view::npos && (hash == 0 || line[hash - 1] == ' '))
      line = helpers::trim(line.substr(0, hash));
    const bool continues = line.ends_with('\\');
    if (continues) line.remove_suffix(1);
    // The added space keeps joined lines apart as words: "pkg==1.0 \" followed by "--hash=…"
    // becomes one entry whose digest the loop below can find.
    current += std::string(line) + " ";
    if (continues) continue;
    if (!helpers::trim(current).empty()) entries.emplace_back(helpers::trim(current));
    current.clear();
  }
  // A last line that ends in a backslash has nothing to continue with. Its entry is still
  // collected, so it is checked like the others.
  if (!helpers::trim(current).empty()) entries.emplace_back(helpers::trim(current));
  if (entries.empty()) return "this build has no pinned digests for the voice engine";
  bool engine = false;
  for (const auto& entry : entries) {
    // The name ends at the first space, tab or semicolon, so "Pkg==1.0; marker" is compared as
    // "pkg==1.0", version included.
    const std::string name = helpers::to_lower(entry.substr(0, entry.find_first_of(" \t;")));
    // Stays false for an entry without any digest. One bad digest sets it back to false and ends
    // the loop, so a good one before it does not help. The prefix has 14 characters, and 64
    // hexadecimal digits make 256 bits.
    bool digest = false;
    for (auto word : helpers::split_on(entry, " ")) {
      std::string_view w = helpers::trim(word);
      if (!w.starts_with("--hash=")) continue;
      // Only sha256 digests count; a weaker or malformed one refuses the whole requirement.
      digest = w.starts_with("--hash=sha256:") && w.size() == 14 + 64 &&
               w.substr(14).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
      if (!digest) break;
    }
    if (!digest) return fmt::format("requirement without a sha256 digest: {}", name);
    // The prefix catches each entry that begins like the engine, whatever its version.
    // "piper-tts>=1" is therefore refused here instead of passing as an ordinary requirement with
    // a digest.
    if (name.starts_with("piper-tts") || name.starts_with("piper_tts")) {
      if (name != kEngineRequirement && name != "piper_tts==1.8.0")
        return fmt::format("the voice engine must be pinned as {}, not {}", kEngineRequirement, name);
      engine = true;
    }
  }
  if (!engine) return fmt::format("the requirements do not pin {}", kEngineRequirement);
  return std::nullopt;
}

// Writes the service program and the voice pins again at each check, so an engine installed
// earlier runs with the current ones. Base64 has no quotes or spaces, so the contents need no
// shell quoting. The final "true" makes the script exit 0 when nothing is installed, and the word
// READY alone tells the difference.
std::string install_check_script(std::string_view program, std::string_view voice_pins) {
  return fmt::format(
      "mkdir -p {0}/voices && echo {1} | base64 -d > {0}/velk-voice.py && echo {2} | base64 -d > {0}/voice-pins.txt\n"
      "[ -f {0}/ready ] && [ -x {0}/venv/bin/python ] && echo READY; true\n",
      kVoiceDir, vault::base64_encode(program), vault::base64_encode(voice_pins));
}

// The ready mark is removed first and set again after the engine could be imported. As "set -e"
// stops at the first failing command, a broken set-up leaves no mark behind. The requirements file
// must already be in place, which setup sees to by putting its own line in front.
std::string setup_script() {
  // The requirements travel in the environment-free way the check uses: base64 inside the script.
  return fmt::format(
      "set -e\n"
      "mkdir -p {0}\n"
      "rm -rf {0}/venv {0}/ready\n"
      "python3 -I -m venv {0}/venv\n"
      "{0}/venv/bin/python -I -m pip install --quiet --disable-pip-version-check --no-cache-dir --require-hashes --only-binary :all: "
      "-r {0}/requirements.txt\n"
      "{0}/venv/bin/python -I -c 'import piper'\n"
      "touch {0}/ready\n"
      "echo INSTALLED\n",
      kVoiceDir);
}

// ---- the service's streams ----------------------------------------------------------------------

VoiceService::~VoiceService() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // alive() sets the number to -1 once it has collected the process, so no signal goes to a number
  // the system may have given to another one. The negative number addresses the process group, and
  // waitpid keeps the ended service from staying a zombie.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Appends one chunk to the buffer. True means bytes arrived, false that the stream ended, and an
// error that the time ran out or a call failed. The waiting time is worked out anew on each round,
// so interruptions do not extend the deadline.
std::expected<bool, std::string> VoiceService::fill(Clock::time_point deadline) {
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (ready == 0) return std::unexpected(std::string("timeout"));
    char chunk[8192];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// The limit covers the whole line, not each chunk. Bytes after the line feed stay in the buffer
// for the next read.
std::expected<std::string, std::string> VoiceService::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    // At the end of the stream the unfinished rest is returned as the line. It is empty when
    // nothing was left, which exchange takes as a service that ended.
    if (!*more) {
      std::string rest = std::move(buffer_);
      buffer_.clear();
      return rest;
    }
  }
}

std::expected<std::string, std::string> VoiceService::read_exact(std::size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Bytes that read_line fetched beyond its line count first. If "OK 5" and "abc" arrived in one
  // chunk, "abc" is already here and two more bytes are awaited.
  while (buffer_.size() < n) {
    auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(std::string("early eof"));
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

bool VoiceService::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Asking also collects an ended process, after which its number is no longer ours. Hence the -1
  // below, which the destructor relies on.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

std::expected<void, std::string> VoiceService::write_all(std::string_view bytes) {
  // A service that ended must show as a write error, not end this program with SIGPIPE.
  util::SigpipeBlock no_sigpipe;
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // A write may take just part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> exchange(VoiceService& service, std::string_view text, std::string_view voice,
                                                 const Times& times) {
  // The line feed marks the end of a request. Line feeds inside the text are escaped by the JSON
  // form and cannot split it.
  if (auto w = service.write_all(nlohmann::json{{"text", text}, {"voice", voice}}.dump() + "\n"); !w)
    return std::unexpected(w.error());
  auto line = service.read_line(times.answer);
  if (!line) return std::unexpected(line.error());
  const std::string trimmed(helpers::trim(*line));
  if (trimmed.empty()) return std::unexpected(std::string("the voice service ended"));
  // Any other answer is handed on unchanged as the error, so that speak can recognise the
  // service's own "ERR " lines.
  if (!trimmed.starts_with("OK ")) return std::unexpected(trimmed);
  auto size = answer_size(std::string_view(trimmed).substr(3));
  if (!size) return std::unexpected(trimmed);
  if (*size < 1 || *size > kMaxAnswer) return std::unexpected(std::string("bad answer of the voice service"));
  return service.read_exact(*size, times.body);
}

// ---- the local voice ----------------------------------------------------------------------------

std::optional<pid_t> LocalVoice::service_pid() {
  // speak holds this lock for its whole exchange, so this call waits until a running one is done.
  std::lock_guard lock(slot_lock_);
  if (!service_) return std::nullopt;
  return service_->pid();
}

// True means the engine can be started now. False covers a failed or running set-up, a check that
// did not run, a refused build and a set-up started just now; speak sorts out what to tell the
// user.
bool LocalVoice::ensure_installed() {
  if (flags_->ready) return true;
  if (flags_->failed || flags_->setup) return false;
  auto checked = host_.run(install_check_script(service_program(), host_.voice_pins), host_.times.check);
  if (!checked) return false;
  if (checked->code == 0 && checked->out.find("READY") != std::string::npos) {
    flags_->ready = true;
    return true;
  }
  // A build without pinned digests never installs; nothing more runs in the sandbox for it.
  if (requirements_refusal(host_.requirements)) return false;
  // The exchange lets one caller start the set-up, even if several get here together. The task
  // holds its own copy of the host and a share of the flags, so it does not depend on this object
  // staying alive.
  if (!flags_->setup.exchange(true)) {
    util::spawn_task("voice setup", [host = host_, flags = flags_](std::stop_token) { setup(host, flags); });
  }
  return false;
}

std::optional<std::string> LocalVoice::build_refusal() const {
  auto refused = requirements_refusal(host_.requirements);
  if (!refused) return std::nullopt;
  return i18n::fill(i18n::pick("The local voice cannot be set up in this build: {0}.",
                               "Die eigene Stimme lässt sich in diesem Build nicht einrichten: {0}.",
                               "La voz local no se puede configurar en esta compilación: {0}."),
                    {*refused});
}

std::optional<std::string> LocalVoice::setup_failure() {
  if (!flags_->failed) return std::nullopt;
  std::string reason;
  {
    std::lock_guard lock(flags_->reason_lock);
    reason = flags_->reason;
  }
  // Clearing the flag makes each failure be reported once, and lets ensure_installed start a new
  // set-up on the next call.
  flags_->failed = false;
  return i18n::fill(i18n::pick("The local voice could not be set up ({0}). Try again to start a new set-up.",
                               "Die eigene Stimme ließ sich nicht einrichten ({0}). Versuche es erneut, dann beginnt "
                               "die Einrichtung neu.",
                               "No se pudo configurar la voz local ({0}). Inténtalo de nuevo para empezar una "
                               "configuración nueva."),
                    {reason});
}

void LocalVoice::setup(Host host, std::shared_ptr<Flags> flags) {
  util::log("STIMME", "richte die eigene Stimme ein (Piper)");
  std::string script = fmt::format("mkdir -p {0} && echo {1} | base64 -d > {0}/requirements.txt\n", kVoiceDir,
                                   vault::base64_encode(host.requirements)) +
                       setup_script();
  auto run = host.run(script, host.times.setup);
  // Both signs are needed: exit code 0 and the word that the script prints as its very last step.
  const bool ok = run && run->code == 0 && run->out.find("INSTALLED") != std::string::npos;
  std::string reason;
  if (!run) {
    reason = run.error();
    util::logf("STIMME", "Einrichtung nicht gestartet: {}", run.error());
  } else if (!ok) {
    // The last line the set-up printed says most about where it stopped.
    std::string last;
    for (auto line : helpers::split_lines(run->out))
      if (!helpers::trim(line).empty()) last = std::string(helpers::trim(line));
    // With code 1 and a last line "no space" the reason reads "exit code 1: no space".
    reason = last.empty() ? fmt::format("exit code {}", run->code) : fmt::format("exit code {}: {}", run->code, last);
  }
  util::log("STIMME", ok ? "Einrichtung fertig" : "Einrichtung fehlgeschlagen");
  {
    std::lock_guard lock(flags->reason_lock);
    flags->reason = reason;
  }
  // The order matters: the reason is stored before `failed` is raised, and `setup` is cleared
  // last. Cleared earlier, it would let another call start a second set-up before the outcome is
  // known.
  flags->ready = ok;
  flags->failed = !ok;
  flags->setup = false;
}

std::expected<std::unique_ptr<VoiceService>, std::string> LocalVoice::start_service() {
  auto started = host_.start({dir("/venv/bin/python"), "-I", dir("/velk-voice.py"), dir("/voices")});
  if (!started) return std::unexpected(started.error());
  // From here the object owns the process and both streams, so the early return below also closes
  // and ends a service that did not report READY.
  auto service = std::make_unique<VoiceService>(started->pid, started->in, started->out);
  auto line = service->read_line(host_.times.start);
  if (!line || helpers::trim(*line) != "READY") return std::unexpected(std::string("the voice service did not start"));
  return service;
}

std::expected<std::string, std::string> LocalVoice::speak(std::string_view text_in, std::string_view lang) {
  const std::string text(helpers::trim(text_in));
  if (text.empty()) return std::string();
  // A host without this function counts as one whose sandbox is not ready.
  if (!host_.sandbox_ready || !host_.sandbox_ready()) {
    // No sandbox yet: a build that can never install the engine says so now rather than answering
    // empty, which would hide why the voice stays silent.
    if (auto refused = build_refusal()) {
      util::logf("STIMME", "{}", *refused);
      return std::unexpected(*refused);
    }
    return std::string();
  }
  // Held until the call returns, so that the requests and answers of two callers cannot mix on the
  // same streams.
  std::lock_guard lock(slot_lock_);
  // A service that died since the last call is replaced by this call, rather than failing it too.
  if (service_ && !service_->alive()) {
    util::log("STIMME", "der Sprachdienst lief nicht mehr; er startet neu");
    service_.reset();
    flags_->ready = false;
  }
  // A kept service whose streams fail is replaced once; a fresh one that fails ends the call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before this call may start a set-up: one it starts answers on a later call, even when
    // it fails before this call returns.
    auto failure = setup_failure();
    // A reported failure ends the call before ensure_installed is reached, so the user hears the
    // reason first and the next call starts the new set-up.
    if (failure || !ensure_installed()) {
      if (!failure) failure = build_refusal();
      // Neither a failure nor a refused build: the set-up is still running, or the check could not
      // be run, and a later call may succeed.
      if (!failure) return std::string();
      util::logf("STIMME", "{}", *failure);
      return std::unexpected(*failure);
    }
    // Tells a kept service from one started in this round. If a kept one fails, the second round
    // starts a new one and sends the same text again; if that fails too, the call ends.
    const bool fresh = !service_;
    if (fresh) {
      auto started = start_service();
      if (!started) {
        util::logf("STIMME", "{}", started.error());
        // Checked again from the installation on: a voice folder that disappeared is installed
        // anew instead of failing until the program restarts.
        flags_->ready = false;
        return std::string();
      }
      service_ = std::move(*started);
    }
    auto wav = exchange(*service_, text, voice_for_language(lang), host_.times);
    if (wav) return vault::base64_encode(*wav);
    util::logf("STIMME", "{}", wav.error());
    // An "ERR " line is a complete answer, so the streams are still in step and the service is
    // kept. After other errors unread bytes may remain, and the service is replaced.
    if (wav.error().starts_with("ERR ")) return std::string();
    service_.reset();
    flags_->ready = false;
    if (fresh) return std::string();
  }
  return std::string();
}

}  // namespace velk::voice
