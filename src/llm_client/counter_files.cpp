#include "llm_client/counter_files.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::llm_client {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kPace{1};

class Behind {
 public:
  void saved(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    const bool first = pending_.empty();
    pending_.insert(path);
    if (!started_) {
      started_ = true;
      // Never joined: the writer waits for work for the life of the process; the quit syncs.
      util::start_service_thread("counter files", [this] { loop(); }).detach();
    }
    // Only a list that was empty wakes the writer: with files already waiting it sleeps until its
    // round is due anyway, and waking it on every call cost each call a switch of threads.
    if (first) changed_.notify_all();
  }

  void sync_now() {
    std::unique_lock lock(mutex_);
    // A round under way holds files taken from the list: it ends first.
    changed_.wait(lock, [&] { return !syncing_; });
    auto taken = std::exchange(pending_, {});
    syncing_ = true;
    lock.unlock();
    sync(taken);
    lock.lock();
    syncing_ = false;
    last_ = Clock::now();
    changed_.notify_all();
  }

  std::uint64_t rounds() const { return rounds_.load(); }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !pending_.empty() && !syncing_; });
      // At most one round a second: what is saved meanwhile joins the next round.
      const auto due = last_ + kPace;
      changed_.wait_until(lock, due, [&] { return pending_.empty() || syncing_; });
      if (pending_.empty() || syncing_ || Clock::now() < due) continue;
      auto taken = std::exchange(pending_, {});
      syncing_ = true;
      lock.unlock();
      sync(taken);
      lock.lock();
      syncing_ = false;
      last_ = Clock::now();
      ++rounds_;
      changed_.notify_all();
    }
  }

  static void sync(const std::set<std::filesystem::path>& paths) {
    for (const auto& path : paths) {
      auto synced = util::sync_to_disk(path);
      std::error_code ec;
      // A folder removed meanwhile (a test's) has nothing left to keep.
      if (!synced && std::filesystem::exists(path, ec))
        util::logf("LIMITS", "Zähler nicht auf die Platte gebracht: {}", synced.error());
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::filesystem::path> pending_;
  bool started_ = false;
  bool syncing_ = false;
  Clock::time_point last_{};
  std::atomic<std::uint64_t> rounds_{0};
};

// Never destroyed: a call may still save while the process exits, after static objects are gone.
Behind& behind() {
  static Behind& b = *new Behind();
  return b;
}

}  // namespace

std::expected<void, std::string> save_counter_file(const std::filesystem::path& path, std::string_view text) {
  auto written = util::write_atomic_cached(path, text);
  if (written) behind().saved(path);
  return written;
}

void sync_counter_files() { behind().sync_now(); }

std::uint64_t counter_file_syncs() { return behind().rounds(); }

}  // namespace velk::llm_client
