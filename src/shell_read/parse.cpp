/*
 * Reads shell text by recursive descent and fills a Line with its commands, scripts and doubts.
 * Control goes down from list through and_or and pipeline to command, and the operator found after
 * each command comes back up as a string that tells each level whether to go on. Errors travel as
 * the malformed flag, which callers test after a nested read. Here-document bodies come later in
 * the text than the commands that use them, so they wait in numbered slots of the shared state,
 * and read_line copies them into the redirections once the whole text is read.
 */
#include <algorithm>

#include "shell_read/parser.hpp"

namespace velk::shell_read::parsing {

void Parser::run(int script) {
  script_ = script;
  std::string end = list({}, 0);
  if (!end.empty()) malformed();
  // A here-document still pending here had no newline after its operator, as in "cat <<E" at the
  // very end of the text, so its body was never begun.
  if (!pending_.empty()) {
    doubt("here-document without its end");
    for (const auto& p : pending_)
      if (static_cast<std::size_t>(p.slot) < sh_.bodies.size()) sh_.bodies[static_cast<std::size_t>(p.slot)].text.clear();
    pending_.clear();
  }
}

// Besides setting the flag, this moves the cursor to the end, so that loops that test at_end()
// stop. Callers still have to check out_.malformed before they use a result.
void Parser::malformed() {
  out_.malformed = true;
  i_ = s_.size();
}

// Each doubt is kept once, in the order in which it first came up.
void Parser::doubt(std::string what) {
  if (std::find(out_.doubts.begin(), out_.doubts.end(), what) == out_.doubts.end())
    out_.doubts.push_back(std::move(what));
}

// Raises the depth and leaves it to the caller to lower it again, as list does after its loop. It
// bounds the recursion through nested lists.
bool Parser::deeper() {
  if (++depth_ > kMaxDepth) {
    malformed();
    return false;
  }
  return true;
}

void Parser::skip_blanks() {
  for (;;) {
    if (blank(peek())) {
      ++i_;
    } else if (peek() == '\\' && peek(1) == '\n') {
      // A backslash before a newline joins two lines, so the pair counts as a blank and does not
      // end the command.
      i_ += 2;
    } else {
      return;
    }
  }
}

void Parser::skip_comment() {
  while (!at_end() && peek() != '\n') ++i_;
}

void Parser::skip_separators() {
  for (;;) {
    skip_blanks();
    if (peek() == '#') {
      skip_comment();
    } else if (peek() == '\n') {
      ++i_;
      // The newline is consumed first, because a pending here-document body starts on the line
      // after it.
      read_bodies();
    } else {
      return;
    }
  }
}

// Only looks; the caller moves the cursor. The word must be followed by a metacharacter or the
// end, so "done" matches in "done;" but not in "donex".
bool Parser::reserved(std::string_view w) const {
  if (s_.compare(i_, w.size(), w) != 0) return false;
  std::size_t after = i_ + w.size();
  return after >= s_.size() || meta(s_[after]);
}

bool Parser::any_terminator() const {
  for (std::string_view w : {"then", "elif", "else", "fi", "do", "done", "esac", "}"})
    if (reserved(w)) return true;
  return false;
}

// Returns what ended the list: a stop word, the closing character, a case operator, or an empty
// string at the end of the text or on nesting that is too deep. Stop words and ")" are left at the
// cursor for the caller to consume, while ";;", ";&" and ";;&" have already been consumed by
// operator_after.
std::string Parser::list(std::initializer_list<std::string_view> stops, char closing) {
  if (!deeper()) return "";
  std::string found;
  for (;;) {
    skip_separators();
    if (at_end()) break;
    if (closing != 0 && peek() == closing) {
      found = std::string(1, closing);
      break;
    }
    bool stopped = false;
    // The caller's own stop words are tried before any_terminator, so "done" ends a loop body here
    // but counts as malformed in a list that did not ask for it.
    for (std::string_view w : stops)
      if (reserved(w)) {
        found = std::string(w);
        stopped = true;
        break;
      }
    if (stopped) break;
    // An operator where a command should begin has nothing in front of it, as the second ";" in "a
    // ; ; b".
    if (any_terminator() || peek() == ';' || peek() == '&' || peek() == '|' || peek() == ')') {
      malformed();
      break;
    }
    std::string op = and_or();
    if (out_.malformed) break;
    if (op == ";;" || op == ";&" || op == ";;&") {
      if (case_items_ == 0) malformed();
      found = op;
      break;
    }
    if (op == ")") {
      if (closing != ')') malformed();
      found = ")";
      break;
    }
    // An empty operator means the text ended after the command; ";" and "&" go round for the next
    // one.
    if (op.empty()) break;
  }
  --depth_;
  return found;
}

std::string Parser::and_or() {
  // Commands are appended as they are read, so this index marks where the and-or list begins in
  // case a "&" turns up after it.
  const std::size_t start = out_.commands.size();
  std::string op;
  for (;;) {
    op = pipeline();
    if (out_.malformed) return op;
    if (op == "&&" || op == "||") {
      // Newlines and comments may stand between "&&" or "||" and the next command, but the command
      // itself must follow.
      skip_separators();
      if (at_end()) {
        malformed();
        return op;
      }
      continue;
    }
    break;
  }
  // "a && b &": the whole list runs in a subshell of its own.
  if (op == "&") mark_frame(start, Frame::Kind::subshell);
  return op;
}

std::string Parser::pipeline() {
  skip_blanks();
  for (;;) {
    // "!" counts as negation only when it stands alone; in "!a" it is the start of an ordinary
    // word.
    if (peek() == '!' && (meta(peek(1)) || at_end())) {
      ++i_;
      skip_blanks();
    } else if (reserved("time")) {
      i_ += 4;
      skip_blanks();
      // "-p" is taken as the option of "time" only as a whole word; "-pv" is left in place to be
      // read as the command.
      if (peek() == '-' && peek(1) == 'p' && (meta(peek(2)) || i_ + 2 >= s_.size())) {
        i_ += 2;
        skip_blanks();
      }
    } else {
      break;
    }
  }
  bool piped = false;
  std::string op;
  for (;;) {
    const std::size_t stage = out_.commands.size();
    // push() copies this member into the command, so it has to be set before command() runs. In "a
    // | b" it is false for a and true for b.
    piped_in_ = piped;
    int index = command();
    if (out_.malformed) return "";
    op = operator_after();
    // A negative index means there is no single command on which to record the operator.
    if (index >= 0) out_.commands[static_cast<std::size_t>(index)].after = op;
    const bool pipe = op == "|" || op == "|&";
    // Testing both flags catches the last stage: in "a | b | c" no pipe follows c, but piped is
    // still true. Each stage gets a frame of its own, and a command without pipes gets none.
    if (pipe || piped) mark_frame(stage, Frame::Kind::pipeline_stage);
    if (!pipe) break;
    piped = true;
    skip_separators();
  }
  piped_in_ = false;
  return op;
}

// Adds a frame to commands already recorded, since only the operator after them shows that they
// run in a subshell. The range shares one frame id. The frame goes in at depth frames_.size(),
// inside the constructs still open and outside those closed since. For "a | b &" at top level, the
// stage frame goes in at position 0 first and the subshell frame then at position 0 too, which
// leaves the subshell outermost.
void Parser::mark_frame(std::size_t start, Frame::Kind kind) {
  Frame f{kind, sh_.frame_ids++};
  for (std::size_t k = start; k < out_.commands.size(); ++k) {
    auto& c = out_.commands[k];
    // Commands of another script, such as a substitution read within this range, keep their own
    // frame lists.
    if (c.script != script_) continue;
    auto at =
        c.frames.begin() + static_cast<std::ptrdiff_t>(std::min(frames_.size(), c.frames.size()));
    c.frames.insert(at, f);
  }
}

// Consumes the operator and returns it, with a newline reported as ";". The exception is ")",
// which stays at the cursor for whoever opened the parenthesis. Longer operators are tried before
// their prefixes, so ";;&" is not split into ";;" and "&".
std::string Parser::operator_after() {
  skip_blanks();
  if (peek() == '#') skip_comment();
  if (at_end()) return "";
  const char c = peek();
  if (c == '\n') {
    ++i_;
    read_bodies();
    return ";";
  }
  if (c == ';') {
    if (peek(1) == ';') {
      i_ += 2;
      if (peek() == '&') {
        ++i_;
        return ";;&";
      }
      return ";;";
    }
    if (peek(1) == '&') {
      i_ += 2;
      return ";&";
    }
    ++i_;
    return ";";
  }
  if (c == '&') {
    if (peek(1) == '&') {
      i_ += 2;
      return "&&";
    }
    ++i_;
    return "&";
  }
  if (c == '|') {
    if (peek(1) == '|') {
      i_ += 2;
      return "||";
    }
    if (peek(1) == '&') {
      i_ += 2;
      return "|&";
    }
    ++i_;
    return "|";
  }
  if (c == ')') return ")";
  // Anything else straight after a finished command is an error, as the b in "[[ a ]] b".
  malformed();
  return "";
}

// Returns the index of the recorded command, or -1 where there is none to name. Keywords are
// tested before simple(), which would otherwise read them as ordinary words.
int Parser::command() {
  skip_blanks();
  if (at_end()) {
    malformed();
    return -1;
  }
  if (reserved("if")) return compound([this] { if_clause(); });
  if (reserved("while") || reserved("until")) return compound([this] { loop_clause(); });
  if (reserved("for") || reserved("select")) return compound([this] { for_clause(); });
  if (reserved("case")) return compound([this] { case_clause(); });
  if (reserved("function")) {
    i_ += 8;
    skip_blanks();
    Builder name;
    Word w = word(name);
    if (w.text.empty()) {
      malformed();
      return -1;
    }
    skip_blanks();
    // The parentheses are optional after the keyword "function"; the body follows either way.
    if (peek() == '(' && peek(1) == ')') i_ += 2;
    return function_body();
  }
  if (reserved("coproc")) {
    doubt("coproc");
    i_ += 6;
    skip_blanks();
    // "coproc NAME compound-command": the name, then the command.
    std::size_t j = i_;
    if (name_start(peek())) {
      while (j < s_.size() && name_char(s_[j])) ++j;
      std::size_t k = j;
      while (k < s_.size() && blank(s_[k])) ++k;
      if (j < s_.size() && (blank(s_[j]))) {
        // The cursor moves past the possible name just to look at what follows. In "coproc P { a;
        // }" a compound command follows, so P is skipped; in "coproc cat f" none does, and the
        // cursor goes back to cat.
        const std::size_t here = i_;
        i_ = k;
        const bool compound = reserved("{") || peek() == '(' || reserved("if") || reserved("while") ||
                              reserved("until") || reserved("for") || reserved("select") ||
                              reserved("case") || reserved("[[");
        if (!compound) i_ = here;
      }
    }
    return command();
  }
  if (reserved("{")) return compound([this] { group(); });
  if (peek() == '(') {
    // "((" may also open two nested subshells, as in "((a); b)". When arith_command returns false
    // it has put the cursor back, and the same text is read again as a subshell.
    if (peek(1) == '(' && arith_command()) return -1;
    return compound([this] { subshell(); });
  }
  if (reserved("[[")) return conditional();
  if (any_terminator()) {
    malformed();
    return -1;
  }
  return simple();
}

// Takes digits only when they touch "<" or ">": for "2>f" it returns "2" and leaves the cursor on
// ">". Otherwise it returns an empty string and does not move. "2>(" is excluded because ">("
// opens a process substitution.
std::string Parser::descriptor_here() {
  std::size_t j = i_;
  while (j < s_.size() && digit(s_[j])) ++j;
  if (j == i_ || j >= s_.size() || (s_[j] != '<' && s_[j] != '>') ||
      (j + 1 < s_.size() && s_[j + 1] == '('))
    return {};
  std::string fd(s_.substr(i_, j - i_));
  i_ = j;
  return fd;
}

// "<(" and ">(" begin a word, not a redirection, and a "&" counts only as part of "&>".
bool Parser::redirect_here() const {
  const char c = peek();
  if ((c == '<' || c == '>') && peek(1) != '(') return true;
  if (c == '&' && peek(1) == '>') return true;
  return false;
}

int Parser::simple() {
  Builder b;
  // Set by the first word that is no assignment. After it, assignments are plain arguments: in
  // "A=1 env B=2", A=1 goes to assigns and B=2 to words.
  bool named = false;
  for (;;) {
    skip_blanks();
    if (at_end()) break;
    const char c = peek();
    if (c == '#') {
      skip_comment();
      break;
    }
    if (redirect_here()) {
      if (!redirect(b)) return -1;
      continue;
    }
    if (c == '(') {
      // "name () body": a function definition.
      if (named && b.words.size() == 1 && b.assigns.empty() && b.redirects.empty()) {
        std::size_t j = i_ + 1;
        while (j < s_.size() && blank(s_[j])) ++j;
        if (j < s_.size() && s_[j] == ')') {
          i_ = j + 1;
          return function_body();
        }
      }
      malformed();
      return -1;
    }
    if (meta(c) && !((c == '<' || c == '>') && peek(1) == '(')) break;
    const std::size_t start = i_;
    Word w = word(b);
    if (out_.malformed) return -1;
    // A descriptor number or "{name}" right before a redirection operator.
    if (redirect_here() && peek() != '&' && w.literal() && i_ > start) {
      const bool number = !w.text.empty() && std::all_of(w.raw.begin(), w.raw.end(), digit);
      const bool named_fd = w.raw.size() > 2 && w.raw.front() == '{' && w.raw.back() == '}';
      if (number || named_fd) {
        if (named_fd) doubt("named descriptor");
        if (!redirect(b, w.raw)) return -1;
        continue;
      }
    }
    if (!named && assignment_word(w.raw)) {
      // A bracket before the "=" is a subscript. For "A[0]=1" the positions are 1 and 4, so the
      // doubt is raised; for "A=1" the bracket is not found and npos is not below 1.
      if (w.raw.find('[') < w.raw.find('=')) doubt("array assignment");
      // "NAME=( … )": an array.
      if (peek() == '(' && (w.raw.ends_with("=") || w.raw.ends_with("+="))) {
        doubt("array assignment");
        ++i_;
        for (;;) {
          skip_blanks();
          if (peek() == '\n') {
            ++i_;
            continue;
          }
          if (at_end()) {
            malformed();
            return -1;
          }
          if (peek() == ')') {
            ++i_;
            break;
          }
          const std::size_t before = i_;
          Word element = word(b);
          if (out_.malformed) return -1;
          // An operator (";", "&", "|", a redirection) is no element: bash refuses the line.
          if (i_ == before) {
            malformed();
            return -1;
          }
          // "[key]=value": an indexed array's key is arithmetic, which runs "$(…)" even where
          // it stands in quotes.
          if (element.raw.starts_with('[')) doubt("subscript");
          // Elements are joined to the text with spaces, so "A=(x y)" becomes "A= x y", while raw
          // stays "A=".
          w.text += ' ' + element.text;
          w.expands = w.expands || element.expands;
        }
        w.expands = true;  // an array is no plain value
      }
      b.assigns.push_back(std::move(w));
      continue;
    }
    named = true;
    b.words.push_back(std::move(w));
  }
  if (b.empty()) {
    malformed();
    return -1;
  }
  return push(std::move(b));
}

// Accepts a name, an optional subscript, an optional "+" and then "=". For "A[i]+=x" the index
// goes from 1 past the "]" to 4, past the "+" to 5, and finds the "=" there.
bool Parser::assignment_word(std::string_view raw) {
  if (raw.empty() || !name_start(raw[0])) return false;
  std::size_t k = 1;
  while (k < raw.size() && name_char(raw[k])) ++k;
  if (k < raw.size() && raw[k] == '[') {
    auto close = raw.find(']', k);
    if (close == std::string_view::npos) return false;
    k = close + 1;
  }
  if (k < raw.size() && raw[k] == '+') ++k;
  return k < raw.size() && raw[k] == '=';
}

// Expects the cursor on the operator, with any descriptor already read and passed in as fd. The
// operator is matched to its longest form before the target word is read.
bool Parser::redirect(Builder& b, std::string fd) {
  Redirect r;
  r.fd = std::move(fd);
  const char c = peek();
  if (c == '&') {
    i_ += 2;
    r.op = "&>";
    if (peek() == '>') {
      ++i_;
      r.op = "&>>";
    }
  } else if (c == '<') {
    ++i_;
    if (peek() == '<') {
      ++i_;
      if (peek() == '<') {
        ++i_;
        r.op = "<<<";
      } else if (peek() == '-') {
        ++i_;
        r.op = "<<-";
      } else {
        r.op = "<<";
      }
    } else if (peek() == '>') {
      ++i_;
      r.op = "<>";
    } else if (peek() == '&') {
      ++i_;
      r.op = "<&";
    } else {
      r.op = "<";
    }
  } else {
    ++i_;
    if (peek() == '>') {
      ++i_;
      r.op = ">>";
    } else if (peek() == '|') {
      ++i_;
      r.op = ">|";
    } else if (peek() == '&') {
      ++i_;
      r.op = ">&";
    } else {
      r.op = ">";
    }
  }
  skip_blanks();
  // A target is required, and the only metacharacters that can begin one are those of a process
  // substitution, as in "< <(cmd)".
  if (at_end() || (meta(peek()) && !((peek() == '<' || peek() == '>') && peek(1) == '('))) {
    malformed();
    return false;
  }
  r.target = word(b);
  if (out_.malformed) return false;
  int slot = -1;
  if (r.here_doc()) {
    HereDoc doc;
    doc.delimiter = r.target.text;
    // Quoting any part of the delimiter makes the body literal. The raw text is searched as well
    // because an empty quoted delimiter has no characters that could carry a quote mark.
    doc.quoted = std::any_of(r.target.quoted.begin(), r.target.quoted.end(),
                             [](char q) { return q != 0; }) ||
                 r.target.raw.find_first_of("'\"\\") != std::string::npos;
    doc.strip_tabs = r.op == "<<-";
    // The slot is reserved now although the body follows later, so that the redirection can refer
    // to it by number.
    doc.slot = slot = static_cast<int>(sh_.bodies.size());
    sh_.bodies.push_back(Body{});
    sh_.bodies.back().expands = !doc.quoted;  // corrected once the body is read
    pending_.push_back(std::move(doc));
  }
  b.redirects.push_back(std::move(r));
  // Runs parallel to redirects, with -1 for those that are no here-document; push() relies on both
  // having the same order.
  b.redirect_slots.push_back(slot);
  return true;
}

// Turns the builder into a recorded command under the frames open at this moment, and ties the
// related records to its index: the scripts found in its words, the slots its here-documents will
// fill, and the script it belongs to.
int Parser::push(Builder&& b) {
  Command c;
  c.assigns = std::move(b.assigns);
  c.words = std::move(b.words);
  c.redirects = std::move(b.redirects);
  c.frames = frames_;
  c.script = script_;
  c.scripts = std::move(b.scripts);
  c.piped_in = piped_in_ && !b.for_list;
  c.arith = b.arith;
  c.cond = b.cond;
  c.for_list = b.for_list;
  const int index = static_cast<int>(out_.commands.size());
  for (int id : c.scripts) out_.scripts[static_cast<std::size_t>(id)].command = index;
  for (std::size_t k = 0; k < b.redirect_slots.size(); ++k)
    if (b.redirect_slots[k] >= 0) sh_.fills.push_back({index, k, b.redirect_slots[k]});
  out_.commands.push_back(std::move(c));
  out_.scripts[static_cast<std::size_t>(script_)].commands.push_back(index);
  return index;
}

void Parser::read_bodies() {
  std::vector<HereDoc> docs;
  // Bodies are read in the order of their operators: for "cat <<A <<B" the lines up to A come
  // first, then those up to B.
  docs.swap(pending_);
  for (const auto& doc : docs) {
    const auto slot = static_cast<std::size_t>(doc.slot);
    // A going back in a nested reading can drop the body this document was given: the line is
    // then not understood, rather than its body written out of place.
    if (doc.slot < 0 || slot >= sh_.bodies.size()) {
      malformed();
      return;
    }
    bool closed = false;
    std::string text;
    while (!at_end()) {
      std::size_t nl = s_.find('\n', i_);
      std::size_t end = nl == std::string_view::npos ? s_.size() : nl;
      std::string_view line = s_.substr(i_, end - i_);
      // Tabs are removed before the comparison, so with "<<-" an indented delimiter also closes
      // the body.
      if (doc.strip_tabs)
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      if (line == doc.delimiter) {
        closed = true;
        break;
      }
      text.append(line);
      text += '\n';
    }
    if (!closed) doubt("here-document without its end");
    sh_.bodies[slot].text = text;
    // Replaces the provisional value set in redirect() with what the text really contains; a
    // quoted delimiter leaves it false.
    sh_.bodies[slot].expands = false;
    if (!doc.quoted) expansions_in_body(slot);
  }
}

// Finds out two things about an unquoted body: whether anything in it expands, and whether an
// expansion might run a command. Only in the second case is the body parsed for substitutions.
void Parser::expansions_in_body(std::size_t slot) {
  const std::string text = sh_.bodies[slot].text;  // the list of bodies may grow below
  std::string_view t = text;
  bool any = false, runs = false;
  for (std::size_t k = 0; k < t.size(); ++k) {
    // A backslash takes the next character with it, so "\$(" does not count as an expansion.
    if (t[k] == '\\') {
      ++k;
      continue;
    }
    if (t[k] == '`') {
      any = runs = true;
      break;
    }
    if (t[k] != '$' || k + 1 >= t.size()) continue;
    const char n = t[k + 1];
    if (n == '(' || n == '[') {
      any = runs = true;
      break;
    }
    if (n == '{') {
      any = true;
      std::size_t j = k + 2;
      while (j < t.size() && name_char(t[j])) ++j;
      // Only a bare name in braces is plain. "${A}" reaches the "}" and sets any alone; "${A:-x}"
      // stops at ":" and sets runs, since the part after the name can hold a substitution.
      if (j == k + 2 || j >= t.size() || t[j] != '}') {
        runs = true;
        break;
      }
    } else if (name_char(n) || std::string_view("@*#?-$!").find(n) != std::string_view::npos) {
      any = true;
    }
  }
  sh_.bodies[slot].expands = any;
  sh_.bodies[slot].runs = runs;
  if (!runs) return;
  // The body's substitutions run as the command's own do.
  Parser inner(text, sh_, depth_ + 1);
  inner.script_ = script_;
  Builder b;
  inner.body_scan(b);
  sh_.bodies[slot].scripts = b.scripts;
}

// A body is text, not commands, so everything except escapes, "$" and backquotes is stepped over
// one character at a time.
void Parser::body_scan(Builder& b) {
  while (!at_end()) {
    const char c = peek();
    if (c == '\\') {
      i_ += 2;
    } else if (c == '$') {
      Word w;
      dollar(w, b, false);
    } else if (c == '`') {
      Word w;
      backquote(w, b);
    } else {
      ++i_;
    }
    if (out_.malformed) return;
  }
}

}  // namespace velk::shell_read::parsing

namespace velk::shell_read {

using parsing::Body;
using parsing::Parser;
using parsing::Shared;

Line read_line(std::string_view text) {
  Line line;
  // Script 0 is the line itself and must exist before parsing, because push() indexes the script
  // list by script_.
  line.scripts.push_back(Script{});
  // Longer lines are not read at all: the reader's memory stays bounded by the cap.
  if (text.size() > kMaxLineBytes) {
    line.malformed = true;
    line.doubts.push_back("a line longer than 64 KiB");
    return line;
  }
  Shared shared{line, 0, {}, {}};
  Parser(text, shared, 0).run(0);
  // Copies each body into the redirection that asked for it. A fill whose command, redirection or
  // slot is out of range is passed over.
  for (const auto& f : shared.fills) {
    if (static_cast<std::size_t>(f.command) >= line.commands.size()) continue;
    auto& c = line.commands[static_cast<std::size_t>(f.command)];
    if (f.redirect >= c.redirects.size() ||
        static_cast<std::size_t>(f.slot) >= shared.bodies.size())
      continue;
    const Body& body = shared.bodies[static_cast<std::size_t>(f.slot)];
    auto& r = c.redirects[f.redirect];
    r.body = body.text;
    r.body_expands = body.expands;
    r.body_runs = body.runs;
    for (int id : body.scripts) {
      // These scripts were found in the body after push() had recorded the command, so they are
      // linked to it here.
      line.scripts[static_cast<std::size_t>(id)].command = f.command;
      c.scripts.push_back(id);
    }
  }
  if (line.malformed) line.doubts.push_back("malformed");
  return line;
}

}  // namespace velk::shell_read
