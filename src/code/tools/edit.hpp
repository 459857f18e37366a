#pragma once
// The edit engine: applies old/new pairs to a file text in memory. The old text is looked for
// strictly first and more tolerantly after (escapes, white space around and inside lines, and
// for three lines or more a fuzzy block between matching first and last lines); a search that
// finds several places refuses instead of guessing.
#include "code/tools/tool_call.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code::tools {

// A fuzzy block is changed only when its similarity is at least this and no other candidate
// block comes within kFuzzyLead of it; otherwise the edit fails and names the close blocks.
inline constexpr float kFuzzyMinSimilarity = 0.8f;
inline constexpr float kFuzzyLead = 0.1f;

// The pairs applied in order, each to the text the one before produced. A failing pair ends
// the call with its message for the model and none of the earlier changes survive.
std::expected<std::string, std::string> apply_edits(std::string_view text, const std::vector<EditPair>& pairs,
                                                    bool replace_all);

// Backslash escapes a model copied literally: \n, \t, \", \', \` and \\ (each over the whole text
// in this order).
std::string unescape_edit_text(std::string_view text);

// Equal after splitting at runs of white space and joining with one space.
bool same_words(std::string_view a, std::string_view b);

// The file lines with `count` lines from `first` replaced by the new text, shifted from the old
// text's indent (of its first line) to the file's indent (of the first replaced line).
std::string replace_lines(const std::vector<std::string_view>& file_lines, const std::vector<std::string_view>& old_lines,
                          std::string_view new_text, std::string_view line_ending, std::size_t first, std::size_t count);

}  // namespace velk::code::tools
