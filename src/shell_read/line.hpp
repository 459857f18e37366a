#pragma once
// One bash command line as bash reads it: its simple commands with their words, assignments and
// redirections, the groups and compound commands they stand in, and the scripts nested in it
// (command and process substitutions, here-document bodies that expand). The reader never runs
// anything and never fails: what bash would refuse is `malformed`, and every construct the reader
// follows only in part leaves a `doubt`. A verdict that calls a line safe requires neither.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::shell_read {

// A word after quote removal. Expansions stay in `text` as written ("$HOME", "$(pwd)") and set
// `expands`; `quoted` holds one byte per byte of `text`: 1 where it was quoted or escaped (so a
// "*" there is no pattern), 0 where it stood bare.
struct Word {
  std::string raw;
  std::string text;
  std::string quoted;
  bool expands = false;  // a parameter, command, arithmetic or process expansion
  bool locale = false;   // $"…"
  // No expansion of any kind: the word is its text (brace, tilde and pattern expansion aside).
  bool literal() const { return !expands && !locale; }
  // Some byte of the text that stood bare is one of `chars`.
  bool bare_any(std::string_view chars) const;
  // Unquoted "*", "?" or "[": bash matches the word against file names.
  bool pattern() const { return bare_any("*?["); }
};

struct Redirect {
  std::string fd;    // "" for the operator's own default, digits, or "{name}"
  std::string op;    // "<" ">" ">>" ">|" "<>" "<&" ">&" "&>" "&>>" "<<" "<<-" "<<<"
  Word target;       // the file, the descriptor ("2", "-"), the here-document's delimiter or the
                     // here-string
  std::string body;  // a here-document's text
  bool body_expands = false;  // unquoted delimiter, and the body holds an expansion
  bool body_runs =
      false;  // … one beyond plain "$name": a substitution, arithmetic, "${…}" with an operator
  bool here_doc() const { return op == "<<" || op == "<<-"; }
  bool writes() const;      // opens a file for writing (truncating or not)
  bool truncates() const;   // ">", ">|", "&>", and ">&word" where word is no descriptor
  bool duplicates() const;  // "n>&m", "n<&m", "n>&-"
};

// The groups and compound commands a command stands in, outermost first.
struct Frame {
  enum class Kind { subshell, group, if_, loop, case_, function, pipeline_stage };
  Kind kind;
  int id;  // unique within the line
};

struct Command {
  std::vector<Word> assigns;  // NAME=value words before the command's name
  std::vector<Word> words;    // the name and its arguments
  std::vector<Redirect> redirects;
  // The operator after it: ";" (a line feed too), "&", "&&", "||", "|", "|&", or "" at the end of
  // its list.
  std::string after;
  bool piped_in = false;  // its standard input is the output of the command before it
  std::vector<Frame> frames;
  int script = 0;            // the script it belongs to (0: the line itself)
  std::vector<int> scripts;  // scripts its words and redirections run
  bool arith = false;        // an arithmetic command "(( … ))" (its text in words[0])
  bool cond = false;         // a conditional command "[[ … ]]"
  bool for_list = false;     // the word list of a "for"/"select"/"case" header, not a command
};

struct Script {
  enum class Origin {
    line,
    command_substitution,
    backquote,
    process_substitution,
    arithmetic,
    parameter,
    here_doc
  };
  Origin origin = Origin::line;
  int parent = -1;   // the enclosing script
  int command = -1;  // the command of the enclosing script it is part of (-1: not yet known)
  std::vector<int> commands;  // its commands, in the order they complete
};

struct Line {
  std::vector<Command> commands;  // in the order they complete: substitutions before their command
  std::vector<Script> scripts;    // [0] is the line itself
  bool malformed = false;         // bash would refuse the line
  std::vector<std::string> doubts;  // constructs read only in part (functions, keywords, …)
  bool understood() const { return !malformed && doubts.empty(); }
};

// The longest line the reader reads; a longer one is malformed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads a bash command line. Nesting deeper than a few dozen levels is malformed.
Line read_line(std::string_view text);

// NAME=value with NAME an ASCII letter or "_" followed by letters, digits or "_".
bool is_assignment(std::string_view word);

// The program a command word runs: the part after the last "/" ("/bin/rm" runs "rm").
std::string_view command_name(std::string_view word);

// The words' texts joined by single blanks.
std::string join(const std::vector<Word>& words, std::size_t from = 0);

// A word made of literal text, as if written in single quotes where needed.
Word literal_word(std::string_view text);

// The part of a word from byte `from` on (an option's attached value), quoting kept; a "~" at
// its start is no tilde prefix, as bash expands none inside a word.
Word word_tail(const Word& w, std::size_t from);

}  // namespace velk::shell_read
