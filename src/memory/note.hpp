#pragma once
// The note format of a memory vault and the text helpers every note writer and reader shares.
// All helpers are pure: no files, no locks, no failures. Lengths count Unicode scalar values.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::memory {

struct FrontMatter {
  std::map<std::string, std::string> fields;  // keys unique, in byte order
  std::string body;
};

// Reads the "---" block at the start of a note. A text that does not follow the format is still a
// note: empty map, the whole text as body.
FrontMatter parse_front_matter(std::string_view text);

// Sets one key and writes the front matter in rewritten form (keys sorted, values quoted except
// "tags").
std::string set_field(std::string_view text, std::string_view key, std::string_view value);

// The mark of a note that a task of a private project wrote: "privat: ja" in its front matter.
inline constexpr std::string_view kPrivateKey = "privat";
inline constexpr std::string_view kPrivateValue = "ja";
bool marked_private(const FrontMatter& note);
// `text` with the mark as the first line of its front matter (a text without front matter gets
// one); a text that carries it already is returned as it is.
std::string mark_private(std::string_view text);

// A double-quoted value: backslashes doubled, quotes escaped, line feeds turned into blanks.
std::string quote_value(std::string_view value);

// "[a, \"b\", , c]" -> a, b, c (order and duplicates kept).
std::vector<std::string> parse_tags(std::string_view value);

// Replaces (or appends) the section headed "## <heading>".
std::string set_section(std::string_view text, std::string_view heading, std::string_view content);

// The trimmed text of the section headed "## <heading>", none when the heading is missing.
std::optional<std::string> section_text(std::string_view text, std::string_view heading);

// The rest of the body's first "# " line, trimmed; `fallback` when there is none.
std::string note_title(std::string_view body, std::string_view fallback);

// File-name form: everything but letters, numbers and "-" becomes a blank, blanks collapsed, cut
// to `limit` characters and trimmed; "Notiz" when nothing is left.
std::string safe_name(std::string_view text, std::size_t limit);

// A ```text fenced block of the trimmed text, shortened in the middle to 1500 characters; inner
// fences become apostrophes so they cannot close the block.
std::string fenced(std::string_view text);

// The first line of a tool output that says something (not blank, not "stdout:"/"stderr:", not an
// "exit code" line); empty when there is none.
std::string first_meaningful_line(std::string_view output);

// The project note with its "Beschreibung" section and its title line updated.
std::string project_description(std::string_view note, std::string_view name, std::string_view description);

// Lower-cased word set for ranking: runs of letters, numbers, "-", "." and "_", outer "-" and "."
// removed, runs shorter than 3 characters and stop words dropped.
std::set<std::string> tokens(std::string_view text);

// The character class the helpers use (Unicode Alphabetic or Numeric).
bool is_alphanumeric(char32_t c);

// Full Unicode lower case (one character may become several).
std::string to_lower(std::string_view text);

// Unicode White_Space removed at both ends.
std::string_view trim(std::string_view text);

// "text" with "\n…[N characters truncated]…\n" in the middle when longer than `limit` characters:
// the first 1000 and last 500 characters for the limit 1500 (two thirds before, one third after).
std::string shorten_middle(std::string_view text, std::size_t limit);

// The text unchanged when it has at most `limit` characters, else its first `limit` characters
// and "…".
std::string shorten(std::string_view text, std::size_t limit);

}  // namespace velk::memory
