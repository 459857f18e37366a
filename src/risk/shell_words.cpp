/*
 * Splits a shell line into simple commands without running or expanding anything, and finds the
 * word in each that names the program really run. A Splitter walks the text once, gathering
 * characters into words and words into commands, and sets aside text that is itself a command
 * line: substitutions, "sh -c" scripts, eval and "env -S". After the outer text is done, each such
 * piece goes through a Splitter of its own that appends to the same result. command_word_index
 * steps over prefixes such as sudo or env, and the Splitter itself relies on it to find inner
 * scripts.
 */
#include "risk/shell_words.hpp"

#include <algorithm>
#include <array>

namespace velk::risk {

// True for NAME=value, judged by the part before the first "=": "A=" and "_x1=a=b" pass, while
// "=x", "1A=x" and "--opt=x" do not.
bool is_assignment(std::string_view w) {
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = w[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

namespace {

// The line itself is depth 0 and text down to depth 4 is read. Deeper text yields no commands of
// its own, which bounds the recursion.
constexpr int kMaxNesting = 4;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The index just past the ")" that closes a "$(" whose "(" stands at `open`; the end of the text
// when it is never closed. Quoted brackets do not count.
std::size_t closing_paren(std::string_view s, std::size_t open) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      // Inside single quotes a backslash is an ordinary character, so only double quotes let it
      // skip the next one.
      if (c == quote) quote = 0;
      else if (quote == '"' && c == '\\') ++i;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == '\\') ++i;
    else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// Reads one text and is used for a single run(). The output list and the source counter are
// references shared with the nested Splitters; words, bracket depth and queued texts belong to
// this one.
class Splitter {
 public:
  Splitter(std::vector<ShellCommand>& out, int depth, int source, int& sources)
      : out_(out), depth_(depth), source_(source), sources_(sources) {}

  void run(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\') {
        if (i + 1 < s.size()) {
          // An escaped newline joins two lines and leaves nothing behind; another escaped
          // character loses its backslash, so "\rm" becomes "rm".
          if (s[i + 1] != '\n') add(s[i + 1]);
          ++i;
        } else {
          add(c);
        }
      } else if (c == '\'') {
        auto close = s.find('\'', i + 1);
        if (close == std::string_view::npos) close = s.size();
        add(s.substr(i + 1, close - i - 1));
        in_word_ = true;
        i = close;
      } else if (c == '"') {
        i = double_quoted(s, i + 1);
      } else if (is_blank(c)) {
        end_word();
      } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
        i = substitution(s, i) - 1;
      } else if (c == '`') {
        i = backtick(s, i) - 1;
      } else if (c == '#' && !in_word_) {
        auto nl = s.find('\n', i);
        if (nl == std::string_view::npos) break;
        // Stop just before the newline, so that the next round sees it and ends the command.
        i = nl - 1;
      } else if (c == '\n' || c == ';') {
        end_command(";");
      } else if (c == '(') {
        // The command before the bracket is stored first, with the outer depth; ")" likewise
        // stores its command before the depth drops.
        end_command("(");
        ++group_;
      } else if (c == ')') {
        end_command(")");
        if (group_ > 0) --group_;
      } else if (c == '|') {
        const bool two = i + 1 < s.size() && s[i + 1] == '|';
        end_command(two ? "||" : "|");
        if (two) ++i;
      } else if (c == '&') {
        if (in_word_ && !word_.empty() && (word_.back() == '>' || word_.back() == '<')) {
          add(c);  // "2>&1", ">&2"
        } else if (i + 1 < s.size() && s[i + 1] == '>') {
          end_word();
          add(c);  // "&>", "&>>"
        } else {
          const bool two = i + 1 < s.size() && s[i + 1] == '&';
          end_command(two ? "&&" : "&");
          if (two) ++i;
        }
      } else {
        add(c);
      }
    }
    end_command("");
    // Nested commands therefore follow all commands of the outer text. Source numbers are handed
    // out depth first: in "echo $(a $(b)) $(c)" the line is 0, "a $(b)" is 1, "b" is 2 and "c" is
    // 3.
    for (auto& nested : nested_) {
      if (depth_ < kMaxNesting) Splitter(out_, depth_ + 1, ++sources_, sources_).run(nested);
    }
  }

 private:
  // Reads a double-quoted part from `i`; returns the index of its closing quote. Command
  // substitutions inside it run as commands of their own.
  std::size_t double_quoted(std::string_view s, std::size_t i) {
    in_word_ = true;
    while (i < s.size() && s[i] != '"') {
      // Before other characters the backslash stays in the word, as the shell does inside double
      // quotes.
      if (s[i] == '\\' && i + 1 < s.size() && std::string_view("\"\\$`\n").find(s[i + 1]) != std::string_view::npos) {
        if (s[i + 1] != '\n') word_ += s[i + 1];
        i += 2;
        continue;
      }
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
        i = substitution(s, i);
        continue;
      }
      if (s[i] == '`') {
        i = backtick(s, i);
        continue;
      }
      word_ += s[i++];
    }
    return i;
  }

  // "$(…)" at `i`: the whole text stays in the word (so "$(pwd)" can be read as the folder) and
  // its inside runs as commands of their own, "$((…))" arithmetic excepted. Returns the index past it.
  std::size_t substitution(std::string_view s, std::size_t i) {
    auto end = closing_paren(s, i + 1);
    const bool closed = end <= s.size() && end > i + 2 && s[end - 1] == ')';
    // For "$(pwd)" at 0, end is 6 and the inside is the three characters from 2. When the bracket
    // is never closed, everything up to the end of the text is queued.
    if (!(i + 2 < s.size() && s[i + 2] == '('))
      nested_.emplace_back(s.substr(i + 2, (closed ? end - 1 : s.size()) - (i + 2)));
    add(s.substr(i, end - i));
    return end;
  }
  std::size_t backtick(std::string_view s, std::size_t i) {
    auto close = s.find('`', i + 1);
    if (close == std::string_view::npos) close = s.size();
    nested_.emplace_back(s.substr(i + 1, close - i - 1));
    add(s.substr(i, std::min(close + 1, s.size()) - i));
    return std::min(close + 1, s.size());
  }

  void add(char c) {
    word_ += c;
    in_word_ = true;
  }
  void add(std::string_view text) {
    word_.append(text);
    in_word_ = true;
  }
  void end_word() {
    if (!in_word_) return;
    words_.push_back(std::move(word_));
    word_.clear();
    in_word_ = false;
  }
  void end_command(std::string_view sep) {
    end_word();
    if (words_.empty()) return;
    // Must come before the move below, which empties words_.
    queue_inner_script(words_);
    out_.push_back(ShellCommand{std::move(words_), std::string(sep), group_, source_});
    words_.clear();
  }

  // "sh -c '<script>'", "su -c '<script>'" and "eval <words>" run text that is itself a command line.
  void queue_inner_script(const Words& words) {
    // For "sudo -u root bash -c 'rm -rf ~'" this is 3, the index of bash, so wrappers do not hide
    // the script.
    std::size_t k = command_word_index(words);
    // "env" among the wrappers in front ("sudo env -S …"): its -S text is a command line.
    for (std::size_t e = 0; e < words.size() && e < k; ++e) {
      if (command_name(words[e]) == "env" && queue_env_split(words, e)) return;
    }
    // Only now may a line without a command word be dropped: in "env -S 'rm x'" the string counts
    // as an option's value, so k is already words.size().
    if (k >= words.size()) return;
    auto name = command_name(words[k]);
    if (name == "eval") {
      std::string joined;
      // The words have lost their quotes by now, so text that was quoted is split again, just as
      // eval does.
      for (std::size_t i = k + 1; i < words.size(); ++i) joined += words[i] + " ";
      nested_.push_back(std::move(joined));
      return;
    }
    static constexpr std::array<std::string_view, 8> kShells = {"sh", "bash", "dash", "zsh", "ksh", "ash", "su", "runuser"};
    if (std::find(kShells.begin(), kShells.end(), name) == kShells.end()) return;
    for (std::size_t i = k + 1; i + 1 < words.size(); ++i) {
      const auto& w = words[i];
      // Accepts bundled flags such as "-lc"; long options are kept out because "--norc" also holds
      // a "c".
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) {
        nested_.push_back(words[i + 1]);
        return;
      }
      if (w == "--command") {
        nested_.push_back(words[i + 1]);
        return;
      }
    }
  }

  // "env -S 'a b'" splits its string into the command it runs, the words after it appended.
  // "env -S 'a b'" splits its string into the command it runs, the words after it appended.
  bool queue_env_split(const Words& words, std::size_t e) {
    for (std::size_t i = e + 1; i < words.size(); ++i) {
      const auto& w = words[i];
      // These take the next word as value; unless it is skipped, "root" in "-u root" would pass
      // for the command and end the search.
      if (w == "-u" || w == "-U" || w == "-c" || w == "-C") {
        ++i;
        continue;
      }
      if (!w.starts_with('-') && !is_assignment(w)) return false;  // the command itself begins
      std::string script;
      // Callers may hand the line lower-cased: "-S" then reads "-s", which env has not otherwise.
      const auto split_at = w.find_first_of("sS");
      if (w == "-s" || w == "-S" || w == "--split-string") {
        if (i + 1 < words.size()) script = words[++i];
      } else if (w.starts_with("--split-string=")) {
        script = w.substr(15);
      } else if (w.size() > 2 && w[0] == '-' && w[1] != '-' && split_at != std::string::npos) {
        // The string is attached to the flag: "-vSrm x" gives "rm x".
        script = w.substr(split_at + 1);
      } else {
        continue;
      }
      for (std::size_t j = i + 1; j < words.size(); ++j) script += " " + words[j];
      nested_.push_back(std::move(script));
      return true;
    }
    return false;
  }

  std::vector<ShellCommand>& out_;
  int depth_;
  int source_;
  int& sources_;
  // A nesting depth, not an identity: the commands in "(a); (b)" both have 1.
  int group_ = 0;
  Words words_;
  std::string word_;
  // Kept apart from word_.empty() because '' and "" are words too, though empty.
  bool in_word_ = false;
  // Owns its texts, since a nested run() reads them through a view.
  std::vector<std::string> nested_;
};


// A prefix that runs the command after it. An option missing from options_with_value would have
// its value taken for the command: without "-n", "nice -n 5 rm" would yield "5".
struct Wrapper {
  std::string_view name;
  std::string_view options_with_value;  // blank-separated options whose value is the next word
  int positionals = 0;                  // operands before the wrapped command (a duration, a mask)
};

// Shell keywords are listed beside programs because "then rm -rf x" runs rm as well.
constexpr std::array<Wrapper, 26> kWrappers = {{
    {"{", "", 0},          {"}", "", 0},        {"!", "", 0},          {"if", "", 0},
    {"then", "", 0},       {"else", "", 0},     {"elif", "", 0},       {"do", "", 0},
    {"while", "", 0},      {"until", "", 0},    {"time", "", 0},       {"nohup", "", 0},
    {"command", "", 0},    {"builtin", "", 0},  {"exec", "-a", 0},     {"setsid", "", 0},
    {"busybox", "", 0},    {"nice", "-n", 0},   {"ionice", "-c -n -p -t", 0},
    {"stdbuf", "-i -o -e", 0},                  {"chrt", "", 1},       {"taskset", "", 1},
    {"doas", "-u -C", 0},  {"sudo", "-u -g -h -p -C -D -r -t -U -T", 0},
    {"env", "-u -U -C -c -S -s --unset --chdir --split-string", 0},  {"timeout", "-s -k", 1},
}};

const Wrapper* find_wrapper(std::string_view name) {
  for (const auto& w : kWrappers)
    if (w.name == name) return &w;
  return nullptr;
}

// Compares whole options, so "-n5", which carries its value itself, does not match "-n" and counts
// as one word.
bool takes_value(std::string_view options, std::string_view word) {
  std::size_t start = 0;
  while (start < options.size()) {
    auto end = options.find(' ', start);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The result is a view into the given word and lives no longer than it. "/bin/rm" gives "rm"; a
// word ending in "/" gives an empty name.
std::string_view command_name(std::string_view word) {
  while (word.starts_with('\\')) word.remove_prefix(1);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word;
}

// Accepts a leading "&" or a descriptor number, then the operator. takes_target becomes true when
// the word ends there and the file is the next word: true for "2>", false for "2>&1" and
// ">/dev/null". It is left unset when the result is false.
bool is_redirection(std::string_view word, bool* takes_target) {
  std::size_t i = 0;
  if (word.starts_with('&')) i = 1;
  else
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
  if (i >= word.size() || (word[i] != '>' && word[i] != '<')) return false;
  while (i < word.size() && (word[i] == '>' || word[i] == '<')) ++i;
  if (i < word.size() && word[i] == '&') ++i;
  if (takes_target) *takes_target = i == word.size();
  return true;
}

// In "env A=1 nice -n 5 rm -rf x" env and its assignment are passed, then nice with "-n 5", and
// the result is 5. Without a command word it is words.size(), even if a skip ran past the end, so
// callers must test it before indexing.
std::size_t command_word_index(const Words& words, bool* through_xargs) {
  if (through_xargs) *through_xargs = false;
  std::size_t i = 0;
  while (i < words.size()) {
    const auto& w = words[i];
    if (is_assignment(w)) {
      ++i;
      continue;
    }
    auto name = command_name(w);
    const Wrapper* wrapper = find_wrapper(name);
    bool xargs = name == "xargs";
    if (!wrapper && !xargs) return i;
    if (xargs && through_xargs) *through_xargs = true;
    std::string_view with_value = xargs ? "-I -n -P -L -d -s -a -E -e" : wrapper->options_with_value;
    int positionals = xargs ? 0 : wrapper->positionals;
    ++i;
    while (i < words.size()) {
      const auto& o = words[i];
      if (o == "--") {
        ++i;
        break;
      }
      // Staying in this loop lets a flag after an assignment still be skipped as one of env's.
      if (name == "env" && is_assignment(o)) {
        ++i;
        continue;
      }
      if (o.size() < 2 || o[0] != '-') break;
      i += takes_value(with_value, o) ? 2 : 1;
    }
    // For "timeout -s KILL 5 rm" the loop skips "-s KILL" and this skips the duration, which
    // leaves rm.
    i += static_cast<std::size_t>(positionals);
  }
  return words.size();
}

// Quotes are not restored, so the words "a b" and "c" join to the same text as "a", "b" and "c".
std::string join_words(const Words& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<ShellCommand> shell_commands(std::string_view line) {
  std::vector<ShellCommand> out;
  int sources = 0;
  Splitter(out, 0, 0, sources).run(line);
  return out;
}

// Drops separator, bracket depth and source, so the result no longer tells which commands share a
// subshell or a script.
std::vector<Words> simple_commands(std::string_view line) {
  std::vector<Words> out;
  for (auto& c : shell_commands(line)) out.push_back(std::move(c.words));
  return out;
}

}  // namespace velk::risk
