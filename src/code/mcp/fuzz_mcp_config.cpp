// libFuzzer entry for what MCP servers and configuration files hand us: a configuration file, the
// curl script's output and a tool result. Each reader must answer without a crash.
#include "code/mcp/mcp.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velk::code::mcp::parse_config(text, "fuzz");
  (void)velk::code::mcp::parse_curl_output(text);
  (void)velk::code::mcp::expand_env(text, {{"A", "x"}});
  if (auto value = velk::json::parse(text)) {
    (void)velk::code::mcp::render_result(*value);
    velk::code::mcp::McpTool tool{"t", std::string(text.substr(0, 300)), *value, false};
    (void)velk::code::mcp::tool_signature(tool);
    (void)velk::code::mcp::tool_detail("s", tool);
  }
  return 0;
}
