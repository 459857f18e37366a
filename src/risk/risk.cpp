#include "risk/risk.hpp"

#include "helpers/regex.hpp"
#include "helpers/unicode.hpp"
#include "risk/shell_words.hpp"

#include <algorithm>
#include <array>
#include <fnmatch.h>
#include <map>
#include <string>
#include <vector>

namespace velk::risk {

namespace {

constexpr std::array<std::string_view, kClassCount> kClassNames = {"read",   "write",  "share", "install",
                                                                   "upload", "submit", "delete"};

constexpr std::string_view kPayPattern =
    R"((?i)\b(kaufen|kauf\b|bestellen|bestellung abschlie|zahlungspflichtig|jetzt bezahlen|bezahlen|buy|purchase|order now|place order|checkout|pay now|pay\b|comprar|pagar|realizar pedido|acheter|commander|payer|valider la commande|acquista|ordina|paga\b)|购买|下单|支付|付款)";

constexpr std::string_view kSubmitPattern =
    R"((?i)\b(kaufen|kauf\b|bestellen|bestellung abschlie|zahlungspflichtig|jetzt bezahlen|bezahlen|absenden|abschicken|buy|purchase|order now|place order|checkout|pay now|pay\b|submit|comprar|pagar|realizar pedido|enviar formulario|acheter|commander|payer|valider la commande|acquista|ordina|paga\b|invia modulo)|购买|下单|支付|付款|提交)";

constexpr std::string_view kUploadPattern =
    R"((?ix))"
    R"(\bcurl\b[^|;&\n]*\s(-T|--upload-file|-F|--form|-d|--data(-binary|-raw|-urlencode)?|--json)\b)"
    R"(|\bcurl\b[^|;&\n]*\s-X\s*(POST|PUT|PATCH)\b)"
    R"(|\bwget\b[^|;&\n]*\s--(post-data|post-file|body-data|body-file)\b)"
    R"(|\b(scp|sftp|rsync)\b[^|;&\n]*\s([\w.\-]+@[\w.\-]+:|[a-z0-9][\w.\-]*:[^\s/:]|[a-z0-9][\w.\-]*:/[^/]))"
    R"(|\b(nc|ncat|netcat|socat|telnet|ftp|lftp)\b)"
    R"(|\bssh\b[^|;&\n]*\s[\w.\-]+@[\w.\-]+)"
    R"(|\b(rclone|s3cmd|gsutil|az\s+storage|aws\s+s3)\b[^|;&\n]*\b(copy|cp|sync|put|move|mv|upload)\b)"
    R"(|\|\s*(curl|nc|ncat|netcat)\b)"
    R"(|\bmail(x)?\s+-s\b)"
    R"(|\bsendmail\b)"
    R"(|/dev/tcp/)";

// A pattern that cannot be tested (the match limit was hit) counts as a match: the step is then
// treated as the riskier one.
bool found_in(const std::expected<helpers::Regex, std::string>& pattern, std::string_view text) {
  if (!pattern) return true;
  auto found = pattern->find_all(text);
  return !found || !found->empty();
}

constexpr std::string_view kHome = "/home/velk";

std::string strip_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return std::string(w);
}

// "a//b/./c/../d" -> segments a, b, d; ".." never climbs above the root of an absolute path and is
// kept at the start of a relative one.
std::vector<std::string_view> resolve_segments(std::string_view path, bool absolute) {
  std::vector<std::string_view> out;
  for (auto seg : helpers::split_on(path, "/")) {
    if (seg == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
  }
  return out;
}

std::string join_segments(const std::vector<std::string_view>& segs, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  if (!absolute && out.empty()) out = ".";
  return out;
}

// The judged form of a delete target: quotes removed, the home folder written "~", "." and ".."
// resolved, no trailing "/". Empty only for an empty word.
std::string judged_target(std::string_view word) {
  std::string w = strip_quotes(word);
  if (w.empty()) return w;
  for (std::string_view home : {std::string_view("${home}"), std::string_view("$home"), kHome}) {
    if (w.starts_with(home) && (w.size() == home.size() || w[home.size()] == '/')) {
      w = "~" + w.substr(home.size());
      break;
    }
  }
  std::string absolute;
  if (w.starts_with('~')) {
    if (w.size() == 1 || w[1] == '/') {
      absolute = std::string(kHome) + w.substr(1);
    } else {  // "~user": another user's home
      auto slash = w.find('/');
      std::string user = w.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      absolute = (user == "root" ? std::string("/root") : "/home/" + user) +
                 (slash == std::string::npos ? std::string() : w.substr(slash));
    }
  } else if (w.starts_with('/')) {
    absolute = w;
  } else {
    return join_segments(resolve_segments(w, false), false);
  }
  std::string resolved = join_segments(resolve_segments(absolute, true), true);
  if (resolved == kHome) return "~";
  if (resolved.starts_with(std::string(kHome) + "/")) return "~" + resolved.substr(kHome.size());
  return resolved;
}

bool is_relative(std::string_view t) { return !t.starts_with('/') && !t.starts_with('~'); }

// A relative target that only climbs ("..", "../..", "../*"): it leaves the folder the command
// runs in.
bool only_climbs(std::string_view t) {
  if (t == "." || t == "*") return false;
  auto segs = resolve_segments(t, false);
  if (segs.empty()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i] != ".." && !(i + 1 == segs.size() && segs[i] == "*" && i > 0)) return false;
  return true;
}

constexpr std::array<std::string_view, 9> kDangerousAsTheyStand = {"*",  ".",  "~",  "/",    "/*",
                                                                  "..", "~/*", "/home", "/root"};
constexpr std::array<std::string_view, 6> kWorkAreas = {"~/code/",     "~/workspace/", "~/projects/",
                                                        "~/projekte/", "/tmp/",        "/var/tmp/"};

struct RmCall {
  bool recursive = false;
  std::vector<std::string> targets;
};

// Flags anywhere among the words count ("rm -rf build -v /" removes "/" too); after "--" every
// word is a target; redirections are no targets.
RmCall read_rm(const Words& words, std::size_t k) {
  RmCall call;
  bool options_end = false;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (!options_end && w == "--") {
      options_end = true;
      continue;
    }
    bool takes_target = false;
    if (is_redirection(w, &takes_target)) {
      if (takes_target) ++i;
      continue;
    }
    if (!options_end && w.size() > 1 && w[0] == '-') {
      if (w.find('r') != std::string::npos || w.find('R') != std::string::npos) call.recursive = true;
      continue;
    }
    call.targets.push_back(w);
  }
  return call;
}

struct FindCall {
  std::vector<std::string> starts;
  bool deletes = false;
};

FindCall read_find(const Words& words, std::size_t k) {
  FindCall call;
  std::size_t i = k + 1;
  while (i < words.size()) {  // -H, -L, -P, -O3, -D debugopts
    const auto& w = words[i];
    if (w == "-h" || w == "-l" || w == "-p" || w == "-H" || w == "-L" || w == "-P" ||
        (w.size() > 2 && (w[1] == 'o' || w[1] == 'O') && w[0] == '-'))
      ++i;
    else if (w == "-d" || w == "-D")
      i += 2;
    else
      break;
  }
  for (; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w.starts_with('-') || w == "(" || w == "!" || w == ")") break;
    call.starts.push_back(w);
  }
  for (std::size_t j = i; j < words.size(); ++j) {
    const auto& w = words[j];
    if (w == "-delete") call.deletes = true;
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      Words rest(words.begin() + static_cast<std::ptrdiff_t>(j) + 1, words.end());
      std::size_t c = command_word_index(rest);
      if (c < rest.size() && command_name(rest[c]) == "rm") call.deletes = true;
    }
  }
  return call;
}

// The line as the plain word tests see it: lower-cased, command separators as blanks,
// padded with one blank on each side.
std::string padded_line(std::string_view lower) {
  std::string out = " ";
  for (char c : lower) out += (c == '\n' || c == ';' || c == '&' || c == '|') ? ' ' : c;
  out += ' ';
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool is_disk_tool(std::string_view name, const Words& words, std::size_t k) {
  if (name.starts_with("mkfs") || name == "wipefs" || name == "shred") return true;
  if (name != "dd") return false;
  return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(),
                     [](const std::string& w) { return w.starts_with("if="); });
}

// ---- where the commands of a line run ---------------------------------------------------------

// The agent's commands start in the workspace.
constexpr std::string_view kWorkspace = "/home/velk/workspace";

// Every folder a command may run in ("" for one that cannot be known from the line) and the
// variables the line set before it. A "cd" that may fail keeps the folder it left among them.
struct Place {
  std::vector<std::string> folders{std::string(kWorkspace)};
  std::map<std::string, std::string, std::less<>> vars;
};

struct LineCommand {
  Words words;  // variables the line set are filled in
  std::size_t k = 0;
  bool through_xargs = false;
  Place place;
};

bool ident_char(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "$name" and "${name}" of variables the line set, written out.
std::string expand_vars(std::string_view w, const Place& place) {
  if (place.vars.empty() || w.find('$') == std::string_view::npos) return std::string(w);
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '$' && i + 1 < w.size()) {
      std::size_t start = i + 1, end = start;
      bool braced = w[start] == '{';
      if (braced) ++start, end = start;
      while (end < w.size() && ident_char(w[end])) ++end;
      bool closed = !braced || (end < w.size() && w[end] == '}');
      if (end > start && closed) {
        if (auto it = place.vars.find(w.substr(start, end - start)); it != place.vars.end()) {
          out += it->second;
          i = braced ? end : end - 1;
          continue;
        }
      }
    }
    out += w[i];
  }
  return out;
}

void add_folder(std::vector<std::string>& folders, std::string folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
}

// Replaces `name` in `s` where it stands as a whole variable reference.
void replace_ref(std::string& s, std::string_view name, std::string_view value) {
  for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at)) {
    std::size_t end = at + name.size();
    if (name.back() != ')' && name.back() != '}' && name.back() != '`' && end < s.size() && ident_char(s[end])) {
      at = end;
      continue;
    }
    s.replace(at, name.size(), value);
    at += value.size();
  }
}

// The absolute path a word names when the command runs in `folder`, "." and ".." resolved; none
// when it holds an expansion that cannot be read from the line, or is relative to an unknown
// folder.
std::optional<std::string> resolve_in(std::string_view word, std::string_view folder) {
  std::string s = strip_quotes(word);
  if (!folder.empty()) {
    for (std::string_view pwd : {"$(pwd)", "$(pwd -p)", "$(pwd -l)", "`pwd`", "${pwd}", "$pwd"})
      replace_ref(s, pwd, folder);
    if (s == "~+" || s.starts_with("~+/")) s = std::string(folder) + s.substr(2);
  }
  for (std::string_view home : {"${home}", "$home"}) replace_ref(s, home, kHome);
  if (s.find('$') != std::string::npos || s.find('`') != std::string::npos) return std::nullopt;
  if (s == "~-" || s.starts_with("~-/")) return std::nullopt;  // the folder before the last cd
  std::string absolute;
  if (s.starts_with('~')) {
    auto slash = s.find('/');
    std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : s.substr(slash);
    absolute = (user.empty() ? std::string(kHome) : user == "root" ? std::string("/root") : "/home/" + user) + rest;
  } else if (s.starts_with('/')) {
    absolute = s;
  } else {
    if (folder.empty()) return std::nullopt;
    absolute = std::string(folder) + "/" + s;
  }
  return join_segments(resolve_segments(absolute, true), true);
}

// A word whose unread expansion comes from the current or home folder ("${pwd%/*}", "$oldpwd").
bool derived_from_place(std::string_view word) {
  return (word.find('$') != std::string_view::npos &&
          (word.find("pwd") != std::string_view::npos || word.find("home") != std::string_view::npos)) ||
         word.starts_with("~-");
}

// What one target word may name, over every folder its command may run in.
struct Target {
  std::vector<std::string> paths;
  bool unreadable = false;        // some reading failed
  bool relative_unknown = false;  // relative, and some folder is unknown
};

Target read_target(std::string_view word, const Place& place) {
  Target t;
  std::string plain = strip_quotes(word);
  bool relative = !plain.starts_with('/') && !plain.starts_with('~') && !plain.starts_with('$');
  for (const auto& folder : place.folders) {
    if (auto p = resolve_in(word, folder)) add_folder(t.paths, std::move(*p));
    else t.unreadable = true;
    if (folder.empty() && relative) t.relative_unknown = true;
  }
  return t;
}

// The folders a "cd" / "pushd" leads to from each folder of the place.
std::vector<std::string> cd_targets(const Words& words, std::size_t k, const Place& place) {
  std::size_t i = k + 1;
  while (i < words.size() && words[i].size() > 1 && words[i][0] == '-') {
    if (words[i] == "--") {
      ++i;
      break;
    }
    ++i;
  }
  std::string target = i < words.size() ? words[i] : std::string("~");
  if (command_name(words[k]) == "popd" || target == "-") return {std::string()};
  std::vector<std::string> out;
  for (const auto& folder : place.folders) add_folder(out, resolve_in(target, folder).value_or(std::string()));
  return out;
}

// The simple commands of a (lower-cased) line with the place each runs in. "cd a && x" runs x in
// a only; after ";", "||" or the end of the "&&" chain the folder left behind stays possible (the
// cd may have failed); a "( … )" group, a pipe or "&" keeps its cd to itself. Substitutions and
// scripts run in any folder the line reached.
std::vector<LineCommand> read_line(std::string_view lower) {
  constexpr std::size_t kMaxFolders = 32;
  std::vector<LineCommand> out;
  Place current, after_chain, seen;
  std::vector<std::pair<Place, Place>> groups;
  int source = 0, group = 0;
  for (const auto& sc : shell_commands(lower)) {
    if (sc.source != source) {
      source = sc.source;
      current = after_chain = seen;
      groups.clear();
      group = 0;
    }
    for (; group < sc.group; ++group) groups.emplace_back(current, after_chain);
    for (; group > sc.group; --group) {
      if (groups.empty()) continue;
      std::tie(current, after_chain) = groups.back();
      groups.pop_back();
    }
    LineCommand cmd;
    for (const auto& w : sc.words) cmd.words.push_back(expand_vars(w, current));
    cmd.k = command_word_index(cmd.words, &cmd.through_xargs);
    if (cmd.k >= cmd.words.size()) {
      // "x=/tmp/a": the line's own variables, for the commands after it.
      for (const auto& w : cmd.words) {
        if (!is_assignment(w)) break;
        auto eq = w.find('=');
        current.vars[w.substr(0, eq)] = strip_quotes(w.substr(eq + 1));
        after_chain.vars[w.substr(0, eq)] = strip_quotes(w.substr(eq + 1));
      }
      continue;
    }
    cmd.place = current;
    auto name = command_name(cmd.words[cmd.k]);
    bool changes_folder = name == "cd" || name == "pushd" || name == "popd";
    if (changes_folder && sc.sep != "|" && sc.sep != "&") {
      auto to = cd_targets(cmd.words, cmd.k, current);
      if (sc.sep == "&&") {
        current.folders = to;
        for (auto& f : to) add_folder(after_chain.folders, f);
      } else {
        for (auto& f : to) add_folder(after_chain.folders, f);
        current = after_chain;
      }
      if (after_chain.folders.size() > kMaxFolders) after_chain.folders = {std::string()};
    } else if (sc.sep != "&&") {
      current = after_chain;
    }
    for (const auto& f : current.folders) add_folder(seen.folders, f);
    for (const auto& f : after_chain.folders) add_folder(seen.folders, f);
    for (const auto& [name_, value] : current.vars) seen.vars[name_] = value;
    if (seen.folders.size() > kMaxFolders) seen.folders = {std::string()};
    out.push_back(std::move(cmd));
  }
  return out;
}

// A folder deleting which loses the home, the workspace or everything above them; a pattern
// ("~/w*", "/home/*") counts when it may match one, and "<folder>/*" empties it.
bool home_or_workspace_path(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kKept = {"/", "/home", "/home/velk", "/home/velk/workspace"};
  auto matches = [](std::string_view pattern, std::string_view kept) {
    auto p = helpers::split_on(pattern, "/");
    auto q = helpers::split_on(kept, "/");
    std::erase(p, std::string_view());
    std::erase(q, std::string_view());
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (fnmatch(std::string(p[i]).c_str(), std::string(q[i]).c_str(), FNM_PERIOD) != 0) return false;
    return true;
  };
  std::string_view parent = path;
  bool emptied = false;
  if (path.ends_with("/*")) {
    parent = path.substr(0, path.size() - 2);
    if (parent.empty()) parent = "/";
    emptied = true;
  }
  for (auto kept : kKept)
    if (matches(path, kept) || (emptied && matches(parent, kept))) return true;
  return false;
}

bool hits_home_or_workspace(std::string_view word, const Place& place) {
  Target t = read_target(word, place);
  if (std::any_of(t.paths.begin(), t.paths.end(), [](const std::string& p) { return home_or_workspace_path(p); }))
    return true;
  if (t.unreadable && derived_from_place(word)) return true;
  if (t.relative_unknown) {
    std::string j = judged_target(word);
    return j == "." || j == "*" || only_climbs(j);
  }
  return false;
}

// A recursive removal or deleting search aimed here would be destructive: the word as it stands
// (as the plain test reads it), or any folder it names from where its command runs.
bool dangerous_here(std::string_view word, const Place& place) {
  if (is_dangerous_delete_target(word)) return true;
  Target t = read_target(word, place);
  if (std::any_of(t.paths.begin(), t.paths.end(), [](const std::string& p) { return is_dangerous_delete_target(p); }))
    return true;
  return t.unreadable && derived_from_place(word);
}

// A program handed as text on the command line ("python3 -c", "perl -e", "node --eval", "php -r",
// an awk program that calls system()): what it deletes cannot be read from the line.
bool runs_inline_code(std::string_view name, const Words& words, std::size_t k) {
  struct Interpreter {
    std::string_view prefix;  // the name or the start of versioned names ("python3.11")
    std::string_view letters; // short options (also inside bundles) that take the program text
    std::initializer_list<std::string_view> long_options;
  };
  static const std::array<Interpreter, 12> kInterpreters = {{
      {"python", "c", {"--command"}}, {"pypy", "c", {}},       {"perl", "e", {}},
      {"ruby", "e", {}},               {"node", "ep", {"--eval", "--print"}},
      {"nodejs", "ep", {"--eval", "--print"}},                   {"bun", "e", {"--eval", "--print"}},
      {"deno", "", {"eval"}},          {"php", "r", {"--run"}},  {"lua", "e", {}},
      {"rscript", "e", {}},            {"julia", "e", {"--eval", "--print"}},
  }};
  for (const auto& in : kInterpreters) {
    if (!name.starts_with(in.prefix)) continue;
    auto rest = name.substr(in.prefix.size());
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) continue;
    for (std::size_t i = k + 1; i < words.size(); ++i) {
      const auto& w = words[i];
      if (std::find(in.long_options.begin(), in.long_options.end(), w.substr(0, w.find('='))) != in.long_options.end())
        return true;
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of(in.letters, 1) != std::string::npos) return true;
    }
  }
  if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "busybox") {
    for (std::size_t i = k + 1; i < words.size(); ++i)
      if (words[i].find("system") != std::string::npos) return true;
  }
  return false;
}

// The destination of "rsync … --delete": its last operand.
std::optional<std::string> rsync_delete_target(const Words& words, std::size_t k) {
  bool deletes = false;
  std::optional<std::string> last;
  for (std::size_t i = k + 1; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w.starts_with("--del") || w == "--remove-source-files") deletes = true;
    else if (!w.starts_with('-')) last = w;
  }
  if (!deletes) return std::nullopt;
  return last.value_or(std::string());
}

}  // namespace

std::string_view class_name(ActionClass cls) { return kClassNames[static_cast<std::size_t>(cls)]; }

std::optional<ActionClass> class_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i)
    if (kClassNames[i] == word) return static_cast<ActionClass>(i);
  return std::nullopt;
}

Risk stronger(Risk a, Risk b) {
  if (a.level != b.level) return a.level > b.level ? a : b;
  return static_cast<std::uint8_t>(b.cls) > static_cast<std::uint8_t>(a.cls) ? b : a;
}

bool matches_pay_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kPayPattern);
  return found_in(pattern, text);
}
bool matches_submit_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kSubmitPattern);
  return found_in(pattern, text);
}
bool matches_upload_pattern(std::string_view text) {
  static const auto pattern = helpers::Regex::compile(kUploadPattern);
  return found_in(pattern, text);
}

bool is_dangerous_delete_target(std::string_view word) {
  std::string t = judged_target(word);
  if (t.empty()) return true;
  if (std::find(kDangerousAsTheyStand.begin(), kDangerousAsTheyStand.end(), t) != kDangerousAsTheyStand.end())
    return true;
  if (is_relative(t)) return only_climbs(t);
  if (t.find("node_modules") != std::string::npos) return false;
  // The work-area folders themselves count as inside ("~/code" and "/tmp" are free to go); a name
  // that only begins like one ("/tmpfiles") does not.
  t += '/';
  for (auto area : kWorkAreas)
    if (t.starts_with(area)) return false;
  return true;
}

bool is_destructive_command(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  if (contains_any(padded_line(lower), {" mkfs", " wipefs ", " shred ", " dd if="})) return true;
  bool dangerous_find = false, xargs_rm = false;
  for (const auto& cmd : read_line(lower)) {
    const auto& words = cmd.words;
    auto name = command_name(words[cmd.k]);
    auto dangerous = [&](const std::string& t) { return dangerous_here(t, cmd.place); };
    if (name == "rm") {
      auto rm = read_rm(words, cmd.k);
      xargs_rm = xargs_rm || cmd.through_xargs;
      if (rm.recursive && std::any_of(rm.targets.begin(), rm.targets.end(), dangerous)) return true;
    } else if (name == "find") {
      auto find = read_find(words, cmd.k);
      bool from_dangerous = std::any_of(find.starts.begin(), find.starts.end(), dangerous);
      if (from_dangerous && find.deletes) return true;
      dangerous_find = dangerous_find || from_dangerous;
    } else if (is_disk_tool(name, words, cmd.k)) {
      return true;
    }
  }
  // "find / … | xargs rm": the removed names come from a search of a dangerous place.
  return dangerous_find && xargs_rm;
}

bool delete_words(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  std::string padded = padded_line(lower);
  if (contains_any(padded, {" rmdir ", " shred ", " mkfs", " wipefs ", " dd ", " -delete ", " truncate ",
                            " git clean ", " git reset --hard"}))
    return true;
  if (contains_any(padded, {" remove ", " purge ", " autoremove ", " uninstall "}) &&
      contains_any(padded, {" apt", " apt-get", " dpkg", " pip", " pip3", " npm", " snap", " flatpak"}))
    return true;
  auto words = helpers::split_white_space(padded);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "rm" && words[i + 1].starts_with('-') && words[i + 1].find('r') != std::string_view::npos)
      return true;
  for (const auto& cmd : read_line(lower)) {
    auto name = command_name(cmd.words[cmd.k]);
    if (name == "rm" && (cmd.through_xargs || read_rm(cmd.words, cmd.k).recursive)) return true;
    if (name == "rmdir" || name == "truncate" || is_disk_tool(name, cmd.words, cmd.k) || name == "dd") return true;
    if (name == "find" && read_find(cmd.words, cmd.k).deletes) return true;
  }
  return false;
}

bool deletes_anything(std::string_view line) {
  if (delete_words(line)) return true;
  std::string lower = helpers::to_lower(line);
  for (const auto& cmd : read_line(lower)) {
    const auto& words = cmd.words;
    const std::string& word = words[cmd.k];
    // "x=rm; $x …", "$(which rm) …": what runs is not known here.
    if (word.find('$') != std::string::npos || word.find('`') != std::string::npos) return true;
    auto name = command_name(word);
    static constexpr std::array<std::string_view, 8> kRemovers = {"rm",  "unlink",    "rmdir", "shred",
                                                                  "srm", "trash-put", "trash", "gio"};
    if (std::find(kRemovers.begin(), kRemovers.end(), name) != kRemovers.end()) {
      if (name != "gio") return true;
      if (cmd.k + 1 < words.size() && (words[cmd.k + 1] == "remove" || words[cmd.k + 1] == "trash")) return true;
      continue;
    }
    if (name == "git" && std::find(words.begin() + static_cast<std::ptrdiff_t>(cmd.k), words.end(), "rm") != words.end())
      return true;
    if (runs_inline_code(name, words, cmd.k)) return true;
    if (name == "dpkg") {
      for (std::size_t i = cmd.k + 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (w == "--remove" || w == "--purge" || w == "-r" || w == "-p") return true;  // "-P" lower-cased
      }
    }
    if (name == "rsync" && rsync_delete_target(words, cmd.k)) return true;
    if (name == "cp" || name == "mv") {
      // "cp /dev/null f" empties f; "mv f /dev/null" throws f away.
      std::size_t operands = 0;
      for (std::size_t i = cmd.k + 1; i < words.size(); ++i)
        if (!words[i].starts_with('-')) ++operands;
      for (std::size_t i = cmd.k + 1, seen = 0; i < words.size(); ++i) {
        if (words[i].starts_with('-')) continue;
        ++seen;
        bool source = seen < operands;
        if (words[i] == "/dev/null" && (name == "mv" || source)) return true;
      }
    }
    if (name == "find") {
      for (std::size_t i = cmd.k + 1; i + 1 < words.size(); ++i) {
        if (words[i] != "-exec" && words[i] != "-execdir" && words[i] != "-ok" && words[i] != "-okdir") continue;
        Words rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        std::size_t c = command_word_index(rest);
        if (c < rest.size() && deletes_anything(join_words({rest.begin() + static_cast<std::ptrdiff_t>(c), rest.end()})))
          return true;
      }
    }
  }
  return false;
}

bool deletes_home_or_workspace(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  for (const auto& cmd : read_line(lower)) {
    const auto& words = cmd.words;
    auto hits = [&](const std::vector<std::string>& targets) {
      return std::any_of(targets.begin(), targets.end(),
                         [&](const std::string& t) { return hits_home_or_workspace(t, cmd.place); });
    };
    auto name = command_name(words[cmd.k]);
    if (name == "rm") {
      auto rm = read_rm(words, cmd.k);
      if (rm.recursive && hits(rm.targets)) return true;
    } else if (name == "find") {
      auto find = read_find(words, cmd.k);
      if (find.deletes && (find.starts.empty() ? hits({"."}) : hits(find.starts))) return true;
    } else if (name == "rsync") {
      if (auto to = rsync_delete_target(words, cmd.k); to && hits({*to})) return true;
    }
  }
  return false;
}

Risk command_risk(std::string_view command) {
  if (matches_upload_pattern(command)) return {2, ActionClass::upload};
  if (is_destructive_command(command)) return {2, ActionClass::delete_};
  if (delete_words(command)) return {1, ActionClass::delete_};
  if (helpers::to_lower(command).find("git push") != std::string::npos) return {1, ActionClass::upload};
  return {1, ActionClass::write};
}

}  // namespace velk::risk
