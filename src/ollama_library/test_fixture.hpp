#pragma once
// The saved library pages of this module's testdata folder, for tests.
#include <fstream>
#include <iterator>
#include <string>

namespace velk::ollama_library::testing {

inline std::string library_page(const std::string& name) {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/src/ollama_library/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace velk::ollama_library::testing
