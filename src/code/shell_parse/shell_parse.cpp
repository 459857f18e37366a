/*
 * Splits a shell command line into the commands it would run and judges them: read-only, risky, or
 * matched by a rule. parse_commands runs a Tokenizer over the text; finished word lists go to
 * push_command, which strips wrappers such as sudo and hands script texts back to parse_commands
 * one level deeper. All levels append to one ParsedLine, whose flags (malformed, nested, redirect,
 * assigns) note what the command list alone can't show. The judging functions parse the line
 * afresh and read that result; the allowing ones refuse a line with one of these flags set, while
 * the rule and risk checks look at the commands alone.
 */
#include "code/shell_parse/shell_parse.hpp"

#include "helpers/unicode.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velk::code::shell_parse {

namespace {

// Levels 0 to 3 are parsed; text at level 4 is not looked at and marks the line malformed. This
// bounds the recursion between parse_commands, the Tokenizer and push_command.
constexpr int kMaxDepth = 4;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Tells where a descriptor number or a here-document delimiter ends; step() handles the same
// characters by its own cases.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|'; }

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// "/usr/bin/rm" gives "rm", so rules and name tables match a program however its path is written.
// A word without a slash comes back unchanged.
std::string_view base_name(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The index of the ")" that closes the "(" at `open`, or none.
std::optional<std::size_t> matching_bracket(std::string_view t, std::size_t open) {
  // Brackets inside quotes don't count, nor does an escaped one: in "(a ')' (b))" the depth goes
  // 1, 2, 1, 0 and the last bracket is the match. Inside single quotes a backslash is plain text,
  // as in the shell.
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (quote == '"' && c == '\\') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    } else if (c == '\\') {
      ++i;
    }
  }
  return std::nullopt;
}

// One pass over one text, with i_ as the read position. Words collect in word_, go to cmd_ when
// they end, and cmd_ goes to push_command when the command ends. The helpers that return bool give
// false for a malformed line, and run() stops there; commands recorded before that point stay in
// the result.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, ParsedLine& out, int depth) : t_(text), out_(out), depth_(depth) {}

  void run() {
    while (i_ < t_.size()) {
      if (!step()) {
        out_.malformed = true;
        return;  // the open word and the current command are dropped
      }
    }
    // An operator at the end of the text with no word after it, as in "ls >". The test comes
    // before end_word(), because open_word() clears the pending flag as soon as the target begins:
    // in "ls > x" nothing is pending here.
    if (target_pending_ || input_pending_) {
      out_.malformed = true;
      return;
    }
    end_word();
    end_command();
  }

  struct HereDoc {
    std::string delimiter;
    bool quoted = false;
  };

 private:
  // Sends the finished word to one of three places: redirection target, file read, or argument of
  // the current command. Does nothing when no word is open, so callers may use it at every
  // boundary.
  void end_word() {
    if (!word_open_) return;
    if (word_is_target_) {
      check_target(word_);
      // The third value is the number of commands recorded so far, which is the index the current
      // command gets if no other is recorded before it. In "ls; cat a > log" the file "log"
      // carries 1, the index of cat.
      out_.files.push_back({word_, true, out_.commands.size()});
      word_is_target_ = false;
    } else if (word_is_input_) {
      // What a command reads from is no word of it; a here-string's word is text, not a file.
      if (!input_is_text_) out_.files.push_back({word_, false, out_.commands.size()});
      word_is_input_ = false;
      input_is_text_ = false;
    } else {
      cmd_.push_back(std::move(word_));
    }
    // A moved-from string has no promised content, so it is cleared before the next word starts.
    word_.clear();
    word_open_ = false;
  }
  // The word after a redirection operator is its target (or the file read) once complete, quotes,
  // substitutions and all (so «rm x > "log"» still records rm, and «cat < $(rm x)» records rm).
  void open_word() {
    // Pending flags are turned into word kinds when the word opens, not when it ends, so that a
    // substitution within the target doesn't take the mark from the word around it.
    if (!word_open_ && target_pending_) {
      word_is_target_ = true;
      target_pending_ = false;
    } else if (!word_open_ && input_pending_) {
      word_is_input_ = true;
      input_pending_ = false;
    }
    word_open_ = true;
  }
  void check_target(std::string_view target) {
    while (!target.empty() && (target.front() == '\'' || target.front() == '"')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '\'' || target.back() == '"')) target.remove_suffix(1);
    // Output to these three devices changes no file, so "ls 2>/dev/null" can still count as
    // read-only while "ls > out" can't.
    if (target != "/dev/null" && target != "/dev/stdout" && target != "/dev/stderr") out_.redirect = true;
  }
  void end_command() {
    // Empty commands arise between neighbouring separators, as in "a ;; b" or after a closing
    // bracket, and are dropped here.
    if (cmd_.empty()) return;
    push_command(std::move(cmd_), out_, depth_);
    cmd_.clear();
  }
  void append(std::string_view s) {
    open_word();
    word_.append(s);
  }
  char peek(std::size_t ahead = 1) const { return i_ + ahead < t_.size() ? t_[i_ + ahead] : '\0'; }

  // The inner text gets a Tokenizer of its own but the same out_, so its commands are recorded
  // ahead of the command that contains it: "echo $(rm x)" records rm, then echo.
  void nested(std::string_view inner) { parse_commands(inner, out_, depth_ + 1); }

  // "$(" or "<(" / ">(" at i_, the "(" at i_ + 1.
  bool substitution(std::string_view placeholder, bool parse_arithmetic) {
    auto close = matching_bracket(t_, i_ + 1);
    if (!close) return false;
    // Set before the arithmetic test, so a line with "$((1+2))" counts as nested too and is not
    // read-only.
    out_.nested = true;
    const bool arithmetic = i_ + 2 < t_.size() && t_[i_ + 2] == '(';
    if (!arithmetic || parse_arithmetic) nested(t_.substr(i_ + 2, *close - i_ - 2));
    // The placeholder keeps the word in its place among the arguments; the output of the
    // substitution can't be known here.
    append(placeholder);
    i_ = *close + 1;
    return true;
  }

  bool backtick() {
    std::size_t close = t_.find('`', i_ + 1);
    if (close == std::string_view::npos) return false;
    nested(t_.substr(i_ + 1, close - i_ - 1));
    out_.nested = true;
    append("`…`");
    i_ = close + 1;
    return true;
  }

  bool double_quoted() {
    // Opened before the first character, so that "" makes an empty argument instead of vanishing.
    open_word();
    std::size_t j = i_ + 1;
    for (;;) {
      if (j >= t_.size()) return false;
      const char c = t_[j];
      if (c == '"') {
        i_ = j + 1;
        return true;
      }
      if (c == '\\') {
        if (j + 1 < t_.size()) {
          word_ += t_[j + 1];
          j += 2;
        } else {
          word_ += '\\';
          ++j;
        }
      } else if (c == '$' && j + 1 < t_.size() && t_[j + 1] == '(') {
        // substitution() and backtick() work on i_, so the local position j is stored there before
        // the call and read back after it. Without the second step the loop would read the
        // substitution's text again as quoted text.
        i_ = j;
        if (!substitution("$(…)", true)) return false;
        j = i_;
      } else if (c == '`') {
        i_ = j;
        if (!backtick()) return false;
        j = i_;
      } else {
        word_ += c;
        ++j;
      }
    }
  }

  void ordinary() {
    open_word();
    word_ += t_[i_++];
  }

  bool redirection() {
    if (word_open_) {
      // In "ls 2>x" the open word "2" is the descriptor number and is dropped; in "ls a>x" the "a"
      // is an argument and ends here. In "ls 2 >x" the space has already ended the word, so 2
      // stays an argument.
      const bool descriptor = !word_is_target_ && !word_is_input_ && std::all_of(word_.begin(), word_.end(), is_digit);
      if (descriptor) {
        word_.clear();
        word_open_ = false;
      } else {
        end_word();
      }
    }
    if (target_pending_ || input_pending_) return false;  // "> >x", "< >x"
    const char op = t_[i_++];
    bool here_doc = false;
    if (op == '<' && i_ < t_.size() && t_[i_] == '>') {  // "<>" opens the file for writing too
      ++i_;
      target_pending_ = true;
      return true;
    }
    if (i_ < t_.size() && t_[i_] == op) {
      ++i_;
      if (op == '<' && i_ < t_.size() && t_[i_] == '<') {
        ++i_;  // here-string "<<<": its word is read
        input_is_text_ = true;
      } else if (op == '<') {
        here_doc = true;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;  // "<<-" (the body's tabs do not matter here)
      }
    }
    if (here_doc) return here_document_start();
    if (op == '>' && i_ < t_.size() && t_[i_] == '|') ++i_;
    if (i_ < t_.size() && t_[i_] == '&') {
      // "2>&1", ">&-", "<&3" duplicate a descriptor; ">&file" (a word, not a number) writes it.
      ++i_;
      std::size_t j = i_;
      while (j < t_.size() && is_digit(t_[j])) ++j;
      if (j < t_.size() && t_[j] == '-') ++j;
      // For "2>&1 | wc" j stops after the 1, a space follows, and no file is involved. For ">&1a"
      // the digits are followed by a letter, so "1a" is a file name and is read as the target.
      const bool descriptor = j > i_ && (j >= t_.size() || is_separator(t_[j]) || t_[j] == '<' || t_[j] == '>' ||
                                         t_[j] == ')' || t_[j] == '(');
      if (descriptor) {
        i_ = j;
        return true;
      }
    }
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    // Only the flag is set here; the next word to open takes it up in open_word().
    if (op == '<') input_pending_ = true;
    else target_pending_ = true;
    return true;
  }

  // "<<word" / "<<-word": the word is the delimiter (quotes and backslashes taken out); the body
  // starts after the line ends. Without quoting, the body's substitutions run.
  bool here_document_start() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    // Only the delimiter is read now. The rest of the line still belongs to the command, as in
    // "cat <<EOF | wc", so the body waits in here_docs_ until the newline.
    HereDoc doc;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (is_separator(c) || c == '<' || c == '>' || c == '(' || c == ')') break;
      if (c == '\'' || c == '"') {
        std::size_t close = t_.find(c, i_ + 1);
        if (close == std::string_view::npos) return false;
        doc.delimiter.append(t_.substr(i_ + 1, close - i_ - 1));
        doc.quoted = true;
        i_ = close + 1;
      } else if (c == '\\' && i_ + 1 < t_.size()) {
        doc.delimiter += t_[i_ + 1];
        doc.quoted = true;
        i_ += 2;
      } else {
        doc.delimiter += c;
        ++i_;
      }
    }
    // "<<" with no word is malformed, but "<<''" is a valid, empty delimiter: its body ends at the
    // first blank line.
    if (doc.delimiter.empty() && !doc.quoted) return false;
    here_docs_.push_back(std::move(doc));
    return true;
  }

  // At the start of a line after one that opened here-documents: their bodies, in order. A body
  // ends at a line that, trimmed, is its delimiter (or at the end of the text); the substitutions
  // of an unquoted body are followed like any others.
  void here_document_bodies() {
    // With "cat <<A <<B" the body of A comes first and that of B starts right after A's closing
    // line, which is where i_ stands after the first round.
    for (const auto& doc : here_docs_) {
      std::size_t body_start = i_;
      // Stays at the end of the text when no closing line is found; the rest is then taken as the
      // body.
      std::size_t body_end = t_.size();
      while (i_ < t_.size()) {
        std::size_t nl = t_.find('\n', i_);
        std::size_t line_end = nl == std::string_view::npos ? t_.size() : nl;
        std::string_view line = t_.substr(i_, line_end - i_);
        const std::size_t line_start = i_;
        i_ = nl == std::string_view::npos ? t_.size() : nl + 1;
        if (helpers::trim(line) == doc.delimiter) {
          body_end = line_start;
          break;
        }
      }
      // The body is cut before its closing line. A quoted delimiter switches expansion off in the
      // shell, so such a body is plain text and is skipped.
      if (!doc.quoted) expansions_in(t_.substr(body_start, std::min(body_end, t_.size()) - body_start));
    }
    here_docs_.clear();
  }

  // "$(…)" and "`…`" inside text where nothing else is special (an unquoted here-document body).
  void expansions_in(std::string_view body) {
    // Quotes have no meaning in such a body, so a "$(rm x)" between single quotes runs and is
    // followed here. A backslash takes the next character out of play.
    for (std::size_t j = 0; j < body.size(); ++j) {
      if (body[j] == '\\') {
        ++j;
      } else if (body[j] == '$' && j + 1 < body.size() && body[j + 1] == '(') {
        auto close = matching_bracket(body, j + 1);
        out_.nested = true;
        if (!close) {
          out_.malformed = true;
          return;
        }
        nested(body.substr(j + 2, *close - j - 2));
        // The loop's own ++j then steps past the closing bracket.
        j = *close;
      } else if (body[j] == '`') {
        std::size_t close = body.find('`', j + 1);
        out_.nested = true;
        if (close == std::string_view::npos) {
          out_.malformed = true;
          return;
        }
        nested(body.substr(j + 1, close - j - 1));
        j = close;
      }
    }
  }

  // One character (or construct) at i_; false when the line turns out malformed.
  bool step() {
    // Each case that returns true moves i_ forward, which is what ends the loop in run().
    const char c = t_[i_];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        ++i_;
        return true;
      case '\n':
        end_word();
        // A target has to stand on the operator's own line. The command is closed before the
        // bodies are read, so it is recorded ahead of the commands found in them.
        if (target_pending_ || input_pending_) return false;
        end_command();
        ++i_;
        if (!here_docs_.empty()) here_document_bodies();
        return true;
      case ';':
      case ')':
        end_word();
        end_command();
        ++i_;
        return true;
      case '(':
      case '{':
      case '}':
        // Inside a word these are ordinary characters, as in "a{b,c}"; at the start of a word they
        // open or close a group and so end the command before them.
        if (word_open_) {
          ordinary();
        } else {
          end_command();
          ++i_;
        }
        return true;
      case '#':
        if (word_open_) {
          ordinary();
        } else {
          // Stops at the newline rather than behind it, so the newline case still ends the command
          // and reads waiting here-documents.
          std::size_t nl = t_.find('\n', i_);
          i_ = nl == std::string_view::npos ? t_.size() : nl;
        }
        return true;
      case '\'': {
        std::size_t close = t_.find('\'', i_ + 1);
        if (close == std::string_view::npos) return false;
        append(t_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
        return true;
      }
      case '"':
        return double_quoted();
      case '\\':
        if (i_ + 1 >= t_.size()) {
          ++i_;
        } else if (t_[i_ + 1] == '\n') {
          // A line continuation: both characters vanish and an open word stays open, so "r",
          // backslash, newline, "m" gives the one word "rm".
          i_ += 2;
        } else {
          // The escaped character enters the word without its special meaning: "\;" becomes a word
          // ";" and does not end the command. push_command looks for that word after find's -exec.
          append(t_.substr(i_ + 1, 1));
          i_ += 2;
        }
        return true;
      case '`':
        return backtick();
      case '$':
        if (peek() == '(') return substitution("$(…)", false);
        ordinary();
        return true;
      case '<':
      case '>':
        if (peek() == '(') return substitution("<(…)", true);
        return redirection();
      case '&':
        end_word();
        // "&>" and "&>>" send both outputs to a file. They are told apart from the "&" that ends a
        // command before end_command() is called, since words after the target still belong to the
        // same command.
        if (peek() == '>') {
          if (target_pending_ || input_pending_) return false;
          i_ += 2;
          if (i_ < t_.size() && t_[i_] == '>') ++i_;
          target_pending_ = true;
          return true;
        }
        end_command();
        // "&&" is one separator, a single "&" another; for the list of commands both mean that the
        // next word starts a new one.
        i_ += peek() == '&' ? 2 : 1;
        return true;
      case '|':
        end_word();
        end_command();
        i_ += peek() == '|' ? 2 : 1;
        return true;
      default:
        ordinary();
        return true;
    }
  }

  std::string_view t_;
  ParsedLine& out_;
  int depth_;
  std::size_t i_ = 0;
  std::string word_;
  // Separate from word_ being empty: after '' a word is open and has no characters, and it still
  // counts as an argument.
  bool word_open_ = false;
  bool word_is_target_ = false;
  bool word_is_input_ = false;
  bool input_is_text_ = false;
  // Set between a redirection operator and the start of its word. While one of the two pending
  // flags is set, a further redirection operator makes the line malformed.
  bool target_pending_ = false;
  bool input_pending_ = false;
  // Opened on the current line and still waiting for their bodies; emptied once these have been
  // read.
  std::vector<HereDoc> here_docs_;
  std::vector<std::string> cmd_;
};

// How many words after the name a wrapper's options take. `valued` options take the next word.
std::size_t scan_options(const std::vector<std::string>& words, std::initializer_list<std::string_view> valued) {
  // For "nice -n 5 ls" the valued "-n" takes two words, "ls" ends the scan, and the result is 2.
  // The list must hold at least the name, otherwise the subtraction at the end would wrap around.
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w.empty() || w.front() != '-') break;
    if (w == "--") {
      ++i;
      break;
    }
    bool takes_value = std::find(valued.begin(), valued.end(), w) != valued.end();
    i += takes_value ? 2 : 1;
  }
  // A valued option at the very end moves i past the list, hence the limit.
  return std::min(i, words.size()) - 1;
}

std::size_t dash_words(const std::vector<std::string>& words) {
  // For wrappers whose options are not known to take values: the leading dash words are skipped,
  // "--" among them.
  std::size_t i = 1;
  while (i < words.size() && words[i].starts_with('-')) ++i;
  return i - 1;
}

std::string join_words(const std::vector<std::string>& words, std::size_t from = 0);

// How a wrapper starts the command it carries: the words it takes with its name (the name
// included), or none when the name is no wrapper; `script` is set when the wrapper runs a text of
// its own as a command line ("env -S", "watch", "flock -c") instead.
struct Wrapped {
  std::size_t taken = 0;
  std::optional<std::string> script;
};

// Options that take the next word as their value are listed in `valued`; `positionals` words
// follow the options before the command (a duration, a CPU mask, a lock file).
std::size_t options_and_positionals(const std::vector<std::string>& words, std::initializer_list<std::string_view> valued,
                                    std::size_t positionals) {
  // "taskset 0x1 make" has no options and one positional, so two words are taken and "make" is
  // left. The limit covers lines that end too early.
  std::size_t i = 1 + scan_options(words, valued);
  return std::min(words.size(), i + positionals);
}

// A name without a branch here gives none, and push_command then treats the words as the command
// itself. `out` is passed for what a wrapper does on its own: env sets variables, time can write a
// report file.
std::optional<Wrapped> wrapper_words(std::string_view name, const std::vector<std::string>& words, ParsedLine& out) {
  if (name == "env") {
    std::size_t i = 1;
    // Options and assignments may alternate before the command: "env -i A=1 rm x" takes three
    // words and leaves "rm x".
    while (i < words.size() && (words[i].starts_with('-') || is_assignment(words[i]))) {
      const std::string& w = words[i];
      if (is_assignment(w)) out.assigns = true;
      if (w == "--") {
        ++i;
        break;
      }
      // "-S text" splits the text into the command line it runs, the remaining words appended.
      std::optional<std::string> split;
      if (w == "-S" || w == "--split-string") split = i + 1 < words.size() ? words[i + 1] : std::string();
      else if (w.starts_with("--split-string=")) split = w.substr(15);
      else if (!w.starts_with("--") && w.size() > 2 && w.find('S') != std::string::npos) split = w.substr(w.find('S') + 1);
      if (split) {
        const std::size_t rest = i + ((w == "-S" || w == "--split-string") ? 2 : 1);
        std::string script = *split;
        // "env -S 'ls -l' x" becomes the script "ls -l x". It is parsed again as a line, which
        // splits the text into words.
        for (std::size_t j = std::min(rest, words.size()); j < words.size(); ++j) script += " " + words[j];
        return Wrapped{words.size(), std::move(script)};
      }
      const bool valued = w == "-u" || w == "--unset" || w == "-C" || w == "--chdir";
      i += valued ? 2 : 1;
    }
    return Wrapped{std::min(i, words.size()), std::nullopt};
  }
  if (name == "sudo" || name == "doas")
    return Wrapped{1 + scan_options(words, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U"}), std::nullopt};
  if (name == "nice") return Wrapped{1 + scan_options(words, {"-n", "--adjustment"}), std::nullopt};
  if (name == "xargs") return Wrapped{1 + scan_options(words, {"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a"}), std::nullopt};
  // The 2 stands for the name and the duration. In "timeout -s KILL 5 rm x" the options take two
  // words, so four go and "rm x" is left.
  if (name == "timeout")
    return Wrapped{std::min(words.size(), 2 + scan_options(words, {"--kill-after", "--signal", "-s", "-k"})), std::nullopt};
  if (name == "stdbuf") return Wrapped{1 + scan_options(words, {"-i", "-o", "-e"}), std::nullopt};
  if (name == "ionice") return Wrapped{1 + scan_options(words, {"-c", "-n", "-p", "-P", "-u"}), std::nullopt};
  if (name == "exec") return Wrapped{1 + scan_options(words, {"-a"}), std::nullopt};
  if (name == "taskset") return Wrapped{options_and_positionals(words, {}, 1), std::nullopt};
  if (name == "chrt") {
    // The priority is optional for some policies: only a number is taken as one.
    std::size_t i = 1 + scan_options(words, {"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"});
    if (i < words.size() && !words[i].empty() && std::all_of(words[i].begin(), words[i].end(), is_digit)) ++i;
    return Wrapped{std::min(i, words.size()), std::nullopt};
  }
  if (name == "time") {
    std::size_t taken = 1 + scan_options(words, {"-f", "--format", "-o", "--output"});
    for (std::size_t i = 1; i < taken && i < words.size(); ++i)
      if (words[i] == "-o" || words[i] == "--output" || words[i].starts_with("--output=") ||
          (words[i].starts_with("-o") && words[i].size() > 2))
        out.redirect = true;  // GNU time writes its report into that file
    return Wrapped{taken, std::nullopt};
  }
  if (name == "flock") {
    std::size_t i = 1 + scan_options(words, {"-w", "--timeout", "-E", "--conflict-exit-code"});
    ++i;  // the lock file
    // "flock lock -c 'rm x'" gives the script "rm x"; without -c the words after the lock file are
    // the command. A -c with nothing behind it gives an empty script, which records no command.
    if (i < words.size() && (words[i] == "-c" || words[i] == "--command"))
      return Wrapped{words.size(), i + 1 < words.size() ? words[i + 1] : std::string()};
    return Wrapped{std::min(i, words.size()), std::nullopt};
  }
  if (name == "runuser") {
    std::size_t i = 1 + scan_options(words, {"-u", "--user", "-g", "--group", "-G", "--supp-group", "-s", "--shell",
                                             "-w", "--whitelist-environment"});
    // The search ends at i, where the options stop, so a -c that belongs to the carried command is
    // not taken for runuser's own.
    for (std::size_t j = 1; j + 1 < words.size() && j < i; ++j)
      if (words[j] == "-c" || words[j] == "--command") return Wrapped{words.size(), words[j + 1]};
    return Wrapped{std::min(i, words.size()), std::nullopt};
  }
  if (name == "chroot") return Wrapped{options_and_positionals(words, {"--userspec", "--groups"}, 1), std::nullopt};
  if (name == "watch") {
    // watch hands its words to "sh -c".
    std::size_t i = 1 + scan_options(words, {"-n", "--interval", "-q", "--equexit"});
    // No command follows, so watch is recorded under its own name.
    if (i >= words.size()) return Wrapped{words.size(), std::nullopt};
    return Wrapped{words.size(), join_words(words, i)};
  }
  static constexpr std::array<std::string_view, 8> kDashOnly = {"nohup",    "command", "builtin", "unbuffer",
                                                                "setsid",   "busybox", "nocache", "catchsegv"};
  if (one_of(name, kDashOnly)) return Wrapped{1 + dash_words(words), std::nullopt};
  return std::nullopt;
}

bool is_shell(std::string_view name) { return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh"; }

// Short options can be bundled: "bash -lc 'rm x'" carries a script just as "-c" does. Long options
// are left out, since a "c" in their name says nothing.
bool is_script_flag(std::string_view w) {
  return w == "-c" || (w.starts_with('-') && !w.starts_with("--") && w.find('c') != std::string_view::npos);
}

std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// ---- read-only commands ---------------------------------------------------------------------

constexpr std::array<std::string_view, 48> kReadOnlyNames = {
    "ls",     "cat",      "head",    "tail",  "wc",     "pwd",      "echo",     "grep",     "egrep",  "fgrep",
    "rg",     "which",    "file",    "stat",  "du",     "df",       "whoami",   "uname",    "diff",   "uniq",
    "cut",    "basename", "dirname", "realpath", "readlink", "type", "nl",      "jq",       "true",   "false",
    "id",     "printenv", "cmp",     "md5sum", "sha256sum", "sha1sum", "tr",   "column",   "hostname", "uptime",
    "ps",     "free",     "lsof",    "test",  "[",      "seq",      "expr",     "comm"};

// These programs can run code of their own, so they are read-only solely when asked for their
// version, with that one argument and nothing else.
constexpr std::array<std::string_view, 16> kVersionProbes = {"go",   "npm",  "npx",  "gcc",   "php",   "bun",
                                                             "node", "pnpm", "yarn", "java",  "ruby",  "deno",
                                                             "cargo", "rustc", "python", "python3"};

// A long option written whole or shortened to at least `min` characters (GNU and git accept
// unambiguous abbreviations: "--out=x" is "--output=x"), with or without "=value".
bool long_option(std::string_view word, std::string_view full, std::size_t min) {
  // With the minimum 5 for "--output", "--out=x" is cut to "--out" and matches, while "--ou" is
  // too short. The minimum keeps short prefixes from matching by chance.
  std::string_view name = word.substr(0, word.find('='));
  return name.size() >= min && full.starts_with(name);
}

// A bundle of short options ("-ro" is "-r -o") that holds the letter before any option whose
// value is attached (`valued`: "-t:" is the separator ":", the rest of the word is its value).
bool short_bundle_has(std::string_view word, char letter, std::string_view valued = {}) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == letter) return true;
    // Tested after the letter itself: in "-to" with "t" valued, the "o" is the separator sort was
    // given and not its output option.
    if (valued.find(word[i]) != std::string_view::npos) return false;
  }
  return false;
}

// Works in three steps: the options before the subcommand, then options that start a program, then
// a decision for the subcommand. A subcommand without a rule here is not read-only.
bool git_read_only(const std::vector<std::string>& c) {
  std::size_t i = 1;
  while (i < c.size() && !c[i].empty() && c[i].front() == '-') {
    const std::string& w = c[i];
    // Options that set configuration or where git finds its helper programs can make any
    // subcommand run a program.
    if (w.starts_with("-c") || long_option(w, "--config-env", 5) || long_option(w, "--exec-path", 4)) return false;
    // "-C dir" and its kind take the next word; otherwise "dir" would be read as the subcommand.
    i += (w == "-C" || w == "--git-dir" || w == "--work-tree") ? 2 : 1;
  }
  // Nothing but options, or a bare "git": there is no subcommand to judge.
  if (i >= c.size()) return false;
  const std::string_view sub = c[i];
  const std::vector<std::string> rest(c.begin() + static_cast<std::ptrdiff_t>(i + 1), c.end());
  for (const std::string& w : rest) {
    // Options that run a program: a pager for the found files, the remote side's helper.
    if (long_option(w, "--upload-pack", 4) || long_option(w, "--receive-pack", 5) || long_option(w, "--exec", 4))
      return false;
    if (sub == "grep" && (long_option(w, "--open-files-in-pager", 4) || short_bundle_has(w, 'O'))) return false;
    if (sub == "ls-remote" && short_bundle_has(w, 'u')) return false;
  }
  const bool output_flag = std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
    return w == "--output" || w.starts_with("--output=") || long_option(w, "--output", 5);
  });
  // True for an empty list as well, which fits its uses: "git tag" and "git branch" without words
  // list, while "git tag v1" creates a tag and fails because "v1" is not in the list.
  auto all_in = [&](std::initializer_list<std::string_view> allowed) {
    return std::all_of(rest.begin(), rest.end(), [&](const std::string& w) {
      return std::find(allowed.begin(), allowed.end(), w) != allowed.end();
    });
  };
  static constexpr std::array<std::string_view, 11> kAlways = {"status",   "grep",      "blame",    "ls-files",
                                                               "describe", "shortlog",  "show-ref", "cat-file",
                                                               "rev-parse", "ls-remote", "whatchanged"};
  if (one_of(sub, kAlways)) return true;
  if (sub == "log" || sub == "diff" || sub == "show") return !output_flag;
  if (sub == "tag") return all_in({"-l", "--list", "-n"});
  // A bare "git stash" puts changes away, so the listing words are required; a bare "git reflog"
  // merely shows.
  if (sub == "stash") return !rest.empty() && (rest[0] == "list" || rest[0] == "show");
  if (sub == "reflog") return rest.empty() || rest[0] == "show";
  if (sub == "branch")
    return all_in({"-a", "-r", "-v", "-vv", "--list", "-l", "--show-current", "--all", "--remotes", "--merged",
                   "--no-merged", "--contains", "--no-color", "--color"});
  if (sub == "remote")
    return rest.empty() || all_in({"-v", "--verbose"}) || rest[0] == "get-url" || rest[0] == "show";
  if (sub == "config") {
    for (const auto& w : rest)
      if (w == "-l" || w == "--get" || w == "--list" || w == "--get-all" || w == "--get-regexp") return true;
    // One plain word reads a value ("git config user.name"), two would set it. A single option
    // such as -e is refused.
    return rest.size() == 1 && (rest[0].empty() || rest[0].front() != '-');
  }
  return false;
}

// Operands of a command: words that are no option and no option's value.
std::size_t operand_count(const std::vector<std::string>& c, std::initializer_list<std::string_view> valued) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < c.size(); ++i) {
    const std::string& w = c[i];
    // Everything after "--" is an operand, even words that start with a dash.
    if (w == "--") return count + (c.size() - i - 1);
    // A lone "-" stands for standard input or output and counts as an operand.
    if (w.size() > 1 && w.front() == '-') {
      if (std::find(valued.begin(), valued.end(), w) != valued.end()) ++i;
      continue;
    }
    ++count;
  }
  return count;
}

}  // namespace

// The part before the first "=" has to be a shell variable name: "A_1=x" passes, "=x", "1A=x" and
// "a-b=c" don't. The value may be empty.
bool is_assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!(is_ascii_letter(word[0]) || word[0] == '_')) return false;
  for (std::size_t i = 1; i < eq; ++i)
    if (!(is_ascii_letter(word[i]) || is_digit(word[i]) || word[i] == '_')) return false;
  return true;
}

// Appends to `out` and clears nothing, so nested calls can add to the same result; a caller
// starting a new line passes a fresh ParsedLine and depth 0.
void parse_commands(std::string_view text, ParsedLine& out, int depth) {
  if (depth >= kMaxDepth) {
    out.malformed = true;
    return;
  }
  Tokenizer(text, out, depth).run();
}

// Takes away one layer per round until a plain command is left: "A=1 sudo nice -n 5 /bin/rm x"
// ends as "rm x". A round either returns or shortens the list, so the loop ends. An empty list is
// never recorded, which lets readers use front() on a recorded command.
void push_command(std::vector<std::string> words, ParsedLine& out, int depth) {
  for (;;) {
    // Counted anew in each round because a wrapper can leave assignments in front, as in "sudo A=1
    // rm x".
    std::size_t assignments = 0;
    while (assignments < words.size() && is_assignment(words[assignments])) ++assignments;
    if (assignments > 0) {
      out.assigns = true;
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(assignments));
    }
    if (words.empty()) return;
    const std::string name(base_name(words[0]));
    if (auto wrapped = wrapper_words(name, words, out)) {
      if (wrapped->script) {
        // Set here since the script runs through another shell or splitter; the wrapper itself is
        // not recorded, its script's commands are.
        out.nested = true;
        parse_commands(*wrapped->script, out, depth + 1);
        return;
      }
      // A wrapper with no command behind it, such as a bare "env", is recorded itself. Erasing its
      // words would leave no trace of it.
      if (wrapped->taken >= words.size()) {
        words[0] = name;
        out.commands.push_back(std::move(words));
        return;
      }
      words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(wrapped->taken));
      continue;
    }
    if (name == "find") {
      // The commands of -exec, -execdir, -ok and -okdir run too: deny rules see them.
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] != "-exec" && words[i] != "-execdir" && words[i] != "-ok" && words[i] != "-okdir") continue;
        std::size_t end = i + 1;
        while (end < words.size() && words[end] != ";" && words[end] != "+") ++end;
        // Same depth as before, since these are words and not a text to parse; the recursion ends
        // because the list is shorter than find's. An -exec without a command is passed over.
        if (end > i + 1) push_command({words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       words.begin() + static_cast<std::ptrdiff_t>(end)},
                                      out, depth);
        // Together with ++i this goes on behind the ";" or "+", so a second -exec in the same find
        // is seen as well.
        i = end;
      }
    }
    if (is_shell(name)) {
      for (std::size_t i = 1; i < words.size(); ++i) {
        // The word after the flag is the script. "bash run.sh" has no such flag and falls through,
        // to be recorded as a bash command.
        if (is_script_flag(words[i]) && i + 1 < words.size()) {
          out.nested = true;
          parse_commands(words[i + 1], out, depth + 1);
          return;
        }
      }
    }
    // eval and su -c run their text as a shell line: followed like a shell's script, so deny
    // rules see what they would run.
    if (name == "eval" && words.size() > 1) {
      out.nested = true;
      parse_commands(join_words(words, 1), out, depth + 1);
      return;
    }
    if (name == "su") {
      for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == "-c" || words[i] == "--command") {
          out.nested = true;
          parse_commands(words[i + 1], out, depth + 1);
          return;
        }
      }
    }
    // The base name replaces the path, because the name tables and rules compare against it.
    words[0] = name;
    out.commands.push_back(std::move(words));
    return;
  }
}

// True means risky. The flags of the parse are not looked at, so the answer rests on the commands
// recorded, those from substitutions and wrapped scripts included: "echo $(sudo rm x)" is risky
// because of rm.
bool command_class(std::string_view line) {
  static constexpr std::array<std::string_view, 20> kRisky = {
      "rm",    "dd",    "mv",    "ssh",    "scp",    "curl",   "wget",   "mkfs",    "kill",    "rmdir",
      "chmod", "chown", "rsync", "shred",  "pkill",  "docker", "podman", "kubectl", "killall", "truncate"};
  ParsedLine parsed;
  parse_commands(line, parsed, 0);
  for (const auto& c : parsed.commands) {
    const std::string& name = c.front();
    if (one_of(name, kRisky)) return true;
    // Looks at every word and not just the subcommand, so options before it don't hide it: "git -C
    // dir push" is found. The cost is that a file named "push" counts too.
    auto has = [&](std::string_view word) { return std::find(c.begin(), c.end(), word) != c.end(); };
    if (name == "git" && (has("push") || has("reset") || has("clean") || has("rebase"))) return true;
    if ((name == "npm" || name == "pnpm" || name == "yarn" || name == "cargo") && has("publish")) return true;
  }
  return false;
}

// Expects the words as push_command records them, with a base name in front. Names with write or
// run options are handled first; what is left has to be in kReadOnlyNames, so an unknown program
// is not read-only.
bool is_read_only_command(const std::vector<std::string>& c) {
  if (c.empty()) return true;
  const std::string_view name = c.front();
  const std::vector<std::string> later(c.begin() + 1, c.end());
  auto any = [&](auto pred) { return std::any_of(later.begin(), later.end(), pred); };
  if (one_of(name, kVersionProbes))
    return later.size() == 1 && (later[0] == "-v" || later[0] == "-V" || later[0] == "version" || later[0] == "--version");
  if (name == "sort")
    return !any([](const std::string& w) {
      return w == "-o" || w == "--output" || w.starts_with("-o=") || w.starts_with("--output=") ||
             (w.size() >= 2 && w.starts_with("-o")) || short_bundle_has(w, 'o', "kStT") || long_option(w, "--output", 3) ||
             long_option(w, "--compress-program", 4);
    });
  if (name == "tree") return !any([](const std::string& w) { return w == "-o" || w.starts_with("-o=") || short_bundle_has(w, 'o'); });
  if (name == "date")
    return !any([](const std::string& w) {
      // "I" is among the valued letters because of "date -Iseconds": without it the "s" of
      // "seconds" would be taken for the -s that sets the clock.
      return w == "-s" || w == "--set" || w.starts_with("-s=") || w.starts_with("--set=") || short_bundle_has(w, 's', "dfIr") ||
             long_option(w, "--set", 3);
    });
  if (name == "find") {
    static constexpr std::array<std::string_view, 9> kActions = {"-delete", "-exec",    "-execdir", "-ok",  "-okdir",
                                                                 "-fprint", "-fprint0", "-fprintf", "-fls"};
    return !any([](const std::string& w) {
      // The comparison is on whole words, so "-executable", a mere test, is not confused with
      // "-exec".
      std::string_view head = std::string_view(w).substr(0, w.find('='));
      return one_of(head, kActions);
    });
  }
  if (name == "git") return git_read_only(c);
  // Options of listed commands that run another program or write a file.
  if (name == "rg" && any([](const std::string& w) {
        return w == "--pre" || w.starts_with("--pre=") || w == "--hostname-bin" || w.starts_with("--hostname-bin=");
      }))
    return false;
  if (name == "uniq" && operand_count(c, {"-f", "-s", "-w"}) > 1) return false;  // the second operand is written
  if (name == "hostname" && (operand_count(c, {}) > 0 || any([](const std::string& w) {
                               return short_bundle_has(w, 'F') || long_option(w, "--file", 4);
                             })))
    return false;  // sets the host name
  if (name == "file" && any([](const std::string& w) { return short_bundle_has(w, 'C') || long_option(w, "--compile", 4); }))
    return false;  // writes a compiled magic file
  return one_of(name, kReadOnlyNames);
}

// Gives the same answer as bash_allowed with no rules; the fuzz entry aborts when the two differ,
// so a change to one condition belongs in the other too.
bool is_read_only_line(std::string_view line) {
  ParsedLine parsed;
  parse_commands(line, parsed, 0);
  // A line without commands, such as an empty one or a mere comment, is refused here, since all_of
  // would be true for an empty list.
  if (parsed.malformed || parsed.nested || parsed.redirect || parsed.assigns || parsed.commands.empty()) return false;
  return std::all_of(parsed.commands.begin(), parsed.commands.end(), is_read_only_command);
}

bool bash_allowed(const std::vector<std::string>& allow_rules, std::string_view line) {
  ParsedLine parsed;
  parse_commands(line, parsed, 0);
  if (parsed.malformed || parsed.nested || parsed.redirect || parsed.assigns || parsed.commands.empty()) return false;
  // Every command has to pass by itself: in "ls && make test" ls passes as read-only and make
  // needs a rule. A flagged line has been refused before this, whatever the rules say.
  return std::all_of(parsed.commands.begin(), parsed.commands.end(), [&](const std::vector<std::string>& c) {
    if (is_read_only_command(c)) return true;
    // Rules see the words joined by single spaces, with quotes, paths and wrappers gone: "sudo
    // /bin/rm  'x'" is compared as "rm x".
    const std::string joined = join_words(c);
    return std::any_of(allow_rules.begin(), allow_rules.end(),
                       [&](const std::string& rule) { return bash_rule_matches(rule, joined); });
  });
}

// One command that meets one rule is enough, the opposite of bash_allowed. Malformed or nested
// lines are not turned away; the commands recorded from them are compared like others.
bool rules_match_line(const std::vector<std::string>& rules, std::string_view line) {
  if (rules.empty()) return false;
  ParsedLine parsed;
  parse_commands(line, parsed, 0);
  for (const auto& c : parsed.commands) {
    const std::string joined = join_words(c);
    for (const auto& rule : rules)
      if (bash_rule_matches(rule, joined)) return true;
  }
  return false;
}

// Two forms besides "bash:*": "bash=ls" fits exactly "ls", and "bash:rm*" fits by prefix. Rules of
// another shape match nothing.
bool bash_rule_matches(std::string_view rule, std::string_view command) {
  command = helpers::trim(command);
  if (rule == "bash:*") return true;
  if (rule.size() < 5) return false;
  if (rule.starts_with("bash=")) return helpers::trim(rule.substr(5)) == command;
  if (!rule.starts_with("bash:")) return false;
  std::string_view prefix = helpers::trim(rule.substr(5));
  while (prefix.ends_with('*')) prefix.remove_suffix(1);
  // Trimmed again for rules such as "bash:git push *", where a space is left once the star is
  // gone. A prefix that ends up empty, as from "bash:**", matches nothing.
  prefix = helpers::trim(prefix);
  if (prefix.empty()) return false;
  // The prefix has to end at a word boundary: "bash:rm*" fits "rm" and "rm x" but not "rmdir x",
  // with or without the star.
  return command == prefix || (command.starts_with(prefix) && command.size() > prefix.size() && command[prefix.size()] == ' ');
}

}  // namespace velk::code::shell_parse
