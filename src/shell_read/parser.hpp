#pragma once
// The parser behind read_line: one pass over a bash line's characters, commands and lists read
// recursively, words with their quoting and expansions; here-document bodies read at the line
// feed after the line that opened them. Internal to shell_read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/unicode.hpp"
#include "shell_read/line.hpp"

namespace velk::shell_read::parsing {

inline constexpr int kMaxDepth = 40;

// Arithmetic that names no variable, reads no expansion and holds no subscript: numbers (in any
// base), operators and parentheses. Anything else evaluates text bash takes from elsewhere, and a
// subscript in that text runs "$(…)".
bool plain_arithmetic(std::string_view text);

inline bool blank(char c) { return c == ' ' || c == '\t'; }
// Characters that end a word when they stand bare.
inline bool meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}
inline bool name_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What one command collects while it is read: its words, redirections and the scripts they run.
struct Builder {
  std::vector<Word> assigns, words;
  std::vector<Redirect> redirects;
  std::vector<int> redirect_slots;  // here-document body slot per redirection, -1 for none
  std::vector<int> scripts;
  bool arith = false, cond = false, for_list = false;
  bool empty() const { return assigns.empty() && words.empty() && redirects.empty(); }
};

struct HereDoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool quoted = false;
  int slot = -1;
};

struct Body {
  std::string text;
  bool expands = false, runs = false;
  std::vector<int> scripts;  // the body's substitutions
};

// State shared by every parser of one line (the line's own text and the texts of backquotes).
struct Shared {
  Line& line;
  int frame_ids = 0;
  std::vector<Body> bodies;
  struct Fill {
    int command;
    std::size_t redirect;
    int slot;
  };
  std::vector<Fill> fills;
};

class Parser {
 public:
  Parser(std::string_view text, Shared& shared, int depth)
      : s_(text), sh_(shared), out_(shared.line), depth_(depth) {}

  // Reads the whole text as the script `script`.
  void run(int script);

 private:
  // ---- small helpers --------------------------------------------------------------------------
  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  void malformed();
  void doubt(std::string what);
  bool deeper();

  // Blanks and line continuations.
  void skip_blanks();
  void skip_comment();
  // Blanks, comments and line feeds between commands; each line feed reads the here-documents
  // the line before it opened.
  void skip_separators();

  // A reserved word stands at i_ (at a command's start): the exact text, then a word's end.
  bool reserved(std::string_view w) const;
  bool any_terminator() const;

  // ---- lists ----------------------------------------------------------------------------------

  // Commands until the end of the text, one of the reserved `stops` at a command's start (left
  // unread) or the `closing` bracket (left unread). Returns what ended it ("" for the end).
  std::string list(std::initializer_list<std::string_view> stops, char closing);

  // Pipelines joined by "&&" and "||". Returns the operator that ended it.
  std::string and_or();

  // Commands joined by "|" or "|&"; each stage of a real pipeline runs in a subshell.
  std::string pipeline();

  // Adds a frame to the commands of this script recorded since `start`, just inside the frames
  // open now.
  void mark_frame(std::size_t start, Frame::Kind kind);

  std::string operator_after();

  // ---- commands -------------------------------------------------------------------------------

  // One command at i_: its index when it is a simple command, -1 for a compound one.
  int command();

  template <typename F>
  int compound(F body) {
    body();
    if (out_.malformed) return -1;
    // Redirections of the whole compound command: recorded as a command without words.
    Builder b;
    for (;;) {
      skip_blanks();
      std::string fd = descriptor_here();
      if (fd.empty() && !redirect_here()) break;
      if (!redirect(b, fd)) return -1;
    }
    if (!b.redirects.empty()) {
      for (const auto& r : b.redirects)
        if (r.here_doc() || r.op == "<<<" || r.op == "<" || r.op == "<&")
          doubt("input of a compound command");
      return push(std::move(b));
    }
    return -1;
  }

  void push_frame(Frame::Kind kind) { frames_.push_back(Frame{kind, sh_.frame_ids++}); }
  void pop_frame();
  bool expect(std::string_view w);

  void if_clause();

  void loop_clause();

  void for_clause();

  void case_clause();

  void group();

  void subshell();

  int function_body();

  // "(( … ))" at i_: an arithmetic command when its brackets close as "))"; otherwise nothing is
  // consumed and the text is a subshell in a subshell.
  bool arith_command();

  // "[[ … ]]": its operators are words here, "<" and ">" compare.
  int conditional();

  // Digits right before a redirection operator at i_: read and returned ("" when there are none).
  std::string descriptor_here();

  // A redirection operator starts at i_ (process substitutions excepted).
  bool redirect_here() const;

  int simple();

  // "NAME=", "NAME+=" or "NAME[…]=" at the start of what was written.
  static bool assignment_word(std::string_view raw);

  // One redirection at i_ (its descriptor already read into `fd`).
  bool redirect(Builder& b, std::string fd = "");

  int push(Builder&& b);

  // ---- here-documents -------------------------------------------------------------------------

  void read_bodies();

  // The expansions of an unquoted here-document body: parameters, substitutions, arithmetic.
  void expansions_in_body(std::size_t slot);

  // Walks a here-document body for its expansions only.
  void body_scan(Builder& b);

  // ---- words ----------------------------------------------------------------------------------

  struct Mark {
    std::size_t i, commands, scripts, bodies, fills, frame_ids;
    bool malformed;
    std::size_t doubts, pending;
  };
  Mark save() const;
  void restore(const Mark& m);

  int new_script(Script::Origin origin);

  void add(Word& w, char c, bool quoted);
  void add(Word& w, std::string_view text, bool quoted);

  // One word at i_, up to a bare meta character.
  Word word(Builder& b);

  void double_quoted(Word& w, Builder& b);

  // "$…" at i_.
  void dollar(Word& w, Builder& b, bool in_double);

  // "$'…'": the escapes written out; the result is quoted text.
  void ansi_c(Word& w);

  // "${…}" after its "${": up to the brace that closes it; its substitutions run.
  void parameter(Builder& b, bool in_double);
  // The forms of "${…}" the reader follows in full: a name with a default, an alternative, an
  // error text, a length, a trimming, a replacement or a change of case. Subscripts, indirection,
  // substring offsets (arithmetic), transformations and assignments are doubts.
  void parameter_form();

  // Arithmetic text up to `closing` ("))" or "]"), its substitutions read as they run.
  bool arith_text(std::string_view closing, Builder& b);

  // A nested command list after "$(" or "<(": read up to its ")".
  void nested(Script::Origin origin, Builder& b);

  bool process_substitution(Word& w, Builder& b);

  // "`…`": its text with "\\", "\`" and "\$" unescaped, read as a command line of its own.
  void backquote(Word& w, Builder& b);

  std::string_view s_;
  Shared& sh_;
  Line& out_;
  int depth_;
  std::size_t i_ = 0;
  int script_ = 0;
  std::vector<Frame> frames_;
  std::vector<HereDoc> pending_;
  bool piped_in_ = false;
  int case_items_ = 0;
};

}  // namespace velk::shell_read::parsing
