// Fuzz entry for the defuser: whatever outside text holds, once wrapped it can neither close its
// element early nor survive the reply parser's stripping, and no chat-template token is left whole.
#include "untrusted/untrusted.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string wrapped = velk::untrusted::wrap_tool_output(text.substr(0, 60), size, text);
  if (velk::untrusted::strip_untrusted("A" + wrapped + "B") != "AB") __builtin_trap();
  std::string defused = velk::untrusted::defuse(text);
  std::string lower;
  for (char c : defused) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower.find("</untrusted") != std::string::npos || lower.find("<untrusted") != std::string::npos) __builtin_trap();
  // No control token of any family survives: neither its opening nor its closing sequence.
  for (std::string_view token : {"<|", "|>", "<\uFF5C", "\uFF5C>", "<tool_call>", "</tool_call>", "[inst]"})
    if (lower.find(token) != std::string::npos) __builtin_trap();
  velk::untrusted::neutralise(text, {"read", "bash"});
  return 0;
}
