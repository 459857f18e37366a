// libFuzzer entry: any command line must parse and classify without a crash, and a line that is
// read-only must also be allowed with no rules.
#include "code/shell_parse/shell_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  velk::code::shell_parse::ParsedLine parsed;
  velk::code::shell_parse::parse_commands(line, parsed, 0);
  for (const auto& command : parsed.commands)
    if (command.empty()) std::abort();
  const bool read_only = velk::code::shell_parse::is_read_only_line(line);
  if (read_only != velk::code::shell_parse::bash_allowed({}, line)) std::abort();
  if (read_only && (parsed.malformed || parsed.nested || parsed.redirect || parsed.assigns)) std::abort();
  (void)velk::code::shell_parse::command_class(line);
  (void)velk::code::shell_parse::rules_match_line({"bash:rm*", "bash=ls"}, line);
  return 0;
}
