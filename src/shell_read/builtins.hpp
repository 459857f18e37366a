#pragma once
// What the reader does not follow in one command, as doubts: builtins that evaluate subscripts
// (arithmetic that runs "$(…)" inside quotes), that change how later words run (eval, source,
// aliases, shell options), and assignments to names that change what runs or how words split.
// Internal to shell_read.
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/line.hpp"

namespace velk::shell_read {

// A builtin or a reserved word of bash: a command word bash does not look up on disk.
bool bash_builtin_or_keyword(std::string_view name);

// A name whose value changes which program runs, what bash runs first, how later words split or
// where "~" and "cd" lead: PATH, BASH_ENV, ENV, IFS, CDPATH, HOME, GLOBIGNORE, PS4, SHELLOPTS,
// BASHOPTS, EXECIGNORE, PAGER, EDITOR, VISUAL, LD_*, GIT_*, BASH_FUNC_*.
bool sensitive_name(std::string_view name);

// Environment names known to change nothing of what a program runs or where: locale, terminal,
// colour and a few switches of build and test tools. Every other name may (LESSOPEN,
// NODE_OPTIONS, PERL5OPT, PYTHONSTARTUP, MANPAGER, BROWSER, EDITOR …).
bool harmless_environment_name(std::string_view name);
// A name a line may set: a harmless environment name, or, when the line keeps it to itself
// (`exported` false), a variable of its own.
bool harmless_variable(std::string_view name, bool exported);

// The doubt an assignment word ("NAME=value", "NAME+=value", "NAME[…]=value") raises, or "":
// `exported` when the program of its command gets it in its environment.
std::string assignment_doubt(const Word& assignment, bool exported);

// The doubts a builtin raises with these words (words[0] is its name, wrappers taken off).
void builtin_doubts(const std::vector<Word>& words, std::vector<std::string>& doubts);

// The doubts of a conditional command "[[ … ]]": -v and -R evaluate a subscript, the arithmetic
// operators evaluate both operands.
void conditional_doubts(const std::vector<Word>& words, std::vector<std::string>& doubts);

}  // namespace velk::shell_read
