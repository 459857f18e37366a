// libFuzzer entry: any bytes as a GGUF part header. The reader must refuse what it cannot read
// with an error and never crash, hang or allocate beyond the input's own size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gguf_merge/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::gguf_merge::MemoryReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  auto header = velk::gguf_merge::read_header_from(reader, "fuzz.gguf");
  (void)header;
  return 0;
}
