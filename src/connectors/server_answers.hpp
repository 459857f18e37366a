#pragma once
// Readers of mail and calendar server answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velk::connectors {

// UIDs listed by the "* SEARCH" lines of an IMAP answer, in order of appearance.
std::vector<std::uint32_t> imap_search_uids(std::string_view answer);

// The decoded contents of every calendar-data element of a CalDAV REPORT answer (any namespace
// prefix): &lt; &gt; &quot; &apos; &#13; and, last, &amp; decoded.
std::vector<std::string> calendar_data_texts(std::string_view answer);

// The events of all calendar-data elements, read by the connectors' iCalendar reader
// (`parse_ics(text)` -> list of events).
template <class ParseIcs>
auto calendar_data_events(std::string_view answer, ParseIcs&& parse_ics) {
  using Events = std::decay_t<decltype(parse_ics(std::string_view()))>;
  Events events;
  for (const auto& text : calendar_data_texts(answer))
    for (auto& e : parse_ics(std::string_view(text))) events.push_back(std::move(e));
  return events;
}

}  // namespace velk::connectors
