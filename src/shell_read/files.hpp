#pragma once
// Paths judged against the files as they are: a word's tilde and brace expansion here, its
// patterns and links in the sandbox, through a probe the caller runs there (one bash script per
// line, so a judgement costs one round trip).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/line.hpp"

namespace velk::shell_read {

// A word that names a path, with the folders its command may run in ("" unknown, "." the folder
// the line starts in, which the probe's caller enters first).
struct PathWord {
  Word word;
  std::vector<std::string> folders;
  bool deep = false;  // read through the links inside it: where they lead counts too
};

// One question to the sandbox: what `pattern` (a bash pattern, quoted characters escaped) names
// in `folder`, or, without `glob`, where `literal` leads.
struct Query {
  std::string folder;
  std::string pattern;
  std::string literal;
  bool glob = false;
  // Also where every link below it leads, following the links into folders inside `within`
  // ("" anywhere); more links than the probe counts make the answer empty (unknown).
  bool deep = false;
  std::string within;
};

struct Found {
  std::string path;   // absolute, links followed
  char type = 'n';    // 'd' folder, 'f' another existing file, 'n' nothing there
  bool link = false;  // the name itself is a symbolic link: removing it removes the link
};

// The answers in the order of the queries; an empty list for a folder that could not be
// entered. None when the probe failed.
using Answers = std::vector<std::vector<Found>>;
using Probe = std::function<std::optional<Answers>(const std::vector<Query>&)>;

// A line handed to bash as this reader reads it: bash runs exactly the line's text, as `bash -c`
// would, with nothing on its input. The script's first line, "#!/bin/bash", asks the sandbox's
// runner for one of its bash shells started ahead, so a line costs no start of a shell of its
// own; `niced` runs it at a lower priority (a second bash, under nice).
std::string bash_invocation(std::string_view line, bool niced = false);
// The first line by which a script asks the runner for bash.
inline constexpr std::string_view kBashScript = "#!/bin/bash\n";

// The shell command that answers the queries (POSIX sh starting bash), and its output read back
// (none when it is cut short or not of its form).
std::string probe_command(const std::vector<Query>& queries);
std::optional<Answers> read_probe_output(std::string_view output, std::size_t queries);

// What one path word names.
struct Resolved {
  std::vector<std::string> named;  // absolute, as written ("." and ".." folded), for each folder
  std::vector<Found> real;         // where they lead (patterns expanded, links followed)
  bool pinned = true;  // every name is known (no expansion, no unknown folder, probe answered)
  bool top_pattern = false;  // a pattern matched in the home, the workspace or a folder above them
};

// Resolves the words with one call of the probe (none: links and patterns stay unknown, so every
// word with a pattern, and every word when `need_links`, is not pinned).
// `within`: for deep words, the folder whose links the probe follows further.
std::vector<Resolved> resolve(const std::vector<PathWord>& words, std::string_view home,
                              bool home_known, const Probe& probe, bool need_links = true,
                              std::string_view within = {});

// The folders whose loss is the loss of the home or the workspace: "/", "/home", the home and
// the workspace.
bool home_or_workspace_or_above(std::string_view path, std::string_view home);

// Bash's brace expansion of a word's bare braces ("{a,b}", "{1..3}"); the word itself when it
// has none. At most 256 results: `cut` tells that bash would make more.
std::vector<Word> brace_expand(const Word& w, bool* cut = nullptr);

}  // namespace velk::shell_read
