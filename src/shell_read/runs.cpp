#include "shell_read/runs.hpp"

#include <algorithm>

#include "shell_read/builtins.hpp"
#include "shell_read/files.hpp"
#include "shell_read/programs.hpp"
#include "shell_read/walker.hpp"

namespace velk::shell_read::walking {

namespace {

constexpr int kMaxScriptDepth = 8;
constexpr std::size_t kMaxFolders = 32;
constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kMaxBraceWordsPerLine = 4096;

void add_folder(std::vector<std::string>& folders, const std::string& f) {
  if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
}
void add_folders(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& f : from) add_folder(to, f);
}
bool has_frame(const std::vector<Frame>& frames, int id) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.id == id; });
}

// Where the commands of one script run, as its "cd"s and groups lead.
class Tracker {
 public:
  explicit Tracker(std::vector<std::string> start) : current_(std::move(start)) {}

  const std::vector<std::string>& enter(const std::vector<Frame>& frames) {
    while (!open_.empty() && !has_frame(frames, open_.back().frame.id)) {
      close(open_.back());
      open_.pop_back();
    }
    for (const auto& f : frames) {
      if (std::any_of(open_.begin(), open_.end(),
                      [&](const Open& o) { return o.frame.id == f.id; }))
        continue;
      open_.push_back(Open{f, current_, fallback_});
      // A function's body runs where the function is called.
      if (f.kind == Frame::Kind::function) {
        current_ = {std::string()};
        fallback_.clear();
      }
    }
    return current_;
  }

  void after(const Command& c, const std::vector<std::string>* cd_to) {
    if (cd_to) {
      if (c.after == "&&") {
        add_folders(fallback_, current_);
        current_ = *cd_to;
      } else {
        std::vector<std::string> next = *cd_to;
        add_folders(next, current_);  // the cd may fail and the line go on
        current_ = std::move(next);
      }
      // A cd repeated by a loop leads anywhere.
      if (std::any_of(open_.begin(), open_.end(),
                      [](const Open& o) { return o.frame.kind == Frame::Kind::loop; }))
        add_folder(current_, std::string());
    } else if (c.after != "&&" && c.after != "|" && c.after != "|&") {
      add_folders(current_, fallback_);
      fallback_.clear();
    }
    if (current_.size() > kMaxFolders) current_ = {std::string()};
  }

 private:
  struct Open {
    Frame frame;
    std::vector<std::string> current, fallback;
  };
  void close(const Open& o) {
    switch (o.frame.kind) {
      case Frame::Kind::subshell:
      case Frame::Kind::pipeline_stage:
      case Frame::Kind::function:
        current_ = o.current;
        fallback_ = o.fallback;
        break;
      case Frame::Kind::group:
        break;
      case Frame::Kind::if_:
      case Frame::Kind::loop:
      case Frame::Kind::case_: {
        std::vector<std::string> merged = o.current;
        add_folders(merged, current_);
        add_folders(merged, fallback_);
        current_ = std::move(merged);
        fallback_ = o.fallback;
        break;
      }
    }
  }

  std::vector<std::string> current_, fallback_;
  std::vector<Open> open_;
};

bool is_dollar_home(std::string_view t) {
  return t.find("HOME") != std::string_view::npos || t.find("CDPATH") != std::string_view::npos;
}

}  // namespace

void Walker::script(int li, int sid, std::vector<std::string> start, int depth, bool deferred) {
  if (depth > kMaxScriptDepth) {
    mark_unreadable(li);
    return;
  }
  Tracker t(std::move(start));
  const std::vector<int> commands =
      r_.lines[static_cast<std::size_t>(li)].scripts[static_cast<std::size_t>(sid)].commands;
  for (int ci : commands) {
    const Command c = r_.lines[static_cast<std::size_t>(li)].commands[static_cast<std::size_t>(ci)];
    const std::vector<std::string> folders = t.enter(c.frames);
    const bool in_function = std::any_of(c.frames.begin(), c.frames.end(), [](const Frame& f) {
      return f.kind == Frame::Kind::function;
    });
    for (int s : c.scripts) script(li, s, folders, depth + 1, deferred || in_function);
    for (const auto& a : c.assigns) {
      if (is_dollar_home(a.text.substr(0, a.text.find('=')))) r_.home_changed = true;
      if (auto d = assignment_doubt(a, !c.words.empty()); !d.empty()) r_.doubt(d);
    }
    // A word list of for, select or case runs nothing; an arithmetic command runs only what its
    // substitutions run (above), and the names it evaluates are the parser's doubt.
    if (c.for_list || c.arith) continue;
    if (c.cond) conditional_doubts(c.words, r_.doubts);
    std::optional<std::vector<std::string>> cd_to;
    // Brace expansion comes first: "{-rf,~}" is two words, and options and operands are read
    // from what it makes.
    const std::vector<Word> words = c.cond ? c.words : brace_words(c.words);
    expand(li, ci, words, words, folders, depth, deferred || in_function, {}, cd_to);
    t.after(c, cd_to ? &*cd_to : nullptr);
  }
}

std::vector<Word> Walker::brace_words(const std::vector<Word>& words) {
  std::vector<Word> out;
  for (const auto& w : words) {
    if (!w.bare_any("{")) {
      out.push_back(w);
      continue;
    }
    std::optional<std::vector<Word>> made = counted_braces(w);
    if (!made) {
      out.push_back(w);
      continue;
    }
    for (auto& m : *made) {
      // What stood beside an expansion keeps its expansion with it.
      if (!w.literal()) m.expands = true;
      m.locale = w.locale;
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::optional<std::vector<Word>> Walker::counted_braces(const Word& w) {
  // The words a line's braces make, all told, are bounded: past that the rest is unseen.
  if (brace_words_ > kMaxBraceWordsPerLine) {
    r_.doubt("brace expansion beyond its limit");
    return std::nullopt;
  }
  bool cut = false;
  std::vector<Word> made = brace_expand(w, &cut);
  if (cut) r_.doubt("brace expansion beyond its limit");
  brace_words_ += made.size();
  return made;
}

// The line could not be followed as deep as it goes: seen as a construct read only in part.
void Walker::mark_unreadable(int) { r_.doubt("nested too deep"); }

Run Walker::base(int li, int ci, const std::vector<Word>& written,
                 const std::vector<std::string>& folders, int depth, bool deferred) {
  Run run;
  run.line = li;
  run.command = ci;
  run.written = written;
  run.folders = folders;
  run.depth = depth;
  run.deferred = deferred;
  return run;
}

// Reads `text` as a script of its own, run from `folders`.
void Walker::nested_script(const std::string& text, const std::vector<std::string>& folders,
                           int depth, bool deferred) {
  if (r_.lines.size() >= kMaxLines || depth + 1 > kMaxScriptDepth) {
    mark_unreadable(0);
    return;
  }
  r_.lines.push_back(read_line(text));
  const int li = static_cast<int>(r_.lines.size()) - 1;
  script(li, 0, folders, depth + 1, deferred);
}

namespace {

// What a command's own redirections put on its standard input: `seen` with the text (a
// here-document or here-string with nothing to expand), `unseen` (a file, an expanding body),
// or `none` (its input comes from elsewhere).
enum class Input { none, seen, unseen };
Input redirected_input(const Command& c, std::string& text) {
  Input out = Input::none;
  for (const auto& r : c.redirects) {
    if ((r.fd.empty() || r.fd == "0") &&
        (r.here_doc() || r.op == "<<<" || r.op == "<" || r.op == "<&" || r.op == "<>")) {
      if (r.here_doc() && !r.body_expands) {
        text = r.body;
        out = Input::seen;
      } else if (r.op == "<<<" && r.target.literal()) {
        text = r.target.text + "\n";
        out = Input::seen;
      } else {
        return Input::unseen;
      }
    }
  }
  return out;
}

}  // namespace

// The standard input of a command, when it is text the reader can see: its own here-document
// or here-string, or what an echo, a printf or a cat of a here-document before it in a pipe
// writes.
std::optional<std::string> Walker::literal_input(int li, int ci) {
  const Line& line = r_.lines[static_cast<std::size_t>(li)];
  const Command& c = line.commands[static_cast<std::size_t>(ci)];
  std::string text;
  switch (redirected_input(c, text)) {
    case Input::seen:
      return text;
    case Input::unseen:
      return std::nullopt;
    case Input::none:
      break;
  }
  if (!c.piped_in) return std::nullopt;
  // The command before it in the same script.
  const auto& list = line.scripts[static_cast<std::size_t>(c.script)].commands;
  auto at = std::find(list.begin(), list.end(), ci);
  if (at == list.begin() || at == list.end()) return std::nullopt;
  const Command& before = line.commands[static_cast<std::size_t>(*(at - 1))];
  if (before.words.empty()) return std::nullopt;
  if (!std::all_of(before.words.begin(), before.words.end(),
                   [](const Word& w) { return w.literal(); }))
    return std::nullopt;
  const std::string_view name = command_name(before.words[0].text);
  // "cat <<E | sh": cat without operands copies its own input, and only that.
  if (name == "cat" &&
      (before.words.size() == 1 || (before.words.size() == 2 && before.words[1].text == "-"))) {
    const bool only_input =
        std::all_of(before.redirects.begin(), before.redirects.end(), [](const Redirect& r) {
          return (r.fd.empty() || r.fd == "0") && (r.here_doc() || r.op == "<<<");
        });
    if (only_input && redirected_input(before, text) == Input::seen) return text;
    return std::nullopt;
  }
  if (!before.redirects.empty()) return std::nullopt;
  if (name == "echo" && (before.words.size() < 2 || !before.words[1].text.starts_with('-')))
    return join(before.words, 1) + "\n";
  if (name == "printf" && before.words.size() == 2 &&
      before.words[1].text.find('%') == std::string::npos &&
      before.words[1].text.find('\\') == std::string::npos)
    return before.words[1].text;
  return std::nullopt;
}

void Walker::push(Run run) {
  const Command& cmd = r_.command_of(run);
  builtin_doubts(run.words, r_.doubts);
  // Options are understood only where the reader models them; names from the input may be
  // options too.
  if (auto bad = unmodeled_option(run.words)) r_.doubt(*bad);
  if (run.from_input && has_option_model(run.name())) r_.doubt("options from input");
  if (!run.understood) r_.doubt("a wrapper option the reader does not model");
  // Brace expansion beyond what the reader expands: the words it leaves out are unseen.
  if (run.own_redirects)
    for (const auto& rd : cmd.redirects)
      if (rd.target.bare_any("{")) (void)counted_braces(rd.target);
  std::optional<std::string> script;
  if (!run.carrier && !run.opaque) script = code_from_files(run);
  if (run.opaque) r_.doubt("code the reader cannot see");
  const std::vector<std::string> folders = run.folders;
  const int depth = run.depth;
  const bool deferred = run.deferred;
  r_.runs.push_back(std::move(run));
  note_writes(r_.runs.size() - 1);
  if (script) nested_script(*script, folders, depth, deferred);
}

// One command (or what a wrapper carries): its runs, and where a "cd" leads.
void Walker::expand(int li, int ci, const std::vector<Word>& words,
                    const std::vector<Word>& written, std::vector<std::string> folders, int depth,
                    bool deferred, const Run& inherited,
                    std::optional<std::vector<std::string>>& cd_to) {
  Run run = base(li, ci, written, folders, depth, deferred);
  run.wrappers = inherited.wrappers;
  run.wrappers_harmless = inherited.wrappers_harmless;
  run.understood = inherited.understood;
  run.from_input = inherited.from_input;
  run.found = inherited.found;
  run.found_under = inherited.found_under;
  run.wrapper_reads = inherited.wrapper_reads;
  run.other_root = inherited.other_root;
  run.own_redirects = !inherited.found;  // find's own redirections are find's
  run.words = words;
  if (words.empty() || !words[0].literal()) {
    run.opaque = !words.empty();  // the program itself comes from an expansion
    push(std::move(run));
    return;
  }
  const std::string name(command_name(words[0].text));
  if (auto w = unwrap(name, words)) {
    Run carried = run;
    carried.wrappers.push_back(name);
    carried.wrappers_harmless = run.wrappers_harmless && w->harmless;
    carried.understood = run.understood && w->understood;
    carried.from_input = run.from_input || w->from_input;
    carried.other_root = run.other_root || w->other_root;
    for (auto k : w->paths) carried.wrapper_reads.push_back(words[k]);
    // Assignments a wrapper hands the command's environment (env PATH=…, sudo BASH_ENV=…).
    for (std::size_t k = 1; k < std::min(w->command, words.size()); ++k)
      if (is_assignment(words[k].text))
        if (auto d = assignment_doubt(words[k], true); !d.empty()) r_.doubt(d);
    if (w->chdir) {
      std::vector<std::string> moved;
      for (const auto& f : folders) {
        const std::string& d = *w->chdir;
        if (d.empty())
          add_folder(moved, "");
        else if (d.starts_with('/'))
          add_folder(moved, tidy(d));
        else
          add_folder(moved, f.empty() ? std::string() : tidy(f + "/" + d));
      }
      folders = moved;
    }
    if (carried.other_root) folders = {std::string()};
    if (w->script || w->script_opaque) {
      run.carrier = true;
      run.opaque = w->script_opaque;
      run.wrappers_harmless = carried.wrappers_harmless;
      run.understood = carried.understood;
      push(std::move(run));
      if (w->script && !w->script_opaque) nested_script(*w->script, folders, depth, deferred);
      return;
    }
    if (w->command < words.size()) {
      std::vector<Word> inner(words.begin() + static_cast<std::ptrdiff_t>(w->command), words.end());
      // "builtin cd" and "command cd" run the builtin in this shell: it moves the line. Under
      // the other wrappers a cd is a program of its own, in a process of its own.
      std::optional<std::vector<std::string>> ignored;
      const bool same_shell = name == "builtin" || name == "command";
      expand(li, ci, inner, written, folders, depth, deferred, carried,
             same_shell ? cd_to : ignored);
      return;
    }
    // The wrapper alone ("sudo", "timeout 10"); xargs alone runs echo.
    push(std::move(run));
    return;
  }
  if (is_shell(name)) {
    shell(run, folders, depth, deferred);
    return;
  }
  if (name == "eval") {
    run.carrier = true;
    const bool literal =
        std::all_of(words.begin() + 1, words.end(), [](const Word& w) { return w.literal(); });
    run.opaque = !literal;
    push(std::move(run));
    if (literal && words.size() > 1) nested_script(join(words, 1), folders, depth, deferred);
    return;
  }
  if (name == "source" || name == ".") {
    // The script runs in this shell; what it is the reader judges where the line gives it (its
    // input, a file the line wrote), for the rules that look for a command.
    push(std::move(run));
    return;
  }
  if (name == "trap") {
    run.carrier = true;
    std::vector<std::size_t> operands;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (operands.empty() &&
          (words[i].text == "-p" || words[i].text == "-l" || words[i].text == "-P"))
        continue;
      if (operands.empty() && words[i].text == "--") continue;
      operands.push_back(i);
    }
    if (operands.size() >= 2) {
      const Word& handler = words[operands[0]];
      run.opaque = !handler.literal();
      push(std::move(run));
      if (handler.literal() && !handler.text.empty() && handler.text != "-")
        nested_script(handler.text, {std::string()}, depth, true);
      return;
    }
    push(std::move(run));
    return;
  }
  if (name == "alias") {
    run.carrier = true;
    bool opaque = false;
    std::vector<std::string> values;
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto eq = words[i].text.find('=');
      if (eq == std::string::npos) continue;
      if (!words[i].literal()) {
        opaque = true;
        continue;
      }
      values.push_back(words[i].text.substr(eq + 1));
    }
    run.opaque = opaque;
    push(std::move(run));
    for (const auto& v : values) nested_script(v, {std::string()}, depth, true);
    return;
  }
  if (name == "find") {
    push(Run(run));  // the runs of -exec inherit from it below
    std::vector<Word> starts;
    std::size_t i = find_start_words(words, starts);
    for (; i < words.size(); ++i) {
      const std::string& t = words[i].text;
      if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
      std::size_t end = i + 1;
      while (end < words.size() && words[end].text != ";" && words[end].text != "+") ++end;
      if (end > i + 1) {
        std::vector<Word> sub(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              words.begin() + static_cast<std::ptrdiff_t>(end));
        Run found = run;
        found.found = true;
        found.found_under = starts;
        found.own_redirects = false;
        std::optional<std::vector<std::string>> ignored;
        const bool dir = t == "-execdir" || t == "-okdir";
        expand(li, ci, sub, sub, dir ? std::vector<std::string>{std::string()} : folders, depth,
               deferred, found, ignored);
      }
      i = end;
    }
    return;
  }
  if (name == "cd" || name == "pushd" || name == "popd") {
    cd_to = cd_targets(words, folders, name);
    push(std::move(run));
    return;
  }
  if (name == "export" || name == "declare" || name == "typeset" || name == "local" ||
      name == "readonly" || name == "read" || name == "unset" || name == "printf" ||
      name == "mapfile" || name == "readarray") {
    for (std::size_t i = 1; i < words.size(); ++i)
      if (is_dollar_home(words[i].text)) r_.home_changed = true;
  }
  bool stdin_code = false;
  if (runs_inline_code(name, words, &stdin_code)) run.opaque = true;
  push(std::move(run));
}

void Walker::shell(Run run, const std::vector<std::string>& folders, int depth, bool deferred) {
  const auto& words = run.words;
  bool script_flag = false, input_flag = false;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!words[i].literal()) break;
    if (t == "-") {  // the script comes from the input, the words after it are its arguments
      input_flag = true;
      ++i;
      break;
    }
    if (t == "--") {
      ++i;
      break;
    }
    if (!t.starts_with('-') && !t.starts_with('+')) break;
    if (t == "-o" || t == "+o" || t == "-O" || t == "+O" || t == "--rcfile" || t == "--init-file") {
      ++i;
      continue;
    }
    if (!t.starts_with("--") && t.find('c') != std::string::npos) script_flag = true;
    if (!t.starts_with("--") && t.find('s') != std::string::npos) input_flag = true;
  }
  if (script_flag) {
    run.carrier = true;
    if (i >= words.size()) {  // "bash -c" alone: an error, nothing runs
      push(std::move(run));
      return;
    }
    const bool literal = words[i].literal();
    const std::string script = words[i].text;
    run.opaque = !literal;
    push(std::move(run));
    if (literal) nested_script(script, folders, depth, deferred);
    return;
  }
  // A script file: the code it holds is judged where the line gives it (code_from_files).
  if (!input_flag && i < words.size() && !reads_code_from_input(words[i])) {
    push(std::move(run));
    return;
  }
  // The shell reads its script from its input.
  run.carrier = true;
  auto text = literal_input(run.line, run.command);
  run.opaque = !text;
  push(std::move(run));
  if (text) nested_script(*text, folders, depth, deferred);
}

std::vector<std::string> Walker::cd_targets(const std::vector<Word>& words,
                                            const std::vector<std::string>& folders,
                                            const std::string& name) {
  if (name == "popd") return {std::string()};
  std::size_t i = 1;
  while (i < words.size() && words[i].literal() && words[i].text.size() > 1 &&
         words[i].text[0] == '-') {
    if (words[i].text == "--") {
      ++i;
      break;
    }
    // -P follows links as they lie, -e and -@ are physical too: the folder is where the links
    // lead, which a tidied name does not say.
    if (words[i].text.find_first_of("Pe@") != std::string::npos) return {std::string()};
    ++i;
  }
  if (i >= words.size()) return {r_.home_changed ? std::string() : r_.home};
  const Word& w = words[i];
  if (!w.literal() || w.text == "-" || w.text.starts_with('+') || w.bare_any("*?[{") ||
      r_.home_changed)
    return {std::string()};
  std::string target = w.text;
  if (!target.empty() && target[0] == '~' && (w.quoted.empty() || w.quoted[0] == 0)) {
    if (target == "~" || target.starts_with("~/"))
      target = r_.home + target.substr(1);
    else
      return {std::string()};
  }
  std::vector<std::string> out;
  for (const auto& f : folders) {
    if (target.starts_with('/'))
      add_folder(out, tidy(target));
    else
      add_folder(out, f.empty() ? std::string() : tidy(f + "/" + target));
  }
  return out;
}

}  // namespace velk::shell_read::walking

namespace velk::shell_read {

using walking::Walker;

Reading read(std::string_view text, std::string_view start) {
  Reading r;
  r.lines.push_back(read_line(text));
  Walker(r).script(0, 0, {std::string(start)}, 0, false);
  if (auto d = settings_then_use(r)) r.doubt(*d);
  return r;
}

}  // namespace velk::shell_read
