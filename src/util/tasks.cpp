// Every task gets a thread of its own, so a long task never holds up a short one; the registry
// keeps the running tasks so shutdown can ask them to stop and wait for them. A thread whose task
// ended waits a while for the next one, so starting a task seldom costs a new thread (on a loaded
// machine a new thread takes milliseconds before it runs): a task takes a waiting thread when there
// is one, else a new one, and never waits for a thread.
#include "util/tasks.hpp"
#include "util/task_stop.hpp"

#include "util/service_thread.hpp"
#include "util/signal_stack.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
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

struct Job {
  std::uint64_t id = 0;
  std::string name;
  detail::Frame frame;
  std::function<void(std::stop_token)> work;
  std::stop_token stop;
};

// A thread without a task, waiting for the next one.
struct Waiting {
  std::optional<Job> job;
  std::condition_variable handed;
};

// How long a thread without a task waits for one, and how many wait at most.
constexpr std::chrono::seconds kWaitForWork{30};
constexpr std::size_t kMostWaiting = 16;

struct Registry {
  std::mutex lock;
  std::condition_variable idle;                      // no task runs
  std::map<std::uint64_t, std::stop_source> running;  // by task id
  std::vector<Waiting*> waiting;                     // the most recently idle last
  std::uint64_t next_id = 1;
};

// Never destroyed: tasks may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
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
    logf("TASK", "{}: unbekannte Ausnahme", name);
  }
  detail::restore_carried(nullptr);
}

// A task thread: runs its first task, then each task handed to it while it waits, and ends when
// none comes in time (or enough threads wait already).
thread_local std::stop_token t_task_stop;

void work_loop(Job first) {
  Waiting self;
  std::optional<Job> job = std::move(first);
  Registry& r = registry();
  while (job) {
    const std::uint64_t id = job->id;
    run_started(job->name, job->frame, [&] {
      t_task_stop = job->stop;
      struct Clear {
        ~Clear() { t_task_stop = {}; }
      } clear;
      job->work(job->stop);
    });
    // What the task held ends with it, outside the lock (a destructor may start or stop tasks).
    job.reset();
    std::unique_lock guard(r.lock);
    r.running.erase(id);
    if (r.running.empty()) r.idle.notify_all();
    if (r.waiting.size() >= kMostWaiting) return;
    r.waiting.push_back(&self);
    if (!self.handed.wait_for(guard, kWaitForWork, [&] { return self.job.has_value(); })) {
      std::erase(r.waiting, &self);
      return;
    }
    job = std::move(self.job);
    self.job.reset();
  }
}

}  // namespace

void spawn_task(std::string name, std::function<void(std::stop_token)> work) {
  Job job;
  job.name = std::move(name);
  job.frame = detail::current_frame();
  job.work = std::move(work);
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  job.id = r.next_id++;
  std::stop_source source;
  job.stop = source.get_token();
  r.running.emplace(job.id, std::move(source));
  if (!r.waiting.empty()) {
    Waiting* thread = r.waiting.back();
    r.waiting.pop_back();
    thread->job = std::move(job);
    thread->handed.notify_one();
    return;
  }
  // The task cannot finish its bookkeeping before the lock is released.
  const std::uint64_t id = job.id;
  const std::string label = job.name;
  try {
    std::thread([job = std::move(job)]() mutable { work_loop(std::move(job)); }).detach();
  } catch (const std::exception& e) {
    logf("TASK", "{}: startet nicht: {}", label, e.what());
    r.running.erase(id);
    if (r.running.empty()) r.idle.notify_all();
  }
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
  for (auto& [id, source] : r.running) source.request_stop();
}

std::stop_token current_task_stop() { return t_task_stop; }

bool wait_all(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  return r.idle.wait_for(guard, limit, [&] { return r.running.empty(); });
}

}  // namespace velk::util
