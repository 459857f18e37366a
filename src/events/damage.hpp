#pragma once
// Files of the data folder that a store could not read. Each store that falls back on its
// defaults, leaves a record out or starts an empty list because its file did not read keeps the
// file's bytes (as a copy, or the file itself moved aside) and reports it here; the window then
// shows what could not be read and where the copy is until the user dismisses it. The notices
// live in <data folder>/notices.json, so one the user has not seen yet is there again after a
// restart, whenever the window opens.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::events {

// What the stores report. `store` names what the file held, for the window's words:
// "settings" (vault.enc), "settings_key" (vault.key), "chat", "projects", "heartbeats",
// "code_session", "mesh_receipts", "paid_spend", "mesh_key", "trusted_folders"; any other value
// is told as a file.
struct DamagedFile {
  std::string store;
  std::filesystem::path file;  // the file that did not read
  std::filesystem::path copy;  // where its bytes are kept; empty when no copy could be made
  std::string error;           // the reader's own words
};

struct Notice {
  std::string id;
  std::string store;
  std::string file;
  std::string copy;
  std::string error;
  std::int64_t at = 0;  // when it was first reported, epoch milliseconds
  bool dismissed = false;  // hidden from the window; the mark stays
  // The store still runs on its fallback for this file: what this computer holds of it is no
  // version of the user's, so the sync sends nothing of it and fetches the cloud's copy. Ends when
  // the cloud's good copy took the file's place, or when the user chose to send this computer's
  // version over the account's. Older books, which lack the field, mark nothing.
  bool marked = false;
  // The cloud's good copy took the file's place: the notice says so until it is dismissed.
  bool restored = false;
};

// The notices of one file. Thread-safe; read on first use, written on every change.
class NoticeBook {
 public:
  explicit NoticeBook(std::filesystem::path file, std::function<std::int64_t()> now = {});

  // Adds the notice unless one for the same store, file and copy is there already (seen or not):
  // a file that stays damaged is told once. Answers the new notice, or none.
  std::optional<Notice> report(const DamagedFile& damaged);
  // The notices not dismissed yet, oldest first.
  std::vector<Notice> open();
  std::optional<Notice> find(std::string_view id);
  // False for an id that is not there; dismissing twice is no error. Dismissing only hides the
  // notice: the file stays marked until its good copy is back.
  bool dismiss(std::string_view id);
  // The user's choice to send this computer's version of the notice's file over the account's:
  // the file's notices are no longer marked, and this one is dismissed. False for an unknown id.
  bool keep_this_version(std::string_view id);
  // The files whose store still runs on its fallback (notices marked), each once.
  std::vector<std::filesystem::path> marked();
  // The file's good copy is back in place: its notices are no longer marked, and those still
  // shown say it was restored. Whether any was marked.
  bool mend(const std::filesystem::path& file);

 private:
  void load_locked();
  void save_locked();

  std::filesystem::path file_;
  std::function<std::int64_t()> now_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Notice> notices_;
  std::uint64_t next_ = 0;
};

// The program's book: <data folder>/notices.json.
NoticeBook& notice_book();

// Adds the damage to the program's book and, when it is new, sends "notice-event" {"kind":
// "damaged", "id"} so an open window shows it at once. The store logs it in its own words.
void report_damaged(const DamagedFile& damaged);

// The program book's marked files, and mending one of them (see NoticeBook).
std::vector<std::filesystem::path> damage_marked();
bool mend_damaged(const std::filesystem::path& file);

}  // namespace velk::events
