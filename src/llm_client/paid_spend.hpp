#pragma once
// The paid spend record: what paid calls cost this month and today, in paid_spend.json. Month
// and day follow the local calendar in either direction: a clock set back to another month
// starts that month's record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::llm_client {

struct PaidSpend {
  std::string month;  // "%Y-%m"
  double spent_usd = 0.0;
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::string day;  // "%Y-%m-%d"
  double day_spent_usd = 0.0;
  std::optional<std::filesystem::path> path;  // none: never written
  // Set when the file could not be read at start: where the damaged file was kept.
  std::optional<std::filesystem::path> damaged_copy;
};

// Reads the record (a missing file gives zeros). A file that cannot be read or parsed is kept as
// a copy beside it and reported in the log; the record then starts from zero and names the copy.
PaidSpend load_paid_spend(const std::filesystem::path& path);
// The record from the file's text, or the reader's error.
std::optional<PaidSpend> parse_paid_spend(std::string_view text, std::string* error = nullptr);
std::string paid_spend_text(const PaidSpend& spend);
// Brings the record to the current local month and day.
void roll_paid_spend(PaidSpend& spend);
// Writes the file when the record has a path; a failure is logged.
void save_paid_spend(const PaidSpend& spend);
// Adds one paid call (a cost that is negative or not a number adds 0) and saves.
void record_paid_call(PaidSpend& spend, double cost, std::uint64_t prompt_tokens, std::uint64_t completion_tokens);

std::string current_month_key();
std::string current_day_key();

}  // namespace velk::llm_client
