// The pure text functions of the git panel: status output, error codes, credential lines, the
// co-author trailer and the small readers the operations share.
#include <array>
#include <charconv>

#include "code/git/git.hpp"
#include "code/mod/project.hpp"
#include "code/mod/settings_pipes.hpp"
#include "code/tools/output_lines.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "memory/note.hpp"
#include "code/git/numbers.hpp"

namespace velk::code::git {
namespace {

using helpers::shell_quote;

// Splits at single blanks from the left into at most `n` fields, the last keeping the rest.
std::vector<std::string_view> fields_of(std::string_view text, std::size_t n) {
  // The loop stops one field short of n, so the last field keeps its own blanks: n = 3 on "a b c
  // d" gives "a", "b", "c d". Two blanks in a row yield an empty field.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto blank = text.find(' ');
    if (blank == std::string_view::npos) break;
    out.push_back(text.substr(0, blank));
    text.remove_prefix(blank + 1);
  }
  out.push_back(text);
  return out;
}

// The whole text must be one number that fits 64 bits; "2x", empty text and overflow give 0.
// from_chars refuses a leading '+', so the caller strips it first.
std::int64_t number_or_zero(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The first two characters (not bytes) of XY; none when it holds fewer.
std::optional<std::pair<std::string, std::string>> xy_of(std::string_view xy) {
  // The second character is looked for after the bytes the first one took; index 1 could fall
  // inside a multi-byte character.
  std::string_view first = helpers::first_chars(xy, 1);
  std::string_view rest = xy.substr(first.size());
  std::string_view second = helpers::first_chars(rest, 1);
  if (first.empty() || second.empty()) return std::nullopt;
  return std::pair{std::string(first), std::string(second)};
}

}  // namespace

// Reads git's porcelain v2 status. Lines of other kinds, such as "! target/", add nothing, and a
// missing header leaves its default: an empty name or a zero count.
Json parse_status(std::string_view text) {
  std::string branch, upstream;
  std::int64_t ahead = 0, behind = 0;
  Json files = Json::array();
  for (std::string_view line : helpers::split_lines(text)) {
    if (line.starts_with("# branch.head ")) {
      branch = std::string(line.substr(14));
    } else if (line.starts_with("# branch.upstream ")) {
      upstream = std::string(line.substr(18));
    } else if (line.starts_with("# branch.ab ")) {
      auto words = helpers::split_white_space(line.substr(12));
      // A missing word becomes an empty view, which number_or_zero turns into 0. "+2 -3" loses its
      // signs below and gives ahead 2, behind 3.
      std::string_view a = words.size() > 0 ? words[0] : std::string_view();
      std::string_view b = words.size() > 1 ? words[1] : std::string_view();
      while (a.starts_with('+')) a.remove_prefix(1);
      while (b.starts_with('-')) b.remove_prefix(1);
      ahead = number_or_zero(a);
      behind = number_or_zero(b);
    } else if (line.size() >= 2) {
      std::string_view kind = line.substr(0, 2);
      std::string_view rest = line.substr(2);
      if (kind == "1 " || kind == "2 ") {
        // An ordinary entry has seven fields before its path, a rename or copy eight, the extra
        // one being a score such as R100. With a wrong count, a path with blanks would be cut or
        // another field would run into it.
        std::size_t n = kind == "1 " ? 8 : 9;
        auto f = fields_of(rest, n);
        // f[7] and f[8] below rely on this check; a shortened line is dropped.
        if (f.size() < n) continue;
        auto xy = xy_of(f[0]);
        if (!xy) continue;
        Json entry = Json::object();
        if (kind == "1 ") {
          entry["path"] = std::string(f[7]);
        } else {
          std::string_view both = f[8];
          // The new path comes first, then a tab and the old one. Without a tab the whole field is
          // the path and "from" is empty.
          auto tab = both.find('\t');
          entry["path"] = std::string(both.substr(0, tab));
          entry["from"] = tab == std::string_view::npos ? std::string() : std::string(both.substr(tab + 1));
        }
        entry["index"] = xy->first;
        entry["work"] = xy->second;
        files.push_back(std::move(entry));
      } else if (kind == "u ") {
        auto f = fields_of(rest, 10);
        files.push_back(Json{{"path", std::string(f.back())}, {"index", "U"}, {"work", "U"}, {"conflict", true}});
      } else if (kind == "? ") {
        files.push_back(Json{{"path", std::string(rest)}, {"index", "?"}, {"work", "?"}});
      }
    }
  }
  // repo is true whatever the text holds, even when it is empty.
  return Json{{"repo", true},       {"branch", branch}, {"upstream", upstream},
              {"ahead", ahead},     {"behind", behind}, {"files", std::move(files)}};
}

// The search is by plain substring in lowercased text, so a fragment with a capital letter in the
// table would never match.
std::optional<std::string> classify_error(std::string_view text) {
  struct Group {
    std::vector<std::string_view> fragments;
    std::string_view code;
  };
  // The first matching group wins. "unable to access ... error: 403" fits both git_no_auth and
  // git_offline and becomes git_no_auth, because that group stands earlier.
  static const std::array<Group, 10> kGroups = {{
      {{"not a git repository"}, "git_no_repo"},
      {{"nothing to commit", "nothing added to commit", "no changes added to commit"}, "git_nothing_to_commit"},
      {{"please tell me who you are", "unable to auto-detect email"}, "git_no_identity"},
      {{"conflict", "unmerged", "fix conflicts", "you have not concluded your merge"}, "git_conflict"},
      {{"does not appear to be a git repository", "no such remote", "no configured push destination",
        "no remote repository specified"},
       "git_no_remote"},
      {{"could not read username", "authentication failed", "permission denied (publickey)", "403",
        "invalid username or password", "terminal prompts disabled"},
       "git_no_auth"},
      {{"[rejected]", "non-fast-forward", "fetch first", "updates were rejected"}, "git_behind"},
      {{"no tracking information", "has no upstream branch"}, "git_no_upstream"},
      {{"not currently on a branch", "head detached"}, "git_detached"},
      {{"could not resolve host", "connection timed out", "unable to access", "network is unreachable"}, "git_offline"},
  }};
  std::string lower = memory::to_lower(text);
  for (const Group& g : kGroups) {
    for (std::string_view f : g.fragments) {
      if (lower.find(f) != std::string::npos) return std::string(g.code);
    }
  }
  return std::nullopt;
}

// A known error gets its code alone on the first line, with the cleaned text below. Escapes go
// before classifying, since one inside a fragment would keep it from matching.
std::string error_message(std::string_view raw) {
  std::string cleaned = tools::strip_ansi(helpers::trim(raw));
  if (auto code = classify_error(cleaned)) return *code + "\n" + cleaned;
  return cleaned;
}

bool is_github_https(std::string_view address) {
  std::string_view a = helpers::trim(address);
  if (a.size() < 8 || helpers::to_lower(a.substr(0, 8)) != "https://") return false;
  std::string_view authority = a.substr(8);
  // Cutting here keeps a host name in the path or query out of the comparison.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host = helpers::to_lower(authority);
  // The whole host must be equal, so "github.com.evil.example" is refused. Of the explicit ports
  // only 443, the https default, is accepted.
  return host == kGithubHost || host == std::string(kGithubHost) + ":443";
}

// An empty result means that no credentials are offered, and credential_env relies on that. The
// token only decides whether lines are returned; it is not written into them.
std::string credential_helper(std::string_view token, std::string_view remote) {
  std::string_view t = helpers::trim(token);
  if (t.empty()) return {};
  // The key goes to GitHub over https alone: an address that merely mentions the host name, an
  // ssh address or another host gets nothing. With no address at all the helper itself still
  // answers GitHub's https requests only.
  if (!helpers::trim(remote).empty() && !is_github_https(remote)) return {};
  return "export GIT_TERMINAL_PROMPT=0\n" + git_hardening_line();
}

// Asking credential_helper keeps both under one condition: the variable is set exactly when the
// script lines are given.
std::vector<std::pair<std::string, std::string>> credential_env(std::string_view token, std::string_view remote) {
  if (credential_helper(token, remote).empty()) return {};
  return {{"VELK_GIT_TOKEN", std::string(helpers::trim(token))}};
}

// A trailer already present, in any letter case or indentation, is left as written, so applying
// this twice adds nothing. Trailing white space is dropped in both cases.
std::string coauthor_trailer(std::string_view message) {
  std::string_view m = helpers::trim_end(message);
  std::string trailer = helpers::to_lower(tools::kCoAuthorLine);
  for (std::string_view line : helpers::split_lines(m)) {
    if (helpers::to_lower(helpers::trim(line)) == trailer) return std::string(m);
  }
  return std::string(m) + "\n\n" + std::string(tools::kCoAuthorLine);
}

// Gives the usable paths as shell words parted by blanks. Missing or mistyped "paths" and a list
// with no usable entry all give an empty string, so a caller can't tell them apart.
std::string quote_paths(const Json& params) {
  std::string out;
  if (!params.is_object()) return out;
  auto it = params.find("paths");
  if (it == params.end() || !it->is_array()) return out;
  for (const Json& p : *it) {
    if (!p.is_string()) continue;
    const std::string& path = p.get_ref<const std::string&>();
    if (path.find("..") != std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += shell_quote(path);
  }
  return out;
}

// Blanks, quotes and the braces of "HEAD@{1}" are refused. Empty text passes, as the loop finds
// nothing to refuse, so a caller that needs a revision must check for that itself.
bool valid_rev(std::string_view rev) {
  for (char c : rev) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' || c == '^' ||
              c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The marker counts only when it is alone on its line, blanks around it aside; "VELK_MSG2" does
// not count.
bool has_msg_marker(std::string_view message) {
  for (std::string_view line : helpers::split_lines(message)) {
    if (helpers::trim(line) == "VELK_MSG") return true;
  }
  return false;
}

std::string line_value(std::string_view text, std::string_view key) {
  // The blank belongs to the prefix, so that key "BRANCH" does not match a line "BRANCHX y". The
  // first matching line wins, and an absent key reads the same as an empty value.
  std::string prefix = std::string(key) + " ";
  for (std::string_view line : helpers::split_lines(text)) {
    if (line.starts_with(prefix)) return std::string(helpers::trim(line.substr(prefix.size())));
  }
  return {};
}

// A word that is no number keeps its place as 0: "3\t x" gives {3, 0}.
std::vector<std::int64_t> ahead_behind(std::string_view text) { return code::git::numbers(text); }

// Lines that do not parse as a remote are skipped. Names are not compared, so a name listed twice
// gives two entries.
Json remote_list(std::string_view text) {
  Json out = Json::array();
  for (std::string_view line : helpers::split_lines(text)) {
    if (auto r = tools::parse_remote_line(line)) out.push_back(Json{{"name", r->name}, {"url", r->url}});
  }
  return out;
}

// The test of velk_nf must follow settings_pipe_lines(). When the variable is set, the script
// writes to standard error and ends with kNotAFileExit, which lets the caller tell this case by
// its exit code.
std::string not_a_file_lines() {
  return settings_pipe_lines() + "if [ -n \"$velk_nf\" ]; then printf '%s\\n' " + settings_pipe_said() + " >&2; exit " +
         std::to_string(kNotAFileExit) + "; fi\n";
}

// The cd comes first and ends the script on failure, as the lines after it would otherwise run in
// another folder. The exports keep git from opening a pager or waiting at a prompt.
std::string prologue(std::string_view project_path) {
  // No operation here runs a program the repository's configuration names (hooks included), nor
  // one of the sandbox user's own settings (~/.gitconfig, ~/.config/git/config) or the system's,
  // which a task may have written: git reads the repository's settings only, and the identity the
  // window knows reaches a commit through them (see the commit's identity lines).
  return "cd " + shell_quote(project_path) + " || exit 1\nexport GIT_PAGER=cat GIT_TERMINAL_PROMPT=0\n" +
         std::string(kRepositorySettingsOnly) + not_a_file_lines() + git_guard_lines({}, false);
}

}  // namespace velk::code::git
