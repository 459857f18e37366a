// Every task gets a thread of its own, so a long task never holds up a short one; the registry
// keeps the threads so shutdown can ask them to stop and wait for them.
#include "util/tasks.hpp"

#include "util/service_thread.hpp"
#include "util/signal_stack.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace velk::util {

namespace detail {

// One thread's values: never changed once made, so a started thread may share its starter's.
struct CarriedFrame {
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> values;
};

namespace {
thread_local Frame t_frame;
}  // namespace

const void* find_carried(std::type_index type) {
  if (!t_frame) return nullptr;
  for (const auto& [kind, value] : t_frame->values)
    if (kind == type) return value.get();
  return nullptr;
}

Frame push_carried(std::type_index type, std::shared_ptr<const void> value) {
  auto next = std::make_shared<CarriedFrame>();
  if (t_frame) {
    for (const auto& entry : t_frame->values)
      if (entry.first != type) next->values.push_back(entry);
  }
  next->values.emplace_back(type, std::move(value));
  return std::exchange(t_frame, std::move(next));
}

void restore_carried(Frame previous) { t_frame = std::move(previous); }

Frame current_frame() { return t_frame; }

}  // namespace detail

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

// The start of every thread of work: its name, the alternate signal stack and its starter's values
// for the time of `work`; an exception is logged with the name.
void run_started(const std::string& name, const detail::Frame& frame, const std::function<void()>& work) {
  // Thread names are at most 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  // A thread that overflows its stack must still leave a panic record.
  ensure_signal_stack();
  detail::restore_carried(frame);
  try {
    work();
  } catch (const std::exception& e) {
    logf("TASK", "{}: {}", name, e.what());
  } catch (...) {
    logf("TASK", "{}: unknown exception", name);
  }
  detail::restore_carried(nullptr);
}

void run_task(std::uint64_t id, const std::string& name, const detail::Frame& frame,
              const std::function<void(std::stop_token)>& work, std::stop_token stop) {
  run_started(name, frame, [&] { work(stop); });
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
  detail::Frame frame = detail::current_frame();
  Registry& r = registry();
  std::vector<std::jthread> done;
  {
    std::lock_guard guard(r.lock);
    done.swap(r.finished);
    const std::uint64_t id = r.next_id++;
    try {
      // The task cannot finish its bookkeeping before it is registered: that needs the lock.
      r.running.emplace(id, std::jthread([id, name, frame, work = std::move(work)](std::stop_token stop) {
                          run_task(id, name, frame, work, std::move(stop));
                        }));
    } catch (const std::exception& e) {
      logf("TASK", "{}: could not start: {}", name, e.what());
    }
  }
  join_all(std::move(done));
}

std::jthread start_thread(std::string name, std::function<void()> work) {
  return std::jthread([name = std::move(name), frame = detail::current_frame(), work = std::move(work)] {
    run_started(name, frame, work);
  });
}

std::jthread start_service_thread(std::string name, std::function<void()> work) {
  return std::jthread([name = std::move(name), work = std::move(work)] { run_started(name, nullptr, work); });
}

std::function<void()> carry(std::function<void()> work) {
  return [frame = detail::current_frame(), work = std::move(work)] {
    const detail::Frame before = detail::current_frame();
    detail::restore_carried(frame);
    struct Back {
      detail::Frame before;
      ~Back() { detail::restore_carried(std::move(before)); }
    } back{before};
    work();
  };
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
