// Fuzz target: the model catalogue readers. The input is a catalogue answer as OpenRouter or a free
// provider sends it (the first byte picks the provider); the readers must never crash or walk
// without a bound, and never keep more models than the answer lists.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm_client/catalogue.hpp"
#include "llm_client/tool_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kProviders[] = {"openrouter", "gemini", "cerebras", "mistral", "github"};
  const std::string_view provider = kProviders[data[0] % 5];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (provider == "openrouter") {
    if (auto lists = velk::proxy::read_openrouter_models(body))
      if (lists->free.size() + lists->paid.size() > body.size()) std::abort();
    // The reader teaches the native tool memory; each input starts from a clean one.
    velk::llm_client::reset_tool_marks();
  } else if (auto list = velk::providers::read_model_list(provider, body)) {
    if (list->size() > body.size()) std::abort();
  }
  return 0;
}
