/*
 * Keeps the one setup record in LocalModels::Shared, from opening to closing. begin_setup resets
 * it under a new generation number, set_phase and update_progress change it, and finish_setup
 * closes it if the ticket still carries the current number. Each change happens under
 * progress_lock, and the copy made there is emitted after the lock is released, so an event
 * receiver may read the record again. Cancelling has its own flag and stop source under
 * cancel_lock; where both locks are needed, progress_lock is taken first.
 */
#include "ollama/setup.hpp"

#include "events/events.hpp"
#include "json/json.hpp"
#include "ollama/texts.hpp"
#include "util/log.hpp"

namespace velk::ollama {
namespace {

using Steady = std::chrono::steady_clock;

// Under the lock: the percent follows the counts and the record is copied.
LocalSetupProgress snapshot_locked(LocalModels::Shared& s) {
  s.progress.percent = percent_of(s.progress.completed, s.progress.total);
  // This time is what begin_setup measures idleness from, so each change of the record keeps its
  // setup from counting as abandoned.
  s.touched = Steady::now();
  return s.progress;
}

void emit(const LocalSetupProgress& copy) {
  events::emit("ollama-event", json::to_free(serialize_pull_progress(copy)));
}

}  // namespace

std::expected<SetupTicket, std::string> begin_setup(const LocalModels& local, std::string model) {
  auto& s = *local.shared;
  auto abandoned_after = local.options().timing.setup_abandoned;
  SetupTicket ticket;
  LocalSetupProgress copy;
  {
    std::lock_guard lock(s.progress_lock);
    if (s.progress.active) {
      auto idle = Steady::now() - s.touched;
      // The comparison is strict: with a limit of 60 s, a setup idle for 59 s still blocks a new
      // one, and at exactly 60 s it is replaced.
      if (idle < abandoned_after) return std::unexpected(text("setup_running"));
      util::logf("LOCAL", "Einrichtung \"{}\" ohne Fortschritt seit {} s \u2013 gilt als beendet", s.progress.model,
                 std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    }
    s.progress = LocalSetupProgress{};
    s.progress.active = true;
    s.progress.phase = "start";
    s.progress.message = text("preparing");
    s.progress.model = std::move(model);
    // Raising the number makes older tickets stale: if the abandoned setup held 1, this one gets
    // 2, and a late finish_setup with 1 changes nothing.
    ticket.generation = ++s.generation;
    {
      std::lock_guard cancel_lock(s.cancel_lock);
      s.cancel.store(false);
      // A stop source cannot be reset once it has fired, so each setup gets a new one. Flag and
      // source change under one lock, so a cancel request cannot fall between the two.
      s.cancel_source = std::stop_source();
    }
    copy = snapshot_locked(s);
  }
  emit(copy);
  return ticket;
}

void set_phase(const LocalModels& local, std::string_view phase, std::string message) {
  util::logf("LOCAL", "{}: {}", phase, message);
  auto& s = *local.shared;
  LocalSetupProgress copy;
  {
    std::lock_guard lock(s.progress_lock);
    s.progress.phase = std::string(phase);
    s.progress.message = std::move(message);
    s.progress.completed = 0;
    s.progress.total = 0;
    copy = snapshot_locked(s);
  }
  emit(copy);
}

void update_progress(const LocalModels& local, const std::function<void(LocalSetupProgress&)>& change) {
  auto& s = *local.shared;
  LocalSetupProgress copy;
  {
    std::lock_guard lock(s.progress_lock);
    // The callback runs with progress_lock held, so it must only edit the record and must not call
    // functions here that take this lock.
    change(s.progress);
    copy = snapshot_locked(s);
  }
  emit(copy);
}

void finish_setup(const LocalModels& local, SetupTicket ticket, const std::expected<void, std::string>& result,
                  std::string success_message) {
  auto& s = *local.shared;
  const bool cancelled = s.cancel.load();
  LocalSetupProgress copy;
  {
    std::lock_guard lock(s.progress_lock);
    if (ticket.generation != s.generation) {
      util::log("LOCAL", "Abschluss einer abgelösten Einrichtung ignoriert");
      return;
    }
    s.progress.active = false;
    // The result is looked at before the flag: work that succeeded ends as "done" even if a cancel
    // request arrived late.
    if (result) {
      s.progress.phase = "done";
      s.progress.message = std::move(success_message);
      s.progress.error.reset();
      // Without a transfer the counts become 1 of 1, so the record ends complete and not at 0 of
      // 0. After a transfer that stood at 480 of 500 it ends at 500 of 500.
      if (s.progress.total == 0) {
        s.progress.completed = 1;
        s.progress.total = 1;
      } else {
        s.progress.completed = s.progress.total;
      }
    } else if (cancelled) {
      s.progress.phase = "cancelled";
      s.progress.message = text("cancelled");
      s.progress.error.reset();
    } else {
      s.progress.phase = "error";
      s.progress.message = result.error();
      s.progress.error = result.error();
    }
    copy = snapshot_locked(s);
  }
  emit(copy);
}

std::expected<void, std::string> check_cancelled(const LocalModels& local) {
  if (local.shared->cancel.load()) return std::unexpected(text("cancelled"));
  return {};
}

bool cancel_requested(const LocalModels& local) { return local.shared->cancel.load(); }

void request_cancel(const LocalModels& local) {
  auto& s = *local.shared;
  std::lock_guard lock(s.cancel_lock);
  // The flag is set before the token fires, so a flow woken by the token already finds it set.
  // Stop callbacks run inside request_stop with cancel_lock held and must not call cancel_token.
  s.cancel.store(true);
  s.cancel_source.request_stop();
}

std::stop_token cancel_token(const LocalModels& local) {
  auto& s = *local.shared;
  std::lock_guard lock(s.cancel_lock);
  return s.cancel_source.get_token();
}

LocalSetupProgress progress_snapshot(const LocalModels& local) {
  std::lock_guard lock(local.shared->progress_lock);
  // Leaves touched alone, so a window that keeps asking for the status does not keep an abandoned
  // setup alive.
  return local.shared->progress;
}

}  // namespace velk::ollama
