/*
 * Turns the words of one shell command into doubts, short texts saying why its effect cannot be
 * read from the words. builtin_doubts picks its checks by the command name, conditional_doubts
 * looks at operators and their neighbours, and assignment_doubt answers for a single assignment.
 * Assignments and declarations rest on harmless_variable, which passes listed names and most
 * unexported lowercase ones and turns down the rest. The first two append to the caller's list
 * without clearing it and enter a text once.
 */
#include "shell_read/builtins.hpp"

#include <algorithm>
#include <array>

namespace velk::shell_read {

namespace {

// ASCII only, and the whole text must fit: "a[0]" fails, and so does "a+", the part of "a+=1"
// before the "=".
bool plain_name(std::string_view n) {
  if (n.empty() || !(n[0] == '_' || (n[0] >= 'a' && n[0] <= 'z') || (n[0] >= 'A' && n[0] <= 'Z')))
    return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

void add(std::vector<std::string>& doubts, std::string what) {
  if (std::find(doubts.begin(), doubts.end(), what) == doubts.end())
    doubts.push_back(std::move(what));
}

bool has_bracket(const Word& w) { return w.text.find('[') != std::string::npos; }

// An operand of "declare", "export" and their kin: "NAME" or "NAME=value" with a plain name that
// changes nothing of what runs.
bool plain_declaration(const Word& w, bool exported) {
  const std::string& t = w.text;
  // Without "=", find gives npos and the whole word is the name, as in "export LANG".
  const std::string_view name = std::string_view(t).substr(0, t.find('='));
  if (!plain_name(name) || !harmless_variable(name, exported)) return false;
  // The name must be written as it is, not come from an expansion.
  const std::string_view raw = std::string_view(w.raw.empty() ? t : w.raw);
  // A word that begins with a quote fails too, since raw keeps the quotes.
  return raw.substr(0, name.size()) == name;
}

// An integer as "[[ … -eq … ]]" may take it without evaluating anything: digits, or the count
// of arguments and the last status.
bool plain_number(const Word& w) {
  std::string_view t = w.raw.empty() ? w.text : w.raw;
  if (t == "$#" || t == "$?" || t == "\"$#\"" || t == "\"$?\"") return true;
  if (!w.literal()) return false;
  t = w.text;
  // One sign at most: "-5" passes, "-" and "--5" do not.
  if (t.starts_with('-') || t.starts_with('+')) t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool bash_builtin_or_keyword(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      ".",      ":",       "[",         "alias",    "bg",       "bind",    "break",    "builtin",
      "caller", "cd",      "command",   "compgen",  "complete", "compopt", "continue", "declare",
      "dirs",   "disown",  "echo",      "enable",   "eval",     "exec",    "exit",     "export",
      "false",  "fc",      "fg",        "getopts",  "hash",     "help",    "history",  "jobs",
      "kill",   "let",     "local",     "logout",   "mapfile",  "popd",    "printf",   "pushd",
      "pwd",    "read",    "readarray", "readonly", "return",   "set",     "shift",    "shopt",
      "source", "suspend", "test",      "times",    "trap",     "true",    "type",     "typeset",
      "ulimit", "umask",   "unalias",   "unset",    "wait",     "if",      "then",     "else",
      "elif",   "fi",      "case",      "esac",     "for",      "select",  "while",    "until",
      "do",     "done",    "in",        "function", "time",     "{",       "}",        "!",
      "[[",     "]]",      "coproc"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool sensitive_name(std::string_view name) {
  // The count must match the list: a larger one would add empty entries, which an empty name would
  // equal.
  static constexpr std::array<std::string_view, 14> kNames = {
      "PATH", "BASH_ENV",  "ENV",      "IFS",        "CDPATH", "HOME",   "GLOBIGNORE",
      "PS4",  "SHELLOPTS", "BASHOPTS", "EXECIGNORE", "PAGER",  "EDITOR", "VISUAL"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  // Whole families go by prefix, so LD_PRELOAD and GIT_EXTERNAL_DIFF need no entry.
  return name.starts_with("LD_") || name.starts_with("GIT_") || name.starts_with("BASH_FUNC_");
}

std::string assignment_doubt(const Word& assignment, bool exported) {
  const std::string& raw = assignment.raw.empty() ? assignment.text : assignment.raw;
  std::size_t end = 0;
  while (end < raw.size() && raw[end] != '=' && raw[end] != '[' && raw[end] != '+') ++end;
  // The scan ends at the first "=", "[" or "+", so "PATH+=:x" gives "PATH". A "[" reached first
  // means a subscript, which raises its doubt whatever the name is.
  if (end < raw.size() && raw[end] == '[') return "subscript";
  const std::string_view name = std::string_view(raw).substr(0, end);
  // "x=1" passes when the line keeps it to itself and gives "assignment to x" when exported.
  if (sensitive_name(name) || !harmless_variable(name, exported))
    return "assignment to " + raw.substr(0, end);
  return {};
}

bool harmless_environment_name(std::string_view name) {
  // Locale, terminal and colour, and the switches of test and build tools that only change what
  // they print or which platform they build for.
  static constexpr std::array<std::string_view, 25> kNames = {
      "LANG",          "LANGUAGE",         "TZ",
      "TERM",          "COLUMNS",          "LINES",
      "NO_COLOR",      "FORCE_COLOR",      "CLICOLOR",
      "CLICOLOR_FORCE", "CI",              "DEBUG",
      "VERBOSE",       "NODE_ENV",         "RUST_BACKTRACE",
      "RUST_LOG",      "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE",
      "PYTHONHASHSEED", "PYTHONIOENCODING", "PYTHONUTF8",
      "GOOS",          "GOARCH",           "CGO_ENABLED",
      "SOURCE_DATE_EPOCH"};
  return name.starts_with("LC_") ||
         std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool harmless_variable(std::string_view name, bool exported) {
  if (harmless_environment_name(name)) return true;
  // An exported name reaches other programs, so only the listed names pass.
  if (exported) return false;
  // A variable of the line's own: the environment a line starts with holds no lowercase names
  // but npm's and yarn's settings, which change what those run.
  return !name.empty() && name[0] >= 'a' && name[0] <= 'z' && !name.starts_with("npm_") &&
         !name.starts_with("yarn_");
}

void conditional_doubts(const std::vector<Word>& words, std::vector<std::string>& doubts) {
  static constexpr std::array<std::string_view, 6> kArithmetic = {"-eq", "-ne", "-lt",
                                                                  "-le", "-gt", "-ge"};
  // The bounds leave out the first and last word, so both neighbours of words[i] exist; with fewer
  // than three words the loop does not run.
  for (std::size_t i = 1; i + 1 < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!words[i].literal()) continue;
    if (t == "-v" || t == "-R") add(doubts, "[[ -v ]] evaluates a subscript");
    // Bash takes an operand such as n for a variable and evaluates its value as an expression,
    // which can hold a subscript with a command in it. So "$# -eq 2" is left alone and "n -eq 2"
    // is doubted.
    if (std::find(kArithmetic.begin(), kArithmetic.end(), t) != kArithmetic.end() &&
        (!plain_number(words[i - 1]) || !plain_number(words[i + 1])))
      add(doubts, "[[ ]] arithmetic on names");
  }
}

void builtin_doubts(const std::vector<Word>& words, std::vector<std::string>& doubts) {
  if (words.empty() || !words[0].literal()) return;
  const std::string& name = words[0].text;
  auto any = [&](auto&& pred) { return std::any_of(words.begin() + 1, words.end(), pred); };
  if (name == "eval") {
    add(doubts, "eval");
  } else if (name == "source" || name == ".") {
    add(doubts, "source");
  } else if (name == "alias") {
    add(doubts, "alias");
  } else if (name == "enable" || name == "hash" || name == "fc" || name == "bind") {
    // "enable -n cd", for one, makes a later cd mean something else; with no arguments nothing is
    // added.
    if (words.size() > 1) add(doubts, name);
  } else if (name == "compgen" || name == "complete") {
    // A prefix test, so a command joined to the option, as in "-Cls", is caught too.
    if (any([](const Word& w) { return w.text.starts_with("-C") || w.text.starts_with("-F"); }))
      add(doubts, name + " runs a command");
  } else if (name == "shopt") {
    if (any([](const Word& w) { return w.text == "-s" || w.text == "-u" || w.text == "-o"; }))
      add(doubts, "shell options");
  } else if (name == "set") {
    // set -e, -u, -x, -v and pipefail change nothing of what a line runs where; the others
    // (noglob, physical cd, posix mode, positional parameters …) do.
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      // A plain word or "--" touches the positional parameters, and a computed word may become any
      // option.
      if (!words[i].literal() || t.size() < 2 || (t[0] != '-' && t[0] != '+') || t == "--") {
        add(doubts, "shell options");
        continue;
      }
      for (std::size_t k = 1; k < t.size(); ++k) {
        if (std::string_view("euxv").find(t[k]) != std::string_view::npos) continue;
        if (t[k] == 'o' && i + 1 < words.size()) {  // "-o pipefail", "-euo pipefail"
          // The option's name is the next word, and ++i keeps the outer loop from taking it for a
          // positional parameter: in "set -euo pipefail", e and u pass, o consumes "pipefail" and
          // no doubt arises. t still refers to the option word. A final "-o" with nothing after it
          // falls through to the doubt.
          const std::string& o = words[++i].text;
          if (o != "pipefail" && o != "errexit" && o != "nounset" && o != "xtrace" &&
              o != "verbose")
            add(doubts, "shell options");
          continue;
        }
        add(doubts, "shell options");
      }
    }
  } else if (name == "declare" || name == "typeset" || name == "local" || name == "export" ||
             name == "readonly") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const Word& w = words[i];
      const std::string& t = w.text;
      if (t.starts_with('-') || t.starts_with('+')) {
        // -x, -r, -g, -p change nothing that runs; -n makes a reference, -i arithmetic, -a and
        // -A arrays, -f and -F functions.
        if (!w.literal() || t.size() < 2 || t.find_first_not_of("xrgp", 1) != std::string::npos)
          add(doubts, name + " " + t);
        continue;
      }
      // export, and declare -x, hand the name to every program the line runs after.
      const bool exported =
          name == "export" ||
          std::any_of(words.begin() + 1, words.end(), [](const Word& o) {
            // All the arguments are searched, so the a in "declare -rx a=1" counts as exported.
            return o.text.starts_with('-') && o.text.find('x') != std::string::npos;
          });
      // "local a=1" and "export LANG=C" pass; "export a=1" is doubted, because a is no listed
      // environment name.
      if (!plain_declaration(w, exported)) add(doubts, name + " of a name the reader does not follow");
    }
  } else if (name == "read" || name == "mapfile" || name == "readarray" || name == "getopts" ||
             name == "unset") {
    if (any(has_bracket)) add(doubts, "subscript");
    // After the three exclusions this concerns mapfile and readarray, whose -C names a command
    // bash evaluates while it reads lines.
    if (any([](const Word& w) { return w.text == "-C" || w.text.starts_with("-C"); }) &&
        name != "read" && name != "unset" && name != "getopts")
      add(doubts, name + " -C runs a command");
    if (any([](const Word& w) { return sensitive_name(w.text); }))
      add(doubts, name + " of a name that changes what runs");
    // The expansion could yield a subscript or a sensitive name that the checks above cannot see.
    if (any([](const Word& w) { return !w.literal(); })) add(doubts, name + " of a computed name");
  } else if (name == "printf") {
    // Also catches the joined form "-vNAME". The target may have a subscript.
    if (any([](const Word& w) { return w.text.starts_with("-v"); })) add(doubts, "printf -v");
  } else if (name == "wait") {
    // Finds p inside a cluster such as "-np" as well; the option names a variable to assign.
    if (any([](const Word& w) {
          return w.text.starts_with('-') && w.text.find('p') != std::string::npos;
        }))
      add(doubts, "wait -p");
  } else if (name == "let") {
    // The arguments of let are arithmetic expressions, so the doubt needs no look at the words.
    add(doubts, "arithmetic on names");
  } else if (name == "test" || name == "[") {
    if (any([](const Word& w) { return w.text == "-v" || w.text == "-R"; }))
      add(doubts, "test -v evaluates a subscript");
  }
}

}  // namespace velk::shell_read
