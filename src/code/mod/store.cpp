/*
 * Keeps the code sessions in memory, with one JSON file each in a folder, and the live run of each
 * session beside them. The first access loads the folder; changes are made in memory under a lock,
 * given a new revision, then written out by save, and most are followed by an event to the
 * listeners. Sessions, runs, file writes and load problems have a lock each. Where two are needed,
 * load_lock or save_lock is taken before sessions_lock, so a method must release sessions_lock
 * before it calls save.
 */
#include "code/mod/store.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::code {
namespace fs = std::filesystem;

// Needs a name before the last dot and exactly "json" after it: "a.json" passes, while ".json",
// "a.json.tmp" and "a.json.damaged" do not.
bool is_session_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

namespace {

struct Entry {
  CodeSession session;
  std::uint64_t revision = 0;  // raised by every change, so a save can tell which copy is newest
};

// None when the file cannot be opened or reading breaks off; an empty file gives an empty string,
// which is a different answer.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

struct CodeStore::Shared {
  std::mutex load_lock;  // held for the whole of a load, so nobody sees the map before it is filled
  std::atomic<bool> loaded{false};
  std::shared_mutex sessions_lock;
  std::map<std::string, Entry, std::less<>> sessions;
  // One counter for all sessions, so a session that is loaded again gets a higher revision than
  // any it had before.
  std::uint64_t next_revision = 1;  // under sessions_lock
  std::shared_mutex runs_lock;
  std::map<std::string, std::shared_ptr<LiveRun>, std::less<>> runs;
  std::mutex save_lock;  // every session file write and removal
  // The revision of the last successful write for each id; an id without an entry has not been
  // written since the start or was removed.
  std::map<std::string, std::uint64_t, std::less<>> saved_revision;  // under save_lock
  std::mutex problems_lock;
  std::vector<LoadProblem> problems;
  std::mutex chat_end_lock;
  std::function<void(const std::string&)> chat_end;
  CodeStore::Report report;
};

// Keeps a byte-for-byte copy of an unreadable session file beside it ("<name>.damaged", or with
// the time when an older, different copy is there), so that a later save of that id cannot take
// the only copy of what the user had. A copy of these very bytes already there is the copy: the
// same damage read again (the next load, a reload after a sync) is kept, and told, once.
std::string keep_damaged_copy(const fs::path& file, const std::string& bytes) {
  // The dot at the end keeps other sessions' copies out: "ab.json." does not match
  // "abc.json.damaged".
  const std::string stem = file.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(stem) && name.ends_with(".damaged"))
      if (auto existing = read_whole(it->path()); existing && *existing == bytes) return name;
  }
  fs::path copy = file;
  copy += ".damaged";
  // For "ab.json" the first copy is "ab.json.damaged"; when that name is taken by other bytes, the
  // next is "ab.json.<milliseconds>.damaged", which the scan above also finds.
  if (fs::exists(copy, ec)) {
    copy = file;
    copy += "." + std::to_string(now_ms()) + ".damaged";
  }
  if (auto written = util::write_atomic(copy, bytes); !written) {
    util::logf("CODE", "Kopie der Sitzungsdatei {} fehlgeschlagen: {}", file.filename().string(),
               written.error());
    // An empty name tells the caller that no copy exists; the problem itself is still reported.
    return {};
  }
  return copy.filename().string();
}

namespace {

struct FolderRead {
  std::map<std::string, CodeSession> sessions;
  std::vector<LoadProblem> problems;
};

FolderRead read_folder(const fs::path& dir) {
  FolderRead result;
  std::error_code ec;
  // The error is ignored here: if the folder cannot be made, opening it below fails and the result
  // is empty.
  fs::create_directories(dir, ec);
  // What killed saves left: the helper's own temporaries, and the "<id>.json.tmp" of earlier versions.
  util::clean_write_leftovers(dir);
  fs::directory_iterator it(dir, ec);
  if (ec) return result;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    if (name.ends_with(".json.tmp")) {
      std::error_code gone;
      fs::remove(path, gone);
      continue;
    }
    if (!is_session_file_name(name)) continue;
    std::error_code type_ec;
    // A folder can carry a matching name too, and must not be reported as a damaged session.
    if (it->is_directory(type_ec)) continue;
    auto bytes = read_whole(path);
    if (!bytes) {
      // Without the bytes there is nothing to copy, hence the empty copy name.
      result.problems.push_back({name, "the file could not be read", ""});
      continue;
    }
    auto session = read_session_file(*bytes);
    if (!session) {
      result.problems.push_back({name, session.error(), keep_damaged_copy(path, *bytes)});
      continue;
    }
    std::string id = session->id;
    // The key is the id inside the file, not the file's name. When two files carry the same id,
    // the one read later wins, and the order of a directory walk is not defined.
    result.sessions.insert_or_assign(std::move(id), std::move(*session));
  }
  return result;
}

void report_problems(CodeStore::Shared& shared, const fs::path& dir, std::vector<LoadProblem> problems) {
  for (const LoadProblem& p : problems) {
    util::logf("CODE", "Sitzungsdatei {} unlesbar ({}); Kopie aufbewahrt: {}", p.file, p.error,
               p.copy.empty() ? std::string("keine") : p.copy);
    events::DamagedFile damaged{"code_session", dir / p.file, p.copy.empty() ? fs::path() : dir / p.copy, p.error};
    // A report function given to the constructor takes the place of the global event. It is called
    // before problems_lock is taken, so it may take its time without holding up readers of the
    // list.
    if (shared.report) {
      shared.report(damaged);
    } else {
      events::report_damaged(damaged);
    }
  }
  std::lock_guard lock(shared.problems_lock);
  for (LoadProblem& p : problems) {
    auto same = [&](const LoadProblem& q) { return q.file == p.file; };
    // One entry for each file name: a reload that finds the same file damaged again replaces the
    // older entry instead of adding to the list.
    std::erase_if(shared.problems, same);
    shared.problems.push_back(std::move(p));
  }
}

}  // namespace

CodeStore::CodeStore(fs::path dir, Report report) : dir_(std::move(dir)), shared_(std::make_shared<Shared>()) {
  shared_->report = std::move(report);
}

void CodeStore::load() {
  // The quick way out for nearly every call. The acquire pairs with the release store at the end,
  // so a thread that sees true also sees the filled map.
  if (shared_->loaded.load(std::memory_order_acquire)) return;
  std::lock_guard load(shared_->load_lock);
  // Looked at again under the lock, because another thread may have finished the load while this
  // one waited.
  if (shared_->loaded.load(std::memory_order_relaxed)) return;
  FolderRead read = read_folder(dir_);
  {
    std::unique_lock lock(shared_->sessions_lock);
    for (auto& [id, session] : read.sessions) {
      shared_->sessions.insert_or_assign(id, Entry{std::move(session), shared_->next_revision++});
    }
  }
  report_problems(*shared_, dir_, std::move(read.problems));
  // Set last, after the problems are stored, so that load_problems cannot return an incomplete
  // list after a load.
  shared_->loaded.store(true, std::memory_order_release);
}

void CodeStore::reload() {
  std::lock_guard load(shared_->load_lock);
  // Taken before the folder is read, as the border between sessions the read must have seen and
  // those created while it ran.
  std::int64_t began = now_ms();
  FolderRead read = read_folder(dir_);
  {
    std::unique_lock lock(shared_->sessions_lock);
    std::map<std::string, Entry, std::less<>> fresh;
    // Each session read gets a new revision, higher than any in saved_revision, so the next save
    // is not skipped as already written.
    for (auto& [id, session] : read.sessions) fresh.emplace(id, Entry{std::move(session), shared_->next_revision++});
    for (auto& [id, entry] : shared_->sessions) {
      // A session missing from the folder is dropped unless it was created during the read, when
      // its file may not have been there yet. With a start at 1000, one created at 1005 stays and
      // one created at 900 goes.
      if (!fresh.contains(id) && entry.session.created >= began) fresh.emplace(id, std::move(entry));
    }
    shared_->sessions = std::move(fresh);
  }
  report_problems(*shared_, dir_, std::move(read.problems));
  shared_->loaded.store(true, std::memory_order_release);
}

std::vector<LoadProblem> CodeStore::load_problems() {
  load();
  std::lock_guard lock(shared_->problems_lock);
  return shared_->problems;
}

std::optional<CodeSession> CodeStore::get(std::string_view id) {
  load();
  std::shared_lock lock(shared_->sessions_lock);
  auto it = shared_->sessions.find(id);
  if (it == shared_->sessions.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock; changes to it reach the store through
  // update alone.
  return it->second.session;
}

Json CodeStore::list(std::optional<std::string_view> folder) {
  load();
  std::vector<CodeSession> copies;
  {
    // Only the copying happens under the lock. Sorting and run_state, which takes runs_lock, come
    // after it is released, so the two locks are not held together.
    std::shared_lock lock(shared_->sessions_lock);
    for (const auto& [id, entry] : shared_->sessions) {
      if (!folder || entry.session.folder == *folder) copies.push_back(entry.session);
    }
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const CodeSession& a, const CodeSession& b) { return a.updated > b.updated; });
  Json out = Json::array();
  for (const CodeSession& s : copies) out.push_back(session_summary(s, run_state(s.id)));
  return out;
}

std::vector<std::string> CodeStore::ids_in_folder(std::string_view folder) {
  load();
  std::vector<std::string> ids;
  std::shared_lock lock(shared_->sessions_lock);
  for (const auto& [id, entry] : shared_->sessions) {
    if (entry.session.folder == folder) ids.push_back(id);
  }
  return ids;
}

CodeSession CodeStore::create(std::string_view folder, std::string_view mode, std::string_view model) {
  load();
  CodeSession s;
  s.id = new_id();
  s.folder = std::string(folder);
  s.title = new_session_title();
  s.created = s.updated = now_ms();
  // An unknown or empty mode falls back to "ask".
  s.mode = (mode == "ask" || mode == "edits" || mode == "plan" || mode == "auto") ? std::string(mode) : "ask";
  s.model = std::string(model);
  {
    std::unique_lock lock(shared_->sessions_lock);
    shared_->sessions.insert_or_assign(s.id, Entry{s, shared_->next_revision++});
  }
  // Both calls take sessions_lock themselves, so the block above has to end first. The session is
  // saved before its event goes out.
  save(s.id);
  emit_session_event(*this, s.id);
  return s;
}

bool CodeStore::update(std::string_view id, const std::function<void(CodeSession&)>& change) {
  load();
  {
    std::unique_lock lock(shared_->sessions_lock);
    auto it = shared_->sessions.find(id);
    if (it == shared_->sessions.end()) return false;
    // Runs with sessions_lock held exclusively. The function must not call back into store methods
    // that take this lock, such as get or save, or the thread would wait for itself. It must also
    // leave the id alone, as the map key does not follow it.
    change(it->second.session);
    it->second.session.updated = now_ms();
    it->second.revision = shared_->next_revision++;
  }
  save(id);
  // True means the session was found and changed in memory; a failed write is only logged by save.
  return true;
}

void CodeStore::save(std::string_view id) {
  // Held from the copy to the end of the write, so two saves cannot overtake each other and leave
  // the older state on disk. sessions_lock is held just for the copy, so readers do not wait for
  // the disk.
  std::lock_guard save(shared_->save_lock);
  std::optional<Entry> copy;
  {
    std::shared_lock lock(shared_->sessions_lock);
    auto it = shared_->sessions.find(id);
    if (it != shared_->sessions.end()) copy = it->second;
  }
  // Gone meanwhile: a deleted session is never written again.
  if (!copy) return;
  // Example: two updates raise the revision to 7 and then 8 before either saves. The first save
  // copies and writes 8; the second also finds 8, sees 8 >= 8 and leaves without writing.
  auto saved = shared_->saved_revision.find(id);
  // A newer copy is already on disk (its save ran first and took the newest state).
  if (saved != shared_->saved_revision.end() && saved->second >= copy->revision) return;
  std::error_code ec;
  fs::create_directories(dir_, ec);
  auto written = util::write_atomic(dir_ / (copy->session.id + ".json"), write_session_file(copy->session));
  if (!written) {
    util::logf("CODE", "Sitzung {} nicht gespeichert: {}", copy->session.id, written.error());
    return;
  }
  // Noted only after a successful write, so after a failure the next save of the same revision
  // tries again.
  shared_->saved_revision.insert_or_assign(copy->session.id, copy->revision);
}

void CodeStore::push_msg(std::string_view id, const Msg& msg) {
  load();
  bool stored = false;
  {
    std::unique_lock lock(shared_->sessions_lock);
    auto it = shared_->sessions.find(id);
    if (it != shared_->sessions.end()) {
      auto& messages = it->second.session.messages;
      // A message with a known id replaces the old one in its place, so a message that grows can
      // be pushed repeatedly without being listed twice.
      auto same = std::find_if(messages.begin(), messages.end(), [&](const Msg& m) { return m.id == msg.id; });
      if (same != messages.end())
        *same = msg;
      else
        messages.push_back(msg);
      it->second.session.updated = now_ms();
      it->second.revision = shared_->next_revision++;
      stored = true;
    }
  }
  if (stored) save(id);
  // Sent even when the session is not in the store, in which case nothing was saved.
  emit_msg_event(id, msg);
}

void CodeStore::remove(std::string_view id) {
  std::function<void(const std::string&)> chat_end;
  {
    std::lock_guard lock(shared_->chat_end_lock);
    chat_end = shared_->chat_end;
  }
  if (chat_end) {
    std::string chat_id = "code:" + std::string(id);
    // Runs as a task of its own with copies of the function and the id, so removal does not wait
    // for it and chat_end_lock is already free.
    util::spawn_task("code-chat-end", [chat_end, chat_id](std::stop_token) { chat_end(chat_id); });
  }
  load();
  std::shared_ptr<LiveRun> run;
  {
    std::unique_lock lock(shared_->runs_lock);
    auto it = shared_->runs.find(id);
    if (it != shared_->runs.end()) {
      // This pointer keeps the run alive past the erase, since the map's may have been the last
      // one, and cancel_and_drop is still to be called.
      run = it->second;
      shared_->runs.erase(it);
      run->cancel_and_drop();
    }
  }
  {
    // The entry goes before the file. A save that waits for save_lock then finds no session and
    // writes nothing, and one already writing finishes before the file is removed below. In the
    // other order a save could bring the deleted file back.
    std::unique_lock lock(shared_->sessions_lock);
    auto it = shared_->sessions.find(id);
    if (it != shared_->sessions.end()) shared_->sessions.erase(it);
  }
  {
    std::lock_guard save(shared_->save_lock);
    std::error_code ec;
    fs::remove(dir_ / (std::string(id) + ".json"), ec);
    auto saved = shared_->saved_revision.find(id);
    if (saved != shared_->saved_revision.end()) shared_->saved_revision.erase(saved);
  }
  emit_code_event("removed", Json{{"session", id}});
}

std::shared_ptr<LiveRun> CodeStore::live_run(std::string_view id) {
  {
    std::shared_lock lock(shared_->runs_lock);
    auto it = shared_->runs.find(id);
    if (it != shared_->runs.end()) return it->second;
  }
  // A shared lock cannot be turned into an exclusive one, so there is a gap in which another
  // thread may have added the run. Looking again makes both callers get the same object.
  std::unique_lock lock(shared_->runs_lock);
  auto it = shared_->runs.find(id);
  if (it != shared_->runs.end()) return it->second;
  auto run = std::make_shared<LiveRun>();
  shared_->runs.emplace(std::string(id), run);
  return run;
}

std::string CodeStore::run_state(std::string_view id) {
  std::shared_lock lock(shared_->runs_lock);
  auto it = shared_->runs.find(id);
  // A session without a run counts as idle; unlike live_run, asking does not create one.
  return it == shared_->runs.end() ? std::string("idle") : it->second->state();
}

std::string CodeStore::thought(std::string_view id) {
  std::shared_lock lock(shared_->runs_lock);
  auto it = shared_->runs.find(id);
  return it == shared_->runs.end() ? std::string() : it->second->thought();
}

bool CodeStore::any_busy() {
  std::shared_lock lock(shared_->runs_lock);
  return std::any_of(shared_->runs.begin(), shared_->runs.end(), [](const auto& r) { return r.second->busy(); });
}

std::vector<std::shared_ptr<LiveRun>> CodeStore::live_runs() {
  std::shared_lock lock(shared_->runs_lock);
  std::vector<std::shared_ptr<LiveRun>> out;
  // The shared pointers keep the runs alive for the caller even if remove drops them from the map
  // meanwhile.
  for (const auto& [id, run] : shared_->runs) out.push_back(run);
  return out;
}

void CodeStore::set_chat_end(std::function<void(const std::string&)> end_chat) {
  std::lock_guard lock(shared_->chat_end_lock);
  shared_->chat_end = std::move(end_chat);
}

Json session_summary(const CodeSession& s, std::string_view run_state) {
  Json todos = Json::array();
  for (const Todo& t : s.todos) todos.push_back(Json{{"text", t.text}, {"status", t.status}});
  // "messages" is the number of messages, not their content, and an empty effort is shown as
  // "medium". The run state comes from the caller because the session does not store it.
  return Json{{"id", s.id},
              {"folder", s.folder},
              {"title", s.title},
              {"created", s.created},
              {"updated", s.updated},
              {"mode", s.mode},
              {"model", s.model},
              {"effort", s.effort.empty() ? std::string("medium") : s.effort},
              {"status", run_state},
              {"messages", s.messages.size()},
              {"todos", std::move(todos)},
              {"can_undo_rewind", s.undone.has_value()},
              {"parent", s.parent}};
}

std::optional<std::pair<std::string, std::string>> session_copy(std::string_view file, std::string_view mark) {
  auto session = read_session_file(file);
  if (!session) return std::nullopt;
  // The new id also names the file, so the copy cannot replace the original when both lie in one
  // folder. Nothing is written here; the caller gets the name and the text.
  session->id = new_id();
  session->title += mark;
  return std::pair{session->id + ".json", write_session_file(*session)};
}

std::string new_id() {
  unsigned char bytes[6];
  // Six bytes give an id of 12 hex digits.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source failed: fall back to the clock mixed with a counter.
    static std::atomic<std::uint64_t> counter{0};
    // The counter makes two calls in the same clock tick differ. The unsigned product may
    // overflow, which simply wraps, and the loop below takes the low six bytes of the result.
    std::uint64_t v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xAF becomes "af", and 0x05 keeps its zero as "05".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string new_session_title() { return std::string(i18n::pick("New session", "Neue Sitzung", "Nueva sesión")); }

void emit_code_event(std::string_view kind, Json payload) {
  // The kind is put into the payload itself, so a payload that is no object goes out without one.
  if (payload.is_object()) payload["kind"] = kind;
  events::emit("code-event", payload);
}

void emit_msg_event(std::string_view session_id, const Msg& msg) {
  emit_code_event("msg", Json{{"session", session_id}, {"msg", msg_to_value(msg)}});
}

void emit_session_event(CodeStore& store, std::string_view session_id) {
  // This and the two lookups below take the store's locks one after another, so the caller must
  // hold none of them. They are separate looks: the run may change state in between. A session
  // removed meanwhile sends no event.
  auto session = store.get(session_id);
  if (!session) return;
  Json summary = session_summary(*session, store.run_state(session_id));
  // Added here rather than in session_summary, so the entries of list do not carry the thought and
  // the stats.
  summary["thought"] = store.thought(session_id);
  summary["stats"] = stats_to_value(session->stats);
  emit_code_event("session", Json{{"session", std::move(summary)}});
}

void emit_files_event(std::string_view folder) { emit_code_event("files", Json{{"folder", folder}}); }

}  // namespace velk::code
