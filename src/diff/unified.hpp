#pragma once
// Unified diffs of two texts, line by line, in the form `diff -u` and `git diff` print.
#include <cstddef>
#include <string>
#include <string_view>

namespace velk::diff {

// "--- <old_name>", "+++ <new_name>", then hunks "@@ -l,s +l,s @@" with `context` unchanged
// lines around each change; a last line without a line break is followed by
// "\ No newline at end of file". Equal texts give the empty text. Every line of the result ends
// with "\n".
std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context = 3);

}  // namespace velk::diff
