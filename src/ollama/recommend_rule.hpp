#pragma once
// Which catalogue entries the recommendation may pick.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ollama {

struct TagAndFamily {
  std::string tag;     // family:size
  std::string family;  // the tag up to its first ':'
};
bool is_recommendation_candidate(const TagAndFamily& entry, const std::vector<std::string>& families,
                                 const std::vector<std::string>& tags, std::string_view first_pick,
                                 std::string_view second_pick);

}  // namespace velk::ollama
