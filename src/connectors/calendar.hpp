#pragma once
// The calendar connector's client: events of the coming days from a CalDAV collection (REPORT with
// a time range, recurring events expanded by the server) or from an iCalendar address (GET), and
// one new event written with PUT. The password only travels over TLS (loopback excepted).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/ics.hpp"
#include "settings/app_settings.hpp"

namespace velk::connectors {

struct CalendarOptions {
  std::chrono::milliseconds timeout{30'000};  // per request
  std::stop_token stop;
  std::function<std::int64_t()> now;          // Unix seconds; empty: the system clock
};

// "200 OK", "412 Precondition Failed", ...; an unknown code gives the number alone.
std::string http_status_text(int status);

// The REPORT body for a window given as "%Y%m%dT%H%M%SZ" texts.
std::string report_body(std::string_view start, std::string_view end);

// The events from one hour before now to now plus `days` (clamped to 1..120), plus those that
// started up to 25 hours before now; sorted by start, neighbouring duplicates removed.
std::expected<std::vector<CalendarEvent>, std::string> fetch_calendar_events(const settings::Connectors& c,
                                                                            std::int64_t days,
                                                                            const CalendarOptions& options = {});

// PUT of one iCalendar object to `url` (If-None-Match "*"). The status, or the client's failure.
std::expected<int, std::string> put_calendar_object(std::string_view url, std::string_view user,
                                                    std::string_view password, std::string_view ics,
                                                    const CalendarOptions& options = {});

// The refusal when `url` would carry a password in the clear; none when it may be sent.
std::optional<std::string> clear_text_refusal(std::string_view url, std::string_view password);

}  // namespace velk::connectors
