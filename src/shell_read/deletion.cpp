#include "shell_read/deletion.hpp"

#include <algorithm>
#include <array>

#include "shell_read/effects.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/verdicts.hpp"

namespace velk::shell_read {

namespace {

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The word names the home, the workspace or a folder above them, or points upwards or at them by
// an expansion: "..", "~", $HOME, $PWD.
bool names_home(const Word& w, const std::vector<std::string>& folders, std::string_view home) {
  const std::string& raw = w.raw.empty() ? w.text : w.raw;
  for (std::string_view mark : {"$HOME", "${HOME", "$PWD", "${PWD", "$OLDPWD", "${OLDPWD", "$(pwd",
                                "`pwd", "$(dirname", "$(realpath", "$(cd", "$(readlink", "~"})
    if (raw.find(mark) != std::string::npos) return true;
  // Each part a path may stand in: the word, and what follows "=" or ":".
  std::vector<std::string_view> parts{w.text};
  for (std::size_t k = 0; k < w.text.size(); ++k)
    if (w.text[k] == '=' || w.text[k] == ':')
      parts.push_back(std::string_view(w.text).substr(k + 1));
  for (std::string_view p : parts) {
    std::string_view path = p.substr(0, p.find_first_of(" ,;:"));
    if (path.empty()) continue;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (path.substr(start, end - start) == "..") return true;
      start = end + 1;
    }
    if (path.starts_with('/')) {
      if (home_or_workspace_or_above(tidy(path), home)) return true;
    } else if (path == "." || path.starts_with("./") || path == "*") {
      for (const auto& f : folders)
        if (f.empty() || home_or_workspace_or_above(
                             tidy(f + "/" + std::string(path.substr(0, path.find('*')))), home))
          return true;
    }
  }
  return false;
}

bool is_interpreter(std::string_view name) {
  for (std::string_view family : {"python", "pypy", "perl", "ruby", "node", "php", "lua", "julia",
                                  "Rscript", "tclsh", "awk", "gawk", "mawk"})
    if (name.starts_with(family)) return true;
  return name == "bun" || name == "deno" || name == "eval" || name == "source" || name == ".";
}

// The texts a program is handed that may hold a command: words with a blank or a line feed (an
// option's value after "="), and the here-string or here-document on its input.
std::vector<std::string> handed_texts(const Run& run, const Command& cmd) {
  std::vector<std::string> out;
  for (std::size_t k = 1; k < run.words.size(); ++k) {
    const Word& w = run.words[k];
    if (!w.literal() || w.text.find_first_of(" \t\n") == std::string::npos) continue;
    const std::size_t eq = w.text.starts_with('-') ? w.text.find('=') : std::string::npos;
    out.push_back(eq == std::string::npos ? w.text : w.text.substr(eq + 1));
  }
  if (run.own_redirects)
    for (const auto& r : cmd.redirects)
      if ((r.fd.empty() || r.fd == "0") && (r.here_doc() || r.op == "<<<"))
        out.push_back(r.here_doc() ? r.body : r.target.text);
  return out;
}

// Text handed to a program the reader does not know, read as the lines of a script (a leading
// "!" being the shell escape of ed, ex and their kin): what in it reaches the home or the
// workspace.
std::string handed_command_reaches(const std::vector<std::string>& texts, std::string_view start,
                                   const Probe& probe) {
  thread_local int depth = 0;
  if (depth > 0) return {};
  ++depth;
  std::string found;
  for (const auto& text : texts) {
    std::size_t from = 0;
    while (from <= text.size() && found.empty()) {
      std::size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string_view line = std::string_view(text).substr(from, end - from);
      from = end + 1;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '!'))
        line.remove_prefix(1);
      if (line.empty()) continue;
      const DeletionJudgement j = judge_deletion(line, start, probe);
      if (j.reaches_home_or_workspace) found = std::string(line);
    }
  }
  --depth;
  return found;
}

}  // namespace

DeletionJudgement judge_deletion(std::string_view line, std::string_view start,
                                 const Probe& probe) {
  DeletionJudgement out;
  const Reading reading = read(line, start);
  const bool home_known = !reading.home_changed;
  std::vector<Effect> effects;
  effects.reserve(reading.runs.size());
  for (const auto& run : reading.runs) effects.push_back(effect_of(reading, run));

  // Every path the line deletes or overwrites, resolved with one look at the files.
  std::vector<PathWord> words;
  for (const auto& e : effects) {
    words.insert(words.end(), e.deleted.begin(), e.deleted.end());
    words.insert(words.end(), e.overwritten.begin(), e.overwritten.end());
    words.insert(words.end(), e.into.begin(), e.into.end());
  }
  const std::vector<Resolved> resolved = resolve(words, reading.home, home_known, probe);

  out.understood = reading.understood();
  out.doubts = reading.why_not_understood();
  out.only_reads = only_reads(reading);
  bool nothing = out.understood;
  if (!nothing)
    out.why = "not understood: " + (out.doubts.empty() ? std::string("?") : out.doubts.front());
  bool reaches = false;
  auto reach = [&](std::string why) {
    if (!reaches) out.why = std::move(why);
    reaches = true;
  };
  std::size_t at = 0;
  bool paths_changed = false;  // an earlier run may have changed where paths lead
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const Run& run = reading.runs[i];
    const Effect& e = effects[i];
    const std::string name = run.name();
    if (paths_changed && !(e.deleted.empty() && e.overwritten.empty() && e.into.empty())) {
      nothing = false;
      if (!e.deleted.empty()) reach("a deletion through paths an earlier command may have changed");
    }
    if (!e.known) {
      if (nothing) out.why = "unknown program " + name;
      nothing = false;
    }
    if (e.unsure) nothing = false;
    if (e.unpinned) {
      nothing = false;
      reach(e.why.empty() ? "targets that cannot be pinned down" : e.why);
    }
    for (std::size_t k = 0; k < e.deleted.size(); ++k, ++at) {
      const Resolved& r = resolved[at];
      if (!r.pinned || r.real.empty()) nothing = false;
      for (const auto& f : r.real)
        if (f.type != 'n') nothing = false;
      if (!r.pinned) reach("a deletion whose target cannot be pinned down");
      if (r.top_pattern) reach("a pattern at the top of the home or workspace");
      for (const auto& n : r.named)
        if (home_or_workspace_or_above(n, reading.home) ||
            (!n.starts_with('/') && n.starts_with("..")))
          reach("deletes " + n);
      for (const auto& f : r.real)
        if (home_or_workspace_or_above(f.path, reading.home)) reach("deletes " + f.path);
    }
    for (std::size_t k = 0; k < e.overwritten.size(); ++k, ++at) {
      const Resolved& r = resolved[at];
      const bool null_device = r.named.size() == 1 && r.named[0] == "/dev/null";
      if (null_device) continue;
      if (!r.pinned) {
        nothing = false;
        continue;
      }
      // A folder is neither truncated nor removed as a file; a link to one is removed itself.
      for (const auto& f : r.real)
        if (f.type == 'f' || f.link) nothing = false;
    }
    for (std::size_t k = 0; k < e.into.size(); ++k, ++at) {
      const Resolved& r = resolved[at];
      if (!r.pinned) nothing = false;
      for (const auto& f : r.real)
        if (f.type != 'n') nothing = false;
    }
    if (may_change_paths(run, e) && !run.carrier) paths_changed = true;
    // A program the reader does not know, or an unknown wrapper's command: its words decide.
    if (!e.known && !run.opaque) {
      const Command& cmd = reading.command_of(run);
      std::vector<Word> words_seen = run.written;
      words_seen.insert(words_seen.end(), cmd.assigns.begin(), cmd.assigns.end());
      for (const Word& w : words_seen) {
        if (names_home(w, run.folders, reading.home))
          reach("an unknown program naming the home or workspace");
        if (w.literal() && w.pattern()) {
          auto rr = resolve({PathWord{w, run.folders}}, reading.home, home_known, nullptr, false);
          const bool somewhere =
              std::find(run.folders.begin(), run.folders.end(), std::string()) != run.folders.end();
          if (rr[0].top_pattern || somewhere)
            reach("a pattern at the top of the home or workspace");
        }
      }
      // Text it is handed that holds a command is judged as that command.
      const std::string start_folder = run.folders.size() == 1 ? run.folders[0] : std::string();
      if (auto line = handed_command_reaches(handed_texts(run, cmd), start_folder, probe);
          !line.empty())
        reach("an unknown program handed a command: " + line);
      // An unknown program that may run another: one of its own words names a deleting one.
      for (std::size_t k = 1; k < run.words.size(); ++k) {
        if (!run.words[k].literal()) continue;
        std::string_view n = command_name(run.words[k].text);
        if (is_deleting_program(n) || is_shell(n) || is_interpreter(n))
          reach("an unknown program carrying " + std::string(n));
      }
    }
  }
  if (nothing && reading.runs.empty() && !reading.understood()) nothing = false;
  out.deletes_nothing = nothing;
  out.reaches_home_or_workspace = reaches;
  if (!reaches && nothing) out.why = "deletes nothing";
  return out;
}

}  // namespace velk::shell_read
