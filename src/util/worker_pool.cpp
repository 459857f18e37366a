/*
 * Runs posted jobs on a fixed set of threads that share one mutex, one condition variable and one
 * queue. try_post puts a job at the back; a thread in run takes the front one, calls it without
 * the lock and then lowers the busy count. The destructor raises the stop source, which ends the
 * threads' waits and reaches running jobs through the token they were given.
 */
#include "util/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::util {

// Shared with the threads, so a thread that outlives the pool (it dropped the pool's owner
// itself) still finds it.
struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<Job> queue;
  std::size_t queue_limit = 0;
  std::size_t busy = 0;
  std::stop_source stop;
};

namespace {

void run(const std::shared_ptr<WorkerPool::State>& st) {
  const std::stop_token stop = st->stop.get_token();
  std::unique_lock lock(st->mutex);
  for (;;) {
    st->cv.wait(lock, stop, [&] { return !st->queue.empty(); });
    if (stop.stop_requested()) return;
    WorkerPool::Job job = std::move(st->queue.front());
    st->queue.pop_front();
    // Raised under the same lock as the pop, so wait_idle cannot see an empty queue and no busy
    // thread while this job is in hand.
    ++st->busy;
    lock.unlock();
    try {
      job(stop);
    } catch (const std::exception& e) {
      logf("TASK", "Auftrag im Arbeiter: {}", e.what());
    } catch (...) {
      log("TASK", "Auftrag im Arbeiter: unbekannte Ausnahme");
    }
    job = nullptr;  // what it holds goes before the next job is taken
    lock.lock();
    --st->busy;
    if (st->busy == 0 && st->queue.empty()) st->cv.notify_all();  // wait_idle
  }
}

}  // namespace

WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t queue_limit)
    : state_(std::make_shared<State>()) {
  state_->queue_limit = queue_limit;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.push_back(start_service_thread(name, [st = state_] { run(st); }));
}

WorkerPool::~WorkerPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop.request_stop();
    // Swapped out so that what the queued jobs hold is destroyed without the lock.
    dropped.swap(state_->queue);
  }
  state_->cv.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

bool WorkerPool::try_post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    // Running jobs do not count towards the limit: with one thread and a limit of 2, one job runs,
    // two wait and the next is refused.
    if (state_->stop.stop_requested() || state_->queue.size() >= state_->queue_limit) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->cv.notify_one();
  return true;
}

bool WorkerPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [&] { return state_->queue.empty() && state_->busy == 0; });
}

std::size_t WorkerPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}

}  // namespace velk::util
