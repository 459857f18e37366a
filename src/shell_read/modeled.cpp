// The options the reader models for the programs whose options can run a command, write a file
// elsewhere or change what runs (git, tar, zip, make, npm, npx, rsync, pip, cargo, go). Each
// table admits only what it names: an option, a subcommand or a spelling it does not name leaves
// the line not understood, so a new way to run a command through one of them is never taken for
// a harmless one.
#include <algorithm>
#include <array>

#include "shell_read/programs.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

namespace {

// A word from an expansion may become an option when it is expanded ("$opts").
bool may_become_option(const Word& w) {
  // Only a word whose first letter is unknown can turn into an option: "$f" may become "-x", but
  // "src/$f" keeps its "s". A word such as "-$x" already starts with a dash, and the scan of its
  // letters deals with it.
  return !w.literal() && (w.text.empty() || w.text[0] == '$' || w.text[0] == '`');
}

// The first option word of words[from..] that `spec` does not model, as written; none when every
// one is modeled. Unlike scan_options, values may come from expansions: what an option does does
// not change with its value.
std::optional<std::string> first_unmodeled(const std::vector<Word>& words, std::size_t from,
                                           const OptionSpec& spec) {
  // An option that takes a separate value moves `i` past that value, so the value is not judged
  // itself. In "git commit -m "$msg"" the "$msg" is skipped with its "-m", while "git add "$msg""
  // is refused.
  for (std::size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& t = w.text;
    // This applies to operands as well, quoted or not, because quoting does not stop a value from
    // starting with a dash. Writing "--" before the expansion avoids it, as the scan ends there.
    if (may_become_option(w)) return t;
    // A lone "-" is an operand, by custom standard input or output.
    const bool dashed = t.size() > 1 && t[0] == '-';
    if (!dashed) {
      // For programs that start another program, the words from the first operand on belong to
      // that one and must not be held against this table.
      if (spec.first_operand_ends) return std::nullopt;
      continue;
    }
    // Where an expansion starts: what stands from there on may be any letters.
    const std::size_t lit = w.literal() ? t.size() : std::min(t.size(), t.find_first_of("$`"));
    // Everything after "--" is an operand, even a word that starts with a dash or an expansion.
    if (t == "--") return std::nullopt;
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      // The name must be fully written out, though the value need not be. In "--depth=$n" the "="
      // is at 7 and the expansion at 8, so it passes; in "--de$x" the expansion starts inside the
      // name and the word is returned.
      if (lit < std::min(eq, t.size())) return t;
      const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        // An attached value is accepted for names in `long_valued` and for entries of `longs` that
        // end in "=". With "track" and "track=" both listed, "--track" and "--track=direct" pass;
        // with "force" alone, "--force=x" does not.
        if (!in_list(spec.long_valued, name) && !in_list(spec.longs, name + "=")) return t;
      } else if (in_list(spec.long_valued, name)) {
        // The next word is the value. When it is the last word, `i` only moves past the end and
        // the loop stops.
        ++i;
      } else if (!in_list(spec.longs, name)) {
        return t;
      }
      continue;
    }
    // Matches options such as "-5" where the table allows them; the text has at least one byte
    // after the dash, so the range is not empty.
    if (spec.numbers &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    // A cluster is read letter by letter until one of them takes a value. In "-am" the "a" is a
    // flag and the "m" is last, so the next word is its value; in "-mfix" the rest, "fix", is the
    // value and the scan of the word stops.
    for (std::size_t k = 1; k < t.size(); ++k) {
      // An expansion in the place of a letter could be any option: "-a$x" is returned. "-m$x"
      // passes, because "m" takes the rest of the word before the scan gets that far.
      if (k >= lit) return t;
      const char c = t[k];
      // Flags are looked up first, so a letter that a table lists as both flag and valued counts
      // as a flag, and the word after it is then judged on its own.
      if (spec.flags.find(c) != std::string_view::npos) continue;
      if (spec.valued.find(c) != std::string_view::npos) {
        if (k + 1 == t.size()) ++i;
        break;
      }
      // A value that can only be attached does not use up the next word: with "j" listed so, "-j4"
      // is one option and in "-j all" the "all" is an operand.
      if (spec.attached.find(c) != std::string_view::npos) break;
      return t;
    }
  }
  return std::nullopt;
}

struct Sub {
  std::string_view names;  // comma-separated: a subcommand and its aliases
  OptionSpec spec;
};

// The result points into the given table, so that table has to outlive it; git_subs returns a
// static one. An entry such as "fetch,pull" is found under either name.
const Sub* find_sub(const std::vector<Sub>& table, std::string_view name) {
  for (const auto& s : table)
    if (in_list(s.names, name)) return &s;
  return nullptr;
}

// ---- git ---------------------------------------------------------------------------------------

// Left out on purpose: anything that names a program, a hook template, a configuration or an
// editor (-c, --exec, --upload-pack, -u, -x, --template, -O, -e, -i for rebase, alias names).
const std::vector<Sub>& git_subs() {
  // When adding an option that takes its value in a separate word, list it in `valued` or
  // `long_valued`. Under `flags` or `longs` its value would be judged as a word of its own, and a
  // value that starts with a dash would be refused. A long option whose value is optional goes in
  // `longs` twice, bare and with "=".
  static const std::vector<Sub> table = {
      {"add",
       {.flags = "nvfApuN",
        .longs = "dry-run,verbose,force,all,no-all,update,intent-to-add,refresh,ignore-errors,"
                 "ignore-missing,no-ignore-removal,ignore-removal,renormalize,sparse,chmod=,"
                 "pathspec-file-nul,patch",
        .long_valued = "chmod,pathspec-from-file"}},
      {"commit",
       {.flags = "aqvsnp",
        .valued = "mFCct",
        .attached = "u",
        .longs = "all,patch,quiet,verbose,signoff,no-verify,no-edit,amend,allow-empty,allow-empty-"
                 "message,dry-run,short,branch,porcelain,long,null,reset-author,no-status,status,"
                 "include,only,no-post-rewrite,untracked-files,untracked-files=",
        .long_valued = "message,file,reuse-message,reedit-message,template,author,date,cleanup,"
                       "trailer,fixup,squash"}},
      {"checkout",
       {.flags = "qfmpt",
        .valued = "bB",
        .longs = "quiet,force,merge,detach,track,track=,no-track,ours,theirs,patch,ignore-skip-"
                 "worktree-bits,recurse-submodules,no-recurse-submodules,progress,no-progress,"
                 "overwrite-ignore,no-overwrite-ignore,guess,no-guess",
        .long_valued = "orphan,conflict,pathspec-from-file"}},
      {"switch",
       {.flags = "dfmqt",
        .valued = "cC",
        .longs = "detach,force,discard-changes,merge,quiet,guess,no-guess,track,track=,no-track,"
                 "progress,no-progress,ignore-other-worktrees,recurse-submodules,no-recurse-"
                 "submodules",
        .long_valued = "create,force-create,orphan,conflict"}},
      {"restore",
       {.flags = "pWSqm",
        .valued = "s",
        .longs = "staged,worktree,patch,quiet,progress,no-progress,ours,theirs,merge,ignore-"
                 "unmerged,overlay,no-overlay,recurse-submodules,no-recurse-submodules,ignore-skip-"
                 "worktree-bits",
        .long_valued = "source,conflict,pathspec-from-file"}},
      {"reset",
       {.flags = "qpN",
        .longs = "soft,mixed,hard,merge,keep,quiet,no-quiet,patch,recurse-submodules,no-recurse-"
                 "submodules,intent-to-add,refresh,no-refresh"}},
      {"rm",
       {.flags = "fnrq",
        .longs = "force,dry-run,cached,ignore-unmatch,quiet,sparse,pathspec-file-nul",
        .long_valued = "pathspec-from-file"}},
      {"mv", {.flags = "fkvn", .longs = "force,dry-run,verbose,sparse"}},
      {"init",
       {.flags = "q",
        .valued = "b",
        .longs = "quiet,bare,shared,shared=",
        .long_valued = "initial-branch,object-format"}},
      {"clone",
       {.flags = "lsqvn",
        .valued = "bo",
        .longs = "quiet,verbose,progress,no-checkout,bare,mirror,local,no-local,no-hardlinks,"
                 "shared,single-branch,no-single-branch,no-tags,recurse-submodules,shallow-"
                 "submodules,no-shallow-submodules,sparse",
        .long_valued = "branch,origin,depth,filter,shallow-since,shallow-exclude"}},
      {"fetch,pull",
       {.flags = "aqvpPtfrn",
        .valued = "j",
        .longs = "all,append,prune,prune-tags,tags,no-tags,force,keep,multiple,quiet,verbose,"
                 "progress,no-progress,dry-run,unshallow,update-shallow,atomic,set-upstream,"
                 "recurse-submodules,recurse-submodules=,no-recurse-submodules,refetch,write-"
                 "fetch-head,no-write-fetch-head,prefetch,show-forced-updates,no-show-forced-"
                 "updates,rebase,rebase=,no-rebase,ff,no-ff,ff-only,squash,no-squash,commit,no-"
                 "commit,autostash,no-autostash,stat,no-stat,no-edit,no-verify,verify",
        .long_valued = "depth,deepen,jobs,shallow-since,shallow-exclude,filter"}},
      {"push",
       {.flags = "fnquv",
        .valued = "o",
        .longs = "all,mirror,tags,follow-tags,force,force-with-lease,force-with-lease=,dry-run,"
                 "porcelain,delete,prune,quiet,verbose,progress,no-progress,no-verify,verify,set-"
                 "upstream,atomic,no-atomic,thin,no-thin,force-if-includes",
        .long_valued = "push-option"}},
      {"merge",
       {.flags = "qvn",
        .valued = "mX",
        .longs = "commit,no-commit,no-edit,ff,no-ff,ff-only,squash,no-squash,stat,no-stat,verify,"
                 "no-verify,abort,continue,quit,autostash,no-autostash,allow-unrelated-histories,"
                 "progress,no-progress,signoff,log,log=,no-log",
        .long_valued = "strategy-option,message,file,cleanup,into-name"}},
      {"rebase",
       {.flags = "qvfn",
        .longs = "continue,abort,skip,quit,keep-base,autostash,no-autostash,autosquash,no-"
                 "autosquash,force-rebase,no-ff,fork-point,no-fork-point,update-refs,no-update-"
                 "refs,committer-date-is-author-date,reset-author-date,ignore-date,signoff,stat,"
                 "no-stat,verify,no-verify,quiet,verbose,root",
        .long_valued = "onto,strategy-option,empty"}},
      {"stash",
       {.flags = "upaqk",
        .valued = "m",
        .longs = "include-untracked,keep-index,no-keep-index,all,quiet,index,staged,patch",
        .long_valued = "message,pathspec-from-file"}},
      {"branch",
       {.flags = "dDmMcCfarvlqt",
        .valued = "u",
        .longs = "delete,move,copy,force,all,remotes,list,verbose,quiet,track,track=,no-track,"
                 "unset-upstream,create-reflog,show-current,no-color,color,color=,merged,no-merged,"
                 "contains,no-contains,ignore-case",
        .long_valued = "set-upstream-to,sort,format,points-at"}},
      {"tag",
       {.flags = "adfl",
        .valued = "mF",
        .attached = "n",
        .longs = "annotate,delete,force,list,no-sign,contains,merged,ignore-case",
        .long_valued = "message,file,sort,format,points-at"}},
      {"remote",
       {.flags = "vf",
        .valued = "tm",
        .longs = "verbose,fetch,mirror,mirror=,tags,no-tags,push,add,delete,all"}},
      {"cherry-pick,revert",
       {.flags = "nxs",
        .valued = "m",
        .longs = "continue,abort,skip,quit,no-commit,signoff,ff,allow-empty,allow-empty-message,"
                 "keep-redundant-commits,no-edit",
        .long_valued = "mainline,strategy-option"}},
      {"apply",
       {.flags = "Rv3zN",
        .valued = "pC",
        .longs = "check,stat,numstat,summary,index,cached,reverse,reject,3way,recount,unidiff-"
                 "zero,allow-empty,verbose,quiet,intent-to-add",
        .long_valued = "whitespace,exclude,include,directory"}},
      {"clean", {.flags = "dfnqxX", .valued = "e", .longs = "dry-run,quiet,force", .long_valued = "exclude"}},
      {"gc,prune",
       {.flags = "nvq",
        .longs = "aggressive,auto,prune,prune=,no-prune,quiet,force,dry-run,verbose,expire="}},
      {"archive",
       {.flags = "lv0123456789",
        .longs = "list,verbose,worktree-attributes",
        .long_valued = "format,prefix,output,remote,add-file"}},
      {"config",
       {.flags = "lz",
        .longs = "global,system,local,worktree,unset,unset-all,add,replace-all,get,get-all,get-"
                 "regexp,list,bool,int,bool-or-int,path,null,name-only,show-origin,show-scope,"
                 "includes,no-includes",
        .long_valued = "type,default"}},
  };
  return table;
}

// Accepts git in its reading forms, then its global options, then the subcommand and its options
// against the table. The result is the first word not modeled, or a short description of the
// subcommand.
std::optional<std::string> git_unmodeled(const std::vector<Word>& w) {
  // This has to come first: subcommands that are not in the table are accepted only through it.
  if (git_read_only_use(w)) return std::nullopt;
  std::size_t i = 1;
  for (; i < w.size(); ++i) {
    const std::string& t = w[i].text;
    // Checked before the dash, since an expansion here could be a global option such as "-c" as
    // well as a subcommand.
    if (may_become_option(w[i])) return t;
    if (!t.starts_with('-')) break;
    // Global options have to be literal throughout, so "--git-dir=$d" is refused here. A folder in
    // a word of its own, as in "-C "$d"", passes because the next step skips it unread.
    if (!w[i].literal()) return t;
    if (t == "-C" || t == "--git-dir" || t == "--work-tree") {
      ++i;
      continue;
    }
    if (t.starts_with("--git-dir=") || t.starts_with("--work-tree=") || t == "--no-pager" ||
        t == "-P" || t == "--no-optional-locks" || t == "--literal-pathspecs" ||
        t == "--glob-pathspecs" || t == "--noglob-pathspecs" || t == "--icase-pathspecs" ||
        t == "--no-replace-objects" || t == "--bare")
      continue;
    return t;  // -c, --config-env, --exec-path, -p and every other
  }
  // Only global options and no subcommand: there is nothing left to refuse.
  if (i >= w.size()) return std::nullopt;
  // Catches a subcommand that is only partly known, such as "st$x", which cannot be looked up.
  if (!w[i].literal()) return w[i].text;
  const Sub* sub = find_sub(git_subs(), w[i].text);
  if (!sub) {
    // A subcommand read only in its reading forms: its options, one of which is not one of them.
    std::string what = "git " + w[i].text;
    // Operands are left out of the message: an unlisted "git foo -a b" is reported as "git foo
    // -a".
    for (std::size_t k = i + 1; k < w.size(); ++k)
      if (w[k].text.starts_with('-')) what += " " + w[k].text;
    return what;
  }
  // The subcommand's options start right after it, and its spec decides which of them take values.
  return first_unmodeled(w, i + 1, sub->spec);
}

// ---- npm and npx -------------------------------------------------------------------------------

// Not -g (installs outside the project), -c/--call, --script-shell, --node-options, --prefix,
// --userconfig and the other settings that name a program or a place.
const OptionSpec kNpmOptions{
    .flags = "DSEOPBysqdv",
    .valued = "w",
    .longs = "save,save-dev,save-optional,save-exact,save-peer,save-prod,no-save,production,"
             "legacy-peer-deps,strict-peer-deps,no-audit,audit,no-fund,fund,silent,quiet,verbose,"
             "ignore-scripts,force,prefer-offline,prefer-online,offline,workspaces,include-"
             "workspace-root,if-present,dry-run,json,parseable,long,all,package-lock-only,no-"
             "package-lock,install-links,yes,no,no-color,no-progress,foreground-scripts,version,"
             "help,omit=,include=,loglevel=,workspace=,depth=,color=,progress=,install-strategy=",
    .long_valued = "omit,include,loglevel,workspace,depth,install-strategy"};

// One option table serves npm's options both before and after the subcommand; only "exec" and its
// alias "x" change it.
std::optional<std::string> npm_unmodeled(const std::vector<Word>& w) {
  static const std::string_view kSubs =
      "install,i,in,ins,inst,insta,instal,isnt,isnta,isntal,add,ci,clean-install,install-clean,"
      "uninstall,remove,rm,r,un,unlink,update,up,upgrade,test,t,tst,run,run-script,rum,urn,start,"
      "stop,restart,ls,list,ll,la,outdated,audit,exec,x,pack,prune,dedupe,ddp,view,v,info,show,"
      "explain,why,fund,help";
  std::size_t i = 1;
  // Each leading option is checked alone, so a separate value is not skipped. "npm
  // --loglevel=silent ci" passes, while in "npm --loglevel silent ci" the word "silent" is taken
  // for the subcommand and refused as "npm silent".
  for (; i < w.size() && w[i].text.starts_with('-'); ++i)
    if (auto bad = first_unmodeled(std::vector<Word>{w[0], w[i]}, 1, kNpmOptions)) return bad;
  if (i >= w.size()) return std::nullopt;
  // A word such as "$cmd" does not start with a dash, so it ends the loop above and is refused
  // here.
  if (!w[i].literal()) return w[i].text;
  const std::string& sub = w[i].text;
  if (!in_list(kSubs, sub)) return "npm " + sub;
  // A copy, so that the changes for "exec" stay out of the shared table.
  OptionSpec spec = kNpmOptions;
  // What follows the package to run is that program's own.
  if (sub == "exec" || sub == "x") {
    // "-p" and "--package" take a value here. It must be skipped, or the package's name would
    // count as the first operand and end the scan too early: in "npm exec -p a b -z" the scan ends
    // at "b", and "-z" is left to that program.
    spec.valued = "wp";
    spec.long_valued = "omit,include,loglevel,workspace,depth,install-strategy,package";
    spec.first_operand_ends = true;
  }
  return first_unmodeled(w, i + 1, spec);
}

std::optional<std::string> npx_unmodeled(const std::vector<Word>& w) {
  // There is no subcommand, so the scan starts at the first word. Options count only up to the
  // first operand: "npx -c x" is refused, while in "npx tool -c x" the "-c" goes to the tool.
  return first_unmodeled(w, 1,
                         {.flags = "yq",
                          .valued = "p",
                          .longs = "yes,no,quiet,version,help",
                          .long_valued = "package",
                          .first_operand_ends = true});
}

// ---- the rest ----------------------------------------------------------------------------------

// Not --to-command, --checkpoint-action, -I/--use-compress-program, -F/--info-script,
// --new-volume-script, --rmt-command, --rsh-command.
const OptionSpec kTar{
    .flags = "AcdrtuxzjJZavwkmopPhOSWUliMB",
    .valued = "fCTXbNHVgK",
    .longs = "create,extract,get,list,append,update,diff,compare,delete,verbose,gzip,gunzip,"
             "ungzip,bzip2,xz,lzma,zstd,lzip,lzop,compress,uncompress,auto-compress,no-auto-"
             "compress,keep-old-files,keep-newer-files,skip-old-files,overwrite,overwrite-dir,no-"
             "overwrite-dir,unlink-first,recursive-unlink,remove-files,preserve-permissions,same-"
             "permissions,no-same-permissions,preserve-order,same-order,same-owner,no-same-owner,"
             "numeric-owner,touch,dereference,hard-dereference,to-stdout,sparse,ignore-zeros,"
             "ignore-failed-read,one-file-system,absolute-names,verify,wildcards,no-wildcards,"
             "wildcards-match-slash,no-wildcards-match-slash,anchored,no-anchored,ignore-case,no-"
             "ignore-case,recursion,no-recursion,null,no-null,exclude-vcs,exclude-vcs-ignores,"
             "exclude-backups,exclude-caches,exclude-caches-all,exclude-caches-under,totals,"
             "totals=,show-transformed-names,show-stored-names,full-time,utc,checkpoint,"
             "checkpoint=,xattrs,no-xattrs,acls,no-acls,selinux,no-selinux,occurrence,"
             "occurrence=,backup,backup=,incremental,help,version",
    .long_valued = "directory,file,files-from,exclude-from,exclude,strip-components,format,owner,"
                   "group,mode,mtime,transform,xform,newer,after-date,newer-mtime,blocking-factor,"
                   "record-size,label,suffix,listed-incremental,index-file,sort,warning,level,"
                   "quoting-style"};

// Both spellings of tar's options go through the same table, the old one after a dash is put
// before it.
std::optional<std::string> tar_unmodeled(const std::vector<Word>& w) {
  // "tar czf a.tgz src": the first word bundles options without a dash.
  if (w.size() > 1 && w[1].literal() && !w[1].text.empty() && !w[1].text.starts_with('-')) {
    // In "tar czf a.tgz src" the word becomes "-czf": "c" and "z" are flags, and "f" is the last
    // letter, so "a.tgz" is skipped as its value. The change is made on a copy, and a refused
    // bundle is therefore reported with the dash.
    std::vector<Word> dashed = w;
    dashed[1].text = "-" + dashed[1].text;
    // The added dash gets its own zero byte, which keeps `quoted` as long as `text`.
    dashed[1].quoted = std::string(1, 0) + dashed[1].quoted;
    return first_unmodeled(dashed, 1, kTar);
  }
  return first_unmodeled(w, 1, kTar);
}

// Not -T/-TT/--unzip-command (runs a program), -m/--move (removes the files it adds), -O (an
// archive elsewhere).
const OptionSpec kZip{
    .flags = "rqvjudgyDX0123456789lAJFSoe",
    .valued = "xibnPtZ",
    .longs = "recurse-paths,quiet,verbose,junk-paths,update,freshen,delete,grow,symlinks,no-dir-"
             "entries,filesync,display-dots,display-bytes,display-counts,help,version",
    .long_valued = "exclude,include,suffixes,temp-path,compression-method"};

// Not -E/--eval.
const OptionSpec kMake{
    .flags = "BbdeiknpqrRsStwvL",
    .valued = "CfIoW",
    .attached = "jlO",
    .longs = "always-make,environment-overrides,ignore-errors,keep-going,no-keep-going,stop,dry-"
             "run,just-print,recon,print-data-base,question,no-builtin-rules,no-builtin-variables,"
             "silent,quiet,no-silent,touch,trace,version,help,print-directory,no-print-directory,"
             "warn-undefined-variables,check-symlink-times,jobs,jobs=,load-average,load-average=,"
             "output-sync,output-sync=,debug,debug=",
    .long_valued = "directory,file,makefile,include-dir,old-file,assume-old,new-file,assume-new,"
                   "what-if"};

// Not -e/--rsh, --rsync-path, -M/--remote-option, --log-file, --write-batch, --only-write-batch.
const OptionSpec kRsync{
    .flags = "vqcarRbulLkKHpEAXogDtOJnWxyzPhimSC08",
    .valued = "TBf",
    .longs = "verbose,quiet,checksum,archive,recursive,relative,no-relative,backup,update,links,"
             "copy-links,copy-unsafe-links,safe-links,hard-links,perms,executability,acls,xattrs,"
             "owner,group,devices,specials,times,omit-dir-times,dry-run,whole-file,one-file-"
             "system,existing,ignore-existing,remove-source-files,delete,delete-before,delete-"
             "during,delete-delay,delete-after,delete-excluded,ignore-errors,force,partial,"
             "progress,stats,human-readable,itemize-changes,compress,from0,size-only,prune-empty-"
             "dirs,no-perms,no-owner,no-group,no-times,inplace,append,mkpath,numeric-ids,list-"
             "only,no-motd,cvs-exclude,sparse,fuzzy,delay-updates,copy-dirlinks,keep-dirlinks,no-"
             "inc-recursive,8-bit-output,help,version",
    .long_valued = "exclude,include,filter,exclude-from,include-from,files-from,chmod,timeout,"
                   "contimeout,bwlimit,max-size,min-size,partial-dir,backup-dir,suffix,temp-dir,"
                   "compress-level,out-format,info,port"};

// pip: installing what the project declares. Not -t/--target, --prefix, --root (elsewhere),
// --config-settings, --global-option (options for the build that can name programs).
std::optional<std::string> pip_unmodeled(const std::vector<Word>& w, std::size_t from) {
  // `from` is the index of the subcommand: 1 for "pip install", 3 for "python -m pip install".
  // "--version" and "-V" are listed among the subcommands because they can stand in that place;
  // another option there is refused, so "pip -q install x" gives "pip -q".
  static const std::string_view kSubs =
      "install,uninstall,list,show,freeze,check,download,wheel,help,--version,-V";
  std::size_t i = from;
  if (i >= w.size()) return std::nullopt;
  if (!w[i].literal()) return w[i].text;
  if (!in_list(kSubs, w[i].text)) return "pip " + w[i].text;
  // All subcommands share this one set, so an option is accepted even where the subcommand at hand
  // has no use for it.
  return first_unmodeled(w, i + 1,
                         {.flags = "qvUyIe",
                          .valued = "rcei",
                          .longs = "quiet,verbose,upgrade,user,no-deps,pre,no-cache-dir,require-"
                                   "hashes,force-reinstall,ignore-installed,no-build-isolation,"
                                   "editable,yes,outdated,uptodate,break-system-packages,"
                                   "disable-pip-version-check,no-input,help",
                          .long_valued = "requirement,constraint,index-url,extra-index-url,"
                                         "upgrade-strategy,format,progress-bar,timeout,retries,"
                                         "only-binary,no-binary"});
}

// cargo: building and testing the project. Not --config, -Z, --target-dir elsewhere.
std::optional<std::string> cargo_unmodeled(const std::vector<Word>& w) {
  // The subcommand has to be the first word after "cargo". A toolchain prefix is not in the list,
  // so "cargo +nightly build" is refused as "cargo +nightly".
  static const std::string_view kSubs =
      "build,b,check,c,test,t,run,r,bench,doc,d,fmt,clippy,fetch,clean,tree,update,metadata,"
      "version,help,--version,-V";
  if (w.size() < 2) return std::nullopt;
  if (!w[1].literal()) return w[1].text;
  if (!in_list(kSubs, w[1].text)) return "cargo " + w[1].text;
  // Operands do not end this scan, but "--" does: in "cargo test -- --nocapture" the last word
  // goes to the test program and is not judged.
  return first_unmodeled(
      w, 2,
      {.flags = "qvr",
       .valued = "jpF",
       .longs = "release,all-features,no-default-features,workspace,all,locked,offline,frozen,"
                "quiet,verbose,lib,bins,tests,benches,examples,all-targets,no-run,no-fail-fast,"
                "doc,check,help",
       .long_valued = "features,jobs,package,bin,example,test,bench,target,profile,message-"
                      "format,manifest-path,color,exclude"});
}

// go: its flags take one dash and a whole name. Not -toolexec, -exec, -ldflags, -gcflags,
// -asmflags, -overlay, -modfile elsewhere, -o (writes where it says).
std::optional<std::string> go_unmodeled(const std::vector<Word>& w) {
  static const std::string_view kSubs = "build,test,vet,run,fmt,mod,version,env,list,doc,help";
  // Whole names, compared without their dashes. An attached value is not looked at, so "-v=true"
  // passes as "v".
  static const std::string_view kFlags =
      "v,x,n,a,race,cover,short,failfast,json,trimpath,benchmem,m,u,json,modcacherw";
  // Names that take a value, either after "=" or in the next word.
  static const std::string_view kValued =
      "run,count,timeout,tags,mod,p,bench,benchtime,cpu,covermode,coverpkg,parallel,shuffle,"
      "skip,list,f";
  if (w.size() < 2) return std::nullopt;
  if (!w[1].literal()) return w[1].text;
  if (!in_list(kSubs, w[1].text)) return "go " + w[1].text;
  std::size_t i = 2;
  // "mod" needs a second word from this list: "go mod tidy" goes on to the flags after it, while
  // "go mod" alone and "go mod edit" are refused.
  if (w[1].text == "mod") {
    if (i >= w.size() || !in_list("download,tidy,verify,graph,why", w[i].text))
      return "go mod";
    ++i;
  }
  // first_unmodeled cannot be used here, as it would read "-race" as the letters r, a, c and e.
  for (; i < w.size(); ++i) {
    const Word& x = w[i];
    if (may_become_option(x)) return x.text;
    std::string_view t = x.text;
    if (t == "--") return std::nullopt;
    if (!t.starts_with('-')) {
      // For the other subcommands the scan goes on after an operand, so in "go test ./... -v" the
      // "-v" is still checked.
      if (w[1].text == "run") return std::nullopt;  // the program's own arguments follow
      continue;
    }
    // One dash or two mean the same to go: "-count=1" and "--count=1" both leave the name "count".
    t.remove_prefix(t.starts_with("--") ? 2 : 1);
    const std::size_t eq = t.find('=');
    // As with the other programs, only the name has to be known: "-run=$t" passes and "-$x" is
    // returned. Without an "=", the whole text is the name.
    if (!x.literal() && t.substr(0, eq).find_first_of("$`") != std::string_view::npos)
      return x.text;
    const std::string_view name = t.substr(0, eq);
    if (in_list(kValued, name)) {
      // In "-run TestA" the next word is the value and is skipped; with "=" it is already in this
      // word.
      if (eq == std::string_view::npos) ++i;
      continue;
    }
    if (in_list(kFlags, name)) continue;
    return x.text;
  }
  return std::nullopt;
}

// The index of git's subcommand, after its global options.
std::size_t git_sub_index(const std::vector<Word>& w) {
  // The four options with a separate value move past it, so in "git -C sub config a b" the result
  // is 3. With no subcommand the result is the number of words or one more, so callers must
  // compare it with the size before using it.
  std::size_t i = 1;
  for (; i < w.size() && w[i].text.starts_with('-'); ++i)
    if (w[i].text == "-C" || w[i].text == "-c" || w[i].text == "--git-dir" ||
        w[i].text == "--work-tree")
      ++i;
  return i;
}

// A path where a program keeps settings or hooks that make it run a command.
std::string settings_of(std::string_view path) {
  // A plain search in the text, so "/p/.git/hooks/pre-commit", "~/.gitconfig" and "sub/.npmrc"
  // match wherever they are. The result has to be spelled as Run::name gives it, because
  // settings_then_use compares the two.
  if (path.find(".git/") != std::string_view::npos ||
      path.find("gitconfig") != std::string_view::npos)
    return "git";
  if (path.find("npmrc") != std::string_view::npos) return "npm";
  return {};
}

}  // namespace

std::optional<std::string> settings_then_use(const Reading& reading) {
  // One pass over the runs in order, remembering whose settings may have changed so far. The
  // result is the first run of a program already on the list, so "git config a b; git status" is
  // reported at its second command.
  std::vector<std::string> written;  // programs whose settings an earlier command changed
  // An empty name means that a path holds no settings, and a name already listed is not added
  // again.
  auto note = [&](std::string program) {
    if (!program.empty() &&
        std::find(written.begin(), written.end(), program) == written.end())
      written.push_back(std::move(program));
  };
  for (const Run& run : reading.runs) {
    const std::string name = run.name();
    // The check comes before this run's own changes are noted, so a single "git config a b" is not
    // reported, while a second git command after it is.
    if (!name.empty() && std::find(written.begin(), written.end(), name) != written.end())
      return name + " runs after its settings were changed";
    const auto& w = run.words;
    if (name == "git") {
      const std::size_t sub = git_sub_index(w);
      // A reading form of "git config" changes nothing and is not noted. The index is compared
      // first, since there may be no subcommand.
      if (sub < w.size() && w[sub].text == "config" && !git_read_only_use(w)) note("git");
    }
    // npm's forms are not told apart: "npm config get x" counts as a change as well.
    if (name == "npm" && w.size() > 1 && (w[1].text == "config" || w[1].text == "set"))
      note("npm");
    // The program does not matter for a redirection: "echo x > .npmrc; npm ci" notes npm at the
    // first command and reports the second.
    for (const auto& r : reading.command_of(run).redirects)
      if (r.writes()) note(settings_of(r.target.text));
    // A program that may write the files its words name (cp, tee, sed -i …).
    if (!read_only_use(w))
      for (std::size_t k = 1; k < w.size(); ++k) note(settings_of(w[k].text));
  }
  return std::nullopt;
}

// Sends a command to the model of its program and wraps the refused word in a message. No result
// means either that all its options are modeled or that the program has no model; has_option_model
// tells the two apart by name.
std::optional<std::string> unmodeled_option(const std::vector<Word>& words) {
  // With no words, or with a program name from an expansion, there is no table to choose, so
  // nothing is reported here.
  if (words.empty() || !words[0].literal()) return std::nullopt;
  // The folder is dropped, so "/usr/bin/git" is held against the same table as "git".
  const std::string_view name = command_name(words[0].text);
  std::optional<std::string> bad;
  if (name == "git")
    bad = git_unmodeled(words);
  else if (name == "tar" || name == "gtar")
    bad = tar_unmodeled(words);
  else if (name == "zip")
    bad = first_unmodeled(words, 1, kZip);
  else if (name == "make" || name == "gmake")
    bad = first_unmodeled(words, 1, kMake);
  else if (name == "rsync")
    bad = first_unmodeled(words, 1, kRsync);
  else if (name == "npm")
    bad = npm_unmodeled(words);
  else if (name == "npx")
    bad = npx_unmodeled(words);
  else if (name == "pip" || name == "pip3")
    bad = pip_unmodeled(words, 1);
  else if (interpreter_family(name, "python") && words.size() > 2 && words[1].text == "-m" &&
           (words[2].text == "pip"))
    bad = pip_unmodeled(words, 3);
  else if (name == "cargo")
    bad = cargo_unmodeled(words);
  else if (name == "go")
    bad = go_unmodeled(words);
  else
    return std::nullopt;
  if (!bad) return std::nullopt;
  // "zip -T a.zip f" gives "zip: an option the reader does not model (-T)".
  return std::string(name) + ": an option the reader does not model (" + *bad + ")";
}

// This list has to be kept in step with the branches of unmodeled_option: a program added there
// needs its name here too. "python -m pip" is absent because the name alone does not show that pip
// is run.
bool has_option_model(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "git", "tar", "gtar", "zip", "make", "gmake", "rsync", "npm", "npx", "pip", "pip3", "cargo"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name == "go";
}

// True for a modeled command that does a project's everyday work, such as building, testing or
// installing what it needs. An unmodeled option makes it false at once.
bool project_work(const std::vector<Word>& words) {
  if (words.size() < 2 || !words[0].literal() || unmodeled_option(words)) return false;
  const std::string_view name = command_name(words[0].text);
  // The subcommand is expected right after the program, so "npm --silent ci" is false although its
  // options are modeled.
  const std::string& sub = words[1].text;
  // Narrower than the subcommands npm_unmodeled accepts: "npm exec" and "npx" have a model but are
  // not project work.
  if (name == "npm")
    return in_list("install,i,ci,clean-install,test,t,tst,run,run-script,start,ls,list,outdated,audit",
                   sub);
  if (name == "pip" || name == "pip3") return sub == "install" || sub == "list" || sub == "show";
  if (interpreter_family(name, "python") && sub == "-m" && words.size() > 2) {
    // For venv exactly four words are needed, as in "python3 -m venv .venv", so an added option
    // makes the answer false. A folder that is absolute, starts with "~", contains ".." or comes
    // from an expansion may lie outside the project and is turned down.
    const std::string& module = words[2].text;
    // The size is checked first, because "python -m pip" alone has no fourth word to compare.
    if (module == "pip") return words.size() > 3 && words[3].text == "install";
    // A virtual environment in a folder of the project.
    return module == "venv" && words.size() == 4 && words[3].literal() &&
           !words[3].text.starts_with('-') && !words[3].text.starts_with('/') &&
           words[3].text.find("..") == std::string::npos && !words[3].text.starts_with('~');
  }
  // "clean", "update" and "doc" are accepted by cargo_unmodeled but are not listed here.
  if (name == "cargo") return in_list("build,b,check,c,test,t,run,r,bench,fetch,fmt,clippy", sub);
  if (name == "go") return in_list("build,test,vet,mod,run,fmt", sub);
  // Programs without a branch above, git and make among them, are not project work even when all
  // their options are modeled.
  return false;
}

}  // namespace velk::shell_read
