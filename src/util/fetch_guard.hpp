#pragma once
// A fetch that runs in the background (a model catalogue, the model ratings, the hosted plan, the
// update check): at most one of its kind in flight, and after a failure the next attempt waits a
// back-off that doubles with each failure in a row (up to its ceiling) and ends with a success.
// Callers never wait for it: a call that finds the data stale asks the guard to start a fetch and
// goes on with what is cached. A caller that wants the fresh result (a forced refresh the user
// asked for) runs its fetch through run_now, which waits for one in flight first.
//
//   util::FetchGuard guard("model ratings");
//   guard.start([](std::stop_token) { return refresh(); });   // false: failed, back off
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

namespace velk::util {

struct BackOff {
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds most{3'600'000};
};

class FetchGuard {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Work = std::function<bool(std::stop_token)>;

  explicit FetchGuard(std::string name, BackOff back_off = {}, Now now = {});

  // Starts `work` on the shared pool unless one runs or the back-off has not passed; answers
  // whether it started. `work` answers whether it succeeded.
  bool start(Work work);
  // Runs `work` on the calling thread once no other fetch of the kind runs (a forced refresh);
  // its outcome counts as any other. Answers what `work` answered.
  bool run_now(const Work& work, std::stop_token stop = {});
  // Whether an attempt may start now (none runs, no back-off pending).
  bool may_start() const;
  bool in_flight() const;
  // Waits until none runs or `limit` has passed; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Failures in a row so far.
  std::uint32_t failures() const;
  // Forgets the back-off (the settings that the fetch depends on changed).
  void forget_failures();
  void set_back_off(BackOff back_off);

 private:
  void finish(bool ok);
  std::chrono::steady_clock::time_point now() const;

  std::string name_;
  BackOff back_off_;
  Now now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool running_ = false;
  std::uint32_t failures_ = 0;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace velk::util
