// Every task gets a thread of its own, so a long task never holds up a short one; the registry
// keeps the threads so shutdown can ask them to stop and wait for them.
#include "util/tasks.hpp"

#include "util/signal_stack.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace velk::util {
namespace {

struct Registry {
  std::mutex lock;
  std::condition_variable idle;
  std::map<std::uint64_t, std::jthread> running;
  std::vector<std::jthread> finished;  // ended threads, joined by the next caller
  std::uint64_t next_id = 1;
};

// Never destroyed: tasks may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

void join_all(std::vector<std::jthread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void run_task(std::uint64_t id, const std::string& name, const std::function<void(std::stop_token)>& work,
              std::stop_token stop) {
  // Thread names are at most 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // A task that overflows its stack must still leave a panic record.
  ensure_signal_stack();
  try {
    work(stop);
  } catch (const std::exception& e) {
    logf("TASK", "{}: {}", name, e.what());
  } catch (...) {
    logf("TASK", "{}: unknown exception", name);
  }
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.running.find(id);
  if (it != r.running.end()) {
    r.finished.push_back(std::move(it->second));
    r.running.erase(it);
  }
  if (r.running.empty()) r.idle.notify_all();
}

}  // namespace

void spawn_task(std::string name, std::function<void(std::stop_token)> work) {
  Registry& r = registry();
  std::vector<std::jthread> done;
  {
    std::lock_guard guard(r.lock);
    done.swap(r.finished);
    const std::uint64_t id = r.next_id++;
    try {
      // The task cannot finish its bookkeeping before it is registered: that needs the lock.
      r.running.emplace(id, std::jthread([id, name, work = std::move(work)](std::stop_token stop) {
                          run_task(id, name, work, std::move(stop));
                        }));
    } catch (const std::exception& e) {
      logf("TASK", "{}: could not start: {}", name, e.what());
    }
  }
  join_all(std::move(done));
}

void request_stop_all() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (auto& [id, thread] : r.running) thread.request_stop();
}

bool wait_all(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::vector<std::jthread> done;
  bool all_ended;
  {
    std::unique_lock guard(r.lock);
    all_ended = r.idle.wait_for(guard, limit, [&] { return r.running.empty(); });
    done.swap(r.finished);
  }
  join_all(std::move(done));
  return all_ended;
}

}  // namespace velk::util
