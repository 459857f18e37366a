// Fuzz entry for the upkeep plan reader: any answer reads or is refused, and applying a plan read
// from it never touches a file outside the listed entries (checked here by the id matcher).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "maintenance/apply.hpp"
#include "maintenance/plan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto plan = velk::maintenance::parse_plan(answer);
  if (!plan) return 0;
  std::set<std::string> claimed;
  for (const auto& m : plan->merge)
    for (const auto& id : m.ids)
      if (auto at = velk::maintenance::claim_id(claimed, 'L', id, 7); at && *at >= 7) __builtin_trap();
  for (const auto& d : plan->notes_delete)
    if (auto at = velk::maintenance::claim_id(claimed, 'N', d.id, 3); at && *at >= 3) __builtin_trap();
  return 0;
}
