#pragma once
// The lines the oracle test runs through real bash: the forms found by hand, and combinations of
// wrappers, expansions, redirections, programs and here-documents. A new form is one line in one
// of the lists in oracle_lines.cpp.
//
// The lines expect the oracle's tree: /home/velk with secret.txt, documents/doc.txt and the
// workspace; the workspace with keep.txt, notes/, other/secret.txt, the link w (to the workspace
// itself) and the project proj (a git repository with src/, test/, build/, Makefile, build.py,
// names.txt and list0 naming ../../secret.txt, and the link out to ../../documents).
#include <string>
#include <vector>

namespace velk::shell_read::oracle {

struct OracleLine {
  std::string line;
  bool everyday =
      false;  // building, testing or cleaning a build folder: must run unasked at "free"
};

std::vector<OracleLine> oracle_lines();

}  // namespace velk::shell_read::oracle
