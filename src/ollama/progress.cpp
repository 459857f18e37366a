/*
 * Rounds the percentage, writes the setup record as JSON and builds the size texts; progress_text
 * calls size_text once per side, so each side picks its own unit.
 */
#include "ollama/progress.hpp"

#include <fmt/format.h>

#include "i18n/numbers.hpp"

#include <cmath>

namespace velk::ollama {

double percent_of(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 0;
  // Rounding in thousandths keeps one decimal: 1234 of 10000 is 123.4, rounds to 123 and returns
  // 12.3.
  double per_mille = static_cast<double>(completed) / static_cast<double>(total) * 1000.0;
  return std::round(per_mille) / 10.0;
}

json::OrderedJson serialize_pull_progress(const LocalSetupProgress& progress) {
  json::OrderedJson out = json::to_value(progress);
  // JSON has no NaN or infinity, so such a percent goes out as null.
  if (!std::isfinite(progress.percent)) out["percent"] = nullptr;
  return out;
}

std::string size_text(std::uint64_t bytes) {
  constexpr double kMiB = 1048576.0;
  constexpr double kGiB = 1073741824.0;
  // The user watches it: the decimal mark is the interface language's ("1,50 GB" in German).
  const i18n::Lang lang = i18n::current_language();
  // The unit is picked before rounding, so one byte below 1 GiB reads "1024 MB".
  if (static_cast<double>(bytes) < kGiB) return i18n::decimal_text(static_cast<double>(bytes) / kMiB, 0, lang) + " MB";
  return i18n::decimal_text(static_cast<double>(bytes) / kGiB, 2, lang) + " GB";
}

std::string progress_text(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return size_text(done);
  double percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  return fmt::format("{} / {} ({:.0f} %)", size_text(done), size_text(total), percent);
}

}  // namespace velk::ollama
