#pragma once
// The crash reporter: short reports of the program's failures to the maker's cloud, only while
// the user allows them (the `crash_reports` setting), each redacted before it leaves.
//
// Kinds: "panic" (the record logs/panic.log that the panic hook left, once per process after the
// settings allow it), "error" (the window's `report_error`), "setup" and "move_to_vm" (a failed
// sandbox set-up or move). At most five reports per process; never retried, never queued on disk.
//
// Report (POST <cloud>/api/public/crash), seven strings in this key order: install, kind, log
// (the redacted tail of velk.log, last 120 lines, at most 24,000 characters), message (at most
// 2,000), os, stack (at most 12,000), version. Limits count characters and apply after redaction.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::reports {

struct CrashReporterConfig {
  std::filesystem::path data_folder;  // install_id
  std::filesystem::path logs_folder;  // velk.log, panic.log, panic.sent
  // The base address of the maker's cloud; empty: VELK_CLOUD_URL, else the address table's cloud.
  std::string cloud_base;
  std::chrono::milliseconds limit{15'000};  // the whole request
};

// The secrets a report must not carry (the stored settings' and the session's). None when they
// cannot be read: the report then cannot be redacted and is not sent.
using SecretSource = std::function<std::optional<std::vector<std::string>>()>;

enum class SendOutcome { not_allowed, empty_message, over_limit, unredactable, sent, refused, failed };

class CrashReporter {
 public:
  explicit CrashReporter(CrashReporterConfig config);

  // Mirrors the `crash_reports` setting (false until the settings are first applied).
  void set_allowed(bool on) { allowed_.store(on); }
  bool allowed() const { return allowed_.load(); }
  // Until bound every report is unredactable.
  void bind_secrets(SecretSource source);

  // The install id: the trimmed content of install_id when it has at least 16 bytes, else 32 new
  // random lower-case hex digits, written there (a failed write is ignored).
  std::string install_id();

  // The report object, redacted with `secrets`, or none for an empty (blank) message.
  std::optional<nlohmann::ordered_json> build(std::string_view kind, std::string_view message, std::string_view details,
                                              const std::vector<std::string>& secrets);

  // Sends one report now and logs its outcome in one line; see SendOutcome.
  SendOutcome send_report(std::string_view kind, std::string_view message, std::string_view details);
  // Sends one report from a task of its own when reports are allowed; returns at once.
  void write_error_report(std::string kind, std::string message, std::string details);
  // Once per process, while reports are allowed: sends panic.log when it is newer than the time
  // stored in panic.sent, then stores its time there (sent or not). A report that could not be
  // redacted leaves both the marker and the once-flag alone, so a later call tries again. True
  // when it sent a report.
  bool send_pending_panic();

 private:
  CrashReporterConfig config_;
  std::atomic<bool> allowed_{false};
  std::atomic<bool> panic_handled_{false};
  std::atomic<std::uint32_t> count_{0};
  std::mutex secrets_mutex_;
  SecretSource secrets_;
};

// The panic record's message (its "PANIC:" and "LOCATION:" lines, else the trimmed head before
// "BACKTRACE:") and details (the trimmed backtrace).
struct PanicRecord {
  std::string message;
  std::string details;
};
PanicRecord read_panic_record(std::string_view text);

// The process's reporter, on the program's data and logs folders.
CrashReporter& process_reporter();

}  // namespace velk::reports
