#pragma once
// A read-only view of one code-session message, so the helpers here need not know the session
// store's record: the caller points the fields at its own message.
#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace velk::code::tools {

struct MsgView {
  std::string_view kind;  // "user", "assistant", "tool", "question", "plan", "changes", "info", ...
  std::string_view text;
  std::string_view tool;
  const nlohmann::json* input = nullptr;  // the call's input (attrs_to_json); none counts as null
  std::string_view output;
  std::string_view diff;
  std::string_view state;
};

}  // namespace velk::code::tools
