#include "shell_read/paths.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <optional>

#include "helpers/unicode.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {
namespace {

bool has_expansion(std::string_view w) {
  return w.find('$') != std::string_view::npos || w.find('`') != std::string_view::npos;
}

std::string home_expanded(std::string w) {
  if (w == "~" || w.starts_with("~/")) return std::string(kHome) + w.substr(1);
  if (w.starts_with('~')) return "/home/" + w.substr(1);
  return w;
}

// The names a part stands for with its first brace group expanded ("{a,b}x" is "ax" and "bx"),
// a few levels deep; the part itself when it has none.
void brace_names(const std::string& part, std::vector<std::string>& out, int depth = 0) {
  const auto open = part.find('{');
  const auto close = open == std::string::npos ? std::string::npos : part.find('}', open);
  if (depth > 3 || close == std::string::npos || part.find(',', open) > close) {
    out.push_back(part);
    return;
  }
  const std::string head = part.substr(0, open), tail = part.substr(close + 1);
  for (auto choice :
       helpers::split_on(std::string_view(part).substr(open + 1, close - open - 1), ","))
    brace_names(head + std::string(choice) + tail, out, depth + 1);
}

// The part is `name`, or a pattern the shell would expand to it.
bool part_names(std::string_view part, const char* name) {
  if (part == name) return true;
  if (part.find_first_of("*?[{") == std::string_view::npos) return false;
  std::vector<std::string> names;
  brace_names(std::string(part), names);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == name || fnmatch(n.c_str(), name, FNM_PERIOD) == 0;
  });
}

bool program_part(std::string_view part) {
  // A part of only "*" is a pattern for everything (find -path './.git/*'), not a name.
  if (part.find_first_not_of('*') == std::string_view::npos) return false;
  return part == "hooks" || part.starts_with("config") || part == "info" || part == "commondir" || part == "gitdir" ||
         part_names(part, "hooks") || part_names(part, "config") || part_names(part, "config.worktree") ||
         part_names(part, "info") || part_names(part, "commondir");
}

// The path's last part is a repository's own folder (or the file that points to one).
bool ends_in_git_folder(std::string_view path) {
  auto parts = helpers::split_on(path, "/");
  return !parts.empty() && part_names(parts.back(), ".git");
}

// Commands that put something in a path's place: naming ".git" itself, they can replace it.
bool replaces(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"ln",    "mv",      "cp",
                                                             "rsync", "install", "tee"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool names_git_folder(std::string_view path) {
  return std::ranges::any_of(helpers::split_on(path, "/"),
                             [](std::string_view p) { return part_names(p, ".git"); });
}

// Commands whose file operands are only named, never read: their words need no look.
bool reads_no_content(std::string_view name) {
  static constexpr std::array<std::string_view, 28> kNames = {
      "echo", "printf", "pwd",    "whoami",   "uname",    "which",  "type",
      "true", "false",  "id",     "printenv", "hostname", "uptime", "ps",
      "free", "seq",    "expr",   "basename", "dirname",  "test",   "[",
      "rm",   "rmdir",  "unlink", "touch",    "mkdir",    "chmod",  "chown"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace

std::vector<NamedPath> shell_named_paths(std::string_view line) {
  const Reading reading = read(line, ".");
  std::vector<NamedPath> out;
  auto named = [&](NamedPath::Kind kind, const Word& word, const std::string& folder,
                   const Run* run) {
    NamedPath p;
    p.kind = kind;
    p.opaque = !word.literal() || has_expansion(word.text);
    std::string w = home_expanded(word.text);
    p.known = !folder.empty() || w.starts_with('/');
    p.path = w.starts_with('/') || folder.empty() ? tidy(w) : tidy(folder + "/" + w);
    if (run) {
      p.command = run->name();
      p.read_only = read_only_use(run->words).has_value();
    }
    out.push_back(std::move(p));
  };
  for (const auto& run : reading.runs) {
    const Command& cmd = reading.command_of(run);
    const std::string name = run.name();
    for (const auto& folder : run.folders) {
      if (run.own_redirects)
        for (const auto& r : cmd.redirects) {
          if (r.here_doc() || r.op == "<<<" || r.duplicates()) continue;
          named(r.writes() ? NamedPath::Kind::output : NamedPath::Kind::input, r.target, folder,
                nullptr);
        }
      for (const auto& w : run.wrapper_reads) named(NamedPath::Kind::input, w, folder, nullptr);
      if (run.words.empty() || run.carrier || name == "cd" || name == "pushd" || name == "popd")
        continue;
      if (folder != ".") {
        NamedPath f;
        f.kind = NamedPath::Kind::folder;
        f.path = folder;
        f.known = !folder.empty();
        f.command = name;
        f.read_only = read_only_use(run.words).has_value();
        out.push_back(std::move(f));
      }
      for (std::size_t k = 1; k < run.words.size(); ++k) {
        Word w = run.words[k];
        if (w.text.starts_with('-')) {
          const auto eq = w.text.find('=');
          if (eq == std::string::npos) continue;
          w.text = w.text.substr(eq + 1);
        }
        if (!w.text.empty()) named(NamedPath::Kind::operand, w, folder, &run);
      }
    }
  }
  return out;
}

bool git_program_path(std::string_view path, bool wild) {
  // The sandbox user's own git configuration names programs for every repository.
  if (path == "/home/velk/.gitconfig" || path.starts_with("/home/velk/.config/git/")) return true;
  auto parts = helpers::split_on(path, "/");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool expanded = wild && has_expansion(parts[i]);
    if (!part_names(parts[i], ".git") && !expanded) continue;
    if (i + 1 == parts.size() && !expanded) return true;
    for (std::size_t j = i + 1; j < parts.size(); ++j)
      if (program_part(parts[j])) return true;
  }
  return false;
}

bool path_reaches_git_programs(const NamedPath& p, std::string_view path) {
  // ".git" itself only where the line may put something in its place; a pattern or a folder to
  // leave out (find -path, tar --exclude=.git) changes nothing of it.
  return git_program_path(path, p.opaque) &&
         (!ends_in_git_folder(path) || p.kind == NamedPath::Kind::output || replaces(p.command));
}

bool line_reaches_git_programs(const std::vector<NamedPath>& paths) {
  for (const auto& p : paths) {
    if (p.kind == NamedPath::Kind::folder) {
      // Any change made from inside a repository's own folder may be to its configuration.
      if (!p.read_only && p.known && names_git_folder(p.path)) return true;
      continue;
    }
    if (p.read_only || p.kind == NamedPath::Kind::input) continue;
    if (path_reaches_git_programs(p, p.path)) return true;
    // From a folder the gate cannot follow, a plain "config" or "hooks/…" may lie in ".git".
    if (!p.known && !p.path.starts_with('/') &&
        program_part(helpers::split_on(p.path, "/").front()))
      return true;
  }
  return false;
}

std::vector<const NamedPath*> paths_read(const std::vector<NamedPath>& paths) {
  std::vector<const NamedPath*> out;
  for (const auto& p : paths) {
    const bool reads = p.kind == NamedPath::Kind::input ||
                       (p.kind == NamedPath::Kind::operand && !reads_no_content(p.command));
    if (reads) out.push_back(&p);
  }
  return out;
}

}  // namespace velk::shell_read
