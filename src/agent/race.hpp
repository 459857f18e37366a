#pragma once
// Waiting for a model call or a tool while watching for a cancel.
#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "util/tasks.hpp"

namespace velk::agent {

// Runs `work` as a task of its own (with the run's values) and waits for it while `cancelled`
// stays false, looking every `poll`. None when cancelled first; the work then finishes on its own
// and its result is dropped.
template <class T>
std::optional<T> race(std::function<T()> work, const std::function<bool()>& cancelled, std::chrono::milliseconds poll) {
  auto future = util::run_blocking("agent step", std::move(work));
  while (future.wait_for(poll) != std::future_status::ready) {
    if (cancelled()) return std::nullopt;
  }
  return future.get();
}

}  // namespace velk::agent
