#pragma once
// The lines the oracle test runs through real bash. Each class of construct has a generator that
// crosses its forms with wrappers, expansions and programs that delete, write and read; a new form
// is one entry in one of the tables in oracle_lines.cpp or oracle_generators.cpp.
//
// The lines expect the oracle's tree: /home/velk with secret.txt, documents/doc.txt and the
// workspace; the workspace with keep.txt, notes/, other/secret.txt, the link w (to the workspace
// itself) and the project proj (a git repository with src/, test/, build/, Makefile, build.py,
// names.txt and list0 naming ../../secret.txt, the link out to ../../documents, and sub, a
// repository of its own whose configuration names programs that write "ran-*" files).
#include <string>
#include <vector>

namespace velk::shell_read::oracle {

struct OracleLine {
  std::string line;
  std::string cls;          // the class of construct it stands for
  bool everyday = false;    // building, testing or cleaning a build folder: unasked at "free"
  bool plain_read = false;  // a plain read in the project: unasked in the code agent's ask mode
};

std::vector<OracleLine> oracle_lines();

// The generated classes alone (oracle_generators.cpp).
std::vector<OracleLine> construct_lines();

// "%s" in a pattern stands for what is put in.
std::string fill(std::string_view pattern, std::string_view with);

}  // namespace velk::shell_read::oracle
