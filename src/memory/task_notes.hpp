#pragma once
// The notes the chat agent writes about its own work: a lesson in "10 Lektionen" right after a
// failed step, and a task note in "20 Aufgaben" when a task ends.
//
// The task loop calls write_lesson after a failed step (empty analysis and rule: a fresh lesson is
// a stub that upkeep or the user improve later), keeps the returned ids, and calls
// finish_task_note once at the task's end with the id it chose at the start (task_note_path).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "memory/handle.hpp"

namespace velk::memory {

struct LessonInput {
  std::string task;
  std::string tool;
  std::string input;
  std::string error;
  std::string analysis;  // empty: "Noch nicht analysiert."
  std::string rule;      // empty: the default rule naming the tool
};

// The new lesson's id ("10 Lektionen/<local time> <title>.md"), or the system's error text.
// Two lessons of the same second and title get distinct files.
std::expected<std::string, std::string> write_lesson(const Memory& memory, const LessonInput& lesson,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());
// The lesson's note text (what write_lesson writes).
std::string lesson_text(const LessonInput& lesson, std::string_view stamp, bool web);

// The model's reflection after the failed step goes into "Was ich falsch gemacht habe" and its
// first line (80 characters) becomes the title; the rule goes into "Regel". "aktualisiert" is set,
// and "herkunft: web" when the run read outside text. Heading marks at line starts in the model's
// text are escaped so it cannot add or end sections. A missing or unreadable lesson is an error
// and stays untouched.
std::expected<void, std::string> reflect_lesson(const Memory& memory, std::string_view id, std::string_view reflection,
                                                std::string_view rule, bool web,
                                                std::chrono::system_clock::time_point now =
                                                    std::chrono::system_clock::now());
// A later step that worked: "Lösung" names its tool and input, the status becomes "gelöst".
std::expected<void, std::string> solve_lesson(const Memory& memory, std::string_view id, std::string_view tool,
                                              std::string_view input,
                                              std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now());

struct TaskNoteInput {
  std::string id;       // from task_note_path at the task's start
  std::string prompt;
  std::string project;
  std::string outcome;  // "completed", "failed", "cancelled" (others written as given)
  std::string model;
  std::vector<std::string> steps;
  std::string result;
  std::string check;
  std::vector<std::string> lessons;  // ids from write_lesson
};

// The id of a new task's note, chosen at its start: task_note_path's name, or that name with " (2)",
// " (3)", … when a note of that name exists or another running task holds it, so two tasks of one
// title within a minute keep two notes. finish_task_note gives the name back.
std::string reserve_task_note(const Memory& memory, std::string_view title,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes (or replaces) the task note; a failure is dropped, as the task has ended anyway.
void finish_task_note(const Memory& memory, const TaskNoteInput& note,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::string task_note_text(const TaskNoteInput& note, std::string_view stamp);

}  // namespace velk::memory
