/*
 * Builds the chat tool set on the first call and returns that same object afterwards.
 */
#include "agent/chat_tools.hpp"

#include "llm_client/tool_calls.hpp"
#include "native_tools/native_tools.hpp"

namespace velk::agent {

const llm_client::NativeToolSet& chat_tool_set() {
  static const llm_client::NativeToolSet set = llm_client::make_tool_set(native_tools::chat_tool_specs());
  return set;
}

}  // namespace velk::agent
