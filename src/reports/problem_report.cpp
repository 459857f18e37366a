/*
 * Builds a problem report, turns it into the window's preview and the cloud's request body, and
 * reads the cloud's answer. All shortening and redaction happens in gather_problem_report;
 * preview_json and cloud_body only copy the finished fields, so both show the same text for the
 * same report.
 */
#include "reports/problem_report.hpp"

#include <fmt/format.h>

#include "helpers/unicode.hpp"
#include "memory/note.hpp"
#include "reports/redaction.hpp"
#include "util/version.hpp"

namespace velk::reports {
namespace {

constexpr std::size_t kEntryChars = 16'000;
constexpr std::size_t kLogLines = 300;
constexpr std::size_t kDetailsChars = 56'000;

}  // namespace

ProblemReport gather_problem_report(const ProblemSources& sources, std::string_view user_text) {
  const std::vector<std::string> secrets = secret_list(sources.settings, sources.more_secrets);
  std::string details;
  for (const auto& entry : sources.diagnosis) {
    // Other entries are skipped; the log comes from log_file below, not from the diagnosis.
    if (entry.name != "settings.json" && entry.name != "system.json") continue;
    details += fmt::format("=== {} ===\n{}\n\n", entry.name, memory::shorten_middle(entry.content, kEntryChars));
  }
  details += fmt::format("=== velk.log (last {} lines) ===\n{}\n", kLogLines, last_lines(sources.log_file, kLogLines));
  ProblemReport report;
  // Redaction comes before this cut, so the cut cannot leave half a secret that no longer matches.
  report.details = std::string(helpers::first_chars(redact(details, secrets), kDetailsChars));
  report.text = redact(helpers::trim(user_text), secrets);
  return report;
}

nlohmann::ordered_json preview_json(const ProblemReport& report) {
  nlohmann::ordered_json out;
  out["details"] = report.details;
  out["text"] = report.text;
  return out;
}

nlohmann::ordered_json cloud_body(const ProblemReport& report, std::string_view language) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // body.
  nlohmann::ordered_json out;
  out["details"] = report.details;
#if defined(__aarch64__)
  out["device"] = "Linux aarch64";
#else
  out["device"] = "Linux x86_64";
#endif
  out["lang"] = std::string(language);
  out["source"] = "pc";
  out["text"] = report.text;
  out["version"] = std::string(util::version());
  return out;
}

std::expected<std::int64_t, std::string> read_cloud_answer(int status, std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
  // so falls through to the defaults.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (status >= 200 && status <= 299) {
    if (answer.is_object() && answer.contains("id")) {
      const auto& id = answer["id"];
      // An unsigned id above INT64_MAX does not fit the result, so 18446744073709551615 gives 0.
      if (id.is_number_integer() && (id.is_number_unsigned() ? id.get<std::uint64_t>() <= INT64_MAX : true))
        return id.get<std::int64_t>();
    }
    // Still a success: the cloud took the report, only its number is unknown.
    return 0;
  }
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    return std::unexpected(answer["error"].get<std::string>());
  return std::unexpected(std::string("report_failed"));
}

}  // namespace velk::reports
