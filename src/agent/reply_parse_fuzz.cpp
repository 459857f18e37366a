// Fuzz entry for the reply parser: any text parses, and what it yields keeps the parser's promises.
#include "agent/reply_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The bytes have no terminating zero, so the view takes its length from size. A broken promise
// traps, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::agent::parse_react_reply(reply);
  if (parsed.extra_actions.size() > 4) __builtin_trap();
  // Extra actions need a main one, an input needs its action, and an action excludes an answer.
  if (!parsed.extra_actions.empty() && parsed.action.empty()) __builtin_trap();
  if (parsed.action.empty() && !parsed.action_input.empty()) __builtin_trap();
  if (!parsed.action.empty() && parsed.final_answer) __builtin_trap();
  for (const auto& extra : parsed.extra_actions)
    if (!velk::agent::is_known_tool(extra.action)) __builtin_trap();
  // Results are ignored here; these calls only have to return.
  velk::agent::strip_think(reply);
  velk::agent::strip_code_fence(reply);
  velk::agent::parse_reflection(reply);
  velk::agent::parse_xy(reply);
  return 0;
}
