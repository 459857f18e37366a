#pragma once
// The code session store: every code session in memory, one compact JSON file per session in
// <data folder>/code/sessions, and the live runs of the sessions used since start. Copies of a
// store share everything. The first operation loads the folder; callers arriving meanwhile wait
// for it. Every change is made in memory first and then saved: saves run one at a time, each
// writes the newest copy of its session (fsynced, then renamed over the old file), and a session
// deleted meanwhile is not written again. No operation reports a failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code/mod/live_run.hpp"
#include "code/mod/records.hpp"
#include "events/damage.hpp"

namespace velk::code {

// A session file that did not read: kept, with a copy beside it, and reported (to the window's
// notices too).
struct LoadProblem {
  std::string file;   // the file name in the sessions folder
  std::string error;  // the reader's text
  std::string copy;   // the copy's file name, empty when the copy failed
};

class CodeStore {
 public:
  // The store over `dir`; nothing is read or created here. `report` is where a session file that
  // does not read is told; empty: events::report_damaged.
  using Report = std::function<void(const events::DamagedFile&)>;
  explicit CodeStore(std::filesystem::path dir, Report report = {});

  const std::filesystem::path& dir() const { return dir_; }

  // Reads the folder once; later calls return at once, calls during the load wait for it.
  void load();
  // Reads the folder again and replaces the sessions with what the files hold; sessions created
  // after the reload began are kept.
  void reload();
  // The session files the loads could not read.
  std::vector<LoadProblem> load_problems();

  std::optional<CodeSession> get(std::string_view id);
  // Session summaries (with their run states), newest update first; of one folder when given.
  Json list(std::optional<std::string_view> folder = std::nullopt);
  std::vector<std::string> ids_in_folder(std::string_view folder);

  // A new session (mode coerced to "ask" unless "ask", "edits", "plan" or "auto"; the localized
  // title "New session"), stored, saved and announced; returns a copy.
  CodeSession create(std::string_view folder, std::string_view mode, std::string_view model);
  // Applies `change` to the stored session, stamps "updated" and saves; false for an unknown id.
  bool update(std::string_view id, const std::function<void(CodeSession&)>& change);
  // Writes the stored copy of the session with that id; nothing for an unknown id.
  void save(std::string_view id);
  // Replaces the message with the same id in place or appends it, stamps "updated", saves, and
  // sends the message event (also for an unknown session, which stores nothing).
  void push_msg(std::string_view id, const Msg& msg);
  // Cancels and drops the live run, removes the session and its file, sends "removed".
  void remove(std::string_view id);

  // The session's live run, created idle when missing.
  std::shared_ptr<LiveRun> live_run(std::string_view id);
  // "idle" when the session has no run (none is created).
  std::string run_state(std::string_view id);
  std::string thought(std::string_view id);
  bool any_busy();
  std::vector<std::shared_ptr<LiveRun>> live_runs();

  // Called with "code:<id>" for every removed session, on a task of its own (the compute mesh
  // ends its chat there). Not set: nothing happens.
  void set_chat_end(std::function<void(const std::string& chat_id)> end_chat);

  struct Shared;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Shared> shared_;
};

// The summary that lists and events show: id, folder, title, created, updated, mode, model,
// effort ("medium" when empty), status, messages (a count), todos, can_undo_rewind, parent.
Json session_summary(const CodeSession& session, std::string_view run_state);

// Whether a file of the sessions folder is a session file: its extension (after the last ".",
// which must not be the first character) is exactly "json"; temporary files and "x.JSON" are not.
bool is_session_file_name(std::string_view name);

// A copy of a session file that the sync keeps beside another version of the session, made a
// session of its own: a new id, the title with `mark` (" (Cloud)" or " (Local)") added. Its file
// name ("<id>.json") and its text; none when `file` does not read as a session.
std::optional<std::pair<std::string, std::string>> session_copy(std::string_view file, std::string_view mark);

// Keeps the bytes of a session file that does not read beside it, as "<name>.damaged" (with the
// time before ".damaged" when another copy has that name); a copy already holding these bytes is
// the copy. Its file name, or empty when it could not be written.
std::string keep_damaged_copy(const std::filesystem::path& file, const std::string& bytes);

// 12 random lower-case hexadecimal digits.
std::string new_id();
// Milliseconds since the Unix epoch.
std::int64_t now_ms();
// "New session" in the user's language.
std::string new_session_title();

// ---- code events --------------------------------------------------------------------------

// Sends "code-event" with `payload`, its "kind" set to `kind` when it is an object.
void emit_code_event(std::string_view kind, Json payload);
void emit_msg_event(std::string_view session_id, const Msg& msg);
// The session's summary with "thought" and "stats"; nothing for an unknown session.
void emit_session_event(CodeStore& store, std::string_view session_id);
void emit_files_event(std::string_view folder);

}  // namespace velk::code
