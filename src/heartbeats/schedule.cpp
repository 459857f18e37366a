/*
 * Cleans heartbeat records and works out when they run next. An interval adds real milliseconds to
 * now, while a weekly schedule walks the local calendar through next_run_after, which uses place
 * to turn a wall-clock time into an instant. Validation and scheduling read times through the same
 * parse_time_of_day, so a time that one accepts the other can use. The formatters go the other
 * way, from an instant to local text. No call keeps state: now and the zone come in as arguments,
 * and a null zone means the local one.
 */
#include "heartbeats/schedule.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/time_zone.hpp"

namespace velk::heartbeats {
namespace {

using Ms = std::chrono::milliseconds;
using SysMs = date::sys_time<Ms>;

constexpr std::uint32_t kMaxIntervalMinutes = 40'320;  // four weeks

// Returns an owned copy, so a field can be assigned from a view of its own text.
std::string first(std::string_view text, std::size_t n) { return std::string(helpers::first_chars(text, n)); }

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// One or two ASCII digits, the whole text.
std::optional<std::uint32_t> small_number(std::string_view text) {
  // Two digits at most keep n below 100; an empty half, as in ":5", is refused here too.
  if (text.empty() || text.size() > 2) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

const date::time_zone* zone_or_local(const date::time_zone* zone) { return zone ? zone : util::local_zone(); }

// The instant of a local date-time: the earlier one when it occurs twice, none when the clock
// skips it.
std::optional<SysMs> place(const date::time_zone* zone, date::local_time<Ms> local) {
  auto info = zone->get_info(date::floor<std::chrono::seconds>(local));
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // For a doubled time, first holds the offset before the change: 02:30 on Berlin's autumn
      // night uses +02:00 and gives 00:30 UTC, not 01:30 UTC.
      return SysMs((local - info.first.offset).time_since_epoch());
    case date::local_info::nonexistent:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = small_number(text.substr(0, colon));
  // A second colon stays in this half: "08:00:00" leaves "00:00", which is too long and fails.
  auto minute = small_number(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

// Edits its own copy and cleans before it checks, so a name of blanks only is refused as empty.
std::expected<Heartbeat, std::string> validate(Heartbeat h) {
  h.name = first(helpers::trim(h.name), 60);
  h.prompt = first(helpers::trim(h.prompt), 8000);
  std::string model;
  // ";" and "]" delimit the marker line that carries the model to the agent. They go before the
  // cut, so the 120 counts kept characters only.
  for (char c : helpers::trim(h.model))
    if (c != '\n' && c != '\r' && c != ';' && c != ']') model.push_back(c);
  h.model = first(model, 120);
  if (!one_of(h.effort, {"low", "medium", "high", "xhigh", "ultra"})) h.effort.clear();
  if (!one_of(h.notify, {"chat", "brief", "important"})) h.notify = "chat";

  if (h.name.empty()) return std::unexpected(i18n::message("hb_name_missing"));
  if (h.prompt.empty()) return std::unexpected(i18n::message("hb_prompt_missing"));
  auto& s = h.schedule;
  if (s.kind == Schedule::Kind::weekly) {
    std::vector<std::uint8_t> days;
    for (auto d : s.days)
      if (d <= 6) days.push_back(d);
    // unique drops only neighbouring duplicates, so the sort must come first: {4, 1, 1, 9} loses
    // the 9 above and ends as {1, 4}.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    auto minute = parse_time_of_day(s.time);
    if (!minute || days.empty()) return std::unexpected(i18n::message("hb_schedule_invalid"));
    s.days = std::move(days);
    s.time = fmt::format("{:02}:{:02}", *minute / 60, *minute % 60);
    s.minutes = 0;
  } else {
    if (s.minutes < 1 || s.minutes > kMaxIntervalMinutes) return std::unexpected(i18n::message("hb_schedule_invalid"));
    s.days.clear();
    s.time.clear();
  }
  return h;
}

std::optional<std::int64_t> next_run_after(std::int64_t now_ms, const date::time_zone* zone, std::uint32_t minute_of_day,
                                           const std::vector<std::uint8_t>& days, int k) {
  zone = zone_or_local(zone);
  if (zone == nullptr) return std::nullopt;
  try {
    const SysMs now{Ms(now_ms)};
    const auto today = date::floor<date::days>(zone->to_local(now));
    // Steps whole calendar days in local time, so a night of 23 or 25 hours cannot shift the
    // weekday.
    const auto day = today + date::days(k);
    const unsigned weekday = date::weekday(day).iso_encoding() - 1;  // 0 = Monday
    if (std::find(days.begin(), days.end(), weekday) == days.end()) return std::nullopt;
    const date::local_time<Ms> local = day + std::chrono::minutes(minute_of_day);
    auto at = place(zone, local);
    if (!at) at = place(zone, local + std::chrono::hours(1));
    // Strictly later, so a run that starts exactly on its time is not given the same instant
    // again.
    if (!at || *at <= now) return std::nullopt;
    return at->time_since_epoch().count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> next_run(const Schedule& schedule, std::int64_t now_ms, const date::time_zone* zone) {
  if (schedule.kind == Schedule::Kind::interval) {
    // Widened to 64 bits before multiplying: four weeks are 2,419,200,000 ms, more than a signed
    // 32-bit number holds.
    const std::int64_t minutes = std::max<std::uint32_t>(schedule.minutes, 1);
    return now_ms + minutes * 60'000;
  }
  auto minute = parse_time_of_day(schedule.time);
  if (!minute) return std::nullopt;
  // Days are tried in calendar order, so the first hit is the earliest whatever the order of the
  // list. When only today is listed and its time has passed, the hit comes at k = 7.
  for (int k = 0; k <= 8; ++k)
    if (auto at = next_run_after(now_ms, zone, *minute, schedule.days, k)) return at;
  return std::nullopt;
}

std::string rfc3339_local(std::int64_t at_ms, const date::time_zone* zone) {
  zone = zone_or_local(zone);
  const SysMs at{Ms(at_ms)};
  auto info = zone->get_info(date::floor<std::chrono::seconds>(at));
  auto local = date::local_time<Ms>((at + info.offset).time_since_epoch());
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<Ms> tod(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto ms = tod.subseconds().count(); ms != 0) out += fmt::format(".{:03}", ms);
  const auto offset = std::chrono::duration_cast<std::chrono::minutes>(info.offset).count();
  // The sign is split off so it prints once: -210 minutes become 210, then 3 and 30, written
  // "-03:30".
  const auto magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

std::string local_day_time(std::int64_t at_ms, const date::time_zone* zone) {
  static constexpr const char* kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  zone = zone_or_local(zone);
  auto local = zone->to_local(SysMs(Ms(at_ms)));
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<Ms> tod(local - day);
  return fmt::format("{}, {:04}-{:02}-{:02} {:02}:{:02}", kDays[date::weekday(day).iso_encoding() - 1], int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(), tod.minutes().count());
}

}  // namespace velk::heartbeats
