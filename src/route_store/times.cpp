/*
 * Converts between system clock times and RFC 3339 text. Writing splits a time into whole seconds,
 * nanoseconds and an offset, shifts the seconds by the offset and derives the calendar date from a
 * day count. Parsing checks each field, turns the date back into a day count and subtracts the
 * offset, so unix_secs is UTC in both directions. Divisions that may see negative values round
 * down, which keeps times before 1970 correct.
 */
#include "route_store/times.hpp"

#include <fmt/format.h>

#include <ctime>

namespace velk::route_store {

namespace {

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 this gives year 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // the result is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, using the same March-based years and 400-year eras of 146097 days.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 were counted with the previous March-based year, so the calendar year is one
  // higher.
  return {y + (m <= 2), m, d};
}

// Picks the shortest of 3, 6 or 9 digits that loses nothing: 120'000'000 gives ".120" and 5000
// gives ".000005".
std::string fraction(std::int32_t ns) {
  if (ns == 0) return {};
  if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
  if (ns % 1000 == 0) return fmt::format(".{:06}", ns / 1000);
  return fmt::format(".{:09}", ns);
}

Rfc3339 split(std::chrono::system_clock::time_point at, std::int32_t offset_minutes) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. Half a
  // second before the epoch becomes -1 s and 500'000'000 ns, keeping nanos in the range fraction
  // expects.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::int32_t>(ns), offset_minutes};
}

// Checks the bounds itself, so callers may pass any small position. out is meaningful only when it
// returns true.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(const Rfc3339& t) {
  std::int64_t local = t.unix_secs + static_cast<std::int64_t>(t.offset_minutes) * 60;
  // Rounds down so that rest stays within 0 to 86399: local -1 gives day -1 and rest 86399, which
  // is 23:59:59.
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  std::int64_t rest = local - days * 86400;
  Civil c = civil_from_days(days);
  int off = t.offset_minutes;
  // The sign is taken before the offset is made positive, so -30 minutes prints as "-00:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", c.y, c.m, c.d, rest / 3600, (rest / 60) % 60,
                     rest % 60, fraction(t.nanos), sign, off / 60, off % 60);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) { return format_rfc3339(split(at, 0)); }

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
  Rfc3339 t = split(at, 0);
  std::time_t tt = static_cast<std::time_t>(t.unix_secs);
  std::tm tm{};
  // Uses the offset in force at that moment, not today's, cut to whole minutes. If the conversion
  // fails the offset stays 0 and the time is written as UTC.
  if (localtime_r(&tt, &tm)) t.offset_minutes = static_cast<std::int32_t>(tm.tm_gmtoff / 60);
  return format_rfc3339(t);
}

std::optional<Rfc3339> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must precede the direct indexing. 20 is the 19 characters of date and time
  // plus at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so the leap year test is needed separately.
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped; shorter fractions are padded below, so ".5"
      // becomes 500'000'000.
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int32_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Rejects anything left after the zone.
  if (i != s.size()) return std::nullopt;
  // A leap second, 60, is accepted but counted as 59, so it stays in the same minute.
  std::int64_t local = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + std::min(se, 59);
  return Rfc3339{local - static_cast<std::int64_t>(offset) * 60, nanos, offset};
}

}  // namespace velk::route_store
