/*
 * Numbers lessons and notes for the upkeep prompt and later turns the model's answer into file
 * changes in the vault. The two halves are tied by position: "L3" is the third lesson printed by
 * lessons_block, so apply_plan must receive the same lists in the same order. claim_id maps such
 * an id to its position and records it in one set that runs through all steps, so the first step
 * to name an entry keeps it. Changes to existing files follow the same path of claim, check,
 * backup, then write or remove. New text is assembled here as front matter plus Markdown.
 */
#include "maintenance/apply.hpp"

#include <charconv>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/time_text.hpp"
#include "helpers/words.hpp"

namespace velk::maintenance {
namespace fs = std::filesystem;
using memory::MemoryNote;

namespace {

// Fills the place of a missing status or an empty solution, so neither is left blank.
constexpr std::string_view kDash = "\xE2\x80\x93";

// Trims first, so outer blanks do not use up the limit.
std::string cut(std::string_view text, std::size_t limit) { return memory::shorten(memory::trim(text), limit); }

// A missing section and a blank one both give an empty text. The caller prints its label either
// way, which keeps the same shape for each lesson.
std::string section_or_empty(const std::string& body, std::string_view heading) {
  auto text = memory::section_text(body, heading);
  return text ? memory::shorten(memory::trim(*text), 400) : std::string();
}


// Uses the overload that reports errors by code, so a failed removal does not throw. `removed` is
// true only when a file was there and is now gone.
void remove_file(const fs::path& vault, const std::string& id, bool* removed = nullptr) {
  std::error_code ec;
  bool gone = fs::remove(vault / fs::path(id), ec);
  if (removed) *removed = gone && !ec;
}

std::string links(const std::vector<const MemoryNote*>& sources) {
  std::string out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i) out += ", ";
    out += memory::wiki_link(sources[i]->id);
  }
  return out;
}

}  // namespace

// The printed number is the list index plus one, and claim_id takes that one off again. Lesson
// sections are limited to 400 and note texts to 900, which bounds each entry's share of the
// prompt.
std::string lessons_block(const std::vector<MemoryNote>& lessons, const std::vector<MemoryNote>& notes) {
  std::string out = "## Lektionen\n";
  for (std::size_t i = 0; i < lessons.size(); ++i) {
    const auto& l = lessons[i];
    out += "[L" + std::to_string(i + 1) + "] " + l.title + " (status: " +
           (l.status.empty() ? std::string(kDash) : l.status) + ")\nFalsch: " +
           section_or_empty(l.body, "Was ich falsch gemacht habe") + "\nRegel: " + section_or_empty(l.body, "Regel") +
           "\nLösung: " + section_or_empty(l.body, "Lösung") + "\n\n";
  }
  out += "## Notizen\n";
  for (std::size_t n = 0; n < notes.size(); ++n) {
    std::string text;
    bool first = true;
    for (auto line : helpers::split_lines(notes[n].body)) {
      // The title is already printed beside the number. This drops each line with a single "#",
      // not just the first, while "## " headings stay.
      if (line.starts_with("# ")) continue;
      // The break goes before each kept line except the first, so a dropped heading leaves no
      // empty line behind.
      if (!first) text.push_back('\n');
      first = false;
      text.append(line);
    }
    out += "[N" + std::to_string(n + 1) + "] " + notes[n].title + "\n" +
           memory::shorten_middle(memory::trim(text), 900) + "\n\n";
  }
  return out;
}

// For "[L02]" the brackets go, the letter matches, "02" reads as 2 and the result is position 1,
// claimed as "L2". An id that fails a check claims nothing.
std::optional<std::size_t> claim_id(std::set<std::string>& claimed, char letter, std::string_view id,
                                    std::size_t list_length) {
  id = memory::trim(id);
  while (!id.empty() && (id.front() == '[' || id.front() == ']')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '[' || id.back() == ']')) id.remove_suffix(1);
  // The letter is case-sensitive, and the length test turns away a bare "L" before the digits are
  // looked at.
  if (id.size() < 2 || id.front() != letter) return std::nullopt;
  std::string_view digits = id.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  // The digit check comes before the conversion, so "L-2", "L 2" and "L2x" fail here, as does
  // "L+", which has nothing left after the plus.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too long for 64 bits passes the digit check and is refused here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (number < 1 || number > list_length) return std::nullopt;
  // The key is rebuilt from the number, so "L2" and "[L02]" are the same claim. The letter keeps
  // lesson 2 and note 2 apart.
  if (!claimed.insert(std::string(1, letter) + std::to_string(number)).second) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

// Picks a path without creating anything, so the caller has to write the file before asking for
// another one.
std::string unique_note_path(const fs::path& vault, std::string_view section, std::string_view name) {
  for (unsigned n = 1;; ++n) {
    std::string candidate =
        std::string(section) + "/" + std::string(name) + (n == 1 ? "" : " " + std::to_string(n)) + ".md";
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as taken.
    if (!fs::exists(fs::symlink_status(vault / fs::path(candidate), ec))) return candidate;
  }
}

// The order of the steps settles conflicts: merging beats improving or condensing, and deletion
// gets only what those left unclaimed. The source pointers refer into the input lists, which must
// stay unchanged during the call.
std::expected<void, std::string> apply_plan(const PlanInputs& in, UpkeepReport& report,
                                            std::chrono::system_clock::time_point now) {
  const fs::path& vault = in.vault;
  // The quoted form goes into front matter assembled here, the plain one is handed to set_field.
  std::string time = memory::quote_value(util::utc_rfc3339(now));
  std::string time_plain = util::utc_rfc3339(now);
  std::set<std::string> claimed;
  // Returns at the first failure, so callers must finish this before they touch any of the
  // sources.
  auto backup_all = [&](const std::vector<const MemoryNote*>& sources) -> std::expected<void, std::string> {
    for (const auto* s : sources)
      if (auto b = backup_file(in.backup, s->id); !b) return b;
    return {};
  };
  auto write = [&](const std::string& id, const std::string& text) { return memory::write_note(vault / fs::path(id), text); };

  // 1. lesson merges
  for (const auto& m : in.plan.merge) {
    std::vector<const MemoryNote*> sources;
    // Ids are claimed before the merge is checked, so a merge that is then skipped still blocks
    // them for later steps. Repeats drop out: "L1", "L1", "L2" gives two sources.
    for (const auto& id : m.ids)
      if (auto at = claim_id(claimed, 'L', id, in.lessons.size())) sources.push_back(&in.lessons[*at]);
    if (sources.size() < 2 || memory::trim(m.title).empty() || memory::trim(m.rule).empty()) continue;
    bool solved = false, web = false, is_private = false;
    // One source is enough for each flag. A merged lesson thus never loses a web origin or a
    // private mark that one of its parts carried.
    for (const auto* s : sources) {
      solved = solved || s->status == "gelöst";
      web = web || s->web;
      is_private = is_private || s->is_private;
    }
    std::string title = memory::inline_value(cut(m.title, 90));
    std::string solution = cut(m.solution, 1500);
    if (solution.empty()) solution = std::string(kDash);
    if (auto b = backup_all(sources); !b) return b;
    // The sources still exist at this point, so merging "a" under the title "a" gives "a 2.md".
    std::string path = unique_note_path(vault, "10 Lektionen", memory::safe_name(title, 80));
    std::string text = "---\ntype: lektion\nstatus: " + std::string(solved ? "gelöst" : "offen") + "\n" +
                       (web ? "herkunft: web\n" : "") + "erstellt: " + time + "\naktualisiert: " + time +
                       "\nquelle: pflege\ntags: [velk/lektion, velk/zusammengeführt]\n---\n# " + title +
                       "\n\n*Zusammengeführt aus " + std::to_string(sources.size()) + " Lektionen (" + links(sources) +
                       ").*\n\n## Was ich falsch gemacht habe\n" + cut(m.wrong, 1200) + "\n\n## Lösung\n" + solution +
                       "\n\n## Regel\n" + cut(m.rule, 800) + "\n";
    if (is_private) text = memory::mark_private(text);
    if (auto w = write(path, text); !w) return w;
    report.created.push_back(path);
    // The sources go only after the merged lesson is written, so a failed write leaves them in
    // place.
    for (const auto* s : sources) remove_file(vault, s->id);
    report.merged += static_cast<std::uint32_t>(sources.size());
  }

  // 2. lesson improvements
  for (const auto& i : in.plan.improve) {
    // The claim comes before the rule check here too: an improvement with a blank rule changes
    // nothing but uses up the lesson.
    auto at = claim_id(claimed, 'L', i.id, in.lessons.size());
    if (!at || memory::trim(i.rule).empty()) continue;
    const MemoryNote& lesson = in.lessons[*at];
    // Edits the text on disk, not the listed body, so front matter and sections the plan does not
    // mention survive.
    auto text = memory::read_file(vault / fs::path(lesson.id));
    if (!text) continue;
    if (auto b = backup_file(in.backup, lesson.id); !b) return b;
    std::string updated = memory::set_section(*text, "Regel", cut(i.rule, 800));
    if (!memory::trim(i.wrong).empty())
      updated = memory::set_section(updated, "Was ich falsch gemacht habe", cut(i.wrong, 1200));
    if (!memory::trim(i.title).empty()) {
      // The search needs one "#" followed by a blank, so "## " sections do not match. `p` is the
      // line break before the heading, hence the search for its end from p + 1 and the break in
      // the replacement.
      if (std::size_t p = updated.find("\n# "); p != std::string::npos) {
        std::size_t end = updated.find('\n', p + 1);
        if (end == std::string::npos) end = updated.size();
        updated.replace(p, end - p, "\n# " + memory::inline_value(cut(i.title, 90)));
      }
    }
    updated = memory::set_field(updated, "aktualisiert", time_plain);
    if (auto w = write(lesson.id, updated); !w) return w;
    ++report.improved;
  }

  // 3. lesson deletions, 6. note deletions: at most 30 % of the listed entries.
  auto deletions = [&](const std::vector<Drop>& drops, char letter, const std::vector<MemoryNote>& list,
                       std::uint32_t& counter) -> std::expected<void, std::string> {
    // The fraction is cut off: 10 entries allow 3 deletions, 4 allow 1, and 3 allow none because
    // 0.9 becomes 0.
    const auto cap = static_cast<std::uint32_t>(static_cast<float>(list.size()) * 0.3f);
    for (const auto& d : drops) {
      if (counter >= cap) break;
      auto at = claim_id(claimed, letter, d.id, list.size());
      if (!at) continue;
      if (auto b = backup_file(in.backup, list[*at].id); !b) return b;
      bool removed = false;
      remove_file(vault, list[*at].id, &removed);
      // Only files really removed count against the cap. Refused ids and files already gone leave
      // room for the next entry.
      if (removed) ++counter;
    }
    return {};
  };
  if (auto d = deletions(in.plan.delete_, 'L', in.lessons, report.removed); !d) return d;

  // 4. note merges
  for (const auto& m : in.plan.notes_merge) {
    std::vector<const MemoryNote*> sources;
    for (const auto& id : m.ids)
      if (auto at = claim_id(claimed, 'N', id, in.notes.size())) sources.push_back(&in.notes[*at]);
    if (sources.size() < 2 || memory::trim(m.title).empty() || memory::trim(m.content).empty()) continue;
    if (auto b = backup_all(sources); !b) return b;
    std::string name = memory::safe_name(memory::trim(m.title), 80);
    bool web = false, is_private = false;
    for (const auto* s : sources) {
      web = web || s->web;
      is_private = is_private || s->is_private;
    }
    // Unlike lessons, the sources go before the path is picked, so the merged note can take over
    // the name of one of them without a number. From here until the write their content is only in
    // the backup, which is why backup_all must come first.
    for (const auto* s : sources) remove_file(vault, s->id);
    std::string path = unique_note_path(vault, "30 Notizen", name);
    std::string text = "---\ntype: notiz\n" + std::string(web ? "herkunft: web\n" : "") + "erstellt: " + time +
                       "\naktualisiert: " + time + "\nquelle: pflege\ntags: [velk/notiz, velk/wissen]\n---\n# " + name +
                       "\n\n" + cut(m.content, 6000) + "\n";
    if (is_private) text = memory::mark_private(text);
    if (auto w = write(path, text); !w) return w;
    report.created.push_back(path);
    report.notes_merged += static_cast<std::uint32_t>(sources.size());
  }

  // 5. note condensations
  for (const auto& c : in.plan.notes_condense) {
    auto at = claim_id(claimed, 'N', c.id, in.notes.size());
    if (!at) continue;
    const MemoryNote& note = in.notes[*at];
    std::string_view content = memory::trim(c.content);
    // Sizes are compared in bytes, and a replacement that is not shorter is refused, so condensing
    // cannot lengthen a note.
    if (content.empty() || content.size() >= memory::trim(note.body).size()) continue;
    auto text = memory::read_file(vault / fs::path(note.id));
    if (!text) continue;
    if (auto b = backup_file(in.backup, note.id); !b) return b;
    // The listed title is only a fallback. The first "# " line found in the file replaces it, so
    // the heading survives as written.
    std::string heading = "# " + note.title;
    for (auto line : helpers::split_lines(memory::parse_front_matter(*text).body)) {
      if (line.starts_with("# ")) {
        heading = std::string(line);
        break;
      }
    }
    std::string block;
    if (text->starts_with("---")) {
      if (std::size_t close = text->find("\n---"); close != std::string::npos) {
        // `close` is the line break before the closing dashes, so the search from close + 1 finds
        // the end of that line. The copied block thus includes it whole, and fields such as the
        // note's source are kept.
        if (std::size_t nl = text->find('\n', close + 1); nl != std::string::npos) block = text->substr(0, nl + 1);
      }
    }
    std::string updated = block + heading + "\n\n" + memory::shorten(content, 6000) + "\n";
    updated = memory::set_field(updated, "aktualisiert", time_plain);
    if (auto w = write(note.id, updated); !w) return w;
    ++report.notes_condensed;
  }

  // Runs after merging and condensing, so a note used there is refused here.
  if (auto d = deletions(in.plan.notes_delete, 'N', in.notes, report.notes_removed); !d) return d;

  // 7. recipes: the first three entries at most; proposals when anything listed came from the web.
  // Recipes drawn from entries a private project's task wrote are private too.
  bool proposals = false, from_private = false;
  for (const auto* list : {&in.lessons, &in.notes}) {
    for (const auto& n : *list) {
      proposals = proposals || n.web;
      from_private = from_private || n.is_private;
    }
  }
  // The limit counts entries looked at, not recipes written: a skipped one still uses up one of
  // the three places.
  for (std::size_t r = 0; r < in.plan.recipes.size() && r < 3; ++r) {
    const Recipe& recipe = in.plan.recipes[r];
    std::string name = memory::safe_name(memory::trim(recipe.title), 70);
    if (memory::trim(recipe.steps).size() < 20) continue;
    bool known = false;
    // Compares the cleaned file name, not the raw title. Only ASCII letters are matched regardless
    // of case.
    for (const auto& t : in.recipe_titles) known = known || helpers::ascii_iequals(t, name);
    if (known) continue;
    std::string tags = recipe.tags;
    // The tags are placed inside a bracketed list, where a bracket of their own would end it early
    // or open another.
    for (char& ch : tags)
      if (ch == '[' || ch == ']') ch = ' ';
    // Tags stand unquoted in the front matter: no line break may open a key of its own.
    tags = cut(memory::inline_value(tags), 300);
    std::string path = unique_note_path(vault, "05 Handgriffe", name);
    std::string text = "---\ntype: handgriff\nquelle: gelernt\n" +
                       std::string(proposals ? "status: vorschlag\nherkunft: web\n" : "") +
                       "version: 0\nerstellt: " + time + "\ntags: [velk/handgriff, velk/gelernt, " + tags +
                       "]\n---\n# " + name + "\n" + cut(recipe.steps, 3000) + "\n";
    if (from_private) text = memory::mark_private(text);
    if (auto w = write(path, text); !w) return w;
    report.created.push_back(path);
    ++report.recipes;
  }
  return {};
}

}  // namespace velk::maintenance
