/*
 * Exercises the entry filter, the joining of fetched pages and the capture reader on small
 * hand-made input, without network access. The filter cases mostly change one condition of an
 * entry that would otherwise pass. The page test supplies its own simple reader, so what it checks
 * is the order of entries and the skipping of failed fetches.
 */
#include "ollama_library/filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"

namespace velk::ollama_library {
namespace {

using helpers::Regex;

using namespace std::chrono;

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("velk_helpers_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LibraryFilter, RecentToolModels) {
  // A fixed day keeps the age cases the same whenever the test runs.
  sys_days reference = 2026y / December / 13;
  using E = ollama_library::LibraryEntry;
  struct Case {
    E entry;
    bool kept;
  };
  // The "vision" capability is allowed while "vision" in the name is not. The age limit is pinned
  // from both sides, 540 days kept and 541 refused, and a date three days after the reference is
  // kept.
  std::vector<Case> cases = {
      {{"llama3.1", {"tools"}, {"8b"}, reference - days(10)}, true},
      {{"llama3.1", {"tools", "vision"}, {"8b"}, reference - days(10)}, true},
      {{"llama3.2-vision", {"tools", "vision"}, {"11b"}, reference - days(10)}, false},
      {{"qwen", {"thinking"}, {"7b"}, reference - days(10)}, false},
      {{"nomic", {"tools", "embedding"}, {"1b"}, reference - days(10)}, false},
      {{"qwen", {"tools"}, {}, reference - days(10)}, false},
      {{"qwen", {"tools"}, {"7b"}, std::nullopt}, false},
      {{"qwen", {"tools"}, {"7b"}, reference - days(540)}, true},
      {{"qwen", {"tools"}, {"7b"}, reference - days(541)}, false},
      {{"qwen", {"tools"}, {"7b"}, reference + days(3)}, true},
      {{"Qwen2.5-Coder", {"tools"}, {"7b"}, reference}, false},
      {{"devstral", {"tools"}, {"24b"}, reference}, true},
      {{"solvlm", {"tools"}, {"1b"}, reference}, false},  // "vl" inside the name
      {{"granite", {"tools", "decision"}, {"2b"}, reference}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_library::is_recent_tool_model(c.entry, reference), c.kept) << c.entry.name;
}

TEST(PageEntries, FetchedPagesInOrder) {
  std::vector<std::pair<std::string, std::expected<std::string, std::string>>> pages = {
      {"llama", std::string("8b 70b")},
      {"qwen", std::unexpected(std::string("timeout"))},
      {"phi", std::string("14b")},
  };
  auto read = [](std::string_view family, std::string_view page) {
    Strings out;
    std::size_t start = 0;
    while (start < page.size()) {
      auto end = page.find(' ', start);
      // The last word has no space after it; using the page's end makes `start` one past the size,
      // which ends the loop.
      if (end == std::string_view::npos) end = page.size();
      out.push_back(std::string(family) + ":" + std::string(page.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  };
  // The failed "qwen" fetch leaves no placeholder between its neighbours.
  EXPECT_EQ(ollama_library::page_entries(pages, read), (Strings{"llama:8b", "llama:70b", "phi:14b"}));
  std::vector<std::pair<std::string, std::expected<std::string, std::string>>> failed = {
      {"a", std::unexpected(std::string("x"))}};
  // With no page fetched the reader is never called; the type of the empty result comes from the
  // reader's return type alone.
  EXPECT_TRUE(ollama_library::page_entries(failed, read).empty());
}

TEST(GroupTexts, TrimmedFirstGroups) {
  auto pattern = Regex::compile(R"(<span x-test-size>([^<]*)</span>)");
  ASSERT_TRUE(pattern.has_value());
  auto out = ollama_library::group_texts(R"(<span x-test-size> 7b </span><span x-test-size>70b</span>)", *pattern);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<std::string>{"7b", "70b"}));
  // No match is a success with an empty list, not an error.
  EXPECT_EQ(ollama_library::group_texts("no badge here", *pattern).value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velk::ollama_library
