// libFuzzer entry: any reply text must parse without a crash, and what comes out must hold
// together (canonical names, edit pairs only on edit calls, labels and inputs computable).
#include "code/tools/labels.hpp"
#include "code/tools/patch.hpp"
#include "code/tools/tool_call.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = velk::code::tools::parse_tool_calls(text);
  if (reply.text.size() > text.size()) std::abort();
  for (const auto& call : reply.calls) {
    if (velk::code::tools::tool_name_table(call.name) != std::string_view(call.name)) std::abort();
    if (!call.edits.empty() && call.name != "edit") std::abort();
    (void)velk::code::tools::tool_call_label(call);
    (void)velk::code::tools::attrs_to_json(call);
    if (call.name == "patch") (void)velk::code::tools::parse_patch(call.body);
  }
  (void)velk::code::tools::parse_patch(text);
  return 0;
}
