#pragma once
// Test support: what every model-client and routing test binary sets up first. Every remote
// address points at a closed loopback port (a test that forgets its stub fails instead of reaching
// the internet), the time zone is UTC, the OpenRouter environment is cleared, the interface
// language is English and the routing files live in `dir`.
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "route_store/model_ratings.hpp"
#include "route_store/model_watch.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace velk::llm_client::testing {

inline void isolate(const std::filesystem::path& dir) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const char* name : {"VELK_OPENROUTER_KEY", "OPENROUTER_API_KEY", "VELK_OPENROUTER_CHAT_URL", "VELK_CLOUD_URL"})
    ::unsetenv(name);
  for (const char* name : {"openrouter", "openai", "gemini", "xai", "cerebras", "mistral", "github", "anthropic",
                           "cloud", "ollama"})
    net::endpoints::set_override(name, "http://127.0.0.1:9");
  set_ui_language("en");
  std::filesystem::create_directories(dir);
  model_watch::set_file_path(dir / "model_watch.json");
  model_ratings::set_file_path(dir / "model_ratings.json");
  route_memory::set_file_path(dir / "route_memory.json");
  route_judge::set_file_path(dir / "route_judge.jsonl");
}

}  // namespace velk::llm_client::testing
