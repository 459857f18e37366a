/*
 * Turns ranked vault notes into text blocks for the agent's prompt. All three functions take their
 * hits from rank_notes for one kind of note and join the rendered entries; without entries they
 * return an empty string. Recipes go in with their whole body, and those not shown are listed by
 * title from the index.
 */
#include "memory/prompt.hpp"

#include <algorithm>

#include "helpers/unicode.hpp"
#include "helpers/words.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "util/ascii.hpp"

namespace velk::memory {
namespace {


std::string marker(const MemoryNote& n) { return n.web ? std::string(kWebMarker) : std::string(); }

// A note without the section yields an empty string, so its label stays with nothing after it.
std::string section_or_empty(const MemoryNote& n, std::string_view heading, std::size_t limit) {
  auto text = section_text(n.body, heading);
  return text ? shorten(trim(*text), limit) : std::string();
}

}  // namespace

std::string notes_for_prompt(const Memory& memory, std::string_view query, std::size_t limit) {
  std::string out;
  for (const auto& n : rank_notes(memory, query, {"notiz"}, limit)) {
    std::string text;
    bool first = true;
    for (auto line : helpers::split_lines(n.body)) {
      if (line.starts_with("#")) continue;
      // Blank lines count as lines too, so a paragraph break becomes two spaces.
      if (!first) text.push_back(' ');
      first = false;
      text.append(line);
    }
    if (!out.empty()) out.push_back('\n');
    out += "- " + marker(n) + n.title + ": " + shorten(trim(text), 300);
  }
  return out;
}

std::string lessons_for_prompt(const Memory& memory, std::string_view query, std::size_t limit) {
  std::string out;
  for (const auto& n : rank_notes(memory, query, {"lektion"}, limit)) {
    if (!out.empty()) out.push_back('\n');
    out += "- " + marker(n) + n.title + "\n  Falsch: " + section_or_empty(n, "Was ich falsch gemacht habe", 240) +
           "\n  Regel: " + section_or_empty(n, "Regel", 240);
  }
  return out;
}

std::string recipes_for_prompt(const Memory& memory, std::string_view query, std::size_t limit) {
  std::vector<std::string> entries;
  std::vector<std::string> shown_ids;
  // Proposals are dropped after ranking, so three extra hits are fetched to fill their places.
  for (const auto& n : rank_notes(memory, query, {"handgriff"}, limit + 3)) {
    if (n.status == "vorschlag") continue;
    if (shown_ids.size() == limit) break;
    shown_ids.push_back(n.id);
    // Headings move one level down: in "## Teil" the match starts at the second "#", which gives
    // "### Teil".
    entries.push_back(util::replace_all(trim(n.body), "# ", "## "));
  }
  // Titles are copied out, so nothing refers to the index once the callback returns.
  std::vector<std::string> others = memory.with_index([&](const NoteIndex& index) {
    std::vector<std::string> titles;
    for (std::size_t at : index.of_kind("handgriff")) {
      const MemoryNote& n = index.at(at);
      if (n.status == "vorschlag") continue;
      if (std::find(shown_ids.begin(), shown_ids.end(), n.id) != shown_ids.end()) continue;
      titles.push_back(n.title);
    }
    return titles;
  });
  if (!others.empty()) {
    // Plain byte order puts capitals first: "Zebra" comes before "apfel".
    std::sort(others.begin(), others.end());
    std::string line = "Weitere Handgriffe (mit recall abrufbar): ";
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (i) line += " \xC2\xB7 ";
      line += others[i];
    }
    entries.push_back(std::move(line));
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n\n";
    out += entries[i];
  }
  return out;
}

}  // namespace velk::memory
