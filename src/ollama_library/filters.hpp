#pragma once
// Readers and filters of the model library's pages.
#include <chrono>
#include <cstdint>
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

#include "helpers/regex.hpp"

namespace velk::ollama_library {

struct LibraryEntry {
  std::string name;
  std::vector<std::string> capabilities;  // "tools", "vision", "thinking", "embedding", ...
  std::vector<std::string> sizes;
  std::optional<std::chrono::sys_days> updated;
};
// A tool-capable chat model updated less than 541 days before `reference`; the library catalogue
// keeps the families that pass, in their order (ollama_library/catalog.cpp).
bool is_recent_tool_model(const LibraryEntry& entry, std::chrono::sys_days reference);

// Entries of each fetched library page in order; failed fetches skipped. `read_page(family,
// page)` is the library reader (list patterns and tag reader); the family is whatever the caller
// pairs with its page (a name, or the family's record).
template <class Family, class ReadPage>
auto page_entries(const std::vector<std::pair<Family, std::expected<std::string, std::string>>>& pages,
                  ReadPage&& read_page) {
  using Entries = std::decay_t<decltype(read_page(pages.front().first, std::string_view()))>;
  Entries out;
  for (const auto& [family, page] : pages) {
    if (!page) continue;
    for (auto& e : read_page(family, std::string_view(*page))) out.push_back(std::move(e));
  }
  return out;
}

// The trimmed first group of every match of `pattern` (compiled once by its reader) in `page`.
// Fails for a runaway match.
std::expected<std::vector<std::string>, std::string> group_texts(std::string_view page, const helpers::Regex& pattern);

}  // namespace velk::ollama_library
