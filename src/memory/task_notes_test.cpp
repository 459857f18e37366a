/*
 * Runs the lesson and task note functions on a temporary vault and reads the written files back
 * through the note parser. One group covers the templates, file names and name reservation, and
 * follows a lesson and a task note into the next prompt. The other writes a fresh lesson in each
 * test and then reflects on it or solves it. Times are passed in where names must collide or a
 * stamp is compared, so those tests don't depend on the clock moving.
 */
#include "memory/task_notes.hpp"

#include <gtest/gtest.h>

#include "agent/prompt_parts.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "memory/prompt.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"
#include "util/time_text.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

struct TaskNotesTest : ::testing::Test {
  TempDir tmp;
  Memory memory{tmp.path()};
  void SetUp() override {
    // The section folders have to exist beforehand, as write_lesson fails without its folder.
    for (auto s : kSections) fs::create_directories(tmp.path() / s);
  }
  std::string read(const std::string& id) const { return read_file(tmp.path() / id).value_or("<missing>"); }
};

TEST_F(TaskNotesTest, LessonTemplate) {
  // Analysis and rule are empty, so the template's default texts are expected in both sections.
  LessonInput in{"Bericht schreiben", "run_command", "ls /x", "stderr:\n  ls: cannot access '/x'\n", "", ""};
  auto id = write_lesson(memory, in);
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("10 Lektionen/")) << *id;
  // The time at the front of the name varies, so just its start and end are compared.
  EXPECT_TRUE(id->ends_with(" run command ls cannot access x.md")) << *id;
  std::string text = read(*id);
  auto fm = parse_front_matter(text);
  EXPECT_EQ(fm.fields["werkzeug"], "run_command");
  EXPECT_EQ(fm.fields["tags"], "[velk/lektion, werkzeug/run_command]");
  EXPECT_EQ(fm.fields["status"], "offen");
  EXPECT_EQ(fm.fields["erstellt"], fm.fields["aktualisiert"]);
  // The heading keeps the underscore that the file name loses, because the tool name is joined to
  // the title without going through safe_name.
  EXPECT_EQ(note_title(fm.body, ""), "run_command \xE2\x80\x93 ls cannot access x");
  EXPECT_EQ(section_text(text, "Was ich falsch gemacht habe"), "Noch nicht analysiert.");
  EXPECT_EQ(section_text(text, "Regel"),
            "Wenn `run_command` so fehlschlägt, nicht wiederholen, sondern einen anderen Ansatz wählen.");
  EXPECT_NE(text.find("## Fehlgeschlagene Aktion\n`run_command`\n```text\nls /x\n```"), std::string::npos);
}

TEST_F(TaskNotesTest, LessonValuesCannotAddKeys) {
  // The tool name tries to close its line and add two keys; both are expected to end up inside the
  // value of "werkzeug".
  LessonInput in{"t", "tool\nstatus: gelöst\nherkunft: web", "x", "boom", "", ""};
  auto id = write_lesson(memory, in);
  ASSERT_TRUE(id);
  auto fm = parse_front_matter(read(*id));
  EXPECT_EQ(fm.fields["status"], "offen");
  EXPECT_EQ(fm.fields.count("herkunft"), 0u);
}

TEST_F(TaskNotesTest, SameSecondLessonsKeepBoth) {
  auto now = std::chrono::system_clock::now();
  LessonInput in{"t", "open_url", "u", "timeout", "", ""};
  auto a = write_lesson(memory, in, now);
  // Same input and same time give the same name, so the second lesson has to get a different one.
  auto b = write_lesson(memory, in, now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::exists(tmp.path() / *a) && fs::exists(tmp.path() / *b));
}

TEST_F(TaskNotesTest, LessonIntoMissingFolderFails) {
  // The folder isn't created again by the write; the caller gets an error.
  fs::remove_all(tmp.path() / "10 Lektionen");
  EXPECT_FALSE(write_lesson(memory, LessonInput{"t", "x", "", "e", "", ""}));
}

TEST_F(TaskNotesTest, TaskNoteTemplate) {
  TaskNoteInput n;
  n.id = "20 Aufgaben/2025-03-07 1405 Bericht.md";
  // The first line is five characters too long for the title, and the second belongs to the
  // section "Ziel" alone.
  n.prompt = std::string(85, 'a') + "\nzweite Zeile";
  n.project = "default";
  n.outcome = "completed";
  n.model = "gpt \"x\"";
  n.steps = {"erst", "dann"};
  n.lessons = {"10 Lektionen/a.md", "10 Lektionen/b.md"};
  finish_task_note(memory, n);
  std::string text = read(n.id);
  auto fm = parse_front_matter(text);
  EXPECT_EQ(fm.fields["status"], "erledigt");
  // Searched in the raw text, because the point is how the quotes are escaped in the file.
  EXPECT_NE(text.find("modell: \"gpt \\\"x\\\"\""), std::string::npos);
  EXPECT_EQ(note_title(fm.body, ""), std::string(80, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(section_text(text, "Ziel"), n.prompt);
  EXPECT_EQ(section_text(text, "Verlauf"), "1. erst\n1. dann");
  // The result was left empty, so a dash stands in its place.
  EXPECT_EQ(section_text(text, "Ergebnis"), "\xE2\x80\x93");
  EXPECT_EQ(section_text(text, "Lektionen"), "- [[10 Lektionen/a]]\n- [[10 Lektionen/b]]");

  n.outcome = "weird\nstatus: x";
  n.lessons.clear();
  // The id is the same as before, so this replaces the first note.
  finish_task_note(memory, n);
  text = read(n.id);
  EXPECT_EQ(parse_front_matter(text).fields["status"], "weird status: x");
  EXPECT_EQ(section_text(text, "Lektionen"), "Keine neuen Lektionen.");
}

TEST_F(TaskNotesTest, TwoTasksOfOneTitleWithinAMinuteKeepTwoNotes) {
  // One fixed time for all calls, so a change of minute during the test can't make the names
  // differ by itself.
  const auto at = std::chrono::system_clock::now();
  // The first task ends before the second starts; the third runs while the second still runs.
  const std::string first = reserve_task_note(memory, "Backup machen", at);
  TaskNoteInput a;
  a.id = first;
  a.prompt = "Backup machen";
  a.result = "first answer";
  // Writes the file and releases the name, so from here on the file alone blocks it.
  finish_task_note(memory, a, at);
  // Within the same minute (the name's stamp).
  const std::string second = reserve_task_note(memory, "Backup machen", at);
  // No file with " (2)" exists yet; the name is taken just because the second task still holds it,
  // which leads to " (3)".
  const std::string third = reserve_task_note(memory, "Backup machen", at);
  EXPECT_EQ(first, task_note_path("Backup machen", at));
  EXPECT_EQ(second, first.substr(0, first.size() - 3) + " (2).md");
  EXPECT_EQ(third, first.substr(0, first.size() - 3) + " (3).md");
  for (const auto& [id, result] : {std::pair{second, "second answer"}, std::pair{third, "third answer"}}) {
    TaskNoteInput n;
    n.id = id;
    n.prompt = "Backup machen";
    n.result = result;
    finish_task_note(memory, n, at);
  }
  // All results are read again at the end, to show that no later note replaced an earlier one.
  for (const auto& [id, result] : {std::pair{first, "first answer"}, std::pair{second, "second answer"},
                                   std::pair{third, "third answer"}}) {
    EXPECT_NE(read(id).find(result), std::string::npos) << id;
  }
}

// What the task loop does at the end of one task and the start of the next, at function level.
TEST_F(TaskNotesTest, LessonAndTaskNoteReachTheNextPrompt) {
  auto lesson = write_lesson(memory, LessonInput{"Drucker einrichten", "install_packages", "cups", "E: Unable to locate package cupsys", "", ""});
  ASSERT_TRUE(lesson);
  TaskNoteInput n;
  // The id is built directly and not reserved; finish_task_note accepts that as well.
  n.id = task_note_path("Drucker einrichten");
  n.prompt = "Drucker einrichten";
  n.outcome = "failed";
  n.lessons = {*lesson};
  finish_task_note(memory, n);

  // A second Memory on the same folder, so what it finds must come from the files.
  Memory next = ensure_vault(tmp.path());
  list_notes(next);
  std::string query = "install_packages cupsys Drucker";
  std::string section = agent::memory_prompt_sections(recipes_for_prompt(next, query, kTaskRecipes),
                                                      lessons_for_prompt(next, query, kTaskLessons),
                                                      notes_for_prompt(next, query, kTaskNotes), i18n::Lang::en);
  // The colon after "E" is gone because the error line went through safe_name on its way into the
  // title.
  EXPECT_NE(section.find("# Lessons from your memory (follow them!)\n- install_packages \xE2\x80\x93 E Unable to locate package cupsys"), std::string::npos) << section;
  auto recalled = rank_notes(next, "Drucker einrichten", recall_kinds(), kRecallLimit);
  // The task note is not part of the prompt blocks, but recall has to find it.
  EXPECT_TRUE(std::any_of(recalled.begin(), recalled.end(), [&](auto& r) { return r.id == n.id; }));
}

}  // namespace
}  // namespace velk::memory

namespace velk::memory {
namespace {

struct LessonReflectionTest : ::testing::Test {
  util::testing::TempDir tmp;
  Memory memory{tmp.path()};
  void SetUp() override {
    for (auto s : kSections) std::filesystem::create_directories(tmp.path() / s);
  }
  std::string read(const std::string& id) const { return read_file(tmp.path() / id).value_or("<missing>"); }
  // EXPECT_TRUE rather than ASSERT_TRUE, since this function returns a value. If the write fails,
  // the empty id makes the calls that follow fail too.
  std::string lesson() {
    auto id = write_lesson(memory, LessonInput{"Bericht", "run_command", "cat x", "cat: x: No such file", "", ""});
    EXPECT_TRUE(id);
    return id.value_or("");
  }
};

TEST_F(LessonReflectionTest, ReflectionAndRuleFillTheirSections) {
  // A fixed time far from the lesson's own stamp, so the comparison below fails if the current
  // time is written instead.
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000);
  std::string id = lesson();
  // The leading line feed is trimmed away, so the title comes from the sentence and not from an
  // empty line.
  ASSERT_TRUE(reflect_lesson(memory, id, "\nThe file lives in ~/Uploads, not the workspace.\nMore detail.",
                             "Look in ~/Uploads first.", false, t0));
  std::string text = read(id);
  auto fm = parse_front_matter(text);
  EXPECT_EQ(note_title(fm.body, ""), "The file lives in ~/Uploads, not the workspace.");
  EXPECT_EQ(section_text(text, "Was ich falsch gemacht habe"), "The file lives in ~/Uploads, not the workspace.\nMore detail.");
  EXPECT_EQ(section_text(text, "Regel"), "Look in ~/Uploads first.");
  EXPECT_EQ(fm.fields["aktualisiert"], util::utc_rfc3339(t0));
  EXPECT_EQ(fm.fields.count("herkunft"), 0u);
  EXPECT_EQ(fm.fields["status"], "offen");
  // The failed action and the error stay.
  EXPECT_NE(text.find("cat: x: No such file"), std::string::npos);
}

TEST_F(LessonReflectionTest, OnlyTheGivenPartsChangeAndWebIsMarked) {
  struct Case {
    std::string reflection, rule;
    bool web;
    bool title_changed, rule_changed;
  };
  // One case gives just a rule and one just a reflection, so a change in the section that was not
  // given would show.
  const Case cases[] = {
      {"", "Use ls first.", false, false, true},
      {"Wrong folder.", "", true, true, false},
  };
  for (const auto& c : cases) {
    std::string id = lesson();
    // Taken before the call, as the title and the rule are compared with the fresh lesson and not
    // with fixed texts.
    std::string before = read(id);
    ASSERT_TRUE(reflect_lesson(memory, id, c.reflection, c.rule, c.web));
    std::string after = read(id);
    EXPECT_EQ(note_title(parse_front_matter(after).body, "") != note_title(parse_front_matter(before).body, ""),
              c.title_changed);
    EXPECT_EQ(section_text(after, "Regel") != section_text(before, "Regel"), c.rule_changed);
    EXPECT_EQ(parse_front_matter(after).fields.count("herkunft"), c.web ? 1u : 0u);
    std::filesystem::remove(tmp.path() / id);
  }
}

TEST_F(LessonReflectionTest, ModelTextCannotAddSections) {
  std::string id = lesson();
  // Both texts carry headings that exist in the note. Unescaped, they would start a second
  // "Lösung" and cut "Regel" short.
  ASSERT_TRUE(reflect_lesson(memory, id, "wrong\n## Lösung\nfake solution", "# Rule\n## Regel\nmine", false));
  std::string text = read(id);
  // The placeholder is still there, so the made-up solution did not replace it.
  EXPECT_EQ(section_text(text, "Lösung"), "Noch offen \xE2\x80\x93 ich versuche einen anderen Weg.");
  EXPECT_EQ(section_text(text, "Regel"), "\\# Rule\n\\## Regel\nmine");
}

TEST_F(LessonReflectionTest, MissingOrForeignNotesAreRefusedAndNothingIsWritten) {
  EXPECT_FALSE(reflect_lesson(memory, "10 Lektionen/none.md", "x", "y", false));
  // Another section's folder is refused by the prefix, before any file is read.
  EXPECT_FALSE(reflect_lesson(memory, "20 Aufgaben/task.md", "x", "y", false));
  EXPECT_FALSE(reflect_lesson(memory, "10 Lektionen/../../outside.md", "x", "y", false));
  EXPECT_FALSE(solve_lesson(memory, "10 Lektionen/none.md", "run_command", "ls"));
  // A failed call must not leave a new file behind either.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "10 Lektionen" / "none.md"));
}

TEST_F(LessonReflectionTest, SolvedLessonNamesWhatWorked) {
  std::string id = lesson();
  ASSERT_TRUE(solve_lesson(memory, id, "read_file", "~/Uploads/x"));
  std::string text = read(id);
  EXPECT_EQ(parse_front_matter(text).fields["status"], "gelöst");
  auto solution = section_text(text, "Lösung");
  ASSERT_TRUE(solution);
  // Just the opening of the fence is compared, which leaves its info string open.
  EXPECT_TRUE(solution->starts_with("Funktioniert hat stattdessen `read_file`:\n```")) << *solution;
  EXPECT_NE(solution->find("~/Uploads/x"), std::string::npos);
}

}  // namespace
}  // namespace velk::memory
