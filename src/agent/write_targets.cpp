#include "agent/write_targets.hpp"

#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"

namespace velk::agent {

using helpers::trim;
using helpers::shell_quote;
using helpers::Regex;

std::vector<std::string> redirect_targets(std::string_view command) {
  static const auto pattern =
      Regex::compile(R"((?:^|[^0-9&>\\])>\s*("[^"]+"|'[^']+'|[^\s;&|<>()]+))");
  std::vector<std::string> out;
  if (!pattern) return out;  // a fixed pattern; compiling cannot fail
  auto matches = pattern->find_all(command);
  if (!matches) return out;
  for (const auto& m : *matches) {
    std::string_view target = m.group1.value_or(std::string_view());
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    if (target.starts_with("/dev/") || target.find('$') != std::string_view::npos) continue;
    out.emplace_back(target);
  }
  return out;
}

std::vector<std::string> write_targets(std::string_view tool, std::string_view input) {
  if (tool == "shell" || tool == "run_command" || tool == "execute_command") return agent::redirect_targets(input);
  if (tool == "write_file") {
    auto path = trim(input.substr(0, input.find(":::")));
    if (path.empty()) return {};
    return {std::string(path)};
  }
  return {};
}

std::string existing_files_command(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    auto quoted = shell_quote(p);
    out += "[ -s " + quoted + " ] && printf '%s\\n' " + quoted + "; ";
  }
  return out;
}

}  // namespace velk::agent
