#include "diff/unified.hpp"

#include "diff/myers.hpp"

#include <fmt/format.h>

#include <vector>

namespace velk::diff {

namespace {

// Lines with their "\n" kept, so that a missing final line break counts as a difference.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return out;
}

struct Entry {
  Op op;
  std::size_t old_index;  // for insert: the number of old lines before it
  std::size_t new_index;  // for remove: the number of new lines before it
};

// One entry per line; inside each stretch of changes the removed lines come before the added ones.
std::vector<Entry> flatten(const std::vector<Run>& runs) {
  std::vector<Entry> out, removed, inserted;
  auto flush = [&] {
    out.insert(out.end(), removed.begin(), removed.end());
    out.insert(out.end(), inserted.begin(), inserted.end());
    removed.clear();
    inserted.clear();
  };
  for (const Run& r : runs) {
    for (std::size_t i = 0; i < r.count; ++i) {
      switch (r.op) {
        case Op::equal:
          flush();
          out.push_back({Op::equal, r.old_start + i, r.new_start + i});
          break;
        case Op::remove:
          removed.push_back({Op::remove, r.old_start + i, r.new_start});
          break;
        case Op::insert:
          inserted.push_back({Op::insert, r.old_start, r.new_start + i});
          break;
      }
    }
  }
  flush();
  return out;
}

std::string range_text(std::size_t first_line, std::size_t count) {
  if (count == 1) return fmt::format("{}", first_line);
  // An empty range names the line before it (0 at the top of the file).
  return fmt::format("{},{}", count == 0 ? first_line - 1 : first_line, count);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  if (line.ends_with('\n')) {
    out += line;
  } else {
    out += line;
    out += "\n\\ No newline at end of file\n";
  }
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context) {
  if (old_text == new_text) return {};
  const auto a = lines_with_ends(old_text);
  const auto b = lines_with_ends(new_text);
  const auto entries = flatten(diff_lines(a, b));

  std::string out = fmt::format("--- {}\n+++ {}\n", old_name, new_name);
  const std::size_t n = entries.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && entries[i].op == Op::equal) ++i;
    if (i == n) break;
    // The hunk runs from `context` lines before the first change to `context` lines after the
    // last change that lies no further than 2·context unchanged lines from the one before.
    std::size_t start = i >= context ? i - context : 0;
    std::size_t end = i;  // one past the last change so far
    std::size_t j = i;
    while (j < n) {
      while (j < n && entries[j].op != Op::equal) ++j;
      end = j;
      std::size_t k = j;
      while (k < n && entries[k].op == Op::equal) ++k;
      if (k == n || k - j > 2 * context) break;
      j = k;
    }
    std::size_t stop = std::min(n, end + context);

    std::size_t old_count = 0, new_count = 0;
    for (std::size_t e = start; e < stop; ++e) {
      if (entries[e].op != Op::insert) ++old_count;
      if (entries[e].op != Op::remove) ++new_count;
    }
    const Entry& first = entries[start];
    std::size_t old_first = first.old_index + 1;
    std::size_t new_first = first.new_index + 1;
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_first, old_count), range_text(new_first, new_count));
    for (std::size_t e = start; e < stop; ++e) {
      switch (entries[e].op) {
        case Op::equal: append_line(out, ' ', a[entries[e].old_index]); break;
        case Op::remove: append_line(out, '-', a[entries[e].old_index]); break;
        case Op::insert: append_line(out, '+', b[entries[e].new_index]); break;
      }
    }
    i = stop;
  }
  return out;
}

}  // namespace velk::diff
