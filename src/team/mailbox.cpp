#include "team/mailbox.hpp"

#include <fmt/format.h>

#include "helpers/text.hpp"

namespace velk::team {

std::string shell_quote(std::string_view value) { return helpers::shell_quote(value); }

std::string mailbox_name(std::string_view member) {
  std::string name(member);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name.insert(name.begin(), '_');
  return name;
}

std::string mailbox_write_script(std::string_view root, std::string_view member, std::string_view payload) {
  std::string folder = shell_quote(std::string(root) + "/" + mailbox_name(member));
  // Written under a name the drain does not list, then renamed: a drain never reads half a message.
  return fmt::format("mkdir -p {0} && m=$(date +%s%N) && printf %s {1} | base64 -d > {0}/$m.part && mv {0}/$m.part {0}/$m.msg",
                     folder, shell_quote(payload));
}

}  // namespace velk::team
