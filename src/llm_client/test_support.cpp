// The global set-up of the model client's tests.
#include "llm_client/test_isolation.hpp"
#include "llm_client/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace velk::llm_client::testing {
namespace {

class Setup : public ::testing::Environment {
 public:
  void SetUp() override { isolate(dir_); }
  void TearDown() override {
    // With an error_code a failed removal does not throw out of the tear-down.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  // The process id keeps test binaries that run at the same time out of each other's folder.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("velk-llm-test-" + std::to_string(::getpid()));
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kSetup = ::testing::AddGlobalTestEnvironment(new Setup);

}  // namespace
}  // namespace velk::llm_client::testing
