#pragma once
// Every outside program the product runs, with the Debian packages that install it: one table,
// from which the sandbox runtime's status, the desktop's checks and the set-up check (through the
// program's hidden "--outside-programs" flag) all read.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {

enum class ProgramUse {
  sandbox,        // the bubblewrap runtime on this computer; the runtime status reports these
  host,           // other programs this computer runs for the product
  vm,             // the sandbox as a virtual machine
  sandbox_base,   // run inside the sandbox by the product itself (its runner, the code tools' git)
  sandbox_tool,   // run inside the sandbox by the agents' tools, which fall back when one is missing
  desktop,        // the sandbox desktop's session, checked before it starts
  desktop_relay,  // the desktop's relay where the sandbox is a virtual machine or this computer
  desktop_tool,   // the desktop's helpers, installed in the background when missing
  desktop_app,    // opened by the desktop's actions (the first editor of several that is there)
  probe,          // asked when present; its absence is an answer (no NVIDIA driver: no NVIDIA GPU)
};

struct OutsideProgram {
  std::string_view name;      // looked up on PATH; a file or folder when it starts with "/"
  std::string_view packages;  // the Debian packages that install it, separated by blanks
  ProgramUse use;
};

std::span<const OutsideProgram> outside_programs();
// The rows of one use, in table order.
std::vector<OutsideProgram> programs_for(ProgramUse use);
std::string_view use_name(ProgramUse use);
// The packages of a row, one per element.
std::vector<std::string> packages_of(const OutsideProgram& program);
// One line per row: name, packages and use, separated by tabs.
std::string outside_programs_text();

}  // namespace velk::util
