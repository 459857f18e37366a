#pragma once
// The shared pool that long work runs on. A task gets a std::stop_token and should look at it
// between steps; shutdown asks every task to stop and waits a bounded time for them.
//
// Every task runs on a thread of its own, so a task that blocks for long (a file walk, a hash over
// gigabytes) never holds up another. Threads are kept for a while after their task and take the
// next one, so a task seldom waits for a new thread to start. Work that belongs here rather than on a caller that must stay
// responsive: the digests and the merged upload of sharded models, the file sync's chunk writes,
// tar packing and unpacking, removals, folder scans and upload reads, the installer's signature
// check, image preparation and token estimates. Such a job owns its inputs (copies, or shared
// pointers to shared state) so the caller may go away while it runs; its result travels back
// through the future of run_blocking, failures as values, never as log lines of the job.
//
// Work a task hands to another thread keeps the task's values (the private mark of its project,
// its effort and the like): every thread started here begins with the values of the thread that
// started it, and with an alternate signal stack of its own.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <typeindex>

namespace velk::util {

// ---- values that travel with the work --------------------------------------------------------

namespace detail {
struct CarriedFrame;
using Frame = std::shared_ptr<const CarriedFrame>;
const void* find_carried(std::type_index type);
// Installs a frame that adds (or replaces) one value; answers the frame it replaced.
Frame push_carried(std::type_index type, std::shared_ptr<const void> value);
void restore_carried(Frame previous);
Frame current_frame();
}  // namespace detail

// The calling thread's value of type T, or null outside every scope of that type.
template <class T>
const T* carried() {
  return static_cast<const T*>(detail::find_carried(std::type_index(typeid(T))));
}

// Sets this thread's value of type T until the scope ends; scopes nest (the inner one wins).
template <class T>
class CarryScope {
 public:
  explicit CarryScope(T value)
      : previous_(detail::push_carried(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)))) {}
  ~CarryScope() { detail::restore_carried(std::move(previous_)); }
  CarryScope(const CarryScope&) = delete;
  CarryScope& operator=(const CarryScope&) = delete;

 private:
  detail::Frame previous_;
};

// ---- starting work ---------------------------------------------------------------------------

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

// A thread its starter joins (a wave of helpers, a streamer beside a model call): started like a
// task (its name, an alternate signal stack, the starter's values), but owned by the caller. An
// exception in `work` is logged with the name.
std::jthread start_thread(std::string name, std::function<void()> work);

// `work` wrapped to run with the calling thread's values, for a pool of threads of our own that
// runs it later (its threads set their own name and signal stack).
std::function<void()> carry(std::function<void()> work);

// Asks every running task to stop (their stop tokens fire).
void request_stop_all();

// Waits until no task runs or `limit` has passed; true when all ended.
bool wait_all(std::chrono::milliseconds limit);

}  // namespace velk::util
