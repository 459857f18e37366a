// The global set-up of the model client's tests.
#include "llm_client/test_support.hpp"

#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "route_store/model_ratings.hpp"
#include "route_store/model_watch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace velk::llm_client::testing {
namespace {

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (const char* name : {"VELK_OPENROUTER_KEY", "OPENROUTER_API_KEY", "VELK_OPENROUTER_CHAT_URL", "VELK_CLOUD_URL"})
      ::unsetenv(name);
    // Nothing answers here: a test that forgets its stub fails instead of reaching the internet.
    for (const char* name : {"openrouter", "openai", "gemini", "xai", "cerebras", "mistral", "github", "anthropic",
                             "cloud", "ollama"})
      net::endpoints::set_override(name, "http://127.0.0.1:9");
    set_ui_language("en");
    dir_ = std::filesystem::temp_directory_path() / ("velk-llm-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    model_watch::set_file_path(dir_ / "model_watch.json");
    model_ratings::set_file_path(dir_ / "model_ratings.json");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const kSetup = ::testing::AddGlobalTestEnvironment(new Setup);

}  // namespace
}  // namespace velk::llm_client::testing
