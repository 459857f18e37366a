/*
 * Reads and writes calendar dates and RFC 3339 times field by field, with no locale involved. Each
 * reader moves one cursor, `at`, left to right through digits() and expect(), gives up at the
 * first mismatch, and accepts the text only when the cursor has reached its end. The fields then
 * pass through make_date(), which turns away days the calendar lacks. The writers split a value
 * into its date and clock parts in UTC; local_today() alone consults the computer's time zone.
 */
#include "ollama_library/dates.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace velk::ollama_library {
namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` ASCII digits at `at`; advances `at`.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t min, std::size_t max) {
  // Callers ask for at most four digits, so `value` cannot overflow an int. On a short run `at`
  // has already moved past the digits found, so a caller must give up and not try another form
  // from there.
  std::size_t start = at;
  int value = 0;
  while (at < text.size() && at - start < max && is_digit(text[at])) value = value * 10 + (text[at++] - '0');
  if (at - start < min) return std::nullopt;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

std::optional<Days> make_date(int y, int m, int d) {
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // The check must come before the conversion: sys_days would carry an excess day into the next
  // month, turning 2026-02-30 into 2026-03-02.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<Days> parse_ymd(std::string_view text) {
  std::size_t at = 0;
  auto y = digits(text, at, 4, 4);
  if (!y || !expect(text, at, '-')) return std::nullopt;
  auto m = digits(text, at, 1, 2);
  if (!m || !expect(text, at, '-')) return std::nullopt;
  auto d = digits(text, at, 1, 2);
  if (!d || at != text.size()) return std::nullopt;
  return make_date(*y, *m, *d);
}

std::string format_ymd(Days day) {
  year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Days> parse_month_day_year(std::string_view text) {
  if (text.size() < 3) return std::nullopt;
  int month_number = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // Case-sensitive, and exactly three letters are compared, so "Sept 30" matches here and fails
    // below where a space is expected.
    if (text.substr(0, 3) == kMonths[i]) month_number = static_cast<int>(i) + 1;
  }
  if (month_number == 0) return std::nullopt;
  std::size_t at = 3;
  if (!expect(text, at, ' ')) return std::nullopt;
  auto d = digits(text, at, 1, 2);
  if (!d || !expect(text, at, ',') || !expect(text, at, ' ')) return std::nullopt;
  auto y = digits(text, at, 4, 4);
  if (!y || at != text.size()) return std::nullopt;
  return make_date(*y, month_number, *d);
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  auto y = digits(text, at, 4, 4);
  if (!y || !expect(text, at, '-')) return std::nullopt;
  auto mo = digits(text, at, 2, 2);
  if (!mo || !expect(text, at, '-')) return std::nullopt;
  auto d = digits(text, at, 2, 2);
  if (!d || at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  auto h = digits(text, at, 2, 2);
  if (!h || !expect(text, at, ':')) return std::nullopt;
  auto mi = digits(text, at, 2, 2);
  if (!mi || !expect(text, at, ':')) return std::nullopt;
  auto s = digits(text, at, 2, 2);
  // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60Z reads
  // as 00:00:00Z of the next day.
  if (!s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  auto date = make_date(*y, *mo, *d);
  if (!date) return std::nullopt;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: .25
    // gives 200,000,000 + 50,000,000 ns. After nine digits the scale is 0, so further digits are
    // consumed but add nothing.
    std::int64_t scale = 100'000'000;
    while (at < text.size() && is_digit(text[at])) {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto oh = digits(text, at, 2, 2);
    if (!oh || !expect(text, at, ':')) return std::nullopt;
    auto om = digits(text, at, 2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together, so -00:30 is -1800 s. Subtracting it below turns
    // 23:30:00-00:30 into 00:00:00 UTC of the next day.
    offset = seconds(sign * (*oh * 3600 + *om * 60));
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  auto local = *date + hours(*h) + minutes(*mi) + seconds(*s);
  return time_point_cast<Clock::duration>(local - offset + fraction);
}

std::string format_rfc3339_utc(Clock::time_point time) {
  auto ns = time_point_cast<nanoseconds>(time);
  // floor() goes to the earlier day even before 1970, which keeps the time of day non-negative:
  // one hour before the epoch is day -1 at 23:00.
  auto day = floor<days>(ns);
  hh_mm_ss<nanoseconds> clock{ns - day};
  year_month_day ymd{day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  auto sub = clock.subseconds().count();
  if (sub != 0) {
    // Picks the shortest of the three widths that loses nothing: 120,000,000 ns gives .120,
    // 1,500,000 gives .001500 and 7 gives .000000007.
    if (sub % 1'000'000 == 0) {
      out += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      out += fmt::format(".{:06}", sub / 1'000);
    } else {
      out += fmt::format(".{:09}", sub);
    }
  }
  return out + "+00:00";
}

Days utc_date(Clock::time_point time) { return floor<days>(time); }

Days local_today() {
  std::time_t now = Clock::to_time_t(Clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0, hence the two additions.
  return sys_days{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                  day{static_cast<unsigned>(local.tm_mday)}};
}

}  // namespace velk::ollama_library
