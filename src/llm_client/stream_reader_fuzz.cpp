// Fuzz target: the streamed-answer reader. The input is a provider's event stream, handed over in
// pieces cut where the first byte says; the reader must never crash, loop or grow past its bound.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm_client/stream_reader.hpp"
#include "llm_client/tool_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  velk::llm_client::StreamState st;
  st.max_line = 4096;
  std::size_t delivered = 0;
  while (!rest.empty()) {
    const std::size_t n = rest.size() < step ? rest.size() : step;
    delivered += velk::llm_client::feed_stream_chunk(st, rest.substr(0, n)).size();
    rest.remove_prefix(n);
    if (!st.fault && st.line_buffer.size() > st.max_line) std::abort();
  }
  delivered += velk::llm_client::feed_stream_chunk(st, "\n").size();
  if (!st.fault && delivered != st.content.size()) std::abort();
  (void)velk::llm_client::finish_fragments(st.fragments);
  return 0;
}
