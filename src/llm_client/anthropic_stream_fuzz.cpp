// Fuzz target: the reader of Anthropic's streamed answers. The input is an event stream handed over
// in pieces cut where the first byte says; the reader must never crash, loop or grow past its
// bound, and the text it hands on is the text it keeps.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llm_client/anthropic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  velk::llm_client::AnthropicStream st;
  st.max_line = 4096;
  std::string delivered;
  while (!rest.empty() && !st.fault) {
    const std::size_t n = rest.size() < step ? rest.size() : step;
    delivered += velk::llm_client::feed_anthropic_stream(st, rest.substr(0, n));
    rest.remove_prefix(n);
    if (!st.fault && st.line_buffer.size() > st.max_line) std::abort();
  }
  delivered += velk::llm_client::finish_anthropic_stream(st);
  if (!st.fault && delivered != st.text) std::abort();
  if (!st.fault) (void)velk::llm_client::anthropic_stream_calls(st);
  return 0;
}
