#pragma once
// Problem reports: the user's own text with diagnostic material (the settings summary, the system
// description, the tail of the log), built the same way for the preview and for the send, and
// redacted before anything is shown or sent.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnose/diagnose.hpp"

namespace velk::reports {

struct ProblemReport {
  std::string text;     // the user's text, trimmed and redacted; never shortened
  std::string details;  // the diagnostic material, redacted, at most 56,000 characters
};

struct ProblemSources {
  nlohmann::json settings;                         // the stored settings, secrets included
  std::vector<diagnose::DiagnosisFile> diagnosis;  // "settings.json" and "system.json" are used
  std::filesystem::path log_file;                  // velk.log; its last 300 lines
  std::vector<std::string> more_secrets;           // secrets kept outside the settings (the cloud session)
};

ProblemReport gather_problem_report(const ProblemSources& sources, std::string_view user_text);

// {"details": ..., "text": ...}, what the window previews.
nlohmann::ordered_json preview_json(const ProblemReport& report);

// The body posted to the cloud, keys in alphabetical order: details, device, lang, source ("pc"),
// text, version.
nlohmann::ordered_json cloud_body(const ProblemReport& report, std::string_view language);

// The cloud's answer: on 2xx the report's number (`id`, 0 when missing or not a 64-bit integer);
// otherwise its `error` text, or "report_failed".
std::expected<std::int64_t, std::string> read_cloud_answer(int status, std::string_view body);

}  // namespace velk::reports
