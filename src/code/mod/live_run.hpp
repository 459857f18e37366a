#pragma once
// Where a running turn of a session meets the rest of the program: the run state, the progress
// line, the user's steering notes, the one open question and the cancel flag. Never saved.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velk::code {

// The user's answer to an open question (each text empty when not given).
struct PendingAnswer {
  std::string decision;
  std::string text;
};

// An open question: its id and the single-use reply channel. Dropping it unanswered breaks the
// channel, which the waiting turn sees as "no answer".
struct PendingRequest {
  std::string id;
  std::promise<PendingAnswer> reply;
};

class LiveRun {
 public:
  // The run state; "idle" when empty.
  std::string state() const;
  bool busy() const { return state() != "idle"; }
  void set_state(std::string state);
  // Sets `state` only when the run is idle, in one step; false when it was busy.
  bool start_if_idle(std::string state);
  // `to` in place of the state, only while it is one of `from`.
  void replace_state(std::initializer_list<std::string_view> from, std::string to);

  std::string thought() const;
  void set_thought(std::string thought);

  void push_steer(std::string note);
  std::vector<std::string> take_steer();

  // Stores the open question; an older one is dropped unanswered.
  void set_pending(PendingRequest request);
  std::optional<PendingRequest> take_pending();
  // Puts a taken question back unless a newer one arrived meanwhile (then it is dropped).
  void restore_pending(PendingRequest request);

  // Sets the cancel flag, requests the run's stop and drops the open question unanswered.
  void cancel_and_drop();
  std::atomic<bool> cancel{false};
  // Clears the cancel flag and gives the run a new stop, for the next run.
  void clear_cancel();
  // The stop of the run now: every wait of the run takes it, so that a cancel ends them at once.
  std::stop_token stop_token() const;

  // What ending a turn's processes found: how many it ended, how many are still there (0: checked
  // empty).
  struct WorkEnd {
    std::uint64_t ended = 0;
    std::uint64_t survivors = 0;
  };
  // Ends everything the running turn started in the sandbox; set by the turn while it runs.
  void set_work_end(std::function<WorkEnd()> end);
  // The running turn's end of its work, run now; none while no turn with one runs.
  std::optional<WorkEnd> end_work();

 private:
  mutable std::shared_mutex state_lock_;
  std::string state_;
  mutable std::shared_mutex thought_lock_;
  std::string thought_;
  std::mutex steer_lock_;
  std::vector<std::string> steer_;
  std::mutex pending_lock_;
  std::optional<PendingRequest> pending_;
  std::mutex work_lock_;
  std::function<WorkEnd()> work_end_;
  mutable std::mutex stop_lock_;
  std::stop_source stop_;
};

}  // namespace velk::code
