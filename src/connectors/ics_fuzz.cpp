// Fuzz entry for the iCalendar reader: any text yields events whose start and end are readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connectors/ics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& e : velk::connectors::parse_ics_events(text)) {
    if (e.start.empty() || e.end.empty()) __builtin_trap();
  }
  velk::connectors::ics_unescape(text);
  return 0;
}
