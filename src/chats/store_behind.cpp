// The chat store's work beside its listings: when its index is written, the list it saves beside
// it for the next program's first listing, and the copies it keeps of files that are no chat.
#include <unistd.h>

#include <cerrno>

#include "chats/store.hpp"
#include "json/sorted_writer.hpp"
#include "util/keep_copy.hpp"
#include "i18n/system_error.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::chats {
namespace fs = std::filesystem;

fs::path ChatStore::damaged_folder() const { return folder_.parent_path() / "damaged" / "chats"; }

void ChatStore::keep_damaged(const std::string& name, std::string_view bytes, std::string_view why) {
  auto copy = util::keep_copy(damaged_folder() / name, bytes);
  std::string error(why);
  if (auto checked = json::check_text(bytes); !checked) error = checked.error();
  util::logf("CHATS", "{} ist kein lesbarer Chat ({}); Kopie: {}", name, error,
             copy ? copy->string() : "keine, " + copy.error());
  events::DamagedFile damaged{"chat", folder_ / name, copy ? *copy : fs::path(), error};
  if (report_) {
    report_(damaged);
  } else {
    events::report_damaged(damaged);
  }
}

void ChatStore::index_changed_locked() {
  {
    std::lock_guard lock(index_mutex_);
    index_due_ = std::chrono::steady_clock::now() + index_times_.quiet;
  }
  index_wake_.notify_all();
  if (!index_writer_.joinable()) index_writer_ = util::start_service_thread("chats index", [this] { index_loop(); });
}

void ChatStore::index_loop() {
  const std::stop_token stop = index_stop_.get_token();
  std::unique_lock lock(index_mutex_);
  while (index_wake_.wait(lock, stop, [&] { return index_due_.has_value(); })) {
    // Each change the listings find moves the time on.
    for (auto due = *index_due_; std::chrono::steady_clock::now() < due; due = *index_due_)
      if (index_wake_.wait_until(lock, stop, due, [&] { return *index_due_ != due; }); stop.stop_requested()) return;
    index_due_.reset();
    lock.unlock();
    const auto again = write_index();
    lock.lock();
    if (again && (!index_due_ || *again < *index_due_)) index_due_ = again;
  }
}

void ChatStore::save_list(const Text& text, const SavedListKey& key) {
  {
    std::lock_guard lock(mutex_);
    if (text && saved_key_ == key) return;  // that list is there already
  }
  std::expected<void, std::string> done;
  if (text) {
    done = write_saved_list(saved_path_, key, *text);
  } else if (::unlink(saved_path_.c_str()) != 0 && errno != ENOENT) {
    // No list of the folder as the index holds it: none stays to take room.
    done = std::unexpected(i18n::system_error(errno));
  }
  if (!done) util::logf("CHATS", "Gespeicherte Chatliste nicht erneuert: {}", done.error());
  std::lock_guard lock(mutex_);
  saved_key_.reset();
  if (text && done) saved_key_ = key;
}

}  // namespace velk::chats
