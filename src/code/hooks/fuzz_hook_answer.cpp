// libFuzzer entry for a hook command's answer: any output under any exit code is folded into an
// outcome without a crash, and a block is never undone by a later answer.
#include "code/hooks/hooks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace velk::code::hooks;
  int code = static_cast<int>(data[0] % 4);
  std::string out(reinterpret_cast<const char*>(data) + 1, size - 1);
  HookOutcome o;
  parse_hook_answer("PreToolUse", HookResult{out, "", code}, o);
  bool blocked = o.decision == Decision::block;
  parse_hook_answer("PreToolUse", HookResult{out, "", 0}, o);
  if (blocked && o.decision != Decision::block) std::abort();
  (void)matcher_applies(out.substr(0, 200), "Bash");
  return 0;
}
