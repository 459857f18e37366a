#pragma once
// Lists gathered from records, for the code agent.
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::code::agent {

// Copies of the texts of every record's list, record by record.
template <class Records, class ListOf>
std::vector<std::string> flatten_lists(const Records& records, ListOf&& list_of) {
  std::vector<std::string> out;
  for (const auto& r : records)
    for (const auto& text : list_of(r)) out.emplace_back(text);
  return out;
}

}  // namespace velk::code::agent
