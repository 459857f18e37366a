// Root-script lines that never follow a link a task left in a folder the sandbox user can write.
#include <fmt/format.h>

#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"

namespace velk::sandbox_os {

// Each uid_map line gives a first uid inside and a count; a map of 0 with count 1 does not cover
// uid 31337, so unshare is taken. velk_e stays unquoted on purpose: the shell must split it into
// env and its arguments.
std::string_view as_user_function() {
  return "velk_as_user() {\n"
         "  velk_u=$(/usr/bin/id -u velk) && velk_g=$(/usr/bin/id -g velk) || return 1\n"
         "  velk_e=\"/usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/velk USER=velk LOGNAME=velk LANG=C.UTF-8\"\n"
         "  velk_m=\n"
         "  while read -r velk_a velk_b velk_n; do [ \"$velk_a\" -le \"$velk_u\" ] && [ \"$velk_u\" -lt $((velk_a + velk_n)) ] && "
         "velk_m=1; done < /proc/self/uid_map\n"
         "  if [ -n \"$velk_m\" ]; then\n"
         "    /usr/bin/setpriv --reuid=\"$velk_u\" --regid=\"$velk_g\" --clear-groups --no-new-privs -- $velk_e \"$@\" "
         "</dev/null\n"
         "  else\n"
         "    /usr/bin/unshare --user --map-user=\"$velk_u\" --map-group=\"$velk_g\" -- /usr/bin/setpriv --no-new-privs -- "
         "$velk_e \"$@\" </dev/null\n"
         "  fi\n"
         "}\n";
}

// The script travels as one quoted word, so the user's sh expands its variables, not root's.
std::string as_user_line(std::string_view script) {
  return fmt::format("{}velk_as_user /bin/sh -c {}\n", as_user_function(), sandbox_channel::shell_quote(script));
}

std::string own_folder_lines(std::string_view folder, unsigned mode) {
  const std::string q = sandbox_channel::shell_quote(folder);
  // rm takes the link itself, not its target; an existing folder keeps its contents, and mkdir's
  // complaint about it is dropped. The mode goes out and back in octal: 01777 becomes "1777".
  return fmt::format(
      "if [ -L {0} ] || {{ [ -e {0} ] && [ ! -d {0} ]; }}; then rm -f {0}; fi; mkdir -m {1:o} {0} 2>/dev/null; "
      "/usr/bin/python3 -I -c 'import os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)\n"
      "os.fchown(fd, 0, 0)\n"
      "os.fchmod(fd, int(sys.argv[2], 8))' {0} {1:o}\n",
      q, mode);
}

}  // namespace velk::sandbox_os
