#pragma once
// A small reader of shell command lines for the risk checks: it splits a line into its simple
// commands and their words, the way a shell would see them well enough to judge what a command
// deletes. It is not a shell parser; where it is unsure it errs towards seeing more commands
// (a here-document's lines, for example, are read as commands).
#include <string>
#include <string_view>
#include <vector>

namespace velk::risk {

using Words = std::vector<std::string>;

// One simple command with what ended it (";" for a line feed too, "&&", "||", "|", "&", "(",
// ")", or "" at the end of its text), the depth of "( … )" groups it stands in, and which text it
// comes from: 0 for the line itself, another number for each substitution or script inside it.
struct ShellCommand {
  Words words;
  std::string sep;
  int group = 0;
  int source = 0;
};

// The simple commands of a line in order, each as its words with quotes and backslashes taken
// out. Commands end at unquoted ";", "&", "|", line feeds, "(" and ")"; redirection words ("2>&1",
// "&>", ">") stay words of their command, and a substitution ("$(…)", "`…`") stays whole in its
// word. The inside of substitutions and the text given to "sh -c", "bash -c", "eval" and
// "env -S" are read as commands of their own too (after all commands of the text that carries
// them).
std::vector<ShellCommand> shell_commands(std::string_view line);
std::vector<Words> simple_commands(std::string_view line);

// NAME=value with NAME a letter or "_" followed by letters, digits or "_".
bool is_assignment(std::string_view word);

// The words of a simple command joined by single blanks.
std::string join_words(const Words& words);

// The position of the word that a simple command runs, past wrapper words such as "sudo -u x",
// "env A=1", "nohup", "timeout 5", "xargs -0", "{" and variable assignments; `through_xargs` is set
// when "xargs" was among them (the command then takes its operands from its input). Returns
// words.size() for a command of wrapper words only.
std::size_t command_word_index(const Words& words, bool* through_xargs = nullptr);

// The name a command word runs: the part after the last "/", without a leading backslash
// ("/bin/rm" and "\rm" run "rm").
std::string_view command_name(std::string_view word);

// A redirection word such as ">", "2>", ">>", "&>", "2>&1" or "<"; `takes_target` is set when the
// target is the next word (the operator stands alone).
bool is_redirection(std::string_view word, bool* takes_target = nullptr);

}  // namespace velk::risk
