#pragma once
// The note index of a vault, ranking notes against a query, and the remember tool that writes a
// knowledge note into "30 Notizen" or extends one.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "memory/handle.hpp"

namespace velk::memory {

// Reads every ".md" note directly in the five section folders and replaces the handle's index;
// newest first (by `updated`, compared as bytes), ties in reading order. A note whose file's stat
// data (size, inode, times) is as when it was last read is taken as read then, unless its file had
// changed shortly before that read.
void list_notes(Memory& memory);

// How loads look at the vault's files; tests change it.
struct NoteReading {
  // How long a file must have been still before what was read of it is taken as read: the
  // coarsest clock of a file system a vault may lie on (a change within one of its ticks leaves
  // the times as they were).
  std::chrono::milliseconds quiet{2000};
  // Whether the system's reports of a folder's changes (on a local file system) spare looking at
  // every file.
  bool watch = true;
};
NoteReading& note_reading();
// The notes of one kind in the handle's index, in index order (copies).
std::vector<MemoryNote> notes_of_kind(const Memory& memory, std::string_view kind);
// The best notes of the given kinds for the query, best first, at most `limit`. Reads the index
// as it was last loaded.
std::vector<MemoryNote> rank_notes(const Memory& memory, std::string_view query,
                                   const std::vector<std::string>& kinds, std::size_t limit);
// The kinds the recall tool searches (core notes are never recalled) and its limit.
std::vector<std::string> recall_kinds();
inline constexpr std::size_t kRecallLimit = 5;

struct Remembered {
  std::string id;
  bool extended = false;
};
// "<title> ::: <text>" creates or extends the knowledge note of that title; plain text makes a
// new note named after its first line. Errors: "empty", or the system's text.
std::expected<Remembered, std::string> remember_note(Memory& memory, std::string_view input,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());
// The remember tool's answer to the model (German or English), naming the note by its name.
std::string remember_answer(const std::expected<Remembered, std::string>& result, bool german);
// A note's name from its id: the file's name without its section folder and ".md".
std::string note_name(std::string_view id);

}  // namespace velk::memory
