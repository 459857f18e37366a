#pragma once
// The route-choice list of the settings and its normaliser.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::settings {

// Which of "local", "free", "shared", "paid" (in that order) occur as trimmed pieces of a comma
// list (exact, case-sensitive).
std::vector<std::string_view> route_list_contains(std::string_view list);
// The route-choice normaliser: "all" when all four or none are present, else the present words
// joined with ",".
std::string normalize_route_list(std::string_view list);

}  // namespace velk::settings
