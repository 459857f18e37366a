/*
 * Peels one wrapper off a command line (env, sudo, timeout and the like) and, separately, judges
 * whether a program is handed code on its own command line or through its input. unwrap() picks a
 * handler by name, and the handler fills a Wrapped: `command` is the index of the first carried
 * word, or `script` holds text that a shell runs, with `command` then moved to words.size(). Doubt
 * is recorded in `understood` and `script_opaque`, so a result has to be read together with these
 * two. words[0] is the program's own word, and names are compared without a folder. Nothing is
 * kept between calls.
 */
#include <algorithm>
#include <array>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

namespace {

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// With an option the reader does not know, the command is taken to start at the first word that
// is no option.
std::size_t first_non_option(const std::vector<Word>& words) {
  // Starts after the program's own word. A line of nothing but options gives words.size(), which
  // means that no command is carried.
  std::size_t i = 1;
  while (i < words.size() && words[i].text.starts_with('-')) ++i;
  return i;
}

// Options, then `positionals` words of the wrapper's own, then the command.
std::optional<Wrapped> carried(const std::vector<Word>& words, const OptionSpec& spec,
                               std::size_t positionals, bool harmless) {
  Wrapped w;
  w.harmless = harmless;
  auto o = scan_options(words, 1, spec);
  // The start found here is an estimate: an unknown option may take the next word as its value,
  // and that word would then pass for the command. Dropping `understood` tells the caller so.
  if (!o) {
    w.understood = false;
    w.command = std::min(words.size(), first_non_option(words) + positionals);
    return w;
  }
  // For "timeout -k 5 10 ls" the options end at 3, and one positional (the duration) moves the
  // command to 4, "ls". The minimum matters for a wrapper alone: "timeout" would give 1 + 1 = 2
  // with just one word there.
  w.command = std::min(words.size(), o->end + positionals);
  return w;
}

std::string joined_from(const std::vector<Word>& words, std::size_t from) {
  return join(words, from);
}

// Clamping `from` keeps the iterator inside the vector. With no words left the answer is true,
// since there is nothing unknown among them.
bool all_literal(const std::vector<Word>& words, std::size_t from) {
  return std::all_of(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())),
                     words.end(), [](const Word& w) { return w.literal(); });
}

// Walks env's own words until the first one that is neither an assignment nor an option.
// `harmless` starts true and falls as soon as the environment or the folder changes: "env ls"
// keeps it, "env A=1 ls" does not.
std::optional<Wrapped> unwrap_env(const std::vector<Word>& words) {
  Wrapped w;
  w.harmless = true;
  std::size_t i = 1;
  while (i < words.size()) {
    const Word& word = words[i];
    const std::string& t = word.text;
    // A word that still expands could become an assignment, an option or the command's name, so
    // the walk cannot go past it. `command` then points at this very word.
    if (!word.literal()) {
      w.understood = false;
      break;
    }
    if (is_assignment(t)) {
      w.harmless = false;
      ++i;
      continue;
    }
    if (t == "--") {
      ++i;
      break;
    }
    if (t == "-" || t == "-i" || t == "--ignore-environment" || t == "-0" || t == "--null" ||
        t == "-v" || t == "--debug") {
      // The old value takes part so that a harmless option cannot undo an earlier one: in "env -i
      // -v ls", -i clears the flag and -v leaves it cleared.
      w.harmless = w.harmless && (t == "-v" || t == "--debug");
      ++i;
      continue;
    }
    if (t == "-u" || t == "--unset") {
      w.harmless = false;
      // Skips the variable's name too. When "-u" is the last word this runs past the end, which
      // the minimum after the loop brings back to words.size().
      i += 2;
      continue;
    }
    if (t.starts_with("--unset=") || (t.starts_with("-u") && t.size() > 2)) {
      w.harmless = false;
      ++i;
      continue;
    }
    if (t == "-C" || t == "--chdir" || t.starts_with("--chdir=") ||
        (t.starts_with("-C") && t.size() > 2)) {
      std::string dir;
      if (t == "-C" || t == "--chdir") {
        // A folder that is absent or not literal leaves `dir` empty, yet `chdir` is still set
        // below, so the change of folder itself is not lost.
        if (i + 1 < words.size() && words[i + 1].literal()) dir = words[i + 1].text;
        i += 2;
      } else {
        dir = t.starts_with("--") ? t.substr(8) : t.substr(2);
        ++i;
      }
      w.chdir = dir;
      w.harmless = false;
      continue;
    }
    // "-S text": the text is split into the command line it runs, the words after it appended.
    std::optional<std::string> split;
    std::size_t rest = i + 1;
    if (t == "-S" || t == "--split-string") {
      split = i + 1 < words.size() ? words[i + 1].text : std::string();
      if (i + 1 < words.size() && !words[i + 1].literal()) w.script_opaque = true;
      rest = i + 2;
    } else if (t.starts_with("--split-string=")) {
      // 15 is the length of "--split-string=", as 8 above is that of "--chdir=".
      split = t.substr(15);
    } else if (t.size() > 2 && t[0] == '-' && t[1] != '-' && t.find('S') != std::string::npos) {
      // The S may stand behind other letters in one word: "-vSls" gives "ls". In "-vS 'ls -l'"
      // nothing follows the S, so `split` is empty and the text comes in with the words appended
      // from `rest`.
      split = t.substr(t.find('S') + 1);
    }
    if (split) {
      // "env -S 'ls -l' src" becomes the script "ls -l src". The appended words go in by their
      // text alone, so one that is not literal makes the whole script opaque.
      std::string script = *split;
      for (std::size_t k = rest; k < words.size(); ++k) script += " " + words[k].text;
      if (!all_literal(words, rest)) w.script_opaque = true;
      w.script = std::move(script);
      // Every remaining word is now part of the script; an index at the end keeps them from being
      // read a second time as a plain command.
      w.command = words.size();
      w.harmless = false;
      return w;
    }
    // The walk goes on after an unknown option, but whether the next word is its value or the
    // command cannot be told, hence the lost `understood`.
    if (t.starts_with('-')) {
      w.understood = false;
      w.harmless = false;
      ++i;
      continue;
    }
    break;
  }
  w.command = std::min(i, words.size());
  return w;
}

std::optional<Wrapped> unwrap_sudo(const std::vector<Word>& words) {
  static const OptionSpec spec{
      .flags = "AbEHknPSlvise",
      .valued = "ugCDhprtTU",
      .longs =
          "non-interactive,preserve-env,preserve-env=,set-home,login,shell,background,stdin,remove-"
          "timestamp,reset-timestamp",
      .long_valued = "user,group,chdir,host,prompt,role,type,command-timeout,other-user,close-from",
      .first_operand_ends = true};
  auto o = scan_options(words, 1, spec);
  Wrapped w;
  if (!o) {
    w.understood = false;
    w.command = first_non_option(words);
    return w;
  }
  w.command = o->end;
  // These options edit a file, list rights, or renew or drop the stored credentials, so the words
  // after them are not sure to be a command that runs.
  if (o->has("-e") || o->has("-l") || o->has("-v") || o->has("-k") || o->has("-K"))
    w.understood = false;
  if (auto dir = o->value("-D")) w.chdir = *dir;
  // Read after "-D", so the long form wins if both are given.
  if (auto dir = o->value("--chdir")) w.chdir = *dir;
  // A shell runs the words: "sudo -s cmd" is "$SHELL -c cmd".
  if (o->has("-s") || o->has("-i") || o->has("--shell") || o->has("--login")) {
    // "sudo -s ls -l" has its options end at 2, giving the script "ls -l" and `command` 4, the end
    // of the line.
    if (w.command < words.size()) {
      w.script = joined_from(words, w.command);
      w.script_opaque = !all_literal(words, w.command);
    } else {
      w.script_opaque = true;  // an interactive shell reads its input
    }
    w.command = words.size();
  }
  return w;
}

std::optional<Wrapped> unwrap_xargs(const std::vector<Word>& words) {
  static const OptionSpec spec{
      .flags = "0prtxo",
      .valued = "aEdILnPs",
      .attached = "eil",
      .longs =
          "null,interactive,no-run-if-empty,verbose,exit,open-tty,show-limits,eof=,replace=,max-"
          "lines=",
      .long_valued = "arg-file,delimiter,max-args,max-procs,max-chars,process-slot-var",
      .first_operand_ends = true};
  Wrapped w;
  // Arguments are added from the input, so the carried words are only the beginning of what the
  // command gets.
  w.from_input = true;
  auto o = scan_options(words, 1, spec);
  if (!o) {
    w.understood = false;
    w.command = first_non_option(words);
    return w;
  }
  w.command = o->end;
  // Notes the index of the word that names the argument file, not its text. For "xargs -a list rm"
  // the options end at 3, so `paths` gets 2 and the command is 3. The bound i + 1 < o->end keeps
  // words of the carried command out.
  for (std::size_t i = 1; i < o->end; ++i) {
    const std::string& t = words[i].text;
    if ((t == "-a" || t == "--arg-file") && i + 1 < o->end) w.paths.push_back(i + 1);
  }
  return w;
}

std::optional<Wrapped> unwrap_flock(const std::vector<Word>& words) {
  static const OptionSpec spec{.flags = "sexunoFv",
                               .valued = "wE",
                               .longs = "shared,exclusive,unlock,nonblock,close,no-fork,verbose",
                               .long_valued = "timeout,conflict-exit-code",
                               .first_operand_ends = true};
  Wrapped w;
  auto o = scan_options(words, 1, spec);
  // With options that cannot be read, the first word after the name is taken for the lock file,
  // and `understood` marks the result as uncertain.
  std::size_t i = o ? o->end : 1;
  if (!o) w.understood = false;
  if (i >= words.size()) {
    w.command = words.size();
    return w;
  }
  // "flock -n /tmp/l ls" goes from 2 to 3, the command. "flock 9" ends at words.size(): it locks a
  // descriptor and carries nothing.
  ++i;  // the lock file (or a descriptor number)
  // Here "-c" comes after the lock file, where scan_options has already stopped, so it needs a
  // test of its own.
  if (i < words.size() && (words[i].text == "-c" || words[i].text == "--command")) {
    if (i + 1 < words.size()) {
      w.script = words[i + 1].text;
      w.script_opaque = !words[i + 1].literal();
    }
    w.command = words.size();
    return w;
  }
  w.command = std::min(i, words.size());
  return w;
}

// su and runuser: "-c text" runs the text in the user's shell; without it, a shell reads its input.
std::optional<Wrapped> unwrap_su(std::string_view name, const std::vector<Word>& words) {
  Wrapped w;
  // Looks at every word instead of stopping at the first operand, because the user's name may come
  // before the option: "su bob -c 'ls'".
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "-c" || t == "--command") {
      if (i + 1 < words.size()) {
        w.script = words[i + 1].text;
        w.script_opaque = !words[i + 1].literal();
      } else {
        // "-c" without a text leaves nothing to read, so what runs is marked as unknown.
        w.script_opaque = true;
      }
      w.command = words.size();
      return w;
    }
    if (t.starts_with("--command=")) {
      w.script = t.substr(10);
      w.script_opaque = !words[i].literal();
      w.command = words.size();
      return w;
    }
    // "runuser -u user -- command …" runs the command itself.
    if (name == "runuser" && t == "--") {
      // May equal words.size() when nothing follows the "--"; the index then says that no command
      // is carried.
      w.command = i + 1;
      return w;
    }
  }
  w.script_opaque = true;
  w.command = words.size();
  return w;
}

}  // namespace

// True for the family name itself or with a version after it: "python", "python3" and "python3.11"
// match, "python3-config" does not. "luajit" is not in the "lua" family for the same reason, so it
// has to be asked for separately.
bool interpreter_family(std::string_view name, std::string_view family) {
  if (!name.starts_with(family)) return false;
  auto rest = name.substr(family.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_shell(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kShells = {
      "sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "posh", "yash", "fish", "csh", "tcsh"};
  return one_of(name, kShells);
}

// Answers nullopt for a name that is no wrapper, and for a lookup such as "command -v". A known
// wrapper gives a result even when its options could not be read, so `understood` must be checked
// before relying on `command`.
std::optional<Wrapped> unwrap(std::string_view name, const std::vector<Word>& words) {
  if (name == "env") return unwrap_env(words);
  if (name == "sudo" || name == "doas") return unwrap_sudo(words);
  if (name == "xargs") return unwrap_xargs(words);
  if (name == "flock") return unwrap_flock(words);
  if (name == "su" || name == "runuser") return unwrap_su(name, words);
  if (name == "nice")
    return carried(
        words,
        {.valued = "n", .long_valued = "adjustment", .numbers = true, .first_operand_ends = true},
        0, true);
  if (name == "nohup") return carried(words, {.first_operand_ends = true}, 0, true);
  if (name == "timeout")
    return carried(words,
                   {.flags = "v",
                    .valued = "ks",
                    .longs = "preserve-status,foreground,verbose",
                    .long_valued = "kill-after,signal",
                    .first_operand_ends = true},
                   1, true);
  if (name == "stdbuf")
    return carried(
        words, {.valued = "ioe", .long_valued = "input,output,error", .first_operand_ends = true},
        0, true);
  if (name == "ionice")
    return carried(words,
                   {.flags = "t",
                    .valued = "cnpPu",
                    .longs = "ignore",
                    .long_valued = "class,classdata,pid,pgid,uid",
                    .first_operand_ends = true},
                   0, true);
  if (name == "chrt") {
    // No positional is counted because the priority may be missing. "chrt -f 10 ls" first lands on
    // "10" at 2; being all digits, it is stepped over to 3. The test for an empty word is needed
    // because all_of is true on an empty text.
    auto w = carried(words,
                     {.flags = "abdfiormRv",
                      .valued = "TPD",
                      .longs = "all-tasks,batch,deadline,fifo,idle,other,rr,reset-on-fork,verbose",
                      .long_valued = "sched-runtime,sched-period,sched-deadline",
                      .first_operand_ends = true},
                     0, true);
    // The priority is a number; some policies take none.
    if (w->command < words.size() && !words[w->command].text.empty() &&
        std::all_of(words[w->command].text.begin(), words[w->command].text.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      ++w->command;
    return w;
  }
  // The one positional is the mask or CPU list: in "taskset -c 0-3 make" the options end at 2 and
  // the command is 3.
  if (name == "taskset")
    return carried(
        words, {.flags = "ac", .longs = "all-tasks,cpu-list", .first_operand_ends = true}, 1, true);
  if (name == "setsid")
    return carried(words, {.flags = "cfw", .longs = "ctty,fork,wait", .first_operand_ends = true},
                   0, true);
  if (name == "time") {
    auto w = carried(words,
                     {.flags = "pqva",
                      .valued = "fo",
                      .longs = "portability,quiet,verbose,append",
                      .long_valued = "format,output",
                      .first_operand_ends = true},
                     0, true);
    // -o writes its report into a file the reader does not follow.
    for (std::size_t i = 1; i < w->command && i < words.size(); ++i) {
      const std::string& t = words[i].text;
      // Also finds the letter in a cluster or with its value attached, as in "-ao" or "-olog".
      // Long options are kept out of that test, since "--portability" has an 'o' too. The loop
      // stops at the command, so "time ls -o" is not affected.
      if (t.starts_with("--output") ||
          (t.starts_with('-') && !t.starts_with("--") && t.find('o') != std::string::npos)) {
        w->harmless = false;
        w->understood = false;
      }
    }
    return w;
  }
  // The search covers only the leading options, clusters such as "-pv" included; "command ls -v"
  // still carries ls. Answering nullopt keeps "command -v rm" from being taken for a run of rm.
  if (name == "command") {
    // "command -v name" looks a name up; it carries nothing.
    for (std::size_t i = 1; i < words.size() && words[i].text.starts_with('-'); ++i)
      if (words[i].text.find_first_of("vV") != std::string::npos) return std::nullopt;
    return carried(words, {.flags = "p", .first_operand_ends = true}, 0, true);
  }
  if (name == "builtin") return carried(words, {.first_operand_ends = true}, 0, true);
  // Replaces the shell that runs the line instead of starting a child, and is passed on as not
  // harmless.
  if (name == "exec")
    return carried(words, {.flags = "cl", .valued = "a", .first_operand_ends = true}, 0, false);
  if (name == "unbuffer" || name == "nocache" || name == "catchsegv")
    return carried(words, {.first_operand_ends = true}, 0, false);
  // The word after busybox names the applet, so "busybox rm x" carries "rm" at 1. Alone, it gives
  // 1 as well, which is then the end of the line.
  if (name == "busybox") {
    Wrapped w;
    w.command = 1;
    return w;
  }
  if (name == "chroot") {
    auto w = carried(
        words,
        {.longs = "skip-chdir", .long_valued = "userspec,groups", .first_operand_ends = true}, 1,
        false);
    // Paths named by the carried command are looked up under the new root, so they do not mean the
    // same files as elsewhere on the line.
    w->other_root = true;
    // "chroot /mnt" has its options end at 1 and one positional, which gives 2, the end of the
    // line.
    if (w->command >= words.size()) w->script_opaque = true;  // the root's shell
    return w;
  }
  if (name == "watch") {
    Wrapped w;
    static const OptionSpec spec{.flags = "bcdegtxpr",
                                 .valued = "nq",
                                 .longs =
                                     "beep,color,no-color,differences,differences=,errexit,chgexit,"
                                     "no-title,exec,precise,no-rerun,no-wrap",
                                 .long_valued = "interval,equexit",
                                 .first_operand_ends = true};
    auto o = scan_options(words, 1, spec);
    // Unlike carried(), this makes no estimate of where the command starts: with an unknown option
    // the whole text counts as unseen.
    if (!o) {
      w.understood = false;
      w.script_opaque = true;
      w.command = words.size();
      return w;
    }
    // With this option the words are run directly, so they stay a command. Without it they are
    // joined and given to a shell: "watch -n 2 'ls | wc'" yields the script "ls | wc", pipe
    // included.
    if (o->has("-x") || o->has("--exec")) {
      w.command = o->end;
      return w;
    }
    if (o->end < words.size()) {
      w.script = joined_from(words, o->end);
      w.script_opaque = !all_literal(words, o->end);
    }
    w.command = words.size();
    return w;
  }
  if (name == "script") {
    Wrapped w;
    w.understood = false;  // it also writes its typescript
    // The bound leaves room for the text after "-c"; a "-c" in last place is not matched and ends
    // up opaque below. If the option is repeated, the last text stands.
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
      if (words[i].text == "-c" || words[i].text == "--command") {
        w.script = words[i + 1].text;
        w.script_opaque = !words[i + 1].literal();
      }
    if (!w.script) w.script_opaque = true;
    w.command = words.size();
    return w;
  }
  if (name == "parallel") {
    Wrapped w;
    // The commands can come from the input as well as from the words, so no part of the line is
    // offered as a command or script.
    w.understood = false;
    w.script_opaque = true;
    w.from_input = true;
    w.command = words.size();
    return w;
  }
  return std::nullopt;
}

namespace {


}  // namespace

// True when code comes from the command line or from the input; `stdin_code`, which may be null,
// tells the two apart. "python -c 'x'" gives true with the flag false, "python" alone gives true
// with the flag true, and "python x.py" gives false.
bool runs_inline_code(std::string_view name, const std::vector<Word>& words, bool* stdin_code) {
  if (stdin_code) *stdin_code = false;
  // Sets the flag and answers true in one step, so it must be called only once everything else has
  // been ruled out.
  auto from_stdin = [&] {
    if (stdin_code) *stdin_code = true;
    return true;
  };
  // The options before the first operand, and whether one of them hands over code.
  auto scan = [&](std::string_view code_letters, std::initializer_list<std::string_view> code_longs,
                  std::string_view valued_letters, bool* has_operand, bool* version) {
    *has_operand = false;
    *version = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "--") {
        *has_operand = i + 1 < words.size();
        return false;
      }
      // A lone "-" stands for the input, so it ends the options without counting as an operand:
      // "python -" is then judged as reading its code from there.
      if (t == "-" || !t.starts_with('-')) {
        *has_operand = t != "-";
        return false;
      }
      // "node --version" has no operand, yet it does not read code from its input. This flag keeps
      // the callers from answering that it does.
      if (t == "--version" || t == "-V" || t == "--help" || t == "-h" || t == "-v") *version = true;
      if (t.starts_with("--")) {
        // Cuts off an attached value, so "--eval=1+1" is looked up as "--eval". Without a '=' the
        // whole word remains.
        std::string_view n = std::string_view(t).substr(0, t.find('='));
        if (std::find(code_longs.begin(), code_longs.end(), n) != code_longs.end()) return true;
        continue;
      }
      // Goes through a cluster letter by letter: in perl's "-pe", 'p' is passed over and 'e' is
      // found to hand over code.
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (code_letters.find(t[k]) != std::string_view::npos) return true;
        // The rest of the word is this letter's value and must not be read as options. If nothing
        // is left, the next word is the value: in "python -W ignore x.py", "ignore" is skipped and
        // x.py becomes the operand.
        if (valued_letters.find(t[k]) != std::string_view::npos) {
          if (k + 1 == t.size()) ++i;
          break;
        }
      }
    }
    return false;
  };
  bool operand = false, version = false;
  if (interpreter_family(name, "python") || interpreter_family(name, "pypy")) {
    if (scan("c", {"--command"}, "mWX", &operand, &version)) return true;
    // scan() skips a module's name as the value of "-m", so "python -m http.server" leaves
    // `operand` false. Without this loop it would be taken for code read from the input.
    for (std::size_t i = 1; i < words.size() && words[i].text.starts_with('-'); ++i)
      if (words[i].text.find('m') != std::string::npos && !words[i].text.starts_with("--"))
        return false;  // a module
    if (!operand && !version) return from_stdin();
    return false;
  }
  if (interpreter_family(name, "perl") || name == "ruby" || interpreter_family(name, "ruby")) {
    if (scan("eE", {}, "IMmCxl0", &operand, &version)) return true;
    if (!operand && !version) return from_stdin();
    return false;
  }
  if (name == "node" || name == "nodejs" || interpreter_family(name, "node")) {
    if (scan("ep", {"--eval", "--print"}, "r", &operand, &version)) return true;
    if (!operand && !version) return from_stdin();
    return false;
  }
  if (name == "bun") return scan("ep", {"--eval", "--print"}, "", &operand, &version);
  if (name == "deno") return words.size() > 1 && words[1].text == "eval";
  if (interpreter_family(name, "php")) {
    if (scan("rBRE", {"--run", "--process-begin", "--process-code", "--process-end"}, "cdfz",
             &operand, &version))
      return true;
    if (!operand && !version) return from_stdin();
    return false;
  }
  if (interpreter_family(name, "lua") || interpreter_family(name, "luajit")) {
    if (scan("e", {}, "l", &operand, &version)) return true;
    if (!operand && !version) return from_stdin();
    return false;
  }
  // The order counts: scan() fills `operand` and `version` before they are tested, and
  // from_stdin() comes last because it changes the caller's flag.
  if (name == "Rscript" || name == "R")
    return scan("e", {"--eval"}, "", &operand, &version) ||
           (name == "R" && !operand && !version && from_stdin());
  if (interpreter_family(name, "julia"))
    return scan("eE", {"--eval", "--print"}, "", &operand, &version);
  if (name == "tclsh" || name == "wish" || name == "expect") {
    if (scan("c", {}, "", &operand, &version)) return true;
    if (!operand && !version) return from_stdin();
    return false;
  }
  if (name == "dc") return scan("e", {"--expression"}, "", &operand, &version);
  // The second search finds "-ex" at any position, also after the program to debug, where scan()
  // has stopped: "gdb prog -ex run".
  if (name == "gdb")
    return scan("", {"-ex", "--ex", "-eval-command", "--eval-command"}, "", &operand, &version) ||
           std::any_of(words.begin(), words.end(), [](const Word& w) { return w.text == "-ex"; });
  // begin() + 1 needs `words` to hold at least the program's own word; the same goes for make
  // below.
  if (name == "vim" || name == "vi" || name == "nvim" || name == "ex" || name == "emacs")
    return std::any_of(words.begin() + 1, words.end(), [](const Word& w) {
      return w.text == "-c" || w.text.starts_with("+") || w.text == "--cmd" ||
             w.text.starts_with("--eval") || w.text == "-S";
    });
  if (name == "make" || name == "gmake")
    return std::any_of(words.begin() + 1, words.end(),
                       [](const Word& w) { return w.text.starts_with("--eval"); });
  if (name == "psql") {
    // Covers all words, because the option may follow the database name: "psql db -c 'select 1'".
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "-c" || t.starts_with("--command") || (t.starts_with("-c") && t.size() > 2))
        return true;
    }
    return false;
  }
  if (name == "mysql" || name == "mariadb") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t == "-e" || t.starts_with("--execute") || (t.starts_with("-e") && t.size() > 2))
        return true;
    }
    return false;
  }
  if (name == "sqlite3") {
    // The first operand is the database and the second is SQL to run: "sqlite3 a.db" counts 1 and
    // is no inline code, "sqlite3 a.db 'select 1'" counts 2 and is.
    std::size_t operands = 0;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (!words[i].text.starts_with('-')) ++operands;
    if (operands >= 2) return true;
    return false;
  }
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    const AwkCall awk = read_awk(words);
    // A program text that could not be followed counts as code, and one that was followed counts
    // only if it acts. The sed case below works the same way.
    return !awk.understood || awk.acts;
  }
  if (name == "sed" || name == "gsed") {
    const SedCall sed = read_sed(words);
    return !sed.understood || sed.acts;
  }
  return false;
}

// Goes by the name alone, so true means that the program can remove or overwrite files, not that
// this call does: find, git and xargs are listed whatever their arguments. The prefix test adds
// names such as "mkfs.ext4".
bool is_deleting_program(std::string_view name) {
  static constexpr std::array<std::string_view, 26> kNames = {
      "rm",  "rmdir", "unlink", "shred", "srm",   "wipe", "truncate", "find",  "rsync",
      "mv",  "cp",    "ln",     "dd",    "tee",   "sed",  "install",  "trash", "trash-put",
      "gio", "git",   "wipefs", "dpkg",  "xargs", "perl", "mkfs",     "rename"};
  return one_of(name, kNames) || name.starts_with("mkfs.");
}

bool risky_words(const std::vector<Word>& words) {
  // Guards words[0] below; an empty command carries no risk.
  if (words.empty()) return false;
  static constexpr std::array<std::string_view, 20> kRisky = {
      "rm",    "dd",     "mv",     "ssh",     "scp",     "curl",    "wget",
      "mkfs",  "kill",   "rmdir",  "chmod",   "chown",   "rsync",   "shred",
      "pkill", "docker", "podman", "kubectl", "killall", "truncate"};
  std::string_view name = command_name(words[0].text);
  if (one_of(name, kRisky)) return true;
  // Compares with every word, so options ahead of the subcommand do not hide it: "git -C repo
  // push" is found. The word must match in full.
  auto has = [&](std::string_view w) {
    return std::any_of(words.begin(), words.end(), [&](const Word& x) { return x.text == w; });
  };
  if (name == "git" && (has("push") || has("reset") || has("clean") || has("rebase"))) return true;
  if ((name == "npm" || name == "pnpm" || name == "yarn" || name == "cargo") && has("publish"))
    return true;
  return false;
}

}  // namespace velk::shell_read
