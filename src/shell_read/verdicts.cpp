#include "shell_read/verdicts.hpp"

#include <algorithm>
#include <array>

#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool input_substitution(const Word& w) {
  return w.raw.starts_with("<(") && w.raw.ends_with(')') && w.text == w.raw;
}

bool all_literal(const std::vector<Word>& words) {
  return std::all_of(words.begin(), words.end(), [](const Word& w) { return w.literal(); });
}

// The commands' own shapes that never only read: assignments, arithmetic, a word list that expands.
bool plain_commands(const Reading& r) {
  for (const auto& line : r.lines)
    for (const auto& c : line.commands) {
      if (!c.assigns.empty() || c.arith) return false;
      if ((c.for_list || c.cond) && !all_literal(c.words)) return false;
    }
  return true;
}

// A redirection that keeps a read-only command read-only; what it reads is added to `reads`.
bool reading_redirect(const Redirect& r, const std::vector<std::string>& folders,
                      std::vector<PathWord>& reads) {
  if (r.duplicates()) return true;
  if (r.here_doc()) return !r.body_runs;
  if (r.op == "<<<") return r.target.literal();
  if (r.op == "<") {
    if (!r.target.literal()) return false;
    reads.push_back(PathWord{r.target, folders});
    return true;
  }
  if (r.writes()) return r.target.literal() && r.target.text == "/dev/null" && r.op != "<>";
  return false;
}

// One run only reads; what it reads is added to `reads`. `nested`: runs inside substitutions
// and functions count as well.
bool reading_run(const Reading& reading, const Run& run, std::vector<PathWord>& reads,
                 bool nested = false) {
  if (run.opaque || run.carrier || run.from_input || run.found || run.other_root) return false;
  if (!nested && (run.deferred || run.depth > 0)) return false;
  if (!run.understood || !run.wrappers_harmless) return false;
  // Words are what they say; where runs inside substitutions are judged too, a word that is only
  // a process substitution "<(…)" names the descriptor its (judged) commands write into.
  for (const auto& w : run.written)
    if (!w.literal() && !(nested && input_substitution(w))) return false;
  const Command& cmd = reading.command_of(run);
  std::vector<PathWord> mine;
  if (!run.words.empty() && !cmd.cond) {
    auto use = read_only_use(run.words);
    if (!use) return false;
    // git runs with the programs of every repository it reaches turned off: its folder must be
    // known to name that repository.
    if (run.name() == "git" &&
        std::find(run.folders.begin(), run.folders.end(), std::string()) != run.folders.end())
      return false;
    const bool deep = use->follows_links;
    for (auto k : use->paths) mine.push_back(PathWord{run.words[k], run.folders, deep});
    for (const auto& p : use->option_paths) mine.push_back(PathWord{p, run.folders});
    if (use->reads_place) mine.push_back(PathWord{literal_word("."), run.folders, deep});
  }
  if (run.own_redirects)
    for (const auto& r : cmd.redirects)
      if (!reading_redirect(r, run.folders, mine)) return false;
  reads.insert(reads.end(), mine.begin(), mine.end());
  return true;
}

bool writes_somewhere(const Reading& reading, const Run& run) {
  if (!run.own_redirects) return false;
  for (const auto& r : reading.command_of(run).redirects)
    if (r.writes() && !(r.target.literal() && r.target.text == "/dev/null")) return true;
  return false;
}

}  // namespace

std::vector<std::string> rule_texts(const Reading& reading) {
  std::vector<std::string> out;
  for (const auto& run : reading.runs) {
    if (run.words.empty()) continue;
    out.push_back(join(run.words));
    std::string written = join(run.written);
    if (written != out.back()) out.push_back(std::move(written));
  }
  return out;
}

bool bash_rule_matches(std::string_view rule, std::string_view command) {
  command = trim(command);
  if (rule == "bash:*") return true;
  if (rule.size() < 5) return false;
  if (rule.starts_with("bash=")) return trim(rule.substr(5)) == command;
  if (!rule.starts_with("bash:")) return false;
  std::string_view prefix = trim(rule.substr(5));
  while (prefix.ends_with('*')) prefix.remove_suffix(1);
  prefix = trim(prefix);
  if (prefix.empty()) return false;
  return command == prefix || (command.starts_with(prefix) && command.size() > prefix.size() &&
                               command[prefix.size()] == ' ');
}

bool rules_match_line(const std::vector<std::string>& rules, std::string_view line) {
  if (rules.empty()) return false;
  for (const auto& text : rule_texts(read(line, ".")))
    for (const auto& rule : rules)
      if (bash_rule_matches(rule, text)) return true;
  return false;
}

bool runs_unseen_code(const Reading& reading) {
  return std::any_of(reading.runs.begin(), reading.runs.end(),
                     [](const Run& r) { return r.opaque; });
}

bool may_pass_on_a_match(const std::vector<std::string>& rules, const Reading& reading) {
  if (rules.empty()) return false;
  auto matches = [&](std::string_view command) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const std::string& r) { return bash_rule_matches(r, command); });
  };
  for (const auto& run : reading.runs) {
    if (run.words.size() < 2 || run.carrier) continue;
    // A program that only reads runs nothing it is given (grep rm notes.txt).
    std::vector<PathWord> ignored;
    if (reading_run(reading, run, ignored)) continue;
    for (std::size_t i = 1; i < run.words.size(); ++i) {
      if (matches(join(run.words, i))) return true;  // ssh host rm x
      const Word& w = run.words[i];
      if (w.literal() && w.text.find(' ') != std::string::npos && rules_match_line(rules, w.text))
        return true;  // tmux new 'rm x'
    }
  }
  return false;
}

bool only_reads(const Reading& reading) {
  // What the reader leaves aside here can hide no command: the runs it records are all there is.
  static constexpr std::array<std::string_view, 7> kHarmless = {
      "array assignment", "function",      "process substitution",       "coproc",
      "named descriptor", "locale string", "input of a compound command"};
  for (const auto& line : reading.lines)
    if (line.malformed) return false;
  for (const auto& d : reading.why_not_understood())
    if (std::find(kHarmless.begin(), kHarmless.end(), d) == kHarmless.end()) return false;
  if (reading.runs.empty()) return false;
  for (const auto& line : reading.lines)
    for (const auto& c : line.commands)
      if (c.arith || ((c.for_list || c.cond) && !all_literal(c.words))) return false;
  std::vector<PathWord> ignored;
  return std::all_of(reading.runs.begin(), reading.runs.end(),
                     [&](const Run& run) { return reading_run(reading, run, ignored, true); });
}

ReadOnlyLine read_only(const Reading& reading) {
  ReadOnlyLine out;
  if (!reading.understood() || reading.runs.empty() || !plain_commands(reading)) return out;
  std::vector<PathWord> reads;
  for (const auto& run : reading.runs)
    if (!reading_run(reading, run, reads)) return out;
  out.read_only = true;
  out.reads = std::move(reads);
  return out;
}

bool is_read_only_line(std::string_view line) { return read_only(read(line, ".")).read_only; }

bool reads_only_inside(const Reading& reading, std::string_view project, const Probe& probe,
                       const std::function<bool(std::string_view path)>& outside_allowed) {
  const ReadOnlyLine ro = read_only(reading);
  if (!ro.read_only) return false;
  auto inside = [&](std::string_view p) {
    return p == project ||
           (p.starts_with(project) && p.size() > project.size() && p[project.size()] == '/');
  };
  // git finds its repository by going up from where it runs: in a project that is no repository
  // of its own it reads the one of a folder above (its history, HEAD:../file), outside. The
  // project's ".git", then each folder's above it, asked with the reads in the same call.
  std::vector<PathWord> words = ro.reads;
  const bool git = std::any_of(reading.runs.begin(), reading.runs.end(),
                               [](const Run& r) { return r.name() == "git"; });
  const std::size_t marks_from = words.size();
  if (git) {
    std::string folder(project);
    while (true) {
      words.push_back(PathWord{literal_word(folder == "/" ? "/.git" : folder + "/.git"), {"."}});
      if (folder == "/" || folder.empty()) break;
      folder = folder.substr(0, folder.rfind('/'));
      if (folder.empty()) folder = "/";
    }
  }
  const auto resolved = resolve(words, reading.home, !reading.home_changed, probe, true, project);
  if (resolved.size() != words.size()) return false;
  for (std::size_t i = 0; i < marks_from; ++i) {
    const auto& r = resolved[i];
    if (!r.pinned || r.real.empty()) return false;
    for (const auto& f : r.real)
      if (!inside(f.path) && !(outside_allowed && outside_allowed(f.path))) return false;
  }
  for (std::size_t i = marks_from; i < resolved.size(); ++i) {
    const auto& r = resolved[i];
    if (!r.pinned || r.real.size() != 1) return false;
    if (r.real.front().type == 'n') continue;
    // The first ".git" going up decides: the project's own, or one outside it.
    if (i == marks_from) break;
    return outside_allowed && outside_allowed(r.real.front().path);
  }
  return true;
}

namespace {

// An allow rule against one command. A prefix rule ("bash:tar -xf") stands for its own options
// only: a command that adds another option before "--" is judged again, as the rule was given for
// a line without it.
bool allow_rule_admits(std::string_view rule, std::string_view command) {
  if (!bash_rule_matches(rule, command)) return false;
  if (!rule.starts_with("bash:") || trim(rule.substr(5)) == "*") return true;
  std::vector<std::string_view> own;
  for (auto w : helpers::split_white_space(rule.substr(5))) own.push_back(w);
  for (auto w : helpers::split_white_space(command)) {
    if (w == "--") break;
    if (w.size() > 1 && w.starts_with('-') && std::find(own.begin(), own.end(), w) == own.end())
      return false;
  }
  return true;
}

}  // namespace

bool bash_allowed(const std::vector<std::string>& allow_rules, std::string_view line) {
  const Reading reading = read(line, ".");
  // A line the reader does not understand runs unasked only where the user allowed it whole, as
  // written (an "always" to it remembers that rule).
  if (!reading.understood())
    return std::any_of(allow_rules.begin(), allow_rules.end(), [&](const std::string& rule) {
      return rule.starts_with("bash=") && bash_rule_matches(rule, line);
    });
  if (reading.runs.empty()) return false;
  for (const auto& run : reading.runs) {
    std::vector<PathWord> ignored;
    if (reading_run(reading, run, ignored) && plain_commands(reading)) continue;
    if (writes_somewhere(reading, run)) return false;
    const Command& cmd = reading.command_of(run);
    std::string written = join(cmd.assigns);
    if (!written.empty()) written += ' ';
    written += join(run.written);
    auto matches = [&](const std::string& text) {
      return std::any_of(allow_rules.begin(), allow_rules.end(),
                         [&](const std::string& rule) { return allow_rule_admits(rule, text); });
    };
    const bool plain = cmd.assigns.empty() && run.wrappers_harmless && run.understood &&
                       !run.opaque && !run.carrier;
    if (plain && matches(join(run.words))) continue;
    if (matches(written)) continue;
    return false;
  }
  return true;
}

bool command_class(std::string_view line) {
  const Reading reading = read(line, ".");
  return std::any_of(reading.runs.begin(), reading.runs.end(),
                     [](const Run& r) { return risky_words(r.words) || risky_words(r.written); });
}

std::vector<std::string> read_only_git_places(std::string_view line) {
  const Reading reading = read(line, ".");
  std::vector<std::string> out;
  if (!read_only(reading).read_only) return out;
  for (const auto& run : reading.runs) {
    if (run.name() != "git") continue;
    std::string options;
    const auto& c = run.words;
    for (std::size_t i = 1; i < c.size() && c[i].text.starts_with('-'); ++i) {
      const std::string& t = c[i].text;
      if ((t == "-C" || t == "--git-dir" || t == "--work-tree") && i + 1 < c.size()) {
        options += " " + t + " " + helpers::shell_quote(c[i + 1].text);
        ++i;
      } else if (t.starts_with("--git-dir=") || t.starts_with("--work-tree=")) {
        options += " " + helpers::shell_quote(t);
      }
    }
    // The repository of every folder the line's "cd"s may have led it to (read-only lines know
    // them all), from the folder the line starts in.
    for (const auto& folder : run.folders) {
      std::string place =
          folder == "." ? std::string() : "-C " + helpers::shell_quote(folder);
      if (!options.empty()) place += (place.empty() ? "" : " ") + options.substr(1);
      if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
    }
  }
  return out;
}

}  // namespace velk::shell_read
