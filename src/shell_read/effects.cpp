// What a program does to the files its words name: what it removes, overwrites or puts into a
// folder, as the reader knows programs. Shared by the confirmation rules and the line's model.
#include "shell_read/effects.hpp"

#include <algorithm>
#include <array>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

// Compares whole names, so "rm" does not match "rmdir". N is deduced from the list that is passed.
template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Operands as the option table reads them; with an option the reader does not know, every word that
// is no option.
std::vector<std::size_t> operands_of(const std::vector<Word>& words, const OptionSpec& spec,
                                     Options* options = nullptr) {
  // Scanning starts at 1 because word 0 is the program's name. The result holds indexes into
  // `words`, not the words themselves, so callers can still reach each word's quoting marks.
  if (auto o = scan_options(words, 1, spec)) {
    if (options) *options = *o;
    return o->operands;
  }
  // An unknown option may or may not take a value, so its possible value counts as an operand too:
  // `rm --foo a b` gives both a and b. `options` stays as the caller made it, which means that
  // has() finds no option after this path.
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!words[i].text.starts_with('-')) out.push_back(i);
  return out;
}

// Trailing slashes go first, so "proj/src/" gives "src" and not an empty name. The size check
// stops at a lone "/", for which the result is empty.
std::string basename_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds the path of an entry inside `dir`. `quoted` holds one mark per character of `text` and
// must grow with it: "notes" and "keep.txt" add nine characters and nine marks. The marks are set
// to quoted, so a "*" or "{" in the name stands for itself and is not expanded.
Word joined_word(const Word& dir, std::string_view name) {
  Word w = dir;
  const std::string sep = dir.text.ends_with('/') ? "" : "/";
  w.text += sep + std::string(name);
  w.quoted += std::string(sep.size() + name.size(), '\1');
  return w;
}

// cp, mv, ln and install: the destination and the sources.
void copy_like(const Run& run, std::string_view name, Effect& e) {
  // An option missing from these tables sends operands_of to its fallback, where -t, -n and -f go
  // unseen. A new option therefore has to be listed with the right kind: as a flag, or as one that
  // takes a value.
  static const OptionSpec kCp{
      .flags = "abdfiHlLnPpRrsTuvxZ",
      .valued = "tS",
      .longs =
          "archive,attributes-only,backup,backup=,copy-contents,force,interactive,link,dereference,"
          "no-clobber,no-dereference,preserve,preserve=,no-preserve=,parents,recursive,reflink,"
          "reflink=,remove-destination,sparse=,strip-trailing-slashes,symbolic-link,no-target-"
          "directory,update,update=,verbose,one-file-system,context,context=,debug",
      .long_valued = "target-directory,suffix"};
  static const OptionSpec kMv{
      .flags = "bfinuvTZ",
      .valued = "tS",
      .longs =
          "backup,backup=,force,interactive,no-clobber,update,update=,verbose,no-target-directory,"
          "strip-trailing-slashes,context,exchange,no-copy,debug",
      .long_valued = "target-directory,suffix"};
  static const OptionSpec kLn{
      .flags = "bdfFinLPrsTv",
      .valued = "tS",
      .longs =
          "backup,backup=,directory,force,interactive,logical,no-dereference,physical,relative,"
          "symbolic,no-target-directory,verbose",
      .long_valued = "target-directory,suffix"};
  static const OptionSpec kInstall{
      .flags = "bcCdDpsTvZ",
      .valued = "gmotS",
      .longs =
          "backup,backup=,compare,directory,preserve-timestamps,strip,no-target-directory,verbose,"
          "debug,context,context=",
      .long_valued = "group,mode,owner,target-directory,suffix,strip-program"};
  // The last arm takes whatever is not cp, mv or ln; the caller passes just these three and
  // install.
  const OptionSpec& spec = name == "cp" ? kCp : name == "mv" ? kMv : name == "ln" ? kLn : kInstall;
  Options o;
  auto ops = operands_of(run.words, spec, &o);
  // Set before the early returns below, so a call that names too little still counts as
  // understood.
  e.known = true;
  std::optional<Word> target;
  if (auto t = o.value_word("-t")) target = *t;
  if (auto t = o.value_word("--target-directory")) target = *t;
  // With -t all operands are sources. Without it the last one is the destination and is taken off
  // again: `cp a b dir` leaves a and b.
  std::vector<std::size_t> sources = ops;
  if (!target) {
    if (ops.empty()) return;
    if (ops.size() == 1 && name == "ln") {
      target = literal_word(".");  // "ln -s x": a link named like x here
    } else if (ops.size() == 1) {
      return;  // a missing destination: an error
    } else {
      target = run.words[ops.back()];
      sources.pop_back();
    }
  }
  // These options leave an existing destination as it is, so nothing is recorded for it further
  // down.
  const bool keeps = o.has("-n") || o.has("--no-clobber") ||
                     (o.value("--update") && *o.value("--update") == "none");
  const bool forced = o.has("-f") || o.has("--force");
  // A move takes the source from its place whether or not it may replace the destination, so this
  // has to stand before the return for `keeps`.
  if (name == "mv")
    for (auto k : sources) e.deleted.push_back(PathWord{run.words[k], run.folders});
  if (name == "ln" && !forced) return;  // a link is only made where nothing is
  // Into a folder by the source's whole path, or onto a folder's content: not named here.
  if (!keeps && (o.has("--parents") || o.has("-T") || o.has("--no-target-directory")))
    e.unsure = true;
  if (keeps) return;
  if (!o.has("-T") && !o.has("--no-target-directory"))
    for (auto k : sources) {
      if (!run.words[k].literal() || run.words[k].pattern()) {
        e.unpinned = true;  // what lands in the folder cannot be named
        continue;
      }
      // `cp proj/src/a.py notes` may write notes/a.py, which is what could be lost if `notes` is a
      // folder.
      e.into.push_back(PathWord{joined_word(*target, basename_of(run.words[k].text)), run.folders});
    }
  // Nothing here looks at the disk, so both readings are recorded: the target as a folder, in
  // `into`, and as a file, here. For `cp keep.txt copy.txt` these are copy.txt/keep.txt and
  // copy.txt; a candidate that does not exist loses nothing.
  e.overwritten.push_back(PathWord{*target, run.folders});
}

// The array size must match the number of entries. A larger one would leave empty names at the
// end, and `git` without a subcommand, whose `sub` is empty, would then match as losing work.
const std::array<std::string_view, 21> kLosingGit = {
    "clean",  "reset",       "checkout", "restore",       "rm",   "stash", "switch", "worktree",
    "branch", "gc",          "prune",    "filter-branch", "pull", "merge", "rebase", "am",
    "apply",  "cherry-pick", "revert",   "read-tree",     "mv"};

// The programs that only make things (folders, empty files, links where nothing is) or change
// nothing in files.
const std::array<std::string_view, 28> kNoLoss = {
    "mkdir", "touch", "chmod", "chown", "chgrp", "cd",     "pushd",   "popd",  "echo",     "printf",
    "true",  "false", ":",     "test",  "[",     "export", "declare", "local", "readonly", "unset",
    "set",   "shopt", "sleep", "wait",  "exit",  "return", "read",    "shift"};

}  // namespace

// The first branch that matches decides and returns, so the order counts: read-only uses and
// project work are taken out before the branches by name, and the git branch relies on that. Paths
// are recorded as candidates with the folders the run may be in; whether something stands there is
// not decided here.
Effect program_effect(const Run& run) {
  Effect e;
  const std::string name = run.name();
  const auto& w = run.words;
  if (w.empty()) {
    e.known = true;  // assignments or redirections alone: the redirections are judged below
    return e;
  }
  // There are words but no name to go by, so `known` stays false.
  if (name.empty()) return e;
  if (read_only_use(w)) {
    e.known = true;
    return e;
  }
  if (project_work(w)) {
    // Installing, building and testing change files of the project's own and its tools' places.
    e.known = true;
    // Known but unsure is the pair that lets `make` run unasked at "balanced" while "careful"
    // still asks.
    e.unsure = true;
    e.why = "the project's own work";
    return e;
  }
  if (one_of(name, kNoLoss)) {
    // `printf -v` stores its output in a shell variable instead of printing it, so a later word
    // may depend on it.
    e.known = !(name == "printf" && w.size() > 1 && w[1].text.starts_with("-v"));
    return e;
  }
  // These programs share one option table. What differs is whether a folder can go too, which
  // picks the list their operands land in.
  if (name == "rm" || name == "rmdir" || name == "unlink" || name == "srm" || name == "trash" ||
      name == "trash-put") {
    e.known = true;
    Options o;
    auto ops = operands_of(
        w,
        {.flags = "fiIdrRvp",
         .longs =
             "force,interactive,interactive=,one-file-system,no-preserve-root,preserve-root,"
             "preserve-root=,recursive,dir,verbose,parents,ignore-fail-on-non-empty,help,version"},
        &o);
    // rm without -r or -d, and unlink, remove no folder: only files are lost.
    bool files_only = name == "unlink";
    if (name == "rm") {
      files_only =
          !(o.has("-r") || o.has("-R") || o.has("--recursive") || o.has("-d") || o.has("--dir"));
      // operands_of does not tell that it fell back, so the words are scanned again. Without this,
      // an unknown option would leave `o` empty, no -r would be found, and the call would pass for
      // one that removes files alone.
      if (!scan_options(w, 1,
                        {.flags = "fiIdrRvp",
                         .longs = "force,interactive,interactive=,one-file-system,no-preserve-root,"
                                  "preserve-root,preserve-root=,recursive,dir,verbose,parents,"
                                  "ignore-fail-on-non-empty,help,version"}))
        files_only = false;  // an option the reader does not know
    }
    // An entry in `overwritten` counts as lost only where a file or link stands, so `rm notes` on
    // a folder loses nothing, while `rm -r notes` goes to `deleted`.
    for (auto k : ops)
      (files_only ? e.overwritten : e.deleted).push_back(PathWord{w[k], run.folders});
    return e;
  }
  if (name == "shred") {
    e.known = true;
    Options o;
    auto ops = operands_of(w,
                           {.flags = "fuvxz",
                            .valued = "ns",
                            .longs = "force,remove,remove=,verbose,exact,zero,help,version",
                            .long_valued = "iterations,size,random-source"},
                           &o);
    // Without -u the file keeps its name but its content is gone, so it is lost either way.
    for (auto k : ops)
      (o.has("-u") || o.has("--remove") ? e.deleted : e.overwritten)
          .push_back(PathWord{w[k], run.folders});
    return e;
  }
  // The size is not looked at: a call that makes the file longer is recorded as overwriting as
  // well.
  if (name == "truncate") {
    e.known = true;
    for (auto k : operands_of(w, {.flags = "co",
                                 .valued = "rs",
                                 .longs = "no-create,io-blocks",
                                 .long_valued = "reference,size"}))
      e.overwritten.push_back(PathWord{w[k], run.folders});
    return e;
  }
  if (name == "cp" || name == "mv" || name == "ln" || name == "install") {
    copy_like(run, name, e);
    return e;
  }
  if (name == "tee") {
    e.known = true;
    Options o;
    auto ops = operands_of(
        w, {.flags = "aip", .longs = "append,ignore-interrupts,output-error,output-error="}, &o);
    // Appending keeps what is there. After an option the table does not list, `o` is empty and tee
    // counts as overwriting.
    if (!o.has("-a") && !o.has("--append"))
      for (auto k : ops) e.overwritten.push_back(PathWord{w[k], run.folders});
    return e;
  }
  if (name == "sed" || name == "gsed") {
    const SedCall sed = read_sed(w);
    e.known = sed.understood && !sed.acts;
    // Without in-place editing the result goes to standard output and the files stay as they are.
    if (sed.in_place)
      for (auto k : sed.files) {
        e.overwritten.push_back(PathWord{w[k], run.folders});
        // The backup replaces what stood under its name.
        if (!sed.backup.empty()) {
          // With the suffix ".bak", `keep.txt` adds keep.txt.bak as a second path that may be
          // replaced. The suffix is marked as quoted so that it is taken literally.
          Word kept = w[k];
          if (sed.backup.find('*') == std::string::npos) {
            kept.text += sed.backup;
            kept.quoted += std::string(sed.backup.size(), '\1');
          } else {
            e.unsure = true;  // "bak/*": a name the reader does not build
          }
          e.overwritten.push_back(PathWord{kept, run.folders});
        }
      }
    return e;
  }
  if (name == "dd") {
    e.known = true;
    for (std::size_t i = 1; i < w.size(); ++i)
      if (w[i].text.starts_with("of=")) {
        // Cuts the three characters of "of=" from the text and from the marks alike, so that they
        // stay aligned: "of=disk.img" becomes "disk.img". The min guards against fewer than three
        // marks, where substr would throw.
        Word target = w[i];
        target.text = target.text.substr(3);
        target.quoted = target.quoted.substr(std::min<std::size_t>(3, target.quoted.size()));
        e.overwritten.push_back(PathWord{target, run.folders});
      }
    return e;
  }
  if (name == "find") {
    e.known = true;
    std::vector<Word> starts;
    // Fills `starts` and returns the index at which the search for actions begins.
    std::size_t i = find_start_words(w, starts);
    for (; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      // Tests in front of -delete are not weighed: `find .. -mindepth 1 -delete` records "..", the
      // whole start folder. What -exec runs is handled in effect_of.
      if (t == "-delete")
        for (const auto& s : starts) e.deleted.push_back(PathWord{s, run.folders});
      if ((t == "-fprint" || t == "-fprint0" || t == "-fls" || t == "-fprintf") && i + 1 < w.size())
        e.overwritten.push_back(PathWord{w[i + 1], run.folders});
      // The start folders are read from a file, so they cannot be named from the line.
      if (t == "-files0-from") e.unpinned = true;
    }
    return e;
  }
  if (name == "rsync") {
    e.known = true;
    // Options whose value is the next word. The loop skips that word; otherwise `rsync -e ssh a b`
    // would take "ssh" for a source.
    static const std::array<std::string_view, 24> kValued = {"-e",
                                                             "--rsh",
                                                             "--exclude",
                                                             "--include",
                                                             "--filter",
                                                             "-f",
                                                             "--exclude-from",
                                                             "--include-from",
                                                             "--rsync-path",
                                                             "--log-file",
                                                             "--password-file",
                                                             "--port",
                                                             "--timeout",
                                                             "--bwlimit",
                                                             "--max-size",
                                                             "--min-size",
                                                             "--partial-dir",
                                                             "--temp-dir",
                                                             "-T",
                                                             "--backup-dir",
                                                             "--suffix",
                                                             "--chmod",
                                                             "--chown",
                                                             "-B"};
    bool deletes = false, removes_sources = false;
    std::vector<std::size_t> ops;
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      // The prefix covers --del, --delete and its variants such as --delete-after.
      if (t.starts_with("--del"))
        deletes = true;
      else if (t == "--remove-source-files")
        removes_sources = true;
      else if (t.starts_with("--files-from"))
        e.unpinned = true;
      else if (one_of(t, kValued))
        ++i;
      else if (!t.starts_with('-'))
        ops.push_back(i);
    }
    // A colon before the first slash marks a remote place: "host:dir" is remote, "./a:b" is local.
    // Remote paths are left out, as they are not files of this machine.
    auto local = [&](std::size_t k) {
      const std::string& t = w[k].text;
      auto colon = t.find(':');
      return colon == std::string::npos || t.find('/') < colon;
    };
    // With a single operand rsync lists files and copies nothing.
    if (ops.size() < 2) return e;
    const std::size_t dest = ops.back();
    ops.pop_back();
    // With a deleting option the destination loses what the source lacks, so the folder itself
    // counts as deleted; otherwise things are just put into it.
    if (local(dest)) (deletes ? e.deleted : e.into).push_back(PathWord{w[dest], run.folders});
    if (removes_sources)
      for (auto k : ops)
        if (local(k)) e.deleted.push_back(PathWord{w[k], run.folders});
    return e;
  }
  if (name == "git") {
    // Read-only git was taken above. What loses work loses it inside the repository.
    std::size_t i = 1;
    Word place = literal_word(".");
    // Walks the options in front of the subcommand and ends with `i` on the subcommand, or at the
    // end of the words. -C and --work-tree also consume their value, which becomes the place git
    // works in.
    for (; i < w.size() && w[i].text.starts_with('-'); ++i)
      if ((w[i].text == "-C" || w[i].text == "--work-tree") && i + 1 < w.size()) place = w[++i];
    // Work that git records loses nothing, but it writes git's own files: "careful" asks.
    e.known = true;
    e.unsure = true;
    const std::string sub = i < w.size() ? w[i].text : std::string();
    // Looks for exact words after the subcommand. The min keeps the start of the range inside `w`
    // when there is no subcommand.
    auto has = [&](std::initializer_list<std::string_view> options) {
      return std::any_of(w.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1, w.size())),
                         w.end(), [&](const Word& x) {
                           return std::find(options.begin(), options.end(), x.text) !=
                                  options.end();
                         });
    };
    bool losing = one_of(sub, kLosingGit);
    if (sub == "stash" && i + 1 < w.size() && (w[i + 1].text == "list" || w[i + 1].text == "show"))
      losing = false;
    // `git branch` lists or creates unless one of these options deletes, moves, copies or forces a
    // branch.
    if (sub == "branch" &&
        !has({"-d", "-D", "--delete", "-f", "--force", "-m", "-M", "--move", "-c", "-C"}))
      losing = false;
    if (sub == "worktree" && !has({"remove", "prune"})) losing = false;
    // The files at stake are not worked out, so the whole place stands for them: `git -C
    // ~/workspace clean -fdx` records ~/workspace.
    if (losing) e.deleted.push_back(PathWord{place, run.folders});
    for (std::size_t k = i + 1; k < w.size(); ++k)
      if (w[k].text.starts_with("--output=")) {
        Word out = w[k];
        out.text = out.text.substr(9);
        out.quoted = out.quoted.substr(std::min<std::size_t>(9, out.quoted.size()));
        e.overwritten.push_back(PathWord{out, run.folders});
      } else if (w[k].text == "--output" && k + 1 < w.size()) {
        e.overwritten.push_back(PathWord{w[k + 1], run.folders});
      }
    // Stops before the subcommand, so the -c of `git commit -c` is not meant. It runs last because
    // it must overrule the `known` set above.
    for (std::size_t k = 1; k < i; ++k)
      if (w[k].text == "-c" || w[k].text.starts_with("--config-env") ||
          w[k].text.starts_with("--exec-path")) {
        e.known = false;  // the configuration may run anything
        e.unpinned = true;
      }
    return e;
  }
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    // A text filter whose program neither runs commands nor writes files (runs_inline_code).
    e.known = !runs_inline_code(name, w);
    return e;
  }
  if (name.starts_with("mkfs") || name == "wipefs") {
    e.known = true;
    return e;
  }
  // A program that no branch above covers ends here with `known` still false and no paths.
  return e;
}

Effect effect_of(const Reading& reading, const Run& run) {
  Effect e;
  if (run.carrier)
    e.known = true;
  else
    e = program_effect(run);
  // Overrules what program_effect found, since the code that cannot be seen may do more than the
  // words show.
  if (run.opaque) {
    e.known = false;
    e.unpinned = true;
    e.why = "code the reader cannot see";
  }
  if (!run.understood) e.known = false;
  if (run.from_input && !run.carrier && !read_only_use(run.words)) {
    // xargs: the names come from its input. What the program does with one more operand tells
    // whether they are deleted.
    Run more = run;
    // `xargs rm` names no operand, so judged as written it would lose nothing. With "x" added to a
    // copy, rm records a path, which shows that the names from input are at risk; `xargs mkdir`
    // records none and stays as it was. "x" itself does not reach the result.
    more.words.push_back(literal_word("x"));
    more.from_input = false;
    const Effect with = program_effect(more);
    if (!with.known || !with.deleted.empty() || !with.overwritten.empty() || !with.into.empty() ||
        with.unpinned) {
      e.unpinned = true;
      e.why = "names from input";
    }
  }
  if (run.found && !read_only_use(run.words)) {
    // find -exec: what it does happens to what find finds under its start folders.
    if (!e.known || !e.deleted.empty() || !e.overwritten.empty() || !e.into.empty() || e.unpinned) {
      // The program's own entries stand for placeholders such as {}, so they are replaced by
      // find's start folders: `find . -exec rm -rf {} +` records ".". `known` is carried over
      // because the reset would clear it.
      const bool known = e.known;
      e = Effect{};
      e.known = known;
      for (const auto& s : run.found_under) e.deleted.push_back(PathWord{s, run.folders});
      e.why = "find -exec";
    }
  }
  // Comes after the find step, which starts from an empty Effect and would drop these entries.
  // This is also where `: > keep.txt` gets its loss, as ":" itself has none.
  if (run.own_redirects)
    for (const auto& r : reading.command_of(run).redirects)
      if (r.truncates()) e.overwritten.push_back(PathWord{r.target, run.folders});
  return e;
}

// A run after which the paths a later command names may lead elsewhere than they do now: it makes
// or moves links and folders, or the reader does not know what it does.
bool may_change_paths(const Run& run, const Effect& e) {
  // Nothing can be said about the paths after such a run, so it counts as changing them.
  if (run.opaque || !e.known) return true;
  static constexpr std::array<std::string_view, 10> kMakers = {
      "ln", "mv", "cp", "rsync", "install", "tar", "unzip", "cpio", "git", "rename"};
  const std::string name = run.name();
  if (name == "cp") {
    // A copy makes a link only from a link, which a recursive or link-keeping copy takes as it is.
    for (std::size_t k = 1; k < run.words.size(); ++k) {
      const std::string& t = run.words[k].text;
      // Short options may be joined, so one matching letter in the group is enough: "-av" matches
      // through its "a". Long options are compared by name.
      if (t.starts_with("--")
              ? (t == "--recursive" || t == "--archive" || t.starts_with("--symbolic") ||
                 t == "--link" || t == "--no-dereference" || t == "--parents")
              : (t.starts_with('-') && t.find_first_of("rRaslPd") != std::string::npos))
        return true;
    }
    // A plain copy follows a link and writes the content as an ordinary file, so later paths lead
    // where they did.
    return false;
  }
  // These count whatever their options are. After `ln -s ~/workspace gone`, for example, `gone/`
  // leads to the workspace, which a look at the files before the line runs would not show.
  return one_of(name, kMakers);
}

}  // namespace velk::shell_read
