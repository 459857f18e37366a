/*
 * Writes the agent's own notes: lessons about failed steps and one note per task. A lesson starts
 * from a template in write_lesson; reflect_lesson and solve_lesson later read it by its id,
 * replace sections and fields in memory and write it back once. A task note's name is reserved at
 * the start and the note is written at the end, with a process-wide set of held names keeping
 * running tasks apart. The section headings here are also the keys by which lessons are updated
 * and put into prompts, so they must stay the same everywhere.
 */
#include "memory/task_notes.hpp"

#include <filesystem>
#include <mutex>
#include <set>

#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "util/time_text.hpp"

namespace velk::memory {

std::string lesson_text(const LessonInput& l, std::string_view stamp, bool web) {
  // The tool name stands unquoted in the front matter: it must not be able to end its line.
  std::string tool = inline_value(l.tool);
  std::string analysis(trim(l.analysis));
  std::string rule(trim(l.rule));
  // The title comes from the analysis if there is one, else from the error. For "stderr:" followed
  // by "  ls: cannot access '/x'" the second line is taken, and safe_name makes it "ls cannot
  // access x".
  std::string meaningful = first_meaningful_line(analysis.empty() ? std::string_view(l.error) : std::string_view(l.analysis));
  std::string title = tool + " \xE2\x80\x93 " + safe_name(meaningful, 60);
  std::string quoted = quote_value(stamp);
  // Both times start with the same stamp; later updates change "aktualisiert" and leave "erstellt"
  // alone.
  return "---\ntype: lektion\nstatus: offen\n" + std::string(web ? "herkunft: web\n" : "") + "erstellt: " + quoted +
         "\naktualisiert: " + quoted + "\nwerkzeug: " + tool + "\ntags: [velk/lektion, werkzeug/" + tool +
         "]\n---\n# " + title + "\n\n**Aufgabe:** " + l.task + "\n\n## Fehlgeschlagene Aktion\n`" + tool + "`\n" +
         fenced(l.input) + "\n\n## Fehler\n" + fenced(l.error) + "\n\n## Was ich falsch gemacht habe\n" +
         (analysis.empty() ? std::string("Noch nicht analysiert.") : analysis) +
         "\n\n## Lösung\nNoch offen \xE2\x80\x93 ich versuche einen anderen Weg.\n\n## Regel\n" +
         (rule.empty() ? "Wenn `" + tool + "` so fehlschlägt, nicht wiederholen, sondern einen anderen Ansatz wählen."
                       : rule) +
         "\n";
}

std::expected<std::string, std::string> write_lesson(const Memory& memory, const LessonInput& lesson,
                                                     std::chrono::system_clock::time_point now) {
  std::filesystem::path vault = memory.current_vault_dir();
  std::string text = lesson_text(lesson, util::utc_rfc3339(now), memory.web());
  if (memory.private_task()) text = mark_private(text);
  // The title is read back from the finished text, so file name and heading come from the same
  // words.
  std::string title = note_title(parse_front_matter(text).body, "");
  // The file name carries local time, while the stamps inside the note are UTC. safe_name runs
  // over the whole title here, so "run_command" appears as "run command" in the name but keeps its
  // underscore in the heading.
  std::string stem = util::local_time_text(now, "%Y-%m-%d %H%M%S") + " " + safe_name(title, 70);
  return write_new_note(vault, "10 Lektionen", stem, text);
}

namespace {

// Lines of the model's text that begin with "#" would read as headings of the note.
std::string escape_headings(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "## Lösung" becomes "\## Lösung", which stays in the section as ordinary text.
    if (line.starts_with("#")) out += "\\";
    out.append(line);
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Replaces the text of the first "# " line after the front matter.
std::string set_title(std::string_view text, std::string_view title) {
  std::size_t from = 0;
  if (text.starts_with("---\n")) {
    // The search starts at the line feed that ends the opening "---", so an empty front matter is
    // found as well: in "---\n---\n" the match is at 3 and the body starts at 8.
    std::size_t close = text.find("\n---\n", 3);
    if (close != std::string_view::npos) from = close + 5;
  }
  for (std::size_t at = from; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // "## " doesn't match, so section headings are passed over. Without a title line the text
    // comes back unchanged.
    if (text.substr(at, end - at).starts_with("# ")) {
      return std::string(text.substr(0, at)) + "# " + std::string(title) + std::string(text.substr(end));
    }
    at = end + 1;
  }
  return std::string(text);
}

// Limits reflect_lesson and solve_lesson to lessons. The prefix says nothing about the rest of the
// id, so check_note_path still has to accept it.
std::expected<std::filesystem::path, std::string> lesson_path(const Memory& memory, std::string_view id) {
  if (!id.starts_with("10 Lektionen/")) return std::unexpected(std::string("not a lesson: ") + std::string(id));
  return check_note_path(memory.current_vault_dir(), id);
}

}  // namespace

// Empty parts leave their sections as they are, but "aktualisiert" is set even when both are
// empty. The file keeps its name when the title changes, so ids and links held elsewhere stay
// valid.
std::expected<void, std::string> reflect_lesson(const Memory& memory, std::string_view id, std::string_view reflection,
                                                std::string_view rule, bool web,
                                                std::chrono::system_clock::time_point now) {
  auto path = lesson_path(memory, id);
  if (!path) return std::unexpected(path.error());
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  std::string note = *text;
  std::string r(trim(reflection));
  std::string g(trim(rule));
  if (!r.empty()) {
    note = set_section(note, "Was ich falsch gemacht habe", escape_headings(r));
    std::string first = first_meaningful_line(r);
    if (!first.empty()) note = set_title(note, shorten(first, 80));
  }
  if (!g.empty()) note = set_section(note, "Regel", escape_headings(g));
  note = set_field(note, "aktualisiert", util::utc_rfc3339(now));
  // The mark is added and never removed here: a lesson that already has it keeps it when web is
  // false.
  if (web) note = set_field(note, "herkunft", "web");
  if (memory.private_task()) note = set_field(note, kPrivateKey, kPrivateValue);
  return write_note(*path, note);
}

std::expected<void, std::string> solve_lesson(const Memory& memory, std::string_view id, std::string_view tool,
                                              std::string_view input, std::chrono::system_clock::time_point now) {
  auto path = lesson_path(memory, id);
  if (!path) return std::unexpected(path.error());
  auto text = read_file(*path);
  if (!text) return std::unexpected(text.error());
  // The whole section is replaced, so the placeholder text or an earlier solution goes away.
  std::string note = set_section(*text, "Lösung",
                                 "Funktioniert hat stattdessen `" + inline_value(tool) + "`:\n" + fenced(input));
  note = set_field(note, "status", "gelöst");
  note = set_field(note, "aktualisiert", util::utc_rfc3339(now));
  if (memory.private_task()) note = set_field(note, kPrivateKey, kPrivateValue);
  return write_note(*path, note);
}

std::string task_note_text(const TaskNoteInput& n, std::string_view stamp) {
  // An unknown outcome is written as given but on one line: "weird\nstatus: x" becomes "weird
  // status: x" and can't add a key.
  std::string status = n.outcome == "completed"   ? "erledigt"
                       : n.outcome == "failed"    ? "fehlgeschlagen"
                       : n.outcome == "cancelled" ? "abgebrochen"
                                                  : inline_value(n.outcome);
  std::string_view first = n.prompt;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  std::string steps;
  for (std::size_t i = 0; i < n.steps.size(); ++i) {
    if (i) steps.push_back('\n');
    // Markdown numbers a list by itself, so "1." on each step still shows as 1, 2, 3.
    steps += "1. " + n.steps[i];
  }
  std::string lessons;
  for (std::size_t i = 0; i < n.lessons.size(); ++i) {
    if (i) lessons.push_back('\n');
    // The link leaves out the ending: "10 Lektionen/a.md" becomes "[[10 Lektionen/a]]". An id
    // without ".md" is used whole.
    lessons += "- [[" + n.lessons[i].substr(0, n.lessons[i].find(".md")) + "]]";
  }
  if (lessons.empty()) lessons = "Keine neuen Lektionen.";
  std::string result(trim(n.result));
  std::string check(trim(n.check));
  return "---\ntype: aufgabe\nstatus: " + status + "\nerstellt: " + quote_value(stamp) + "\nmodell: " +
         quote_value(n.model) + "\nprojekt: " + quote_value(n.project) + "\ntags: [velk/aufgabe]\n---\n# " +
         shorten(trim(first), 80) + "\n\n## Ziel\n" + std::string(trim(n.prompt)) + "\n\n## Verlauf\n" + steps +
         "\n\n## Ergebnis\n" + (result.empty() ? "\xE2\x80\x93" : result) + "\n\n## Prüfung\n" +
         (check.empty() ? "\xE2\x80\x93" : check) + "\n\n## Lektionen\n" + lessons + "\n";
}

namespace {

// The names that running tasks hold, as "<vault folder>\n<id>".
struct Reservations {
  std::mutex mutex;
  std::set<std::string> held;
};
// Created on first use and shared by all tasks of the process; access needs the mutex.
Reservations& reservations() {
  static Reservations r;
  return r;
}

// The vault folder is part of the key, so equal ids in two vaults don't block each other.
std::string reservation_key(const Memory& memory, std::string_view id) {
  return memory.current_vault_dir().string() + "\n" + std::string(id);
}

}  // namespace

std::string reserve_task_note(const Memory& memory, std::string_view title, std::chrono::system_clock::time_point now) {
  const std::string first = task_note_path(title, now);
  const std::string stem = first.substr(0, first.size() - 3);  // without ".md"
  Reservations& r = reservations();
  // The lock covers both the check and the insert; otherwise two tasks starting together could get
  // the same name.
  std::lock_guard lock(r.mutex);
  for (int n = 1;; ++n) {
    std::string id = n == 1 ? first : stem + " (" + std::to_string(n) + ").md";
    auto path = check_note_path(memory.current_vault_dir(), id);
    // Nothing is reserved for a path that is refused. finish_task_note checks the same id again
    // and then writes nothing.
    if (!path) return first;
    std::error_code ec;
    // A finished task is known by its file, a running one just by its held name, so both are
    // looked at.
    if (r.held.contains(reservation_key(memory, id)) || std::filesystem::exists(*path, ec)) continue;
    r.held.insert(reservation_key(memory, id));
    return id;
  }
}

void finish_task_note(const Memory& memory, const TaskNoteInput& note, std::chrono::system_clock::time_point now) {
  auto path = check_note_path(memory.current_vault_dir(), note.id);
  if (path) {
    std::string text = task_note_text(note, util::utc_rfc3339(now));
    if (memory.private_task()) text = mark_private(text);
    (void)write_note(*path, text);
  }
  // The name is released after the write. In the other order a new task could take it before the
  // file exists. It is also released when the path is refused or the write fails, and erasing a
  // name that was never reserved does nothing.
  Reservations& r = reservations();
  std::lock_guard lock(r.mutex);
  r.held.erase(reservation_key(memory, note.id));
}

}  // namespace velk::memory
