#pragma once
// Two small services of the tool steps: a process-wide memory of "<first>|<second>" keys (which
// MCP tools were already shown or confirmed where), and the two points of a drag request.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace velk::agent {

// With `insert` the key is added (the 500 oldest dropped first once more than 2000 are kept) and
// the answer is true; without, the answer tells whether the key is known. Never saved.
bool remember_tool_consent(std::string_view first, std::string_view second, bool insert);

struct Point {
  std::int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// "10, 20 -> 30, 40", "(10,20) (30,40)", "10,20 → 30,40", "10,20;30,40": the first two points
// written; words between them are skipped. The agent's drag tool reads its input with it.
std::optional<std::pair<Point, Point>> parse_drag_points(std::string_view input);

}  // namespace velk::agent
