#pragma once
// Every program a line can run, and where: the line's simple commands with their wrappers taken
// off, the scripts that shells, eval, trap, su, flock, watch and here-documents fed to a shell
// run, and the commands of find -exec and xargs; each with the folders it may run in, as far as
// the line's own "cd"s tell.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/line.hpp"

namespace velk::shell_read {

inline constexpr std::string_view kHome = "/home/velk";
// The shell-line tools of the chat agent start their commands here.
inline constexpr std::string_view kWorkspace = "/home/velk/workspace";

struct Run {
  int line = 0;               // index into Reading::lines
  int command = -1;           // index into that line's commands
  std::vector<Word> words;    // the program and its arguments, wrappers taken off
  std::vector<Word> written;  // the command as written, wrappers included
  std::vector<std::string> wrappers;
  bool wrappers_harmless = true;  // only wrappers such as timeout, nice, nohup
  bool understood = true;         // every wrapper option known
  bool own_redirects = false;     // its command's redirections are its own
  bool from_input = false;        // xargs: further operands come from its input
  bool found = false;             // find -exec: "{}" stands for names found under `found_under`
  std::vector<Word> found_under;
  std::vector<Word> wrapper_reads;  // files a wrapper reads names from (xargs -a)
  bool opaque = false;              // it runs code the reader cannot see
  bool carrier = false;     // a shell, eval, trap … whose script follows as runs of its own
  bool other_root = false;  // chroot: its paths are not the sandbox's
  bool deferred = false;    // runs later or elsewhere (trap, alias, a function's body)
  int depth = 0;            // 0: the line itself; more inside substitutions and scripts
  std::vector<std::string> folders;  // where it may run; "" for a folder the reader cannot know
  std::string name() const {
    return words.empty() || !words[0].literal() ? std::string()
                                                : std::string(command_name(words[0].text));
  }
};

struct Reading {
  std::vector<Line> lines;  // [0] the line; then the scripts found in words (sh -c, eval, trap …)
  std::vector<Run> runs;
  std::string home{kHome};
  bool home_changed = false;  // the line may set HOME or CDPATH: "~" and "cd" lead who knows where
  // Constructs of the walk the reader does not model in full (eval, source, subscripts, shell
  // options, code it cannot see, names that change what runs …); the lines' own are theirs.
  std::vector<std::string> doubts;
  void doubt(std::string what);
  // The verdict: every construct of every line is one the reader models completely (no line is
  // malformed, no doubt anywhere). A line that is not understood may write, read or delete
  // anything its programs can.
  bool understood() const;
  std::vector<std::string> why_not_understood() const;
  const Command& command_of(const Run& r) const {
    return lines[static_cast<std::size_t>(r.line)].commands[static_cast<std::size_t>(r.command)];
  }
};

// A line that changes a program's settings or hooks (git config, .git/config, .npmrc) and then
// runs that program: what it runs then is what the settings say. The doubt, or none.
std::optional<std::string> settings_then_use(const Reading& reading);

// Reads `text` as run from the folder `start` ("" when it is not known).
Reading read(std::string_view text, std::string_view start);

// "." and empty parts dropped, ".." taking back the part before it (logically, as cd does); an
// absolute path stays absolute, and ".." at the root stays at the root.
std::string tidy(std::string_view path);

}  // namespace velk::shell_read
