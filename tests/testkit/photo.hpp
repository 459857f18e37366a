#pragma once
// A photo-like JPEG for tests and benchmarks of pictures: smooth light and shade with a fine
// grain, as a camera takes it (it compresses as a photo does, unlike flat colour or pure noise).
#include <stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velk::testkit {

inline std::string photo_jpeg(int width, int height, int quality) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 7;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        const int base = (x * (c + 1) * 255 / width + y * (3 - c) * 255 / height) / 4;
        rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] = static_cast<std::uint8_t>(base + static_cast<int>(state >> 28));
      }
  std::string out;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), quality)) out.clear();
  return out;
}

}  // namespace velk::testkit
