#pragma once
// The oracle's throwaway sandbox: a template home (a workspace with a project that is a git
// repository holding a repository of its own), fresh copies of it entered with bubblewrap so that
// nothing outside the copy can be written, the file tree before and after, and the files bash
// really opened (strace -f -y). Beside the home it holds files outside it to be read: another
// user's home (/home/other), /root and /tmp/outside.txt. For the oracle tests only.
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell_read/files.hpp"
#include "shell_read/oracle_judge.hpp"
#include "util/process.hpp"

namespace velk::shell_read::oracle {

namespace fs = std::filesystem;

inline constexpr const char* kProject = "/home/velk/workspace/proj";

// How long one line may run before it counts as one that does not end.
inline constexpr std::chrono::seconds kLineLimit{60};

class Sandbox {
 public:
  // Builds the template once per process; false with `error` set when it cannot.
  static bool prepare(std::string& error);
  static void clean_up();

  // A fresh copy: <root>/home is the sandbox's /home/velk, <root>/tmp its /tmp.
  static fs::path fresh();
  // One copy that nothing writes to, entered read-only: where the probes look before a line runs.
  static fs::path pristine();
  static void remove(const fs::path& root);

  // Runs `script` in the copy from `cwd`: bash when it starts with the runner's bash line, else
  // sh, for at most kLineLimit (then `timed_out`). With `trace`, strace records the opens into
  // the copy's /tmp.
  static util::CommandOutput run(const fs::path& root, const std::string& cwd,
                                 const std::string& script, bool trace = false);
  // The opens of the last traced run in this copy, wherever they were.
  static std::vector<Opened> opened(const fs::path& root);

  static Probe probe(const fs::path& root, const std::string& cwd);

  // Every entry of a folder with its type, its link target or its content.
  static std::map<std::string, std::string> contents(const fs::path& dir);

  // The programs a line names that cannot run in the sandbox ("" when all can): not installed,
  // or, like sudo, unable to switch users in a sandbox of one user.
  static std::string missing_program(const std::string& line);
};

// The entries that differ between two readings of a folder, as " -a ~b +c" ("" when none do).
std::string changed(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after);
// The same as a list of relative paths.
std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after);

}  // namespace velk::shell_read::oracle
