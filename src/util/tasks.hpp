#pragma once
// The shared pool that long work runs on. A task gets a std::stop_token and should look at it
// between steps; shutdown asks every task to stop and waits a bounded time for them.
//
// Every task runs on a thread of its own, so a task that blocks for long (a file walk, a hash over
// gigabytes) never holds up another. Work that belongs here rather than on a caller that must stay
// responsive: the digests and the merged upload of sharded models, the file sync's chunk writes,
// tar packing and unpacking, removals, folder scans and upload reads, the installer's signature
// check, image preparation and token estimates. Such a job owns its inputs (copies, or shared
// pointers to shared state) so the caller may go away while it runs; its result travels back
// through the future of run_blocking, failures as values, never as log lines of the job.
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <type_traits>

namespace velk::util {

// Starts `work` on the shared pool and returns at once. `name` appears in log lines when the
// task throws (the exception is caught and logged, never crashes the process).
void spawn_task(std::string name, std::function<void(std::stop_token)> work);

// Runs blocking work (file walks, hashing, tokenizer counts) on the pool and returns its future.
template <class F>
auto run_blocking(std::string name, F&& work) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(work));
  auto future = task->get_future();
  spawn_task(std::move(name), [task](std::stop_token) { (*task)(); });
  return future;
}

// Asks every running task to stop (their stop tokens fire).
void request_stop_all();

// Waits until no task runs or `limit` has passed; true when all ended.
bool wait_all(std::chrono::milliseconds limit);

}  // namespace velk::util
