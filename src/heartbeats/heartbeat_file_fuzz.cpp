// The heartbeat file reader and the schedule rules on arbitrary input: a list that reads must
// write back to the same records, and validation and the next run never fail on what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "heartbeats/record.hpp"
#include "heartbeats/schedule.hpp"
#include "util/time_zone.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::heartbeats;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_time_of_day(text);
  auto list = parse_heartbeats(text);
  if (!list) return 0;
  auto again = parse_heartbeats(file_text(*list));
  if (!again || !(*again == *list)) std::abort();
  static const auto* zone = velk::util::find_zone("Europe/Berlin");
  for (const auto& h : *list) {
    (void)next_run(h.schedule, 1'711'846'800'000, zone);
    if (auto clean = validate(h)) (void)next_run(clean->schedule, 1'711'846'800'000, zone);
  }
  return 0;
}
