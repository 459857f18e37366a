#include "shell_read/files.hpp"

#include <algorithm>

#include "helpers/text.hpp"
#include "shell_read/builtins.hpp"
#include "shell_read/runs.hpp"

namespace velk::shell_read {

namespace {

constexpr std::size_t kMaxBraceWords = 256;
constexpr std::size_t kMaxQueries = 2048;

bool bare(const Word& w, std::size_t k) { return k >= w.quoted.size() || w.quoted[k] == 0; }

Word slice(const Word& w, std::size_t from, std::size_t to) {
  Word out;
  out.text = w.text.substr(from, to - from);
  out.quoted = w.quoted.substr(std::min(from, w.quoted.size()), to - from);
  out.raw = out.text;
  return out;
}

Word concat(const Word& a, const Word& b, const Word& c) {
  Word out = a;
  out.text += b.text + c.text;
  out.quoted += b.quoted + c.quoted;
  out.raw = out.text;
  out.expands = a.expands || b.expands || c.expands;
  return out;
}

bool all_digits(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{a..e}" or "{1..10..2}": the words of a sequence, or none when the body is none.
std::optional<std::vector<std::string>> sequence(std::string_view body, bool& cut) {
  auto dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  std::string_view a = body.substr(0, dots), rest = body.substr(dots + 2);
  std::string_view b = rest, step_text;
  if (auto more = rest.find(".."); more != std::string_view::npos) {
    b = rest.substr(0, more);
    step_text = rest.substr(more + 2);
    if (!all_digits(step_text)) return std::nullopt;
  }
  // Numbers longer than the reader counts with: a sequence it does not follow.
  if (step_text.size() >= 10 ||
      (all_digits(a) && all_digits(b) && (a.size() >= 10 || b.size() >= 10))) {
    cut = true;
    return std::nullopt;
  }
  long step = step_text.empty() ? 1 : std::labs(std::stol(std::string(step_text)));
  if (step == 0) step = 1;
  std::vector<std::string> out;
  if (all_digits(a) && all_digits(b)) {
    long x = std::stol(std::string(a)), y = std::stol(std::string(b));
    for (long v = x; x <= y ? v <= y : v >= y; v += (x <= y ? step : -step)) {
      if (out.size() >= kMaxBraceWords) {
        cut = true;
        break;
      }
      out.push_back(std::to_string(v));
    }
    return out;
  }
  if (a.size() == 1 && b.size() == 1) {
    int x = static_cast<unsigned char>(a[0]), y = static_cast<unsigned char>(b[0]);
    for (int v = x; x <= y ? v <= y : v >= y;
         v += (x <= y ? static_cast<int>(step) : -static_cast<int>(step))) {
      if (out.size() >= kMaxBraceWords) {
        cut = true;
        break;
      }
      out.emplace_back(1, static_cast<char>(v));
    }
    return out;
  }
  return std::nullopt;
}

// The brace group that opens at `open`: where it closes before `to` (npos when it does not) and,
// into `commas`, its own top-level commas.
std::size_t close_of_group(const Word& w, std::size_t open, std::size_t to, std::vector<std::size_t>& commas) {
  const std::string& t = w.text;
  int level = 0;
  for (std::size_t k = open; k < to; ++k) {
    if (!bare(w, k)) continue;
    if (t[k] == '{')
      ++level;
    else if (t[k] == '}' && --level == 0)
      return k;
    else if (t[k] == ',' && level == 1)
      commas.push_back(k);
  }
  return std::string::npos;
}

// How many words bash's brace expansion makes of text[from, to), counted without making them;
// anything past the bound counts as the bound plus one. Each group multiplies: a list by the sum
// of its alternatives, a sequence by its length.
std::size_t brace_count(const Word& w, std::size_t from, std::size_t to, int depth) {
  constexpr std::size_t kOver = kMaxBraceWords + 1;
  if (depth > 16) return kOver;
  const std::string& t = w.text;
  std::size_t total = 1;
  for (std::size_t open = from; open < to; ++open) {
    if (t[open] != '{' || !bare(w, open) || (open > 0 && t[open - 1] == '$' && bare(w, open - 1)))
      continue;
    std::vector<std::size_t> commas;
    const std::size_t close = close_of_group(w, open, to, commas);
    if (close == std::string::npos) break;
    std::size_t group = 0;
    if (!commas.empty()) {
      std::size_t start = open + 1;
      commas.push_back(close);
      for (std::size_t c : commas) {
        group = std::min(kOver, group + brace_count(w, start, c, depth + 1));
        start = c + 1;
      }
    } else {
      bool over = false;
      auto seq = sequence(std::string_view(t).substr(open + 1, close - open - 1), over);
      group = over ? kOver : seq ? seq->size() : brace_count(w, open + 1, close, depth + 1);
    }
    total = group == 0 ? 0 : std::min(kOver, total * std::min(kOver, group));
    open = close;
  }
  return total;
}

void expand_into(const Word& w, std::vector<Word>& out, int depth, bool& cut) {
  if (out.size() >= kMaxBraceWords || depth > 16) {
    cut = true;
    out.push_back(w);
    return;
  }
  const std::string& t = w.text;
  for (std::size_t open = 0; open < t.size(); ++open) {
    if (t[open] != '{' || !bare(w, open) || (open > 0 && t[open - 1] == '$' && bare(w, open - 1)))
      continue;
    std::vector<std::size_t> commas;
    const std::size_t close = close_of_group(w, open, t.size(), commas);
    if (close == std::string::npos) break;
    const Word prefix = slice(w, 0, open), suffix = slice(w, close + 1, t.size());
    if (!commas.empty()) {
      std::size_t from = open + 1;
      commas.push_back(close);
      for (std::size_t c : commas) {
        expand_into(concat(prefix, slice(w, from, c), suffix), out, depth + 1, cut);
        from = c + 1;
      }
      return;
    }
    if (auto seq = sequence(std::string_view(t).substr(open + 1, close - open - 1), cut)) {
      for (const auto& s : *seq) {
        Word middle;
        middle.text = s;
        middle.quoted.assign(s.size(), 1);
        expand_into(concat(prefix, middle, suffix), out, depth + 1, cut);
      }
      return;
    }
  }
  out.push_back(w);
}

// The word as a bash pattern: quoted pattern characters escaped.
std::string as_pattern(const Word& w) {
  std::string out;
  for (std::size_t k = 0; k < w.text.size(); ++k) {
    const char c = w.text[k];
    if (!bare(w, k) && (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')) out += '\\';
    out += c;
  }
  return out;
}

// The word with its tilde prefix written out; none when it leads somewhere unknown.
std::optional<Word> tilde(const Word& w, std::string_view home, bool home_known,
                          std::string_view folder) {
  if (w.text.empty() || w.text[0] != '~' || !bare(w, 0)) return w;
  std::size_t slash = 0;
  while (slash < w.text.size() && !(w.text[slash] == '/' && bare(w, slash))) ++slash;
  std::string_view prefix = std::string_view(w.text).substr(1, slash - 1);
  std::string to;
  if (prefix.empty()) {
    if (!home_known) return std::nullopt;
    to = std::string(home);
  } else if (prefix == "+") {
    if (folder.empty() || folder == ".") return std::nullopt;
    to = std::string(folder);
  } else if (prefix == "root") {
    to = "/root";
  } else {
    return std::nullopt;  // "~-" and other users' homes
  }
  Word out = w;
  out.text = to + w.text.substr(slash);
  out.quoted = std::string(to.size(), '\1') + w.quoted.substr(std::min(slash, w.quoted.size()));
  return out;
}

}  // namespace

std::vector<Word> brace_expand(const Word& w, bool* cut) {
  std::vector<Word> out;
  // Counted first: a word that makes more than the bound is left as it stands, never made.
  if (w.text.find('{') != std::string::npos &&
      brace_count(w, 0, w.text.size(), 0) > kMaxBraceWords) {
    if (cut) *cut = true;
    out.push_back(w);
    return out;
  }
  bool over = false;
  expand_into(w, out, 0, over);
  if (cut) *cut = over;
  return out;
}

bool home_or_workspace_or_above(std::string_view path, std::string_view home) {
  if (path == "/" || path == home) return true;
  if (path.size() == home.size() + 10 && path.starts_with(home) &&
      path.substr(home.size()) == "/workspace")
    return true;
  return home.starts_with(path) && home.size() > path.size() && home[path.size()] == '/';
}

namespace {

// The program a line that is one plain command runs: its name as written, when bash would look it
// up on disk (no builtin, keyword, assignment, redirection, expansion or list around it); else "".
std::string lone_program(std::string_view text) {
  if (text.find_first_of("\n\r") != std::string_view::npos) return {};
  const Line line = read_line(text);
  if (!line.understood() || line.commands.size() != 1 || line.scripts.size() != 1) return {};
  const Command& c = line.commands.front();
  if (c.words.empty() || !c.assigns.empty() || !c.redirects.empty() || !c.frames.empty() ||
      c.arith || c.cond || c.for_list || !c.scripts.empty() || !(c.after.empty() || c.after == ";"))
    return {};
  const Word& name = c.words.front();
  // Plain characters only, written as they are: the name is the line's first word.
  if (name.raw != name.text || name.text.empty() || name.text.front() == '-' ||
      name.text.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._/+-") !=
          std::string::npos)
    return {};
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos || text.substr(start, name.raw.size()) != name.raw) return {};
  if (bash_builtin_or_keyword(name.text)) return {};
  return name.text;
}

}  // namespace

std::string bash_invocation(std::string_view line, bool niced) {
  const std::string quoted = helpers::shell_quote(line);
  std::string script(kBashScript);
  if (niced) return script + "exec nice -n 10 bash -c " + quoted + " velk-line </dev/null";
  // eval parses the quoted text as `bash -c` would (its $0 too); its redirection holds for all
  // the line runs.
  const std::string program = lone_program(line);
  if (program.empty()) return script + "BASH_ARGV0=velk-line; eval " + quoted + " </dev/null";
  // A line of one program found on disk becomes that program, as `bash -c` makes it: no fork of
  // bash, which costs more than the rest of a short command. Not found, it runs as any line does,
  // for bash's own message.
  const std::string name = helpers::shell_quote(program);
  const std::string found = program.find('/') == std::string::npos
                                ? "hash -- " + name + " 2>/dev/null"
                                : "[ -f " + name + " ] && [ -x " + name + " ]";
  return script + "BASH_ARGV0=velk-line; if " + found + "; then eval " +
         helpers::shell_quote("exec -- " + std::string(line)) + "; else eval " + quoted +
         "; fi </dev/null";
}

std::string probe_command(const std::vector<Query>& queries) {
  // One answer per line, text only (the sandbox's output is decoded as text): "Q" opens a
  // question's answers, "E" says its folder could not be entered, "<type><path>" is one path with
  // its backslashes and line feeds escaped, "l" after the type where the name itself is a link.
  static constexpr std::string_view kScript =
      "start=$PWD; set -f; IFS=; shopt -u dotglob nocaseglob failglob extglob globstar "
      "2>/dev/null; shopt -s nullglob\n"
      "info() { if [ -d \"$1\" ]; then t=d; elif [ -e \"$1\" ] || [ -L \"$1\" ]; then t=f; else "
      "t=n; fi; [ -L \"$1\" ] && t=${t}l\n"
      "  r=$(realpath -m -- \"$1\" 2>/dev/null) || r=; r=${r//\\\\/\\\\\\\\}; "
      "r=${r//$'\\n'/\\\\n}; printf '%s%s\\n' \"$t\" \"$r\"; }\n"
      // A deep question: every link below the path, and below the folders inside `w` those
      // links lead to; more than 400 answer "E" (unknown).
      "deep() { local n=0 d r x seen=' '; local -a todo=(\"$1\"); while [ ${#todo[@]} -gt 0 ]; do "
      "d=${todo[0]}; todo=(\"${todo[@]:1}\"); r=$(realpath -m -- \"$d\" 2>/dev/null) || continue\n"
      "  case \"$seen\" in *\" $r \"*) continue;; esac; seen=\"$seen$r \"\n"
      "  if [ -n \"$w\" ]; then case \"$r/\" in \"$w\"/*) ;; *) continue;; esac; fi\n"
      "  while IFS= read -r -d '' x; do n=$((n+1)); if [ $n -gt 400 ]; then printf 'E\\n'; return; "
      "fi; "
      "info \"$x\"; [ -d \"$x\" ] && todo+=(\"$x\"); done < <(find \"$d\" -type l -print0 "
      "2>/dev/null)\n"
      "  done; }\n"
      "one() { info \"$1\"; if [ \"$k\" = 1 ] && [ -d \"$1\" ]; then deep \"$1\"; fi; }\n"
      "while [ $# -ge 6 ]; do d=$1; p=$2; l=$3; g=$4; k=$5; w=$6; shift 6; printf 'Q\\n'; cd -- "
      "\"$start\" "
      "2>/dev/null\n"
      "  if [ -n \"$d\" ] && ! cd -- \"$d\" 2>/dev/null; then printf 'E\\n'; continue; fi\n"
      "  if [ \"$g\" = 1 ]; then set +f; m=( $p ); set -f\n"
      "    if [ ${#m[@]} -eq 0 ]; then one \"$l\"; else for x in \"${m[@]}\"; do one \"$x\"; "
      "done; fi\n"
      "  else one \"$l\"; fi; done\n";
  std::string out = "bash -c " + helpers::shell_quote(kScript) + " velk-probe";
  using helpers::shell_quote;
  for (const auto& q : queries)
    out += " " + shell_quote(q.folder) + " " + shell_quote(q.pattern) + " " +
           shell_quote(q.literal) + (q.glob ? " 1" : " 0") + (q.deep ? " 1 " : " 0 ") +
           shell_quote(q.within);
  return out;
}

std::optional<Answers> read_probe_output(std::string_view output, std::size_t queries) {
  Answers out;
  std::vector<bool> unknown;
  if (!output.empty() && !output.ends_with('\n')) return std::nullopt;  // cut short
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line == "Q") {
      out.emplace_back();
      continue;
    }
    if (out.empty()) return std::nullopt;
    if (line == "E") {
      // The folder could not be entered, or there were more links than counted: unknown. What
      // the question answers after that stays unknown too.
      out.back().clear();
      unknown.resize(out.size());
      unknown.back() = true;
      continue;
    }
    if (unknown.size() == out.size() && unknown.back()) continue;
    Found f;
    f.link = line.size() > 1 && line[1] == 'l';
    const std::size_t at = f.link ? 2 : 1;
    if (line.size() < at + 1 || std::string_view("dfn").find(line[0]) == std::string_view::npos ||
        line[at] != '/')
      return std::nullopt;
    f.type = line[0];
    for (std::size_t k = at; k < line.size(); ++k) {
      if (line[k] == '\\' && k + 1 < line.size()) {
        f.path += line[k + 1] == 'n' ? '\n' : line[k + 1];
        ++k;
      } else {
        f.path += line[k];
      }
    }
    out.back().push_back(std::move(f));
  }
  if (out.size() != queries) return std::nullopt;
  return out;
}

std::vector<Resolved> resolve(const std::vector<PathWord>& words, std::string_view home,
                              bool home_known, const Probe& probe, bool need_links,
                              std::string_view within) {
  std::vector<Resolved> out(words.size());
  std::vector<Query> queries;
  std::vector<std::size_t> owner;  // which word each query belongs to
  for (std::size_t i = 0; i < words.size(); ++i) {
    Resolved& r = out[i];
    const Word& w = words[i].word;
    if (!w.literal() || words[i].folders.empty() || queries.size() > kMaxQueries) {
      r.pinned = false;
      continue;
    }
    for (const Word& alt : brace_expand(w)) {
      for (const auto& folder : words[i].folders) {
        auto expanded = tilde(alt, home, home_known, folder);
        if (!expanded) {
          r.pinned = false;
          continue;
        }
        const std::string& t = expanded->text;
        const bool absolute = t.starts_with('/');
        if (!absolute && folder.empty()) {
          r.pinned = false;
          continue;
        }
        const std::string named = absolute ? tidy(t) : tidy(folder + "/" + t);
        if (std::find(r.named.begin(), r.named.end(), named) == r.named.end())
          r.named.push_back(named);
        Query q;
        q.folder = absolute ? std::string() : folder;
        q.literal = t;
        q.glob = expanded->pattern();
        q.deep = words[i].deep;
        q.within = std::string(within);
        if (q.glob) {
          q.pattern = as_pattern(*expanded);
          // The folder the pattern is matched in: the part before the first part with a pattern.
          std::size_t first = 0;
          for (std::size_t k = 0; k < t.size(); ++k)
            if (bare(*expanded, k) && (t[k] == '*' || t[k] == '?' || t[k] == '[')) {
              first = k;
              break;
            }
          std::size_t slash = t.rfind('/', first);
          std::string dir = slash == std::string::npos ? std::string(".") : t.substr(0, slash + 1);
          if (dir.empty()) dir = "/";
          const std::string where = dir.starts_with('/') ? tidy(dir) : tidy(folder + "/" + dir);
          if (where.starts_with('/') && home_or_workspace_or_above(where, home))
            r.top_pattern = true;
        }
        if (q.glob || need_links) {
          queries.push_back(std::move(q));
          owner.push_back(i);
        }
      }
    }
  }
  if (queries.empty()) return out;
  // Beyond this many questions the answer would not fit one command line: unknown.
  std::optional<Answers> answers =
      probe && queries.size() <= kMaxQueries ? probe(queries) : std::nullopt;
  if (!answers) {
    for (std::size_t k : owner) out[k].pinned = false;
    return out;
  }
  for (std::size_t q = 0; q < queries.size(); ++q) {
    Resolved& r = out[owner[q]];
    const auto& a = (*answers)[q];
    if (a.empty()) r.pinned = false;  // the folder could not be entered
    for (const auto& f : a) r.real.push_back(f);
  }
  return out;
}

}  // namespace velk::shell_read
