/*
 * Copies the stream's buffer byte by byte until it ends, so no file size is needed beforehand.
 */
#include "runtime/read_text.hpp"

#include <fstream>
#include <iterator>

namespace velk::runtime {

std::string read_text(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

}  // namespace velk::runtime
