#pragma once
// A fixed set of long-lived threads that run posted jobs, for work that comes often and must not
// pay a thread start each time (a host's buyer streams, saving and uploading after a turn). Its
// queue is bounded: a post that finds it full is refused, so whoever fills it cannot grow it.
// The threads are service threads (their name and an alternate signal stack, none of the
// poster's values). Destroying the pool asks running jobs to stop through their token, drops the
// jobs still queued and waits for the threads (a job that drops the pool's last owner from one of
// its threads ends that thread without waiting for itself).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace velk::util {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  WorkerPool(std::string name, std::size_t threads, std::size_t queue_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for the next free thread; false (and the job dropped) when `queue_limit` jobs
  // already wait or the pool is stopping.
  bool try_post(Job job);

  // Waits until no job waits or runs, or `limit` has passed; true when the pool went idle.
  bool wait_idle(std::chrono::milliseconds limit);

  std::size_t threads() const { return threads_.size(); }
  // Jobs running now.
  std::size_t busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::vector<std::jthread> threads_;
};

}  // namespace velk::util
