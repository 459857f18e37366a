// libFuzzer entry: any bytes as a picture a buyer sent. Re-encoding must drop what it cannot read,
// never crash, hang or take more memory than the decoding bound, and what it keeps is a PNG file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ollama/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto png = velk::ollama::picture_as_png(std::string_view(reinterpret_cast<const char*>(data), size));
  if (png && !png->starts_with("\x89PNG\r\n\x1a\n")) std::abort();
  return 0;
}
