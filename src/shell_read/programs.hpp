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
  std::vector<Word> value_words;      // the value of each, as a word (quoting kept)
  std::vector<std::size_t> operands;  // indexes of the operand words
  std::size_t end = 0;                // with first_operand_ends: the index of the first operand
  bool has(std::string_view option) const;
  std::optional<std::string> value(std::string_view option) const;
  std::optional<Word> value_word(std::string_view option) const;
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

// `name` is `family` with a version after it, or none ("python3.11", "perl5", "node").
bool interpreter_family(std::string_view name, std::string_view family);

// A script operand that makes a shell or an interpreter read its code from its input: "-",
// "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0".
bool reads_code_from_input(const Word& w);
// A file operand whose content the reader cannot look at before it runs: a descriptor, a
// process substitution, /dev/stdin and its kin, a network path, a name from an expansion.
bool special_code_file(const Word& w);

// Where a program takes code from files: the words naming them, and names it reads by default
// in its folder (make's makefiles). None for a program that takes no code from a file.
struct CodeSource {
  std::vector<std::size_t> files;     // indexes of words naming code files
  std::vector<Word> attached;         // code files named inside an option word ("-fFILE")
  std::vector<std::string> defaults;  // read from the folder it runs in unless files are named
  std::optional<std::string> folder;  // make -C: where the defaults are looked for
};
std::optional<CodeSource> code_source(std::string_view name, const std::vector<Word>& words);

// Inline code of an interpreter (python -c, perl -e, node -e, awk programs that run commands,
// SQL clients' commands, a script read from standard input): true when the words hand the
// interpreter code as text. `stdin_code` is set when the code comes from standard input.
bool runs_inline_code(std::string_view name, const std::vector<Word>& words,
                      bool* stdin_code = nullptr);

// sed as bash hands it its words: its options, its script and its files. The script's language is
// read in full: commands end at ";", a line feed or "}", except the texts of a, i and c and the
// file names of r, R, w and W, which run to the end of their line.
struct SedCall {
  bool understood = true;  // every option known, every word of its script literal
  bool acts = false;       // the script runs a command or writes a file (e, w, W, s///e, s///w),
                           // or comes from a file
  bool in_place = false;   // -i in any spelling (-i, -i.bak, -ni, -si, --in-place)
  std::string backup;      // -i's suffix: each file is kept under its name with it ("*" the name)
  std::vector<std::size_t> files;  // the files it reads, and edits in place
  std::vector<std::string> reads;  // the files its script reads (r, R), as written
};
SedCall read_sed(const std::vector<Word>& words);
bool sed_script_acts(std::string_view script);

// awk likewise: a program given as text runs commands (system, "|"), writes files (">") or
// reads them (getline, close, @include, @load); one given as a file is code the reader cannot see.
struct AwkCall {
  bool understood = true;
  bool acts = false;
  std::vector<std::size_t> files;  // its data files
};
AwkCall read_awk(const std::vector<Word>& words);
bool awk_program_acts(std::string_view program);

// Programs whose operands are removed, emptied or overwritten.
bool is_deleting_program(std::string_view name);

// A program on the read-only allowlist, with its arguments checked: what it reads.
struct ReadOnlyUse {
  std::vector<std::size_t> paths;          // words naming files or folders it reads
  std::vector<Word> option_paths;  // files it reads named by an option's value (as words)
  bool reads_place = false;        // it reads the folder it runs in (no path operand)
  bool reads_input = false;        // it reads its standard input
  // It reads folders through the links inside them (grep -R, rg -L, find -L, du -L, tree -l,
  // diff -r): what it reads lies wherever those links lead.
  bool follows_links = false;
  bool recursive = false;  // it reads what lies below the folders it names
};
std::optional<ReadOnlyUse> read_only_use(const std::vector<Word>& words);
// The same for git, with its subcommands (read_only_git.cpp).
std::optional<ReadOnlyUse> git_read_only_use(const std::vector<Word>& words);
// A git command that changes the repository's settings (a remote added, an upstream set, a
// submodule or a worktree made, "git config" writing): what it is ("git remote add"); none for
// any other (git_settings_use.cpp).
std::optional<std::string> git_settings_use(const std::vector<Word>& words);

// For the programs whose options can run a command, write elsewhere or change what runs (git,
// tar, zip, make, rsync, npm, npx, pip, cargo, go): the first option or subcommand the reader
// does not model, as a doubt; none when it models all of them or knows no options of the program.
std::optional<std::string> unmodeled_option(const std::vector<Word>& words);
bool has_option_model(std::string_view name);

// The project's own work with every option modeled: installing what it declares, building and
// testing it (npm install, pip install -r, cargo build, go test, python3 -m venv .venv).
bool project_work(const std::vector<Word>& words);

// Some word of the command is a risky program's name or subcommand (rm, curl, git push, npm
// publish, …): the gate then offers an exact rule rather than a prefix.
bool risky_words(const std::vector<Word>& words);

}  // namespace velk::shell_read
