#pragma once
// Reading the model library web site: its list page (the model families with their badges,
// download counts and update dates) and one tags page per family (the family's tags with their
// download sizes and input kinds). The pages are HTML for browsers, read with fixed patterns, so
// a change of the site's markup yields fewer or no records, never an error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ollama_library/dates.hpp"

namespace velk::ollama_library {

struct LibraryFamily {
  std::string name;                       // from the link to its page, "qwen3.5"
  std::string description;                // white space collapsed, entities decoded
  std::vector<std::string> capabilities;  // "tools", "thinking", "vision", ... in page order
  std::vector<std::string> sizes;         // "8b", "30b", ... in page order
  std::uint64_t pulls = 0;
  std::optional<Days> updated;
};

struct TagRow {
  std::string tag;  // "qwen3.5:9b"
  double size_gb = 0;
  std::string input;  // "Text, Image"
};

struct SizeTag {
  double params_b = 0;
  std::optional<double> active_b;
};

struct FamilyVersion {
  std::string name;
  std::vector<std::uint32_t> version;
};

// How one page is fetched; every limit can be shortened by tests.
struct PageLimits {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds total{30'000};
  // A page larger than this is refused rather than read: the site's pages are a few hundred KB.
  std::size_t max_bytes = 8u << 20;
};

// The page's text (invalid UTF-8 replaced), or the failure: the client's words, or "HTTP 404 Not
// Found" for a status outside 200-299.
std::expected<std::string, std::string> fetch_page(const std::string& address, const PageLimits& limits,
                                                   std::stop_token stop = {});

std::vector<LibraryFamily> parse_list_page(std::string_view page);
std::vector<TagRow> parse_tags_page(std::string_view page);

// "8b" -> 8, "e4b" -> 4, "270m" -> 0.27, "30b-a3b" -> 30 with 3 active; "latest", "8B" -> none.
std::optional<SizeTag> parse_size_tag(std::string_view text);
// "qwen3.5" -> qwen [3, 5]; "nemotron-3.5-lightning" -> nemotron-lightning [3, 5]; "gpt-oss" -> gpt-oss [].
FamilyVersion family_and_version(std::string_view name);

// Split at Unicode white space, empty pieces dropped, joined with single blanks.
std::string collapse_white_space(std::string_view text);

}  // namespace velk::ollama_library
