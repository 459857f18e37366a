#include <qrencode.h>

#include <fmt/format.h>

#include <string>

#include "cloud_link/login.hpp"

namespace velk::cloud_link {

std::string qr_svg(std::string_view text) {
  std::string input(text);
  QRcode* code = QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return {};
  const int width = code->width;
  const int quiet = 4;
  const int cells = width + 2 * quiet;
  const int px = (220 + cells - 1) / cells;
  const int size = px * cells;
  std::string path;
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      if (code->data[y * width + x] & 1)
        path += fmt::format("M{} {}h{}v{}h-{}z", (x + quiet) * px, (y + quiet) * px, px, px, px);
    }
  }
  QRcode_free(code);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
      "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect width=\"{0}\" "
      "height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>\n",
      size, path);
}

}  // namespace velk::cloud_link
