#pragma once
// What the reader knows about programs: how wrappers hand on the command they carry, which
// programs only read (with the flags that keep them reading), which delete or overwrite, which
// run code given as text. Everything not listed here is a program the reader does not know.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_read/line.hpp"

namespace velk::shell_read {

// The options of a program, as an allowlist. Lists are comma-separated.
struct OptionSpec {
  std::string_view flags = {};   // short options without a value ("la" allows -l, -a, -la)
  std::string_view valued = {};  // short options whose value follows (attached or as the next word)
  std::string_view attached = {};  // short options with an optional value attached ("-U3", "-uno")
  std::string_view longs = {};     // long options without a value; "name=" allows an attached value
  std::string_view long_valued =
      {};                // long options whose value is attached with "=" or the next word
  bool numbers = false;  // "-5" (a count) is an option
  bool first_operand_ends = false;  // options end at the first operand (the rest is a command)
};

struct Options {
  std::vector<std::pair<std::string, std::string>>
      given;                          // option as written (without value), value
  std::vector<std::size_t> operands;  // indexes of the operand words
  std::size_t end = 0;                // with first_operand_ends: the index of the first operand
  bool has(std::string_view option) const;
  std::optional<std::string> value(std::string_view option) const;
};

// `name` is one of the comma-separated names of `list`.
bool in_list(std::string_view list, std::string_view name);

// find's start folders: the indexes of the words before its expression (after -H, -L, -P, -O…
// and -D …); returns the index of the expression's first word.
std::size_t find_starts(const std::vector<Word>& words, std::vector<std::size_t>* starts);
// The same as words, "." when none is written (where find starts then).
std::size_t find_start_words(const std::vector<Word>& words, std::vector<Word>& starts);

// Reads words[from..] against the program's option table; none when a word is an option the table does not list,
// or an option word is not literal.
std::optional<Options> scan_options(const std::vector<Word>& words, std::size_t from,
                                    const OptionSpec& spec);

// How a wrapper carries its command.
struct Wrapped {
  std::size_t command = 0;            // index of the carried command's word (words.size(): none)
  std::optional<std::string> script;  // it runs this text as a shell line instead
  bool script_opaque = false;         // it runs a shell line the reader cannot read
  bool from_input = false;            // xargs: the command's further operands come from its input
  std::vector<std::size_t> paths;     // words naming files the wrapper itself reads (xargs -a)
  std::optional<std::string> chdir;   // the command runs in this folder (env -C); "" unknown
  bool other_root = false;            // chroot: the command's paths are not the sandbox's
  bool understood = true;             // every option of the wrapper is known
  bool harmless = false;  // changes nothing of what the command may do (timeout, nice …)
};

// The wrapper `name` (sudo, env, nice, timeout, xargs, flock, …) applied to words[0..]; none when
// `name` is no wrapper.
std::optional<Wrapped> unwrap(std::string_view name, const std::vector<Word>& words);

bool is_shell(std::string_view name);

// Inline code of an interpreter (python -c, perl -e, node -e, awk programs that run commands,
// SQL clients' commands, a script read from standard input): true when the words hand the
// interpreter code as text. `stdin_code` is set when the code comes from standard input.
bool runs_inline_code(std::string_view name, const std::vector<Word>& words,
                      bool* stdin_code = nullptr);

// Programs whose operands are removed, emptied or overwritten.
bool is_deleting_program(std::string_view name);

// A program on the read-only allowlist, with its arguments checked: what it reads.
struct ReadOnlyUse {
  std::vector<std::size_t> paths;          // words naming files or folders it reads
  std::vector<std::string> literal_paths;  // paths it reads that are not words (an option's value)
  bool reads_place = false;                // it reads the folder it runs in (no path operand)
  bool reads_input = false;                // it reads its standard input
};
std::optional<ReadOnlyUse> read_only_use(const std::vector<Word>& words);
// The same for git, with its subcommands (read_only_git.cpp).
std::optional<ReadOnlyUse> git_read_only_use(const std::vector<Word>& words);

// Some word of the command is a risky program's name or subcommand (rm, curl, git push, npm
// publish, …): the gate then offers an exact rule rather than a prefix.
bool risky_words(const std::vector<Word>& words);

}  // namespace velk::shell_read
