/*
 * Keeps a running total of paid calls in a PaidSpend record and mirrors it to a JSON file. Loading
 * parses the file or falls back to zeros, then attaches the path and rolls the record to the
 * current month and day. Recording a call rolls first, adds the amounts and rewrites the file, so
 * the record on disk follows each call. The functions share no state except the record passed in;
 * callers that use one record from several threads must serialise their calls.
 */
#include "llm_client/paid_spend.hpp"

#include "json/json.hpp"
#include "llm_client/clock.hpp"
#include "llm_client/counter_files.hpp"
#include "events/damage.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velk::llm_client {

namespace {

// The on-disk shape of PaidSpend: path and damaged_copy are left out because they describe this
// run, not the spending.
struct SpendFile {
  std::string month;
  double spent_usd = 0.0;
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::string day;
  double day_spent_usd = 0.0;
};

// The keys here are the file format: a renamed key makes the values in existing files read as
// absent, and the write order follows the order of these lines.
template <class V, class R>
void fields(V& v, R& r) {
  v("month", r.month);
  v("spent_usd", r.spent_usd);
  v("requests", r.requests);
  v("prompt_tokens", r.prompt_tokens);
  v("completion_tokens", r.completion_tokens);
  v("day", r.day);
  v("day_spent_usd", r.day_spent_usd);
}

// One infinity or NaN in a sum would stick to every later sum, so totals pass through here before
// anything is added.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// A copy beside the file that no later save replaces; the same damage is kept once.
std::optional<std::filesystem::path> keep_copy(const std::filesystem::path& path) {
  auto bytes = util::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto copy = util::keep_copy(path.string() + ".damaged", *bytes);
  if (!copy) return std::nullopt;
  return *copy;
}

}  // namespace

std::string current_month_key() { return local_time_text(now_unix_ms(), "%Y-%m"); }
std::string current_day_key() { return local_time_text(now_unix_ms(), "%Y-%m-%d"); }

std::optional<PaidSpend> parse_paid_spend(std::string_view text, std::string* error) {
  auto file = json::read_record<SpendFile>(text);
  if (!file) {
    if (error) *error = file.error();
    return std::nullopt;
  }
  PaidSpend s;
  s.month = file->month;
  s.spent_usd = file->spent_usd;
  s.requests = file->requests;
  s.prompt_tokens = file->prompt_tokens;
  s.completion_tokens = file->completion_tokens;
  s.day = file->day;
  s.day_spent_usd = file->day_spent_usd;
  return s;
}

std::string paid_spend_text(const PaidSpend& s) {
  // Filled by position, so this order must match the declaration order of SpendFile; swapped
  // neighbours of the same type would still compile.
  SpendFile f{s.month, s.spent_usd, s.requests, s.prompt_tokens, s.completion_tokens, s.day, s.day_spent_usd};
  return json::write_record_pretty(f);
}

PaidSpend load_paid_spend(const std::filesystem::path& path) {
  PaidSpend spend;
  std::error_code ec;
  // The error_code overload does not throw; if the check itself fails it returns false and the
  // record starts from zeros like a missing file.
  if (std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string error;
    std::optional<PaidSpend> read;
    if (!in.bad() && in.is_open()) {
      read = parse_paid_spend(text, &error);
    } else {
      error = "nicht lesbar";
    }
    if (read) {
      spend = std::move(*read);
    } else {
      // Starting from zero unannounced would switch the budgets off: keep the file and say so.
      spend.damaged_copy = keep_copy(path);
      util::logf("PAID", "paid_spend.json ist beschädigt ({}) – aufbewahrt als {}; die Ausgaben zählen ab 0",
                 error, spend.damaged_copy ? spend.damaged_copy->string() : std::string("(Kopie fehlgeschlagen)"));
      events::report_damaged({"paid_spend", path, spend.damaged_copy.value_or(std::filesystem::path()), error});
      // With no copy made, the original's path stands in, so damaged_copy is set after any failed
      // read and callers can test it alone.
      if (!spend.damaged_copy) spend.damaged_copy = path;
    }
  }
  // Set after parsing, because the parsed record replaces the whole of spend and carries no path.
  spend.path = path;
  roll_paid_spend(spend);
  return spend;
}

void roll_paid_spend(PaidSpend& s) {
  std::string month = current_month_key();
  std::string day = current_day_key();
  // Without a usable clock text the record stays as it is; rolling to an empty key would wipe the
  // counters.
  if (month.empty() || day.empty()) return;
  // The record always counts the month and day the clock shows, whichever way the clock moved: a
  // record left on a later month would gather this month's spending under the wrong month.
  if (month != s.month) {
    s.month = month;
    // An empty day never equals today's key, so the block below also runs and fills in the new
    // day.
    s.day.clear();
    s.spent_usd = 0.0;
    s.requests = 0;
    s.prompt_tokens = 0;
    s.completion_tokens = 0;
    s.day_spent_usd = 0.0;
  }
  if (day != s.day) {
    s.day = day;
    s.day_spent_usd = 0.0;
  }
}

void save_paid_spend(const PaidSpend& s) {
  if (!s.path) return;
  if (auto written = save_counter_file(*s.path, paid_spend_text(s)); !written)
    util::logf("PAID", "Ausgaben konnten nicht gespeichert werden: {}", written.error());
}

void record_paid_call(PaidSpend& s, double cost, std::uint64_t prompt_tokens, std::uint64_t completion_tokens) {
  // Rolling comes first so that a call just after midnight counts for the new day instead of being
  // cleared with the old one.
  roll_paid_spend(s);
  double add = std::isfinite(cost) && cost > 0 ? cost : 0.0;
  s.spent_usd = finite_or_zero(s.spent_usd) + add;
  s.day_spent_usd = finite_or_zero(s.day_spent_usd) + add;
  s.requests += 1;
  s.prompt_tokens += prompt_tokens;
  s.completion_tokens += completion_tokens;
  save_paid_spend(s);
}

}  // namespace velk::llm_client
