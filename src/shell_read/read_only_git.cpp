// The read-only allowlist of git: its reading subcommands, each with the flags that keep it
// reading. Options that write (--output), run programs (-c, --config-env, --exec-path, --ext-diff,
// pagers, editors) or reach other repositories' programs are not listed, so the gate asks.
#include <algorithm>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

// Decides whether a git command line is known to read and, when it is, gathers what it touches.
// The words are taken left to right: global options first, then the subcommand, then the rest
// under rules for that subcommand. Where the operands or a leading action word settle whether git
// writes, the subcommand has its own branch; the others share a table that pairs a name with the
// options scan_options may accept. One ReadOnlyUse is filled along the way, so a path named by a
// global option stays in the result next to the subcommand's operands. An empty result means the
// command was not recognised as reading, and it can be returned at any stage.
constexpr std::string_view kLogFlags = "psuzwbWRamctgEFPiDq";
// A name ending in "=" stands for the form with its value glued on, and a bare name for the form
// without one, so an option that git accepts both ways needs two entries: "stat" for --stat and
// "stat=" for --stat=80. Order and repeated names carry no meaning.
constexpr std::string_view kLogLongs =
    "oneline,graph,stat,stat=,shortstat,numstat,summary,name-only,name-status,patch,no-patch,raw,"
    "abbrev-commit,"
    "no-abbrev-commit,decorate,decorate=,no-decorate,all,branches,branches=,tags,tags=,remotes,"
    "remotes=,reverse,follow,"
    "no-merges,merges,first-parent,left-right,cherry-pick,cherry-mark,cherry,boundary,topo-order,"
    "date-order,"
    "author-date-order,relative-date,full-history,simplify-merges,simplify-by-decoration,ancestry-"
    "path,dense,sparse,"
    "cached,staged,minimal,patience,histogram,ignore-space-change,ignore-all-space,ignore-blank-"
    "lines,"
    "ignore-space-at-eol,ignore-cr-at-eol,text,binary,no-color,color,color=,word-diff,word-diff=,"
    "color-words,"
    "color-words=,check,full-index,no-renames,find-renames,find-renames=,find-copies,find-copies=,"
    "find-copies-harder,"
    "irreversible-delete,no-ext-diff,no-textconv,quiet,exit-code,no-prefix,full-diff,show-linear-"
    "break,walk-reflogs,"
    "regexp-ignore-case,extended-regexp,fixed-strings,perl-regexp,basic-regexp,all-match,invert-"
    "grep,log-size,source,"
    "use-mailmap,mailmap,no-mailmap,no-walk,no-walk=,parents,children,compact-summary,dirstat,"
    "dirstat=,cumulative,"
    "pickaxe-all,pickaxe-regex,no-index,ita-invisible-in-index,numbered,email,committer,no-notes,"
    "abbrev,abbrev=,"
    "no-indent-heuristic,indent-heuristic,pretty,pretty=,format=,date=,diff-filter=,relative,"
    "relative=,unified=,"
    "max-count=,skip=,since=,after=,until=,before=,author=,committer=,grep=,min-parents=,max-"
    "parents=,"
    "diff-algorithm=,submodule,submodule=,ignore-submodules,ignore-submodules=,inter-hunk-context=,"
    "color-moved,"
    "color-moved=,src-prefix=,dst-prefix=,line-prefix=,glob=,exclude=,encoding=,expand-tabs,expand-"
    "tabs=,"
    "stat-width=,stat-count=,stat-graph-width=,group=,format,count,merge-base,name-only,summary,"
    "show-pulls,"
    "single-worktree,first-parent-only,no-graph,no-stat,output-indicator-new=,output-indicator-old="
    ","
    "output-indicator-context=,shortstat,ws-error-highlight=,anchored=,rotate-to=,skip-to=,no-"
    "relative,"
    "remerge-diff,remerge-diff=,diff-merges=,no-diff-merges,combined-all-paths,show-notes-by-"
    "default";
// Long options whose value may be the following word. In "git log --max-count 5 src" the 5 belongs
// to the option; without the entry here it could not be told from an operand, and operands are
// reported as paths.
constexpr std::string_view kLogValued =
    "max-count,skip,since,after,until,before,author,committer,grep,date,diff-filter,unified,abbrev,"
    "encoding,"
    "min-parents,max-parents,diff-algorithm,word-diff-regex,exclude,glob,anchored,rotate-to,skip-"
    "to";
// Shared by log, show, diff, whatchanged and rev-list in the table and by the stash and reflog
// branches below. An option added here is admitted for all of them at once, so it has to be
// harmless under each. The short letters are split by where git looks for the value: -n may take
// the next word, as in "-n 5", while -M takes one only when glued, as in -M90%.
const OptionSpec kLogSpec{.flags = kLogFlags,
                          .valued = "nLSGO",
                          .attached = "MCBUl",
                          .longs = kLogLongs,
                          .long_valued = kLogValued,
                          .numbers = true};

// One row of the table: the subcommand's exact name and the options it may carry.
struct GitSub {
  std::string_view name;
  OptionSpec spec;
};

// Built once, on the first call, and then shared. The lookup stops at the first row whose name
// matches, so a second row with the same name would have no effect. Nor would a row for version,
// rev-parse, stash, reflog, branch, tag, remote or config: their branches in git_read_only_use
// return before the table is consulted.
const std::vector<GitSub>& git_subs() {
  static const std::vector<GitSub> table = {{
      {"status",
       {.flags = "sbvz",
        .attached = "u",
        .longs = "short,branch,porcelain,porcelain=,long,verbose,untracked-files,untracked-files=,"
                 "ignored,ignored=,ignore-submodules,ignore-submodules=,column,column=,no-column,"
                 "ahead-behind,no-ahead-behind,renames,no-renames,find-renames,find-renames=,null,"
                 "show-stash,no-optional-locks"}},
      {"log", kLogSpec},
      {"show", kLogSpec},
      {"diff", kLogSpec},
      {"whatchanged", kLogSpec},
      {"shortlog",
       {.flags = "nsec",
        .attached = "w",
        .longs = "numbered,summary,email,committer,all,format=,group=,no-merges,merges,since=,"
                 "until=,author=",
        .numbers = true}},
      {"rev-list", kLogSpec},
      {"blame",
       {.flags = "bcflnpsetwM",
        .valued = "LS",
        .attached = "MC",
        .longs =
            "root,show-stats,show-name,show-number,porcelain,line-porcelain,incremental,show-email,"
            "minimal,abbrev=,date=,ignore-rev=,color-lines,color-by-age,progress,no-progress",
        .long_valued = "contents,date,ignore-rev,ignore-revs-file,reverse,first-parent"}},
      {"ls-files",
       {.flags = "cdmoisukvtfz",
        .valued = "xX",
        .longs = "cached,deleted,modified,others,ignored,stage,killed,directory,no-empty-directory,"
                 "unmerged,resolve-undo,exclude-standard,error-unmatch,full-name,recurse-"
                 "submodules,eol,deduplicate,sparse,abbrev,abbrev=,format=,debug",
        .long_valued = "exclude,exclude-from,exclude-per-directory,with-tree"}},
      {"ls-tree",
       {.flags = "dtrlz",
        .longs =
            "long,name-only,name-status,object-only,full-name,full-tree,abbrev,abbrev=,format="}},
      // Not --dirty or --broken: they refresh the index and write it.
      {"describe",
       {.longs = "all,tags,contains,always,long,first-parent,exact-match,debug,abbrev=,candidates=,"
                 "match=,exclude="}},
      {"show-ref",
       {.flags = "dsq",
        .longs =
            "head,heads,tags,branches,verify,dereference,hash,hash=,abbrev,abbrev=,quiet,exists"}},
      {"cat-file",
       {.flags = "tspe",
        .longs = "batch,batch=,batch-check,batch-check=,batch-all-objects,buffer,unordered,follow-"
                 "symlinks,allow-unknown-type,use-mailmap,no-use-mailmap"}},
      {"for-each-ref",
       {.longs =
            "format=,sort=,count=,points-at=,merged,merged=,no-merged,no-merged=,contains,contains="
            ",no-contains,no-contains=,ignore-case,omit-empty,shell,perl,python,tcl,color,color=",
        .long_valued = "format,sort,count,points-at"}},
      {"merge-base", {.flags = "a", .longs = "all,octopus,independent,is-ancestor,fork-point"}},
      {"count-objects", {.flags = "vH", .longs = "verbose,human-readable"}},
      {"check-ignore", {.flags = "qvnz", .longs = "quiet,verbose,non-matching,no-index"}},
      {"name-rev",
       {.longs = "tags,refs=,exclude=,all,annotate-stdin,name-only,no-undefined,always"}},
      {"grep",
       {.flags = "aiIwvhHEGFPnlLzocqWrpe",
        .valued = "fABCem",
        .attached = "",
        .longs =
            "cached,untracked,no-index,no-exclude-standard,exclude-standard,recurse-submodules,"
            "text,ignore-case,word-regexp,invert-match,full-name,extended-regexp,basic-regexp,perl-"
            "regexp,fixed-strings,line-number,column,files-with-matches,name-only,files-without-"
            "match,null,only-matching,count,color,color=,no-color,break,heading,show-function,"
            "function-context,and,or,not,all-match,quiet,no-recursive,recursive",
        .long_valued = "max-depth,threads,after-context,before-context,context,max-count,file",
        .numbers = true}},
  }};
  return table;
}

}  // namespace

// Takes the whole command with the program name at index 0. In the result, paths holds indices
// into c, while option_paths holds words, because a path glued to an option is just a part of its
// word and has no index of its own. reads_place marks a read of the repository itself, and
// reads_input a read of standard input.
std::optional<ReadOnlyUse> git_read_only_use(const std::vector<Word>& c) {
  ReadOnlyUse use;
  std::size_t i = 1;
  // Global options: where the repository is, and switches that only change how it is read.
  for (; i < c.size(); ++i) {
    const Word& w = c[i];
    // A word that is not literal could turn out to be one of the refused options, or a different
    // subcommand, so nothing after it can be judged.
    if (!w.literal()) return std::nullopt;
    const std::string& t = w.text;
    // The first word without a dash is the subcommand; i stays on it for the code after the loop.
    if (!t.starts_with('-')) break;
    if (t == "-C" || t == "--git-dir" || t == "--work-tree") {
      if (i + 1 >= c.size() || !c[i + 1].literal()) return std::nullopt;
      // The increment steps onto the value and records its index; the loop's own increment then
      // moves past it. For "git -C /r log", i goes from 1 to 2, 2 is recorded, and the loop
      // resumes at "log" with 3. Without the step, /r would be taken for the subcommand.
      use.paths.push_back(++i);
      continue;
    }
    if (t.starts_with("--git-dir=") || t.starts_with("--work-tree=")) {
      // The path starts just after the equals sign: in "--git-dir=/r" that sign is at 9, so the
      // tail begins at 10.
      use.option_paths.push_back(word_tail(w, t.find('=') + 1));
      continue;
    }
    if (t == "--no-pager" || t == "-P" || t == "--no-optional-locks" ||
        t == "--literal-pathspecs" || t == "--glob-pathspecs" || t == "--noglob-pathspecs" ||
        t == "--icase-pathspecs" || t == "--no-replace-objects" || t == "--version")
      continue;
    return std::nullopt;  // -c, --config-env, --exec-path, -p (a pager) and the rest
  }
  // The words ran out before a subcommand. Of these commands just the exact two-word "git
  // --version" passes; plain "git" and "git -P --version" do not.
  if (i >= c.size())
    return c.size() == 2 && c[1].text == "--version" ? std::optional(use) : std::nullopt;
  const std::string sub = c[i].text;
  if (!c[i].literal()) return std::nullopt;
  // Index of the first word after the subcommand. It may equal c.size(), so the branches below
  // check it before they index.
  const std::size_t first = i + 1;
  // Finishes a subcommand whose operands may be files. Revisions and file names are not told
  // apart: "git log main src" reports both words as paths.
  auto operand_words = [&](const Options& o) {
    for (auto k : o.operands) use.paths.push_back(k);
    if (o.operands.empty())
      use.reads_place = true;
    else
      use.reads_place = true;  // git reads its repository wherever the operands point
    return std::optional(use);
  };
  // Copies the words from the given index to the end. The index must not exceed c.size(); equal to
  // it gives an empty vector.
  auto rest = [&](std::size_t from) {
    return std::vector<Word>(c.begin() + static_cast<std::ptrdiff_t>(from), c.end());
  };
  if (sub == "version") return c.size() == first ? std::optional(use) : std::nullopt;
  // Unlike the other subcommands, this one accepts every literal word except those named here, and
  // its operands are not reported as paths.
  if (sub == "rev-parse") {
    for (std::size_t k = first; k < c.size(); ++k) {
      if (!c[k].literal()) return std::nullopt;
      if (c[k].text == "--git-path" || c[k].text.starts_with("--parseopt") ||
          c[k].text == "--sq-quote")
        return std::nullopt;
    }
    use.reads_place = true;
    return use;
  }
  if (sub == "stash") {
    // A bare "git stash" saves and clears the working changes, so the list or show action must be
    // spelled out.
    if (first >= c.size()) return std::nullopt;
    if (c[first].text != "list" && c[first].text != "show") return std::nullopt;
    // Scanning begins after the action word; otherwise "list" or "show" would count as an operand
    // and be reported as a path.
    auto o = scan_options(c, first + 1, kLogSpec);
    if (!o) return std::nullopt;
    return operand_words(*o);
  }
  if (sub == "reflog") {
    std::size_t from = first;
    // The action word is optional here, since git shows the log by default. In "git reflog show
    // main" scanning starts at "main"; in "git reflog main" it starts at the same word without a
    // skip.
    if (from < c.size() && c[from].text == "show")
      ++from;
    else if (from < c.size() && !c[from].text.starts_with('-') &&
             (c[from].text == "expire" || c[from].text == "delete" || c[from].text == "exists"))
      return std::nullopt;
    auto o = scan_options(c, from, kLogSpec);
    if (!o) return std::nullopt;
    return operand_words(*o);
  }
  if (sub == "branch") {
    static const OptionSpec spec{
        .flags = "arvlqi",
        .longs =
            "list,all,remotes,verbose,show-current,no-color,color,color=,column,column=,no-column,"
            "ignore-case,omit-empty,merged,no-merged,contains,no-contains,points-at,abbrev=,no-"
            "abbrev,sort=,format=,merged=,no-merged=,contains=,no-contains=,points-at=",
        .long_valued = "sort,format"};
    auto o = scan_options(c, first, spec);
    if (!o) return std::nullopt;
    // These options make the operands patterns or commits to filter by. Options that merely widen
    // or format the list are not counted: "git branch --list topic" passes, while "git branch -a
    // topic" is refused.
    const bool listing = o->has("-l") || o->has("--list") || o->has("-v") || o->has("--verbose") ||
                         o->has("--merged") || o->has("--no-merged") || o->has("--contains") ||
                         o->has("--no-contains") || o->has("--points-at");
    // Checked apart from the listing test, so names next to --show-current are refused even when
    // --list is given too.
    if (o->has("--show-current") && !o->operands.empty()) return std::nullopt;
    if (!o->operands.empty() && !listing) return std::nullopt;  // "git branch name" makes a branch
    use.reads_place = true;
    return use;
  }
  if (sub == "tag") {
    static const OptionSpec spec{
        .flags = "li",
        .attached = "n",
        .longs =
            "list,sort=,format=,contains,contains=,no-contains,no-contains=,merged,merged=,no-"
            "merged,no-merged=,points-at,points-at=,column,column=,no-column,color,color=,ignore-"
            "case,omit-empty",
        .long_valued = "sort,format"};
    auto o = scan_options(c, first, spec);
    if (!o) return std::nullopt;
    // The same rule as for branch: a bare name creates a tag. "git tag v1" is refused, "git tag -l
    // v1" passes, and "git tag" with no operands lists.
    const bool listing = o->has("-l") || o->has("--list") || o->has("-n") || o->has("--contains") ||
                         o->has("--no-contains") || o->has("--merged") || o->has("--no-merged") ||
                         o->has("--points-at");
    if (!o->operands.empty() && !listing) return std::nullopt;
    use.reads_place = true;
    return use;
  }
  if (sub == "remote") {
    // With no further words git prints the remotes' names from the configuration.
    if (first >= c.size()) {
      use.reads_place = true;
      return use;
    }
    auto r = rest(first);
    // Each remaining word must be the verbose flag. A single other word, as in "git remote -v
    // update", fails the test, and since the first word is then not get-url the command is
    // refused.
    if (std::all_of(r.begin(), r.end(),
                    [](const Word& w) { return w.text == "-v" || w.text == "--verbose"; })) {
      use.reads_place = true;
      return use;
    }
    // Prints a configured URL without contacting the remote. Words without a dash are remote
    // names, not files, so they are not reported as paths.
    if (c[first].text == "get-url") {
      for (std::size_t k = first + 1; k < c.size(); ++k)
        if (c[k].text.starts_with('-') && c[k].text != "--push" && c[k].text != "--all")
          return std::nullopt;
      use.reads_place = true;
      return use;
    }
    return std::nullopt;  // "remote show" asks the remote
  }
  if (sub == "config") {
    // Every form that sets, adds, renames or removes writes the configuration, whatever words
    // follow: only the reading actions with the operands they take are read-only. "get" and
    // "list" are actions of newer gits only as the first word; an older git takes them as a key.
    std::string action;
    // Words that are not options. Their number, together with the action, decides between reading
    // and writing, so the verdict has to wait until the whole line has been walked.
    std::vector<std::size_t> operands;
    std::size_t k = first;
    if (k < c.size() && (c[k].text == "get" || c[k].text == "list")) return std::nullopt;
    for (; k < c.size(); ++k) {
      const std::string& t = c[k].text;
      if (t == "-l" || t == "--list" || t == "--get" || t == "--get-all" || t == "--get-regexp") {
        // At most one action is accepted; even the same one given twice is refused.
        if (!action.empty()) return std::nullopt;
        // Both spellings are stored as "--list", so the test after the loop needs just one.
        action = t == "-l" ? "--list" : t;
      } else if (t == "--local" || t == "--worktree" || t == "--show-origin" ||
                 t == "--show-scope" || t == "--name-only" || t == "--includes" ||
                 t == "--no-includes" || t == "-z" || t == "--null" || t == "--bool" ||
                 t == "--int" || t == "--bool-or-int" || t == "--path" ||
                 t.starts_with("--type=") || t.starts_with("--default=")) {
        continue;
      } else if (t.starts_with('-')) {
        // --global and --system read the home's and the system's files; --file and --blob
        // other files; the rest write.
        return std::nullopt;
      } else {
        operands.push_back(k);
      }
    }
    const std::size_t n = operands.size();
    // Without an action, one operand reads a key and two set it: "git config user.name" passes,
    // "git config user.name Ann" is refused. The --get forms may take a second operand, a pattern
    // that filters values, so there two still read. --list takes none.
    const bool reads = (action.empty() && n == 1) || (action == "--list" && n == 0) ||
                       ((action == "--get" || action == "--get-all" || action == "--get-regexp") &&
                        (n == 1 || n == 2));
    if (!reads) return std::nullopt;
    use.reads_place = true;
    return use;
  }
  // Reached by subcommands that have no branch of their own; the name must match exactly.
  for (const auto& s : git_subs()) {
    if (s.name != sub) continue;
    auto o = scan_options(c, first, s.spec);
    // An option outside the row's lists refuses the whole command, whatever else it contains.
    if (!o) return std::nullopt;
    if (sub == "grep") {
      // The first operand is the pattern unless -e or -f gave one.
      bool given = o->has("-e") || o->has("-f") || o->has("--file");
      std::vector<std::size_t> paths = o->operands;
      // In "git grep foo src" the word foo is dropped and src is reported; in "git grep -e foo
      // src" the operands are kept as they are. The emptiness test matters because erasing from an
      // empty vector is undefined.
      if (!given && !paths.empty()) paths.erase(paths.begin());
      for (auto k : paths) use.paths.push_back(k);
      // The pattern file is itself read, so its name is reported along with the searched paths.
      for (std::string_view opt : {"-f", "--file"})
        if (auto f = o->value_word(opt)) use.option_paths.push_back(*f);
      use.reads_place = true;
      return use;
    }
    if (sub == "blame") {
      // The values of these options name files that git opens in addition to the blamed one, which
      // arrives as an operand.
      for (std::string_view opt : {"--contents", "-S", "--ignore-revs-file"})
        if (auto v = o->value_word(opt)) use.option_paths.push_back(*v);
    }
    // Exclude patterns are loaded from the named file, so it counts as read too.
    if (sub == "ls-files")
      for (std::string_view opt : {"-X", "--exclude-from"})
        if (auto v = o->value_word(opt)) use.option_paths.push_back(*v);
    // In batch mode the object names come from standard input and not from the command line.
    if (sub == "cat-file" && (o->has("--batch") || o->has("--batch-check"))) use.reads_input = true;
    return operand_words(*o);
  }
  // Any subcommand with neither a branch nor a row, such as commit or push, ends here.
  return std::nullopt;
}

}  // namespace velk::shell_read
