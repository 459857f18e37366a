/*
 * Turns a command line into claims about the paths it may read or write. The line is first split
 * into runs, and each run in order either adds wanted paths to a shared list or adds a reason why
 * the model is incomplete. Once the runs are done, one resolve call handles the whole list, and
 * its results are matched to the wants by index and sorted into reads and writes. A reason does
 * not stop the work: other runs still make their claims, so callers have to look at both
 * `understood` and `complete` before relying on them.
 */
#include "shell_read/model.hpp"

#include <algorithm>
#include <array>

#include "shell_read/effects.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

namespace {

// Programs that touch no file through their words.
constexpr std::array<std::string_view, 22> kNoFiles = {
    "echo",  "printf", "true",   "false",   ":",      "test",     "[",     "cd",
    "pushd", "popd",   "export", "declare", "local",  "readonly", "unset", "set",
    "shopt", "sleep",  "wait",   "exit",    "return", "shift"};

// A path word waiting to be resolved: `write` picks the list its claims go to, and `tree` is
// handed on to each of them.
struct Want {
  PathWord word;
  bool write = false;
  bool tree = false;
};

// The folder a pattern is matched in: the words before its first part with a pattern.
std::optional<Word> pattern_folder(const Word& w) {
  if (!w.literal() || !w.pattern()) return std::nullopt;
  std::size_t first = 0;
  // A quoted "*" is an ordinary letter of the name, so only bare bytes count.
  for (std::size_t k = 0; k < w.text.size(); ++k)
    if ((k >= w.quoted.size() || w.quoted[k] == 0) &&
        std::string_view("*?[").find(w.text[k]) != std::string_view::npos) {
      first = k;
      break;
    }
  const std::size_t slash = w.text.rfind('/', first);
  if (slash == std::string::npos) return literal_word(".");
  Word out = w;
  out.text = w.text.substr(0, slash == 0 ? 1 : slash);
  // `quoted` has to keep one byte per byte of `text`, so both are cut to the same length.
  out.quoted = w.quoted.substr(0, out.text.size());
  out.raw = out.text;
  return out;
}

// Where git works: its folders, moved by each "-C".
std::vector<std::string> git_places(const Run& run) {
  // From "/p", "git -C a -C b" ends in "/p/a/b", and an absolute folder replaces what came before
  // it.
  std::vector<std::string> out = run.folders;
  const auto& w = run.words;
  // The walk ends at the first word without a dash, so the "-C" of "git commit -C HEAD" is not
  // taken for a folder.
  for (std::size_t i = 1; i + 1 < w.size() && w[i].text.starts_with('-'); ++i) {
    if (w[i].text != "-C") continue;
    const std::string& d = w[++i].text;
    for (auto& f : out) f = d.starts_with('/') ? tidy(d) : tidy(f + "/" + d);
  }
  return out;
}

}  // namespace

LineModel model_line(std::string_view line, std::string_view start, const Probe& probe) {
  LineModel out;
  const Reading reading = read(line, start);
  out.understood = reading.understood();
  std::vector<Want> wants;
  auto incomplete = [&](std::string why) {
    if (std::find(out.unknown.begin(), out.unknown.end(), why) == out.unknown.end())
      out.unknown.push_back(std::move(why));
  };
  // What one run reads and writes.
  auto model_run = [&](const Run& run) {
    // Words are tied to the run's own folders, not to `start`, so a relative path is resolved
    // where that run works.
    auto want = [&](const Word& w, bool write, bool tree, bool deep = false) {
      wants.push_back(Want{PathWord{w, run.folders, deep}, write, tree});
    };
    if (run.carrier) {
      if (run.opaque) incomplete("code the reader cannot see");
      return;
    }
    if (run.opaque || run.from_input || run.other_root || !run.understood) {
      incomplete(run.name().empty() ? std::string("a program from an expansion") : run.name());
      return;
    }
    // An empty folder name stands for one the reader could not follow. This must be settled before
    // the first want, as relative words would have nothing to hang on.
    if (std::find(run.folders.begin(), run.folders.end(), std::string()) != run.folders.end()) {
      incomplete("a folder the reader cannot know");
      return;
    }
    const Command& cmd = reading.command_of(run);
    if (run.own_redirects)
      for (const auto& r : cmd.redirects) {
        // These targets are a delimiter, a text or a descriptor, not a file.
        if (r.here_doc() || r.op == "<<<" || r.duplicates()) continue;
        if (auto folder = pattern_folder(r.target)) want(*folder, false, true);
        if (r.writes()) want(r.target, true, false);
        if (r.op == "<" || r.op == "<>" || r.op == "<&") want(r.target, false, false);
      }
    for (std::size_t k = 1; k < run.words.size(); ++k)
      if (auto folder = pattern_folder(run.words[k])) want(*folder, false, true);
    // A command made only of redirections ("> f") has made its claims by now; the code below needs
    // a first word.
    if (run.words.empty()) return;
    const std::string name = run.name();
    const auto& w = run.words;
    // find keeps the folder it starts in open to come back to.
    if (name == "find") want(literal_word("."), false, false);
    if (auto use = read_only_use(w)) {
      for (auto k : use->paths) want(w[k], false, use->recursive, use->follows_links);
      for (const auto& p : use->option_paths) want(p, false, false);
      if (use->reads_place) want(literal_word("."), false, use->recursive, use->follows_links);
      if (name == "git")
        for (const auto& f : git_places(run)) out.repositories.push_back(f);
      return;
    }
    if (std::find(kNoFiles.begin(), kNoFiles.end(), name) != kNoFiles.end()) return;
    const Effect e = effect_of(reading, run);
    if (!e.known || e.unpinned) {
      incomplete(name);
      return;
    }
    // Removing a folder also lists what is in it, so each deleted path is claimed as written and
    // as read.
    for (const auto& p : e.deleted) {
      want(p.word, true, true);
      want(p.word, false, true);
    }
    for (const auto& p : e.overwritten) want(p.word, true, false);
    for (const auto& p : e.into) want(p.word, true, true);
    // The operands of a program, its options aside.
    auto operands = [&] {
      // Indices are returned so that callers can take the whole Word with its quoting. A lone "-"
      // is an operand, and so is every word after "--".
      std::vector<std::size_t> ops;
      bool done = false;
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (!done && w[i].text == "--") {
          done = true;
          continue;
        }
        if (!done && w[i].text.size() > 1 && w[i].text[0] == '-') continue;
        ops.push_back(i);
      }
      return ops;
    };
    const bool recursive = std::any_of(w.begin() + 1, w.end(), [](const Word& x) {
      return x.text == "--recursive" || x.text == "--archive" ||
             (x.text.size() > 1 && x.text[0] == '-' && x.text[1] != '-' &&
              x.text.find_first_of("rRa") != std::string::npos);
    });
    if (name == "git") {
      for (const auto& f : git_places(run)) out.repositories.push_back(f);
      // "git config --global" writes the user's own configuration.
      want(literal_word(reading.home + "/.gitconfig"), true, false);
      want(literal_word(reading.home + "/.config/git"), true, true);
    } else if (name == "mkdir") {
      for (auto k : operands()) {
        // With -p every missing folder on the way is made: each prefix of the name.
        const Word& x = w[k];
        // The search starts at byte 1 to pass over a leading "/": "a/b/c" claims "a" and "a/b"
        // here and the full name afterwards.
        for (std::size_t at = x.text.find('/', 1); at != std::string::npos;
             at = x.text.find('/', at + 1)) {
          Word prefix = x;
          prefix.text = x.text.substr(0, at);
          prefix.quoted = x.quoted.substr(0, at);
          want(prefix, true, false);
        }
        want(x, true, false);
      }
    } else if (name == "touch" || name == "tee" || name == "chmod" || name == "chown" ||
               name == "chgrp") {
      auto ops = operands();
      // chmod's mode and chown's owner come first.
      if ((name == "chmod" || name == "chown" || name == "chgrp") && !ops.empty())
        ops.erase(ops.begin());
      for (auto k : ops) want(w[k], true, recursive && name != "touch" && name != "tee");
    } else if (name == "cp" || name == "mv" || name == "ln" || name == "install" ||
               name == "rsync") {
      auto ops = operands();
      if (!ops.empty()) {
        const Word& dest = w[ops.back()];
        want(dest, true, true);
        // The folder it lands in is looked at too (rsync opens it).
        std::string parent = dest.text;
        while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
        // For "out/dir/" the trailing slash is gone by now, and the folder claimed is "out"; a
        // bare name lands in ".".
        if (auto slash = parent.rfind('/'); slash != std::string::npos) {
          Word up = dest;
          up.text = slash == 0 ? "/" : parent.substr(0, slash);
          up.quoted = dest.quoted.substr(0, up.text.size());
          want(up, false, false);
        } else {
          want(literal_word("."), false, false);
        }
        ops.pop_back();
      }
      // mv and rsync can take a folder whole, so their sources are claimed as trees without
      // looking for an option.
      for (auto k : ops) want(w[k], false, recursive || name == "rsync" || name == "mv");
    } else if (name == "find") {
      std::vector<Word> starts;
      find_start_words(w, starts);
      for (const auto& s : starts) want(s, false, true);
    } else if (name == "sed" || name == "gsed") {
      const SedCall sed = read_sed(w);
      for (auto k : sed.files) want(w[k], false, false);
      for (const auto& f : sed.reads) want(literal_word(f), false, false);
    } else if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
      for (auto k : read_awk(w).files) want(w[k], false, false);
    } else if (name == "dd") {
      for (const auto& x : w)
        if (x.text.starts_with("if=")) want(word_tail(x, 3), false, false);
    } else if (name == "rm" || name == "rmdir" || name == "unlink" || name == "truncate") {
      // what they remove or empty is claimed above
    } else {
      incomplete(name);
    }
  };
  // Claims are resolved against the files as they are before the line: after a run that makes
  // or moves links and folders, or does what the reader does not know, later paths may lead
  // elsewhere.
  bool paths_changed = false;
  for (const auto& run : reading.runs) {
    // The flag is set after a run is modeled, so "ln -s a b" itself can be complete while a "cat
    // b/x" after it cannot.
    if (paths_changed) incomplete("paths an earlier command may have changed");
    model_run(run);
    if (!run.carrier && may_change_paths(run, effect_of(reading, run))) paths_changed = true;
  }
  // The order of wants is kept, since resolved[i] is read as the answer to wants[i] below.
  const std::vector<PathWord> words = [&] {
    std::vector<PathWord> v;
    for (const auto& x : wants) v.push_back(x.word);
    return v;
  }();
  const std::vector<Resolved> resolved =
      resolve(words, reading.home, !reading.home_changed, probe, true);
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Resolved& r = resolved[i];
    if (!r.pinned) incomplete("a path the probe could not resolve");
    // A path is claimed both as named and where its links lead, because a run can touch either.
    auto& claims = wants[i].write ? out.writes : out.reads;
    for (const auto& n : r.named)
      if (n.starts_with('/')) claims.push_back(Claim{n, wants[i].tree});
    for (const auto& f : r.real) claims.push_back(Claim{f.path, wants[i].tree});
  }
  // This comes last because resolving can still add a reason.
  out.complete = out.unknown.empty();
  return out;
}

}  // namespace velk::shell_read
