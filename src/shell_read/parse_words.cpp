// The words of a line: quoting, parameters, command and process substitutions, arithmetic and
// ANSI-C strings, each substitution read as a script of its own.
#include "shell_read/parser.hpp"

namespace velk::shell_read::parsing {

// Scans from left to right and refuses at the first name, quote, expansion, backslash, bracket or
// brace. "2#101+(16#ff<<1)" passes, while "x+1" fails at the x. Empty text passes.
bool plain_arithmetic(std::string_view text) {
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    // The whole number must be swallowed at once: the test below would take the ff of "16#ff" for
    // a name.
    if (digit(c)) {
      // A number: digits, a base ("16#ff", "2#101") and the digits of that base.
      while (k < text.size() && (name_char(text[k]) || text[k] == '#' || text[k] == '@')) ++k;
      continue;
    }
    if (name_start(c) || std::string_view("$`'\"\\[]{}").find(c) != std::string_view::npos)
      return false;
    ++k;
  }
  return true;
}

// Takes sizes instead of copies, which is enough as long as the lists have only grown at their
// ends when restore cuts them back.
Parser::Mark Parser::save() const {
  return {i_,
          out_.commands.size(),
          out_.scripts.size(),
          sh_.bodies.size(),
          sh_.fills.size(),
          static_cast<std::size_t>(sh_.frame_ids),
          out_.malformed,
          out_.doubts.size(),
          pending_.size()};
}

void Parser::restore(const Mark& m) {
  i_ = m.i;
  out_.commands.resize(m.commands);
  out_.scripts.resize(m.scripts);
  // A script from before the mark may have gained commands since. Their indexes must go too, or
  // they would point past the end or at whatever is pushed there next.
  for (auto& s : out_.scripts)
    std::erase_if(s.commands, [&](int c) { return static_cast<std::size_t>(c) >= m.commands; });
  sh_.bodies.resize(m.bodies);
  sh_.fills.resize(m.fills);
  out_.malformed = m.malformed;
  out_.doubts.resize(m.doubts);
  pending_.resize(m.pending);
}

// The parent is the script being read at this moment, so the call has to come before script_ moves
// on, as it does in nested.
int Parser::new_script(Script::Origin origin) {
  Script s;
  s.origin = origin;
  s.parent = script_;
  out_.scripts.push_back(s);
  return static_cast<int>(out_.scripts.size()) - 1;
}

// text and quoted grow in step, one mark per byte. Both overloads keep that, so a later step can
// tell a bare brace from a quoted one.
void Parser::add(Word& w, char c, bool quoted) {
  w.text += c;
  w.quoted += quoted ? '\1' : '\0';
}

void Parser::add(Word& w, std::string_view text, bool quoted) {
  w.text.append(text);
  w.quoted.append(text.size(), quoted ? '\1' : '\0');
}

// Joins adjacent pieces into one word: a'b c'"d" gives the text "ab cd". Scripts found on the way
// are listed in b, so they belong to the command that is being read.
Word Parser::word(Builder& b) {
  Word w;
  const std::size_t start = i_;
  while (!at_end()) {
    const char c = peek();
    // Has to come before the meta test, which would end the word at the bare "<" or ">".
    if ((c == '<' || c == '>') && peek(1) == '(') {
      if (!process_substitution(w, b)) break;
      continue;
    }
    if (meta(c)) break;
    if (c == '\\') {
      if (peek(1) == '\n') {
        i_ += 2;
      } else if (i_ + 1 < s_.size()) {
        add(w, peek(1), true);
        i_ += 2;
      } else {
        add(w, '\\', true);
        ++i_;
      }
    } else if (c == '\'') {
      std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) {
        malformed();
        break;
      }
      add(w, s_.substr(i_ + 1, close - i_ - 1), true);
      i_ = close + 1;
    } else if (c == '"') {
      double_quoted(w, b);
    } else if (c == '$') {
      dollar(w, b, false);
    } else if (c == '`') {
      backquote(w, b);
    } else {
      add(w, c, false);
      ++i_;
    }
    // The piece readers return nothing, so this flag is how their failure reaches the loop.
    if (out_.malformed) break;
  }
  // Keeps the quotes as written: a pair of empty quotes has an empty text but a raw of two
  // characters, which sets it apart from no word at all.
  w.raw = std::string(s_.substr(start, i_ - start));
  return w;
}

void Parser::double_quoted(Word& w, Builder& b) {
  ++i_;
  // An empty pair still makes a word.
  for (;;) {
    if (at_end()) {
      malformed();
      return;
    }
    const char c = peek();
    if (c == '"') {
      ++i_;
      return;
    }
    if (c == '\\') {
      // Inside double quotes a backslash disappears only before these characters. Before any other
      // it stays, and the loop then reads that character in the usual way, so "\a" keeps both.
      const char n = peek(1);
      if (n == '\n') {
        i_ += 2;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        add(w, n, true);
        i_ += 2;
      } else {
        add(w, '\\', true);
        ++i_;
      }
    } else if (c == '$') {
      dollar(w, b, true);
    } else if (c == '`') {
      backquote(w, b);
    } else {
      add(w, c, true);
      ++i_;
    }
    if (out_.malformed) return;
  }
}

// Chooses by the character after "$" and moves i_ past what it took. Parameters, substitutions and
// arithmetic are not evaluated: their source text goes into the word, marked quoted, and expands
// is set.
void Parser::dollar(Word& w, Builder& b, bool in_double) {
  const std::size_t start = i_;
  const char n = peek(1);
  auto keep = [&] {
    add(w, s_.substr(start, i_ - start), true);
    w.expands = true;
  };
  if (n == '\'' && !in_double) {
    ansi_c(w);
    return;
  }
  if (n == '"' && !in_double) {
    ++i_;
    w.locale = true;
    doubt("locale string");
    double_quoted(w, b);
    return;
  }
  if (n == '(') {
    if (peek(2) == '(') {
      // "$((" can open arithmetic or a command substitution that starts with a subshell.
      // Arithmetic is tried first; "$((a); b)" fails it at the single ")" and is then read again
      // from the mark as commands.
      Mark mark = save();
      i_ += 3;
      if (arith_text("))", b)) {
        // Cuts the brackets off: "$((1<<2))" has 9 characters, so 9 - 5 = 4 are taken from offset
        // 3, giving "1<<2".
        if (!plain_arithmetic(s_.substr(start + 3, i_ - start - 5))) doubt("arithmetic on names");
        keep();
        return;
      }
      restore(mark);
      // The builder is not covered by the mark. Ids of dropped scripts must leave it here, because
      // new_script will hand the same numbers out again.
      std::erase_if(b.scripts,
                    [&](int id) { return static_cast<std::size_t>(id) >= mark.scripts; });
    }
    i_ += 2;
    nested(Script::Origin::command_substitution, b);
    if (!out_.malformed) keep();
    return;
  }
  if (n == '[') {
    i_ += 2;
    if (!arith_text("]", b)) {
      malformed();
      return;
    }
    if (!plain_arithmetic(s_.substr(start + 2, i_ - start - 3))) doubt("arithmetic on names");
    keep();
    return;
  }
  if (n == '{') {
    i_ += 2;
    parameter(b, in_double);
    if (!out_.malformed) keep();
    return;
  }
  if (name_start(n)) {
    i_ += 1;
    while (name_char(peek())) ++i_;
    keep();
    return;
  }
  // These take one character, so "$10" is "$1" followed by a plain 0.
  if (digit(n) || std::string_view("@*#?-$!").find(n) != std::string_view::npos) {
    i_ += 2;
    keep();
    return;
  }
  // A "$" that opens nothing, as at the end of a word or before "/", stands for itself.
  add(w, '$', in_double);
  ++i_;
}

// Decodes into a buffer and adds it to the word once the closing quote is found, so an unclosed
// string adds nothing.
void Parser::ansi_c(Word& w) {
  i_ += 2;
  std::string out;
  bool cut = false;  // a NUL ends the string
  for (;;) {
    if (at_end()) {
      malformed();
      return;
    }
    char c = peek();
    if (c == '\'') {
      ++i_;
      break;
    }
    if (c != '\\') {
      if (!cut) out += c;
      ++i_;
      continue;
    }
    char e = peek(1);
    i_ += 2;
    std::uint32_t value = 0;
    bool code = false;
    switch (e) {
      case 'a':
        value = 7;
        break;
      case 'b':
        value = 8;
        break;
      case 'e':
      case 'E':
        value = 27;
        break;
      case 'f':
        value = 12;
        break;
      case 'n':
        value = 10;
        break;
      case 'r':
        value = 13;
        break;
      case 't':
        value = 9;
        break;
      case 'v':
        value = 11;
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        value = static_cast<unsigned char>(e);
        break;
      case 'x': {
        int digits = 0;
        while (digits < 2 && hex_value(peek()) >= 0) {
          value = value * 16 + static_cast<std::uint32_t>(hex_value(peek()));
          ++i_;
          ++digits;
        }
        // Without digits the escape stays as written. The continue goes to the outer loop and so
        // skips the zero test below, which would otherwise cut the string.
        if (digits == 0) {
          if (!cut) out += "\\x";
          continue;
        }
        break;
      }
      case 'u':
      case 'U': {
        int digits = 0, max = e == 'u' ? 4 : 8;
        while (digits < max && hex_value(peek()) >= 0) {
          value = value * 16 + static_cast<std::uint32_t>(hex_value(peek()));
          ++i_;
          ++digits;
        }
        if (digits == 0) {
          if (!cut) out += std::string("\\") + e;
          continue;
        }
        code = true;
        break;
      }
      case 'c':
        value = static_cast<unsigned char>(peek()) & 0x1F;
        ++i_;
        break;
      default:
        // Up to three octal digits, this one included: \101 goes 1, 8, 65, which is "A".
        if (e >= '0' && e <= '7') {
          value = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
            value = value * 8 + static_cast<std::uint32_t>(peek() - '0');
            ++i_;
          }
        } else {
          if (!cut) {
            out += '\\';
            if (e != '\0') out += e;
          }
          continue;
        }
    }
    // After the cut the loop still reads on, without adding anything, because it has to find the
    // closing quote.
    if (value == 0) cut = true;
    if (cut) continue;
    if (code)
      helpers::append_char(out, static_cast<char32_t>(value));
    else
      out += static_cast<char>(value & 0xFF);
  }
  add(w, out, true);
}

// Looks ahead with its own index and leaves i_ alone, since parameter walks the same text
// afterwards. An unfamiliar form is a doubt and does not make the line malformed.
void Parser::parameter_form() {
  std::size_t k = i_;
  auto at = [&](std::size_t j) { return j < s_.size() ? s_[j] : '\0'; };
  if (at(k) == '!') {
    doubt("indirect expansion");
    return;
  }
  // "${#name}": a length; "${#}" alone is the count of arguments.
  if (at(k) == '#' && at(k + 1) != '}' && at(k + 1) != '\0') ++k;
  const std::size_t name = k;
  if (name_start(at(k))) {
    while (name_char(at(k))) ++k;
  } else if (digit(at(k))) {
    while (digit(at(k))) ++k;
  } else if (std::string_view("@*#?-$!").find(at(k)) != std::string_view::npos && at(k) != '\0') {
    ++k;
  }
  if (k == name) {
    doubt("an expansion the reader does not follow");
    return;
  }
  const char c = at(k);
  if (c == '}') return;
  if (name > i_) {  // a length takes nothing after the name
    doubt("an expansion the reader does not follow");
    return;
  }
  switch (c) {
    case '[':
      doubt("subscript");
      return;
    case '@':
      doubt("parameter transformation");
      return;
    case '=':
      doubt("assignment in an expansion");
      return;
    // "${x:-y}" passes without a doubt, "${x:=y}" assigns, and "${x:1}" is an offset, which bash
    // evaluates as arithmetic.
    case ':': {
      const char d = at(k + 1);
      if (d == '-' || d == '?' || d == '+') return;
      doubt(d == '=' ? "assignment in an expansion" : "substring offset");
      return;
    }
    case '-':
    case '?':
    case '+':
    case '#':
    case '%':
    case '/':
    case '^':
    case ',':
      return;
    default:
      doubt("an expansion the reader does not follow");
  }
}

// Finds the closing brace and collects scripts on the way. The inner words are thrown away,
// because dollar keeps the whole "${…}" as written.
void Parser::parameter(Builder& b, bool in_double) {
  parameter_form();
  int depth = 1;
  for (;;) {
    if (at_end()) {
      malformed();
      return;
    }
    const char c = peek();
    if (c == '}') {
      ++i_;
      if (--depth == 0) return;
    } else if (c == '{') {
      ++depth;
      ++i_;
    } else if (c == '\\') {
      i_ += 2;
    } else if (c == '\'' && !in_double) {
      // A quoted part can hide a brace: "${x:-'}'}" ends at its last character, not at the quoted
      // brace.
      std::size_t close = s_.find('\'', i_ + 1);
      if (close == std::string_view::npos) {
        malformed();
        return;
      }
      i_ = close + 1;
    } else if (c == '"') {
      Word inner;
      double_quoted(inner, b);
    } else if (c == '$') {
      Word inner;
      dollar(inner, b, in_double);
    } else if (c == '`') {
      Word inner;
      backquote(inner, b);
    } else {
      ++i_;
    }
    if (out_.malformed) return;
  }
}

// On true, i_ stands past the closing text. False leaves i_ wherever the reading stopped, so the
// caller must either roll back, as for "$((", or give the line up, as for "$[".
bool Parser::arith_text(std::string_view closing, Builder& b) {
  int depth = 0;
  while (!at_end()) {
    const char c = peek();
    if (closing == "))") {
      if (c == '(') {
        ++depth;
        ++i_;
        continue;
      }
      if (c == ')') {
        if (depth > 0) {
          --depth;
          ++i_;
          continue;
        }
        if (peek(1) == ')') {
          i_ += 2;
          return true;
        }
        return false;
      }
    } else {
      if (c == '[') {
        ++depth;
        ++i_;
        continue;
      }
      if (c == ']') {
        ++i_;
        if (depth == 0) return true;
        --depth;
        continue;
      }
    }
    if (c == '$') {
      Word inner;
      dollar(inner, b, false);
    } else if (c == '`') {
      Word inner;
      backquote(inner, b);
    } else if (c == '"') {
      Word inner;
      double_quoted(inner, b);
    } else if (c == '\\') {
      i_ += 2;
    } else {
      ++i_;
    }
    if (out_.malformed) return false;
  }
  return false;
}

// Expects i_ just past the opening "(" and, on success, leaves it past the matching ")". The inner
// list starts without the frames, pipe and case state of the command around it.
void Parser::nested(Script::Origin origin, Builder& b) {
  int id = new_script(origin);
  b.scripts.push_back(id);
  const int outer = script_;
  std::vector<Frame> frames;
  frames.swap(frames_);
  const bool piped = piped_in_;
  piped_in_ = false;
  const int items = case_items_;
  case_items_ = 0;
  script_ = id;
  std::string end = list({}, ')');
  // The outer state goes back before the malformed check, because a failed arithmetic trial is
  // rolled back and read again, and save does not cover these members.
  script_ = outer;
  frames_.swap(frames);
  piped_in_ = piped;
  case_items_ = items;
  if (out_.malformed) return;
  if (end != ")") {
    malformed();
    return;
  }
  // list leaves its closing bracket unread, so it is stepped over here.
  ++i_;
}

bool Parser::process_substitution(Word& w, Builder& b) {
  doubt("process substitution");
  const std::size_t start = i_;
  i_ += 2;
  nested(Script::Origin::process_substitution, b);
  if (out_.malformed) return false;
  add(w, s_.substr(start, i_ - start), true);
  w.expands = true;
  return true;
}

void Parser::backquote(Word& w, Builder& b) {
  const std::size_t start = i_;
  ++i_;
  std::string inner;
  for (;;) {
    if (at_end()) {
      malformed();
      return;
    }
    const char c = peek();
    if (c == '`') {
      ++i_;
      break;
    }
    // Dropping one level of backslashes turns `a \`b\`` into "a `b`", so the inner pair is found
    // when that text is parsed in turn.
    if (c == '\\' && (peek(1) == '\\' || peek(1) == '`' || peek(1) == '$')) {
      inner += peek(1);
      i_ += 2;
      continue;
    }
    inner += c;
    ++i_;
  }
  int id = new_script(Script::Origin::backquote);
  b.scripts.push_back(id);
  if (!deeper()) return;
  // The unescaped text has positions of its own and needs a separate parser. Sharing sh_ puts its
  // commands and scripts into the same line.
  Parser sub(inner, sh_, depth_);
  sub.run(id);
  --depth_;
  add(w, s_.substr(start, i_ - start), true);
  w.expands = true;
}

}  // namespace velk::shell_read::parsing
