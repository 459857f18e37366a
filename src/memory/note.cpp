/*
 * Takes a note's Markdown text apart and puts it back together: front matter, "## " sections,
 * title, file names and search words. parse_front_matter is the base for set_field, marked_private
 * and mark_private; set_section and section_text find their place through find_heading. The
 * functions share no changing state: they take text and return new strings, so callers must store
 * the result themselves.
 */
#include "memory/note.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "helpers/unicode.hpp"
#include "helpers/words.hpp"
#include "util/ascii.hpp"
#include "memory/list_items.hpp"

namespace velk::memory {
namespace {

// Calls f(c, byte_offset, byte_length) for each character.
template <class F>
void each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(s, i, len);
    f(c, i, len);
    i += len;
  }
}



// Returns views into s without their line ends. Text that ends in a line break yields a last empty
// line, and empty text yields one empty line: "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}


// Compared with words that to_lower has already changed, so entries must be lower case. The size
// must follow the list: a larger number would fill the rest with empty views, a smaller one does
// not compile. "was" stands twice, as an English and as a German word.
constexpr std::array<std::string_view, 49> kStopWords = {
    "the",  "and",   "for",   "with",  "that",  "this", "from", "not",  "are",  "was",   "you",
    "your", "into",  "when",  "then",  "have",  "der",  "die",  "das",  "und",  "ein",   "eine",
    "einen", "ist",  "mit",   "auf",   "für",   "von",  "den",  "dem",  "des",  "nicht", "sich",
    "ich",  "wie",   "was",   "bei",   "aus",   "auch", "nach", "noch", "oder", "wird",  "werden",
    "kann", "soll",  "bitte", "error", "fehler"};

}  // namespace

bool is_alphanumeric(char32_t c) { return helpers::is_alphanumeric(c); }

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (c == 0x130) {  // the one letter whose full lower case is two characters
      out.append("i\xCC\x87");
    } else if (c == 0xFFFD && text.substr(at, len) != "\xEF\xBF\xBD") {
      out.append(text.substr(at, len));  // an invalid byte stays as it is
    } else {
      helpers::append_char(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  });
  return out;
}

std::string_view trim(std::string_view text) { return helpers::trim(text); }

// Counts characters, not bytes, and keeps two thirds of the limit from the start and the rest from
// the end. With 25 characters and limit 10, head is 6, tail is 4 and the marker reports 15 left
// out. The marker comes on top of the limit.
std::string shorten_middle(std::string_view text, std::size_t limit) {
  std::size_t count = helpers::char_count(text);
  if (count <= limit) return std::string(text);
  std::size_t head = limit * 2 / 3;
  std::size_t tail = limit - head;
  std::string_view first = helpers::first_chars(text, head);
  // Byte offset of the character at count - tail.
  std::size_t skip = count - tail, index = 0, offset = text.size();
  // With limit 0 skip equals count, so no character matches and offset stays at the end of the
  // text, which makes the tail empty.
  each_char(text, [&](char32_t, std::size_t at, std::size_t) {
    if (index++ == skip && offset == text.size()) offset = at;
  });
  std::string out(first);
  out.append("\n\xE2\x80\xA6[");
  out.append(std::to_string(count - limit));
  out.append(" characters truncated]\xE2\x80\xA6\n");
  out.append(text.substr(offset));
  return out;
}

// The ellipsis is added after the cut, so a shortened text has limit + 1 characters.
std::string shorten(std::string_view text, std::size_t limit) {
  if (helpers::char_count(text) <= limit) return std::string(text);
  return std::string(helpers::first_chars(text, limit)) + "\xE2\x80\xA6";
}

namespace {

// A value as quote_value wrote it ("…" with \\ and \" inside) comes back as it was given, so any
// number of rewrites leaves it unchanged; other values lose the quote marks at their ends.
std::string unquoted(std::string_view value) {
  // The size test keeps a lone quote mark from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // Drops a backslash only before another backslash or a quote mark. A hand-written "C:\temp"
      // therefore keeps its backslash, and "C:\\temp" gives the same value.
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

FrontMatter parse_front_matter(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  FrontMatter out;
  if (text.size() <= 2 || !text.starts_with("---")) {
    out.body = std::string(text);
    return out;
  }
  // Starts at 3, the line break after the opening marker, so an empty block is found too. Without
  // a closing marker the whole text is body and there are no fields.
  std::size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  for (auto line : lines_of(text.substr(3, close - 3))) {
    // Splits at the first colon, so a value may contain more of them. The rest of the opening line
    // is normally empty and is skipped here for want of a colon. When a key repeats, the last line
    // wins.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    out.fields[std::string(key)] = unquoted(value);
  }
  std::string_view body = text.substr(close + 4);
  std::size_t start = body.find_first_not_of("\n\r-");
  out.body = start == std::string_view::npos ? std::string() : std::string(body.substr(start));
  return out;
}

std::string quote_value(std::string_view value) {
  // Backslashes must be doubled first; otherwise the ones added before quote marks would be
  // doubled as well. The value a"b\c becomes "a\"b\\c".
  std::string s = util::replace_all(value, "\\", "\\\\");
  s = util::replace_all(s, "\"", "\\\"");
  // Front matter is read line by line, so a line break inside a value would cut it off.
  s = util::replace_all(s, "\n", " ");
  return "\"" + s + "\"";
}

// Writes the whole front matter anew from the parsed fields, so only what parse_front_matter
// understood comes back. Text without front matter gains a block and stays as its body.
std::string set_field(std::string_view text, std::string_view key, std::string_view value) {
  FrontMatter fm = parse_front_matter(text);
  fm.fields[std::string(key)] = std::string(value);
  std::string out = "---\n";
  bool first = true;
  for (const auto& [k, v] : fm.fields) {
    if (!first) out.push_back('\n');
    first = false;
    out += k;
    out += ": ";
    // Tags stay a bare list such as [a, b] and are not escaped, so the caller must pass them
    // without line breaks.
    out += k == "tags" ? v : quote_value(v);
  }
  out += "\n---\n";
  out += fm.body;
  return out;
}

// Compares the parsed value, so the mark still counts after set_field has written it in quotes.
bool marked_private(const FrontMatter& note) {
  auto it = note.fields.find(std::string(kPrivateKey));
  return it != note.fields.end() && it->second == kPrivateValue;
}

std::string mark_private(std::string_view text) {
  const FrontMatter fm = parse_front_matter(text);
  // Text already marked comes back unchanged, so repeated calls do not pile up lines.
  if (marked_private(fm)) return std::string(text);
  const std::string line = std::string(kPrivateKey) + ": " + std::string(kPrivateValue) + "\n";
  // Puts the line right behind the opening marker, at offset 4, and leaves the other front-matter
  // lines as they were written. Text without such a block gets a new one in front.
  if (text.starts_with("---\n") && text.find("\n---", 3) != std::string_view::npos)
    return "---\n" + line + std::string(text.substr(4));
  return "---\n" + line + "---\n" + std::string(text);
}

std::vector<std::string> parse_tags(std::string_view value) {
  std::vector<std::string> out;
  for (auto item : memory::list_items(value)) out.emplace_back(item);
  return out;
}

namespace {

// The heading at the start of a line; text that merely contains it further on in a line (a quoted
// error, a model's reflection) does not count.
std::size_t find_heading(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

}  // namespace

// Replaces what stands under the heading, or appends the section at the end when the heading is
// missing. The section runs to the next "## " line, so deeper "### " headings belong to it and are
// replaced with it.
std::string set_section(std::string_view text, std::string_view heading, std::string_view content) {
  std::string line = "## " + std::string(heading);
  std::size_t p = find_heading(text, line);
  if (p == std::string_view::npos) {
    std::string out(helpers::trim_end(text));
    out += "\n\n" + line + "\n";
    out.append(content);
    out.push_back('\n');
    return out;
  }
  // The search starts at the break ending the heading line, so an empty section does not swallow
  // the next one. end rests on the break before the next heading, which leaves a blank line:
  // setting A to "z" in "## A\nx\n## B" gives "## A\nz\n\n## B".
  std::size_t end = text.find("\n## ", p + line.size());
  if (end == std::string_view::npos) end = text.size();
  std::string out(text.substr(0, p));
  out += line + "\n";
  out.append(helpers::trim_end(content));
  out.push_back('\n');
  out.append(text.substr(end));
  return out;
}

// nullopt means that the heading is missing; a heading with nothing under it gives an empty
// string.
std::optional<std::string> section_text(std::string_view text, std::string_view heading) {
  std::string line = "## " + std::string(heading);
  std::size_t p = find_heading(text, line);
  if (p == std::string_view::npos) return std::nullopt;
  std::size_t from = p + line.size();
  std::size_t end = text.find("\n## ", from);
  if (end == std::string_view::npos) end = text.size();
  return std::string(trim(text.substr(from, end - from)));
}

std::string note_title(std::string_view body, std::string_view fallback) {
  for (auto line : lines_of(body)) {
    if (line.starts_with("# ")) return std::string(trim(line.substr(2)));
  }
  return std::string(fallback);
}

std::string safe_name(std::string_view text, std::size_t limit) {
  std::string mapped;
  each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    // Only hyphens, letters and digits pass, so slashes and dots cannot shape a path. The U+FFFD
    // test turns undecodable bytes into blanks as well.
    if (c == '-' || (is_alphanumeric(c) && !(c == 0xFFFD && text.substr(at, len) != "\xEF\xBF\xBD"))) {
      mapped.append(text.substr(at, len));
    } else {
      mapped.push_back(' ');
    }
  });
  // Trims after the cut, because the limit may fall right behind a blank: "a/b" with limit 2
  // becomes "a b", then "a ", then "a".
  std::string out(trim(helpers::first_chars(helpers::collapse_white_space(mapped), limit)));
  return out.empty() ? std::string("Notiz") : out;
}

std::string fenced(std::string_view text) {
  // Three backticks in the text would close the block early. Their replacement is equally long, so
  // the shortened length holds.
  std::string body = util::replace_all(shorten_middle(trim(text), 1500), "```", "'''");
  return "```text\n" + body + "\n```";
}

std::string first_meaningful_line(std::string_view output) {
  for (auto raw : lines_of(output)) {
    std::string_view line = trim(raw);
    if (line.empty() || helpers::ascii_iequals(line, "stdout:") || helpers::ascii_iequals(line, "stderr:") ||
        line.starts_with("exit code")) {
      continue;
    }
    return std::string(line);
  }
  return {};
}

std::string project_description(std::string_view note, std::string_view name, std::string_view description) {
  std::string shown(trim(description));
  if (shown.empty()) shown = "Noch keine Beschreibung.";
  std::string out = set_section(note, "Beschreibung", shown + "\n");
  // Looks for the title behind a line break, so it must have a line before it, as front matter
  // provides.
  std::size_t p = out.find("\n# ");
  if (p != std::string::npos) {
    // Starts behind the break at p, which would otherwise be found at once. The break ending the
    // title line is not replaced.
    std::size_t end = out.find('\n', p + 1);
    if (end == std::string::npos) end = out.size();
    out.replace(p, end - p, "\n# Projekt: " + std::string(name));
  }
  return out;
}

// Collects the distinct words of a text for comparison. "The file-name, .env und v1.2." gives
// "env", "file-name" and "v1.2": "the" and "und" are stop words, and hyphens and dots are stripped
// only at the ends.
std::set<std::string> tokens(std::string_view text) {
  std::string lower = to_lower(text);
  std::set<std::string> out;
  std::string run;
  auto flush = [&] {
    std::string_view r = run;
    while (!r.empty() && (r.front() == '-' || r.front() == '.')) r.remove_prefix(1);
    while (!r.empty() && (r.back() == '-' || r.back() == '.')) r.remove_suffix(1);
    // Counts characters, so "für" has three although it takes four bytes. r points into run and
    // must be copied before run is cleared.
    if (helpers::char_count(r) >= 3 &&
        std::find(kStopWords.begin(), kStopWords.end(), r) == kStopWords.end()) {
      out.emplace(r);
    }
    run.clear();
  };
  std::string_view s = lower;
  each_char(s, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c == '-' || c == '.' || c == '_' || is_alphanumeric(c)) {
      run.append(s.substr(at, len));
    } else {
      flush();
    }
  });
  // The last word has no separator behind it to flush it.
  flush();
  return out;
}

}  // namespace velk::memory
