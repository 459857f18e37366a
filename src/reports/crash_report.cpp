/*
 * Sends crash and error reports to the cloud service, with known secrets blacked out first.
 * send_report() is the common path: it checks permission, message and process limit, fetches the
 * secrets, has build() assemble the JSON and posts it. write_error_report() runs that path on a
 * background task, while send_pending_panic() feeds it a panic recorded in the logs folder and
 * notes the handled one in a marker file. Without a list of secrets nothing is sent.
 */
#include "reports/crash_report.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>

#include "helpers/unicode.hpp"
#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "reports/redaction.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/output_decode.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "util/version.hpp"

namespace velk::reports {
namespace {

constexpr std::uint32_t kReportsPerProcess = 5;
// The log is limited twice: first to its last 120 lines, then, after redaction, to its last 24,000
// characters, which matters when single lines are very long.
constexpr std::size_t kLogLines = 120;
constexpr std::size_t kLogChars = 24'000;
constexpr std::size_t kMessageChars = 2'000;
constexpr std::size_t kStackChars = 12'000;

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whole seconds since 1970 of the file's modification time (0 before 1970); none without a file.
std::optional<std::uint64_t> modified_seconds(const std::filesystem::path& path) {
  // No file and a time before 1970 stay apart: the first gives nullopt, the second 0.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(info.st_mtim.tv_sec) : 0;
}

// An unsigned decimal number with an optional leading "+", white space around it allowed; 0 for
// anything else.
std::uint64_t read_marker(const std::filesystem::path& path) {
  const auto text = read_text(path);
  if (!text) return 0;
  std::string_view t = helpers::trim(*text);
  // from_chars accepts neither white space nor "+", so both are removed first. It also stops
  // quietly at the first non-digit, hence the check that it reached the end: "+1700000000" is
  // read, while "17x" and a number too large for 64 bits give 0. As a marker, 0 is older than any
  // record dated after 1970, so that record is offered again.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size()) return 0;
  return value;
}

std::string operating_system() {
#if defined(__x86_64__)
  return "Linux x86_64";
#elif defined(__aarch64__)
  return "Linux aarch64";
#else
  return "Linux";
#endif
}

std::string crash_address(const std::string& configured) {
  std::string base = configured.empty() ? net::endpoints::cloud_base() : configured;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/public/crash";
}

}  // namespace

// Without "BACKTRACE:" the whole text is the head and details stay empty. For "PANIC: a", "note",
// "LOCATION: b" on three lines the message is "PANIC: a" and "LOCATION: b", joined by a line
// break.
PanicRecord read_panic_record(std::string_view text) {
  const std::size_t split = text.find("BACKTRACE:");
  const std::string_view head = text.substr(0, split);
  PanicRecord record;
  for (std::string_view line : helpers::split_lines(head)) {
    if (!line.starts_with("PANIC:") && !line.starts_with("LOCATION:")) continue;
    if (!record.message.empty()) record.message += '\n';
    record.message.append(line);
  }
  // A head with neither prefix is taken whole, so a record in another form still yields a message.
  if (record.message.empty()) record.message = std::string(helpers::trim(head));
  // 10 is the length of "BACKTRACE:"; the two must change together.
  if (split != std::string_view::npos) record.details = std::string(helpers::trim(text.substr(split + 10)));
  return record;
}

CrashReporter::CrashReporter(CrashReporterConfig config) : config_(std::move(config)) {}

void CrashReporter::bind_secrets(SecretSource source) {
  std::lock_guard lock(secrets_mutex_);
  secrets_ = std::move(source);
}

// A stored id is reused if it has at least 16 characters after trimming; a shorter or missing one
// is replaced by 16 random bytes written as 32 hex digits. A failed write is ignored, so that id
// serves this report and the next call makes another.
std::string CrashReporter::install_id() {
  const auto path = config_.data_folder / "install_id";
  if (auto text = read_text(path)) {
    std::string_view trimmed = helpers::trim(*text);
    if (trimmed.size() >= 16) return std::string(trimmed);
  }
  unsigned char bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without random bytes the id is only an all-zero placeholder, never stored.
    return std::string(32, '0');
  }
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xAF becomes "af".
    id += "0123456789abcdef"[b >> 4];
    id += "0123456789abcdef"[b & 0xF];
  }
  (void)util::write_atomic_text(path, id);
  return id;
}

std::optional<nlohmann::ordered_json> CrashReporter::build(std::string_view kind, std::string_view message,
                                                           std::string_view details,
                                                           const std::vector<std::string>& secrets) {
  if (helpers::trim(message).empty()) return std::nullopt;
  // Redaction runs before the character cuts below. The other way round, a cut could split a
  // secret and leave a piece that no longer matches.
  const std::string log = redact(last_lines(config_.logs_folder / "velk.log", kLogLines), secrets);
  // Converted to valid UTF-8 first, because dump() throws on invalid bytes.
  const std::string shown_message = redact(util::lossy_utf8(message), secrets);
  const std::string stack = redact(util::lossy_utf8(details), secrets);
  nlohmann::ordered_json report;
  report["install"] = install_id();
  report["kind"] = std::string(kind);
  // The log keeps its end, where the newest lines are; message and stack keep their beginning.
  report["log"] = std::string(last_chars(log, kLogChars));
  report["message"] = std::string(helpers::first_chars(shown_message, kMessageChars));
  report["os"] = operating_system();
  report["stack"] = std::string(helpers::first_chars(stack, kStackChars));
  report["version"] = std::string(util::version());
  return report;
}

SendOutcome CrashReporter::send_report(std::string_view kind, std::string_view message, std::string_view details) {
  if (!allowed()) return SendOutcome::not_allowed;
  if (helpers::trim(message).empty()) return SendOutcome::empty_message;
  // fetch_add returns the count before the increment, so with a counter starting at 0 five calls
  // pass and the sixth is over the limit, even with several threads. The place is used up here,
  // whether or not the report is then delivered.
  if (count_.fetch_add(1) >= kReportsPerProcess) return SendOutcome::over_limit;

  std::optional<std::vector<std::string>> secrets;
  {
    std::lock_guard lock(secrets_mutex_);
    // The source is called under the mutex, so bind_secrets() cannot replace it meanwhile. With no
    // source bound the list stays unset, which stops the report; an empty list is a valid answer
    // and lets it go on.
    if (secrets_) secrets = secrets_();
  }
  if (!secrets) {
    util::log("CRASH",
              "Bericht nicht gesendet: die gespeicherten Geheimnisse sind nicht lesbar, der "
              "Bericht lässt sich nicht schwärzen");
    return SendOutcome::unredactable;
  }
  auto report = build(kind, message, details, *secrets);
  if (!report) return SendOutcome::empty_message;

  net::Request request;
  request.method = "POST";
  request.url = crash_address(config_.cloud_base);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = report->dump();
  net::Limits limits;
  limits.connect = config_.limit;
  limits.total = config_.limit;
  auto answer = net::fetch(request, limits);
  // No answer at all counts as failed, an answer outside 2xx as refused.
  if (!answer) {
    util::log("CRASH", "Bericht nicht gesendet: " + answer.error().message);
    return SendOutcome::failed;
  }
  if (answer->status >= 200 && answer->status <= 299) {
    util::log("CRASH", "Bericht gesendet (" + std::string(kind) + ")");
    return SendOutcome::sent;
  }
  util::log("CRASH", "Bericht abgelehnt: HTTP " + std::to_string(answer->status));
  return SendOutcome::refused;
}

void CrashReporter::write_error_report(std::string kind, std::string message, std::string details) {
  if (!allowed()) return;
  // The texts are moved into the task because it can outlive this call. It also holds the bare
  // this pointer, so the reporter must outlive the task. send_report() checks allowed() again when
  // the task runs, since permission may have changed by then.
  util::spawn_task("crash-report", [this, kind = std::move(kind), message = std::move(message),
                                    details = std::move(details)](std::stop_token) {
    (void)send_report(kind, message, details);
  });
}

bool CrashReporter::send_pending_panic() {
  if (!allowed()) return false;
  // exchange() lets one caller through even if several arrive together. The flag also stays set
  // when there is no record or it was already handled, so later calls return at once.
  if (panic_handled_.exchange(true)) return false;
  const auto record_path = config_.logs_folder / "panic.log";
  const auto marker_path = config_.logs_folder / "panic.sent";
  // Read before the record's content: a panic written after this point in a later second has a
  // newer time than the marker stored below, and is still picked up by a later process.
  const auto modified = modified_seconds(record_path);
  if (!modified) return false;
  // With a marker of 1700000000, a record of that same second counts as handled and one of
  // 1700000050 is sent.
  if (read_marker(marker_path) >= *modified) return false;
  const PanicRecord record = read_panic_record(util::lossy_utf8(read_text(record_path).value_or("")));
  const SendOutcome outcome = send_report("panic", record.message, record.details);
  // Clearing the flag and leaving the marker alone are both needed: the flag lets this process try
  // again, and the marker would otherwise make that attempt skip the record.
  if (outcome == SendOutcome::unredactable) {
    // Not an attempt: the record waits for a later application of the settings.
    panic_handled_.store(false);
    return false;
  }
  // Moved on after every attempt, so a recorded panic is offered once.
  (void)util::write_atomic_text(marker_path, std::to_string(*modified));
  // Failed and refused attempts also give false, although the marker has moved on.
  return outcome == SendOutcome::sent;
}

CrashReporter& process_reporter() {
  // Built on the first call and kept until the process ends, which gives the background tasks a
  // reporter that outlives the call that started them.
  static CrashReporter reporter(CrashReporterConfig{util::data_dir(), util::logs_dir(), {}, std::chrono::seconds(15)});
  return reporter;
}

}  // namespace velk::reports
