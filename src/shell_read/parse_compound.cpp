// The compound commands of a line: if, while and until, for and select, case, groups, subshells,
// function bodies, arithmetic commands and conditional commands.
#include <algorithm>

#include "shell_read/builtins.hpp"
#include "shell_read/parser.hpp"

namespace velk::shell_read::parsing {

void Parser::pop_frame() {
  if (!frames_.empty()) frames_.pop_back();
}

// Consumes the word if it is at the cursor, and otherwise marks the line malformed. It pairs with
// list, which stops in front of a word without consuming it.
bool Parser::expect(std::string_view w) {
  if (!reserved(w)) {
    malformed();
    return false;
  }
  i_ += w.size();
  return true;
}

void Parser::if_clause() {
  i_ += 2;
  // One frame covers the conditions and all branches, so "elif" goes round the loop without
  // pushing another.
  push_frame(Frame::Kind::if_);
  for (;;) {
    if (list({"then"}, 0) != "then" || !expect("then")) return;
    std::string end = list({"elif", "else", "fi"}, 0);
    if (end == "elif") {
      i_ += 4;
      continue;
    }
    if (end == "else") {
      i_ += 4;
      // After "else" only "fi" can follow. list leaves it at the cursor, so the same expect()
      // below serves with or without an "else".
      if (list({"fi"}, 0) != "fi") {
        malformed();
        return;
      }
    }
    if (!expect("fi")) return;
    break;
  }
  pop_frame();
}

void Parser::loop_clause() {
  i_ += 5;  // "while" or "until"
  // Pushed before the condition is read, because the condition runs again on each pass just as the
  // body does.
  push_frame(Frame::Kind::loop);
  if (list({"do"}, 0) != "do" || !expect("do")) return;
  if (list({"done"}, 0) != "done" || !expect("done")) return;
  pop_frame();
}

void Parser::for_clause() {
  i_ += reserved("for") ? 3 : 6;
  skip_blanks();
  Builder header;
  header.for_list = true;
  if (peek() == '(' && peek(1) == '(') {
    i_ += 2;
    const std::size_t from = i_;
    if (!arith_text("))", header)) {
      malformed();
      return;
    }
    // The cursor is now past the closing "))", so 2 is taken off the length to leave only the
    // expression.
    if (!plain_arithmetic(s_.substr(from, i_ - from - 2))) doubt("arithmetic on names");
  } else {
    Word name = word(header);
    if (!name.literal() || name.text.empty() || !name_start(name.text[0]) ||
        !std::all_of(name.text.begin(), name.text.end(), name_char)) {
      malformed();
      return;
    }
    // "for PATH in …" assigns as "PATH=…" does.
    if (sensitive_name(name.text)) doubt("assignment to " + name.text);
    // The name and "in" may be on different lines.
    skip_separators();
    if (reserved("in")) {
      i_ += 2;
      for (;;) {
        skip_blanks();
        if (at_end() || peek() == ';' || peek() == '\n') break;
        if (peek() == '#') {
          skip_comment();
          break;
        }
        if (meta(peek())) {
          malformed();
          return;
        }
        header.words.push_back(word(header));
        if (out_.malformed) return;
      }
    }
  }
  skip_blanks();
  if (peek() == ';') ++i_;
  // Recorded before the loop frame is pushed, since the words of the list are expanded once,
  // outside the loop. A header with neither words nor scripts leaves no command.
  if (!header.words.empty() || !header.scripts.empty()) push(std::move(header));
  skip_separators();
  push_frame(Frame::Kind::loop);
  if (!expect("do")) return;
  if (list({"done"}, 0) != "done" || !expect("done")) return;
  pop_frame();
}

// Gathers the subject and all patterns in one header: "case $x in a|b) c;; esac" gives the words
// $x, a and b. The header is pushed last, after pop_frame, so it comes after the commands of the
// items and does not carry the case frame itself.
void Parser::case_clause() {
  i_ += 4;
  skip_blanks();
  Builder header;
  header.for_list = true;
  header.words.push_back(word(header));
  skip_separators();
  if (!expect("in")) return;
  push_frame(Frame::Kind::case_);
  for (;;) {
    skip_separators();
    if (reserved("esac")) {
      i_ += 4;
      break;
    }
    if (at_end()) {
      malformed();
      return;
    }
    if (peek() == '(') ++i_;
    for (;;) {
      skip_blanks();
      if (meta(peek()) || at_end()) {
        malformed();
        return;
      }
      header.words.push_back(word(header));
      if (out_.malformed) return;
      skip_blanks();
      if (peek() == ')') {
        ++i_;
        break;
      }
      if (peek() != '|') {
        malformed();
        return;
      }
      ++i_;
    }
    // While this is above zero, list accepts ";;", ";&" and ";;&" as the end of an item.
    ++case_items_;
    std::string end = list({"esac"}, 0);
    --case_items_;
    if (out_.malformed) return;
    // The last item may end at "esac" without ";;". The word is still at the cursor and is skipped
    // here, whereas the case operators have already been consumed.
    if (end == "esac") {
      i_ += 4;
      break;
    }
    if (end != ";;" && end != ";&" && end != ";;&") {
      malformed();
      return;
    }
  }
  pop_frame();
  push(std::move(header));
}

// "}" is recognised only where a command could begin, so "{ a; }" closes the group but in "{ a }"
// the brace is an argument of a.
void Parser::group() {
  i_ += 1;
  push_frame(Frame::Kind::group);
  if (list({"}"}, 0) != "}" || !expect("}")) return;
  pop_frame();
}

void Parser::subshell() {
  i_ += 1;
  push_frame(Frame::Kind::subshell);
  // ")" is passed as a closing character, not as a stop word, since it ends the list whatever
  // comes after it.
  if (list({}, ')') != ")") {
    malformed();
    return;
  }
  ++i_;
  pop_frame();
}

// Reads exactly one command as the body, possibly on a later line, and records what it contains
// under a function frame.
int Parser::function_body() {
  doubt("function");
  skip_separators();
  push_frame(Frame::Kind::function);
  int r = command();
  pop_frame();
  return r;
}

// Tries to read "((…))" and returns false with the cursor restored if the text does not fit. True
// means the attempt was settled, even when a redirection after it proved malformed, so the caller
// must still look at the flag.
bool Parser::arith_command() {
  Mark mark = save();
  i_ += 2;
  Builder b;
  b.arith = true;
  if (!arith_text("))", b)) {
    restore(mark);
    return false;
  }
  // For "((1+2))" starting at 0 the cursor ends at 7, so the slice starts at 2 with length 3 and
  // gives "1+2".
  if (!plain_arithmetic(s_.substr(mark.i + 2, i_ - mark.i - 4))) doubt("arithmetic on names");
  Word w;
  w.raw = w.text = std::string(s_.substr(mark.i, i_ - mark.i));
  // One mark for each character: the whole expression counts as quoted.
  w.quoted.assign(w.text.size(), 1);
  w.expands = true;
  b.words.push_back(std::move(w));
  int index = push(std::move(b));
  (void)index;
  // Redirections after it belong to it like any compound command's.
  for (;;) {
    skip_blanks();
    std::string fd = descriptor_here();
    if (fd.empty() && !redirect_here()) break;
    Builder r;
    if (!redirect(r, fd)) return true;
    // Each redirection is recorded as a command of its own, without words, after the arithmetic
    // one.
    push(std::move(r));
  }
  return true;
}

// Keeps the whole test as the words of one command, operators and both brackets included.
int Parser::conditional() {
  Builder b;
  b.cond = true;
  b.words.push_back(literal_word("[["));
  i_ += 2;
  for (;;) {
    skip_blanks();
    if (peek() == '\n') {
      ++i_;
      read_bodies();
      continue;
    }
    if (at_end()) {
      malformed();
      return -1;
    }
    if (reserved("]]")) {
      i_ += 2;
      b.words.push_back(literal_word("]]"));
      break;
    }
    const char c = peek();
    if (c == '&' && peek(1) == '&') {
      b.words.push_back(literal_word("&&"));
      i_ += 2;
    } else if (c == '|' && peek(1) == '|') {
      b.words.push_back(literal_word("||"));
      i_ += 2;
    } else if (c == '(' || c == ')' || c == '<' || c == '>') {
      b.words.push_back(literal_word(std::string(1, c)));
      ++i_;
    } else if (c == ';' || c == '&' || c == '|') {
      malformed();
      return -1;
    } else {
      b.words.push_back(word(b));
      if (out_.malformed) return -1;
    }
  }
  return push(std::move(b));
}

}  // namespace velk::shell_read::parsing
