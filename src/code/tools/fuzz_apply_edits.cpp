// libFuzzer entry for the edit engine. The input is split at its first two NUL bytes into the
// file text, the old text and the new text; the first byte's low bit sets replace_all. The
// engine must answer (a text or a message) without a crash, and an exact single occurrence must
// be replaced exactly.
#include "code/tools/edit.hpp"
#include "code/tools/patch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 16384) return 0;  // the similarity search is quadratic by nature
  const bool replace_all = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t first = rest.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::string_view file = rest.substr(0, first);
  rest.remove_prefix(first + 1);
  const std::size_t second = rest.find('\0');
  const std::string_view old_text = rest.substr(0, second);
  const std::string_view new_text = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  const std::vector<velk::code::tools::EditPair> pairs = {{std::string(old_text), std::string(new_text)}};
  auto result = velk::code::tools::apply_edits(file, pairs, replace_all);
  if (result && result->empty() && !file.empty() && !old_text.empty() && !new_text.empty() &&
      file.find(old_text) != std::string_view::npos)
    std::abort();  // a found old text replaced by a non-empty new text cannot leave nothing
  const bool crlf = file.find("\r\n") != std::string_view::npos;
  if (!crlf && !old_text.empty()) {
    std::size_t at = file.find(old_text);
    if (at != std::string_view::npos && file.find(old_text, at + old_text.size()) == std::string_view::npos) {
      std::string expected(file);
      expected.replace(at, old_text.size(), new_text);
      if (!result || *result != expected) std::abort();
    }
  }
  (void)velk::code::tools::apply_hunks(file, {{std::string(old_text), std::string(new_text)}});
  return 0;
}
