// Linked into every test binary: the background tasks end before the binary's statics go. A
// catalogue fetch still running when a binary's tests were over had used the model client's state
// while it was being destroyed.
#include <gtest/gtest.h>

#include <chrono>

#include "util/tasks.hpp"

namespace {

class EndTasks : public ::testing::Environment {
 public:
  void TearDown() override {
    velk::util::request_stop_all();
    // Bounded: a task that never looks at its stop is no test's concern here.
    velk::util::wait_all(std::chrono::seconds(30));
  }
};

[[maybe_unused]] const ::testing::Environment* const kEndTasks = ::testing::AddGlobalTestEnvironment(new EndTasks);

}  // namespace
