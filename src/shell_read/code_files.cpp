// Code given as a file is code. A program that takes its code from a file runs what the file
// holds when it runs: a descriptor, a process substitution or /dev/stdin hand it text the reader
// cannot look at first, and a file the same line wrote holds the line's own text. The reader
// judges that text as inline code (a shell given text it can see runs it as a script of its own),
// or the run is code it cannot see.
#include <algorithm>
#include <array>

#include "shell_read/files.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/walker.hpp"

namespace velk::shell_read {

namespace {

// What scan() gathers: files and operand hold positions in the word list, while attached holds
// words cut out of a longer one, such as the x.awk of -fx.awk, which have no position of their
// own.
struct Scan {
  std::vector<std::size_t> files;
  std::vector<Word> attached;
  std::optional<std::size_t> operand;
  bool stop = false;  // an option that hands code inline or names a module: no file runs
};

// Option tables for one program. Long names are listed without their dashes. A letter found in
// none of the tables counts as a flag without a value, so an option that takes a value must be
// listed, or its value would be taken for the operand.
struct Spec {
  std::string_view valued = {};  // short options that take a value
  std::string_view code = {};    // short options whose value is a code file
  std::string_view stop = {};    // short options after which no file runs
  // An initializer_list only points at its elements, and copying it does not copy them, so a Spec
  // is built inside the call to scan() and must not be stored for later.
  std::initializer_list<std::string_view> valued_longs = {};
  std::initializer_list<std::string_view> code_longs = {};
  std::initializer_list<std::string_view> stop_longs = {};
};

bool in(std::initializer_list<std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The options before the first operand, the code files they name, and that operand.
Scan scan(const std::vector<Word>& w, std::size_t from, const Spec& spec) {
  // Stops at the first operand, because what follows belongs to the script. For awk -F: -f p.awk
  // data, F takes the rest of its own word, f takes the next word and files becomes {3}, then data
  // at 4 is the operand.
  Scan out;
  for (std::size_t i = from; i < w.size(); ++i) {
    const std::string& t = w[i].text;
    if (t == "--") {
      if (i + 1 < w.size()) out.operand = i + 1;
      return out;
    }
    // A lone "-" is an operand, not an option. A word that is not literal could turn out to be
    // anything, so it ends the options too; special_code_file() later answers true for it.
    if (t == "-" || !t.starts_with('-') || !w[i].literal()) {
      out.operand = i;
      return out;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      // The name lies between the dashes and "=". In --require=a.js the "=" is at 9, so 7
      // characters are taken from 2 on, which gives "require".
      const std::string_view n =
          std::string_view(t).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (in(spec.stop_longs, n)) {
        out.stop = true;
        return out;
      }
      if (in(spec.code_longs, n)) {
        // With "=" the value is part of this word; without it the next word is the file, and ++i
        // also keeps that word from being read again as an option or operand.
        if (eq != std::string::npos)
          out.attached.push_back(word_tail(w[i], eq + 1));
        else if (i + 1 < w.size())
          out.files.push_back(++i);
      } else if (in(spec.valued_longs, n) && eq == std::string::npos) {
        ++i;
      }
      continue;
    }
    // Short options may be bundled, so the letters are read left to right until one takes a value
    // or stops the scan. In bash -eo pipefail run.sh, e is passed over, o is last in its word and
    // skips pipefail, and run.sh at 3 becomes the operand.
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      if (spec.stop.find(c) != std::string_view::npos) {
        out.stop = true;
        return out;
      }
      if (spec.code.find(c) != std::string_view::npos) {
        if (k + 1 < t.size())
          out.attached.push_back(word_tail(w[i], k + 1));
        else if (i + 1 < w.size())
          out.files.push_back(++i);
        // The rest of the word was this option's value, so its letters must not be read as
        // options.
        break;
      }
      if (spec.valued.find(c) != std::string_view::npos) {
        // The value is the next word only when the letter ends this one: -W ignore skips a word,
        // -Wignore does not.
        if (k + 1 == t.size()) ++i;
        break;
      }
    }
  }
  return out;
}

CodeSource from_scan(const Scan& s, bool operand_is_code) {
  CodeSource out;
  out.files = s.files;
  out.attached = s.attached;
  // A stop rules out the operand alone. Files named before it still run, so node -r ./a.js -e text
  // keeps ./a.js.
  if (operand_is_code && s.operand && !s.stop) out.files.push_back(*s.operand);
  return out;
}

// An empty text is no number, which has to be said because all_of is true for an empty range.
bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool reads_code_from_input(const Word& w) {
  // The text of a word with an expansion is not what the program will get, so it is not compared;
  // special_code_file() covers such words itself.
  if (!w.literal()) return false;
  const std::string& t = w.text;
  return t == "-" || t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0";
}

bool special_code_file(const Word& w) {
  // The raw spelling is looked at first because a process substitution is recognised by how it was
  // written; the text stands in when there is no raw spelling.
  const std::string_view raw = w.raw.empty() ? std::string_view(w.text) : std::string_view(w.raw);
  if (raw.starts_with("<(") || raw.starts_with(">(") || !w.literal()) return true;
  const std::string& t = w.text;
  return reads_code_from_input(w) || t.starts_with("/dev/fd/") || t.starts_with("/proc/") ||
         t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/") || t == "/dev/stdout" ||
         t == "/dev/stderr";
}

std::optional<CodeSource> code_source(std::string_view name, const std::vector<Word>& w) {
  // Position 0 is the program's own name, so scanning starts at 1. With -c the code is inline and
  // with -s it comes from the input, so an operand after either is an argument and not a script.
  if (is_shell(name)) {
    Scan s = scan(w, 1, {.valued = "oO", .stop = "cs", .valued_longs = {"rcfile", "init-file"}});
    return from_scan(s, true);
  }
  if (interpreter_family(name, "python") || interpreter_family(name, "pypy"))
    return from_scan(scan(w, 1, {.valued = "WX", .stop = "cm", .stop_longs = {"command"}}), true);
  if (interpreter_family(name, "perl"))
    return from_scan(scan(w, 1, {.valued = "I", .stop = "eE"}), true);
  if (interpreter_family(name, "ruby"))
    return from_scan(scan(w, 1, {.valued = "ICEF", .code = "r", .stop = "e"}), true);
  if (interpreter_family(name, "node") || name == "nodejs")
    return from_scan(scan(w, 1,
                          {.code = "r",
                           .stop = "ep",
                           .valued_longs = {"input-type", "conditions", "title", "env-file"},
                           .code_longs = {"require", "import", "loader", "experimental-loader"},
                           .stop_longs = {"eval", "print"}}),
                     true);
  if (name == "bun" || name == "deno") {
    std::size_t from = 1;
    // Without this step the word "run" would itself be taken as the operand, and the script after
    // it would be missed.
    if (from < w.size() && w[from].text == "run") ++from;
    return from_scan(scan(w, from, {.stop = "e", .stop_longs = {"eval", "print"}}), true);
  }
  if (interpreter_family(name, "php"))
    return from_scan(scan(w, 1, {.valued = "cdz", .code = "f", .stop = "rBRE"}), true);
  if (interpreter_family(name, "lua") || interpreter_family(name, "luajit"))
    return from_scan(scan(w, 1, {.valued = "l", .stop = "e"}), true);
  if (name == "Rscript") return from_scan(scan(w, 1, {.stop = "e"}), true);
  // An operand is not a code file for R, so only -f and --file count here.
  if (name == "R") return from_scan(scan(w, 1, {.code = "f", .code_longs = {"file"}}), false);
  if (interpreter_family(name, "julia"))
    return from_scan(scan(w, 1, {.code = "L", .stop = "eE"}), true);
  if (name == "tclsh" || name == "wish") return from_scan(scan(w, 1, {}), true);
  if (name == "expect") return from_scan(scan(w, 1, {.code = "f", .stop = "c"}), true);
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
    // Without -f the first operand is the program's text, judged as inline code.
    return from_scan(scan(w, 1,
                          {.valued = "vF",
                           .code = "fiEl",
                           .valued_longs = {"assign", "field-separator"},
                           .code_longs = {"file", "include", "exec", "load"}}),
                     false);
  }
  if (name == "sed" || name == "gsed")
    return from_scan(scan(w, 1,
                          {.valued = "el",
                           .code = "f",
                           .valued_longs = {"expression", "line-length"},
                           .code_longs = {"file"}}),
                     false);
  // Make has its own loop because its options may follow a target: scan() would stop at "test" in
  // make test -f ci.mk and miss the file. The loop also has to remember the folder, which scan()
  // has no place for.
  if (name == "make" || name == "gmake") {
    CodeSource out;
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string& t = w[i].text;
      if (t == "--") break;
      if (t == "-f" || t == "--file" || t == "--makefile") {
        if (i + 1 < w.size()) out.files.push_back(++i);
      } else if (t.starts_with("--file=") || t.starts_with("--makefile=")) {
        out.attached.push_back(word_tail(w[i], t.find('=') + 1));
      } else if (t.starts_with("-f") && !t.starts_with("--")) {
        out.attached.push_back(word_tail(w[i], 2));
      } else if (t == "-C" || t == "--directory") {
        // The condition moves i to the value before w[i] is read. A folder that is not literal
        // becomes an empty string, which code_from_files() turns into an unknown place, unlike an
        // unset folder, which leaves the run's folders as they are.
        if (i + 1 < w.size()) out.folder = w[++i].literal() ? w[i].text : std::string();
      } else if (t.starts_with("-C") && !t.starts_with("--")) {
        out.folder = w[i].literal() ? t.substr(2) : std::string();
      } else if ((t == "-j" || t == "-l") && i + 1 < w.size() && digits(w[i + 1].text)) {
        // The number after -j or -l is optional, so only a word of digits is skipped. In make -j
        // -f ci.mk the -f must still be seen.
        ++i;
      } else if (t == "-I" || t == "-W" || t == "-o" || t == "-O") {
        ++i;
      }
    }
    if (out.files.empty() && out.attached.empty())
      out.defaults = {"GNUmakefile", "makefile", "Makefile"};
    return out;
  }
  if (name == "source" || name == ".") {
    CodeSource out;
    std::size_t i = 1;
    if (i < w.size() && w[i].text == "--") ++i;
    if (i < w.size()) out.files.push_back(i);
    return out;
  }
  // No value means the name is not one that runs code files; a CodeSource with empty lists means
  // it is, but this call names none.
  return std::nullopt;
}

namespace walking {

namespace {

// A file the line wrote lies under one of these folders ("" and relative names from an unknown
// start count as anywhere).
bool under(const std::string& path, const std::string& folder) {
  // Doubt counts as a match here and in the next two checks, since a wrong "no" would let
  // near_line_text() overlook a file.
  if (path.empty() || folder.empty()) return true;
  if (path.starts_with('/') != folder.starts_with('/')) return true;
  if (folder == "." || folder == "/") return true;
  // The slash check keeps /work/app2 out of /work/app. Indexing is in range because the path
  // starts with the folder and is not equal to it, so it is longer.
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// A missing descriptor is taken as 1, which holds only for redirects that write; note_writes()
// drops the others before asking.
bool stdout_redirect(const Redirect& r) {
  return (r.fd.empty() || r.fd == "1") || r.op == "&>" || r.op == "&>>";
}

// Writing to one of these leaves no file that a later run could take as code.
bool discarded(const Word& target) {
  return target.literal() && (target.text == "/dev/null" || target.text == "/dev/stdout" ||
                              target.text == "/dev/stderr" || target.text == "/dev/tty");
}

}  // namespace

// Tells runs whose effect on files is understood. code_from_files() relies on it to decide that
// nothing changed a written file in between, so a name added to the table must not be a program
// that may run other code.
bool known_file_tool(const Run& run) {
  if (run.words.empty() || !run.words[0].literal()) return false;
  if (read_only_use(run.words)) return true;
  // The size must match the list: a larger number would leave empty entries at the end, and those
  // would match an empty name.
  static constexpr std::array<std::string_view, 44> kTools = {
      "rm",      "rmdir",    "unlink",   "mkdir", "touch", "cp",    "mv",     "ln",     "install",
      "tee",     "truncate", "chmod",    "chown", "chgrp", "cat",   "echo",   "printf", "cd",
      "pushd",   "popd",     "true",     "false", ":",     "test",  "[",      "export", "declare",
      "typeset", "local",    "readonly", "unset", "set",   "shopt", "sleep",  "wait",   "exit",
      "return",  "read",     "shift",    "dd",    "tr",    "sort",  "base64", "find"};
  const std::string name = run.name();
  if (name == "sed" || name == "gsed") return !run.opaque;
  return std::find(kTools.begin(), kTools.end(), name) != kTools.end();
}

std::vector<std::string> Walker::places(const Word& w,
                                        const std::vector<std::string>& folders) const {
  // The paths the word may stand for, without repeats, from each brace alternative joined to each
  // possible folder. An empty string means the place is unknown, and written_at() matches it with
  // everything.
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (!w.literal() || w.pattern()) return {std::string()};
  for (const Word& alt : brace_expand(w)) {
    std::string t = alt.text;
    // The shell expands a tilde only when it is unquoted, so the mark for the first character
    // decides. Another user's home, or a home the line has changed, is an unknown place.
    if (!t.empty() && t[0] == '~' && (alt.quoted.empty() || alt.quoted[0] == 0)) {
      if (r_.home_changed || !(t == "~" || t.starts_with("~/"))) {
        add("");
        continue;
      }
      t = r_.home + t.substr(1);
    }
    for (const auto& f : folders) {
      if (t.starts_with('/'))
        add(tidy(t));
      else
        add(f.empty() ? std::string() : tidy(f + "/" + t));
    }
  }
  return out;
}

const Written* Walker::written_at(const std::vector<std::string>& at) const {
  // Goes from the newest write to the oldest, so the last one to a path decides. The pointer leads
  // into written_ and is valid only until the next entry is added.
  for (auto it = written_.rbegin(); it != written_.rend(); ++it)
    for (const auto& p : it->paths)
      for (const auto& q : at)
        if (p.empty() || q.empty() || p == q) return &*it;
  return nullptr;
}

bool Walker::near_line_text(const Run& run) const {
  // Asks about folders rather than exact paths, for programs that may pick up files without naming
  // them.
  for (const auto& w : written_) {
    if (!w.from_line_text) continue;
    for (const auto& p : w.paths)
      for (const auto& f : run.folders)
        if (under(p, f)) return true;
  }
  return false;
}

std::optional<std::string> Walker::code_from_files(Run& run) {
  // Gives back a script's text only for a shell whose file content is known. In other cases it may
  // mark the run opaque and return nothing, so callers must look at the flag as well as the
  // result.
  const std::string name = run.name();
  if (name.empty()) return std::nullopt;
  const auto& w = run.words;
  // The program itself is a file the line wrote.
  if (w[0].text.find('/') != std::string::npos && written_at(places(w[0], run.folders))) {
    // Only a name with a slash is checked, because the shell looks up a bare name through PATH and
    // not in the current folder.
    run.opaque = true;
    return std::nullopt;
  }
  if (auto source = code_source(name, w)) {
    std::vector<Word> files = source->attached;
    for (auto k : source->files) files.push_back(w[k]);
    for (const Word& f : files) {
      if (special_code_file(f)) {
        run.opaque = true;
        return std::nullopt;
      }
      const Written* before = written_at(places(f, run.folders));
      if (!before) continue;
      // A shell given text the line wrote, with nothing between that could change it, runs it.
      const bool quiet =
          std::all_of(r_.runs.begin() + static_cast<std::ptrdiff_t>(before->run) + 1, r_.runs.end(),
                      [](const Run& r) { return !r.opaque && known_file_tool(r); });
      // The runs tested start after the one that wrote the file: with the write at run 0 and two
      // runs recorded, only run 1 is looked at. Exactly one known path is required, since with
      // several candidates it is not certain that this file holds the text.
      if (is_shell(name) && before->content && quiet && before->paths.size() == 1 &&
          !before->paths[0].empty()) {
        run.carrier = true;
        return before->content;
      }
      run.opaque = true;
      return std::nullopt;
    }
    if (files.empty() && !source->defaults.empty()) {
      std::vector<std::string> folders = run.folders;
      // The default names are looked for where make will be after changing folder: with the run in
      // /w and -C sub, /w/sub/Makefile is checked. An empty folder on either side keeps the place
      // unknown, unless the new one is absolute.
      if (source->folder) {
        std::vector<std::string> moved;
        for (const auto& f : folders) {
          const std::string& d = *source->folder;
          moved.push_back(d.empty()            ? std::string()
                          : d.starts_with('/') ? tidy(d)
                          : f.empty()          ? std::string()
                                               : tidy(f + "/" + d));
        }
        folders = moved;
      }
      for (const auto& d : source->defaults)
        if (written_at(places(literal_word(d), folders))) {
          run.opaque = true;
          return std::nullopt;
        }
    }
  }
  // A program the reader does not know, run where the line wrote text of its own, may take that
  // text as code (a test runner, a build tool, a package script).
  if (!known_file_tool(run) && near_line_text(run)) run.opaque = true;
  return std::nullopt;
}

void Walker::note_writes(std::size_t index) {
  const Run& run = r_.runs[index];
  // A bare redirect such as > file has no words but still empties a file, so it goes on.
  if (run.words.empty() && !run.own_redirects) return;
  const Command& cmd = r_.command_of(run);
  const std::string name = run.name();
  // What it writes to its output: the line's own text (echo, printf, a copy of a here-document),
  // and where the line's text says exactly, that text.
  std::optional<std::string> input = literal_input(run.line, run.command);
  // Two degrees of knowledge are kept: input is the exact text when it can be told, while
  // input_from_line only says the text came from the line, as with a here-document whose exact
  // text is not known.
  bool input_from_line = input.has_value();
  for (const auto& r : cmd.redirects)
    if ((r.fd.empty() || r.fd == "0") && (r.here_doc() || r.op == "<<<")) input_from_line = true;
  std::optional<std::string> out_text;
  bool out_from_line = false;
  const bool all_literal =
      std::all_of(run.words.begin(), run.words.end(), [](const Word& x) { return x.literal(); });
  if (name == "echo") {
    // The exact text is given up when the first argument starts with a dash, since it may be an
    // option: -n, for one, would drop the line feed added here.
    out_from_line = true;
    if (all_literal && (run.words.size() < 2 || !run.words[1].text.starts_with('-')))
      out_text = join(run.words, 1) + "\n";
  } else if (name == "printf") {
    // Exact only for a lone format without % or backslash, which printf prints as it stands and
    // without a line feed.
    out_from_line = true;
    if (all_literal && run.words.size() == 2 &&
        run.words[1].text.find_first_of("%\\") == std::string::npos)
      out_text = run.words[1].text;
  } else if (name == "cat" &&
             (run.words.size() == 1 || (run.words.size() == 2 && run.words[1].text == "-"))) {
    out_from_line = input_from_line;
    out_text = input;
  } else if (!run.words.empty() && input_from_line) {
    out_from_line = true;  // base64 -d, tr, sed … of the line's text
  }
  auto note = [&](const Word& target, std::optional<std::string> content, bool from_line) {
    written_.push_back(Written{places(target, run.folders), std::move(content), from_line, index});
  };
  if (run.own_redirects)
    for (const auto& r : cmd.redirects) {
      if (!r.writes() || discarded(r.target)) continue;
      const bool out = stdout_redirect(r);
      // Appending leaves older content in front, so the whole is unknown, yet the file still
      // counts as holding the line's text. A redirect of another descriptor, such as 2> log,
      // records the path alone.
      note(r.target, out && r.truncates() ? out_text : std::nullopt, out && out_from_line);
    }
  if (run.words.empty()) return;
  const auto& w = run.words;
  auto operands = [&](std::size_t from) {
    std::vector<std::size_t> out;
    bool done = false;
    for (std::size_t i = from; i < w.size(); ++i) {
      if (!done && w[i].text == "--") {
        done = true;
        continue;
      }
      if (!done && w[i].text.size() > 1 && w[i].text[0] == '-') {
        if (w[i].text == "-t" || w[i].text == "-S" || w[i].text == "-m" || w[i].text == "-o" ||
            w[i].text == "-g" || w[i].text == "-s")
          ++i;
        continue;
      }
      out.push_back(i);
    }
    return out;
  };
  if (name == "tee") {
    const bool append = std::any_of(w.begin() + 1, w.end(), [](const Word& x) {
      return x.text == "-a" || x.text == "--append";
    });
    // Each file tee names gets the same text as its input; with -a the earlier content remains, so
    // the result is unknown.
    for (auto k : operands(1)) note(w[k], append ? std::nullopt : input, input_from_line);
  } else if (name == "cp" || name == "mv" || name == "ln" || name == "install") {
    auto ops = operands(1);
    std::optional<Word> target;
    // With -t the target comes first and operands() has skipped it, so the operands left are
    // sources: cp -t bin a.sh gives the target bin and the source a.sh. Otherwise the last operand
    // is the target.
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if (w[i].text == "-t" || w[i].text == "--target-directory") target = w[i + 1];
    if (!target && ops.size() >= 2) {
      target = w[ops.back()];
      ops.pop_back();
    }
    if (!target) return;
    // Sources are looked up before the target is noted, because a target with an unknown place
    // would match each of them.
    bool from_line = false;
    for (auto k : ops)
      if (const Written* before = written_at(places(w[k], run.folders)))
        from_line = from_line || before->from_line_text;
    note(*target, std::nullopt, from_line);
    // The target may be a file or a folder, and the words do not tell which, so both readings are
    // noted: cp a/run.sh bin records bin and bin/run.sh.
    for (auto k : ops) {
      std::string base = w[k].text;
      while (base.size() > 1 && base.ends_with('/')) base.pop_back();
      if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
      Word into = *target;
      into.text += "/" + base;
      // One mark for each added character, the slash included, so the added part counts as quoted.
      into.quoted += std::string(base.size() + 1, '\1');
      note(into, std::nullopt, from_line);
    }
  } else if (name == "dd") {
    for (const auto& x : w)
      if (x.text.starts_with("of=")) {
        // Drops "of=" from the text and the same three marks from quoted, so that they stay in
        // step; min guards against a shorter list of marks.
        Word target = x;
        target.text = x.text.substr(3);
        target.quoted = x.quoted.substr(std::min<std::size_t>(3, x.quoted.size()));
        note(target, std::nullopt, input_from_line);
      }
  } else if (name == "sed" || name == "gsed") {
    const SedCall sed = read_sed(w);
    if (sed.in_place)
      for (auto k : sed.files) note(w[k], std::nullopt, true);
  } else if (!known_file_tool(run) && input_from_line) {
    // A program the reader does not know, fed the line's own text, may write it anywhere.
    note(literal_word(""), std::nullopt, true);
    // Set by hand because places() would join the empty word to the run's folder and record that
    // folder instead of an unknown place.
    written_.back().paths = {std::string()};
  }
}

}  // namespace walking

}  // namespace velk::shell_read
