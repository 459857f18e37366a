/*
 * Produces the JSON for folder listings, project file lists, file views, text searches and
 * background jobs, mostly by running a shell script in the sandbox and parsing what it prints. The
 * scripts print one record a line with a fixed field order, and for folders, searches and jobs a
 * parse function turns each line into an object or drops it. Script and parser therefore have to
 * change together. Values that come from the caller are passed through shell_quote before they
 * enter a script.
 */
#include "code/mod/window_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "vault/vault.hpp"

namespace velk::code {
namespace {

using helpers::shell_quote;

// from_chars accepts no leading plus, so one is removed first. The number must fill the whole
// text: "", "12a", "-1" and values beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A decimal fraction ("1700000000.1234567890") in milliseconds, cut to a whole number and held to
// the signed 64-bit range; 0 when it is no number.
std::int64_t seconds_to_millis(std::string_view text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(seconds)) return 0;
  double ms = std::trunc(seconds * 1000.0);
  // Both constants are 2^63 as a double. Converting a double outside the range of int64 is
  // undefined behaviour, so such values, infinities included, are clamped before the cast.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// NUL is valid UTF-8 but is refused here, so read_for_view reports such a file as binary. Empty
// input passes as text.
bool valid_utf8_without_nul(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(bytes, i, len);
    // An invalid byte decodes as U+FFFD of length 1; a real U+FFFD takes three bytes.
    if (c == 0 || (c == 0xFFFD && len == 1)) return false;
    i += len;
  }
  return true;
}

}  // namespace

// Folders come first, then other entries, then values without a boolean "dir"; within a group the
// names decide. They are compared byte by byte, so "Z" sorts before "a". Anything missing or of
// the wrong type is handled without throwing, which keeps the order consistent for sorting.
bool dir_first_order(const json::Json& a, const json::Json& b) {
  auto dir = [](const json::Json& v) -> std::optional<bool> {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("dir");
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto name = [](const json::Json& v) -> std::string {
    if (!v.is_object()) return {};
    auto it = v.find("name");
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto da = dir(a);
  auto db = dir(b);
  if (da && db && *da != *db) return *da;
  if (da.has_value() != db.has_value()) return da.has_value();
  return name(a) < name(b);
}

// Reads type, size, modification time and name, parted by tabs. With base "src", the fields f,
// 120, 1700000000.5 and a.txt give path "src/a.txt", size 120 and mtime 1700000000500. Only the
// first three tabs split, so a name that holds tabs stays whole; a line with fewer tabs gives
// nullopt.
std::optional<json::Json> parse_tree_line(std::string_view line, std::string_view base,
                                          const std::vector<std::string>& ignored) {
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  while (fields.size() < 3) {
    auto tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields.push_back(rest.substr(0, tab));
    rest = rest.substr(tab + 1);
  }
  std::string name(rest);
  std::string path = base.empty() || base == "." ? name : std::string(base) + "/" + name;
  bool is_ignored = std::find(ignored.begin(), ignored.end(), name) != ignored.end();
  return json::Json{{"name", name},
                    {"path", path},
                    {"dir", fields[0] == "d"},
                    {"link", fields[0] == "l"},
                    {"size", parse_unsigned(fields[1]).value_or(0)},
                    {"mtime", seconds_to_millis(fields[2])},
                    {"ignored", is_ignored}};
}

std::expected<json::Json, std::string> list_dir_marked(Sandbox& sandbox, std::string_view project,
                                                       std::string_view path) {
  auto dir = resolve_in_folder(project, path);
  if (!dir) return std::unexpected(dir.error());
  std::string q = shell_quote(*dir);
  // The three globs together match every name except "." and "..". A glob without a match stays as
  // literal text, which the -e test drops, while -L keeps links whose target is gone. The closing
  // `true` sets the exit status to 0, so a folder outside a git work tree, where check-ignore
  // fails, is still listed with nothing marked as ignored.
  std::string script = "cd " + q +
                       " || exit 1\n"
                       "find . -mindepth 1 -maxdepth 1 -not -name .git -printf '%y\\t%s\\t%T@\\t%f\\n' 2>/dev/null | "
                       "head -3000\n"
                       "echo '@@IGN'\n"
                       // Every name NUL-separated on standard input, whatever characters it holds; the
                       // "./" keeps a name like ":(top)x" from reading as pathspec magic. The answer comes
                       // back one name a line, unquoted (the command channel carries no NUL).
                       "for n in .[!.]* ..?* *; do { [ -e \"$n\" ] || [ -L \"$n\" ]; } && [ \"$n\" != .git ] && "
                       "printf './%s\\0' \"$n\"; done | " + std::string(kSafeGitPlain) + " -C " + q +
                       " check-ignore -z --stdin 2>/dev/null | tr '\\0' '\\n' | head -3000; true";
  auto output = sandbox_sh(sandbox, script, 30);
  if (!output) return std::unexpected(output.error());
  std::string_view entries = *output;
  std::vector<std::string> ignored;
  if (auto at = entries.find("@@IGN"); at != std::string_view::npos) {
    // The marker has five characters, hence the 5; the empty rest of its line is dropped by the
    // check for empty names.
    for (std::string_view name : helpers::split_lines(entries.substr(at + 5))) {
      if (name.starts_with("./")) name.remove_prefix(2);
      if (!name.empty()) ignored.emplace_back(name);
    }
    entries = entries.substr(0, at);
  }
  // Paths are built from the path as the caller gave it, not from the resolved folder, so "src/"
  // yields "src/a.txt".
  std::string_view base = helpers::trim(path);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::vector<json::Json> list;
  for (std::string_view l : helpers::split_lines(entries)) {
    if (auto entry = parse_tree_line(l, base, ignored)) list.push_back(std::move(*entry));
  }
  std::stable_sort(list.begin(), list.end(), dir_first_order);
  return json::Json(std::move(list));
}

std::expected<json::Json, std::string> list_project_files(Sandbox& sandbox, std::string_view project) {
  // In a git work tree this lists tracked files and untracked ones that are not ignored. Elsewhere
  // find skips a fixed set of dependency and build folders, and sed strips the leading "./" so
  // that both branches print paths in the same form. Either way the list ends at 50,000 lines.
  std::string script =
      "cd " + shell_quote(project) +
      " || exit 1\n"
      "if " + std::string(kSafeGit) + " rev-parse --is-inside-work-tree >/dev/null 2>&1; then " + std::string(kSafeGit) +
      " ls-files -co --exclude-standard 2>/dev/null "
      "| head -50000; else find . \\( -name node_modules -o -name .git -o -name .venv -o -name venv -o -name target "
      "-o -name dist -o -name build -o -name __pycache__ -o -name .next \\) -prune -o -type f -print | sed "
      "'s|^\\./||' | head -50000; fi";
  auto output = sandbox_sh(sandbox, script, 60);
  if (!output) return std::unexpected(output.error());
  json::Json list = json::Json::array();
  for (std::string_view l : helpers::split_lines(*output)) {
    if (!l.empty()) list.push_back(l);
  }
  return list;
}

// Goes by the text after the last dot alone, in any letter case; the file's content is not looked
// at.
std::optional<std::string> image_mime(std::string_view path) {
  std::string lower = helpers::to_lower(path);
  auto dot = lower.rfind('.');
  std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

std::expected<json::Json, std::string> read_for_view(Sandbox& sandbox, std::string_view project,
                                                     std::string_view path) {
  auto resolved = resolve_in_folder(project, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto bytes = sandbox.read_bytes(*resolved, 8388608);
  if (!bytes) return std::unexpected(bytes.error());
  json::Json out{{"path", path}, {"size", bytes->size()}};
  // The image check must come before the text check: an SVG file is usually valid UTF-8 and would
  // otherwise be returned as content. A result holds exactly one of image (with mime), content or
  // binary.
  if (auto mime = image_mime(*resolved)) {
    out["image"] = vault::base64_encode(*bytes);
    out["mime"] = *mime;
  } else if (valid_utf8_without_nul(*bytes)) {
    out["content"] = std::move(*bytes);
  } else {
    out["binary"] = true;
  }
  return out;
}

std::optional<json::Json> parse_search_line(std::string_view line) {
  if (line.starts_with("./")) line.remove_prefix(2);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view path = line.substr(0, colon);
  std::string_view rest = line.substr(colon + 1);
  auto colon2 = rest.find(':');
  auto number = parse_unsigned(rest.substr(0, colon2));
  if (!number) return std::nullopt;
  std::string_view text = colon2 == std::string_view::npos ? std::string_view() : rest.substr(colon2 + 1);
  return json::Json{{"path", path}, {"line", *number}, {"text", helpers::first_chars(text, 300)}};
}

std::expected<json::Json, std::string> search_project(Sandbox& sandbox, std::string_view project,
                                                      std::string_view query, bool regex, bool match_case) {
  // Without `regex` both programs take the query as fixed text. In the script, -e keeps a query
  // that starts with a dash from being read as an option. The two can find different files: rg by
  // default skips hidden files and those named in ignore files, while grep leaves out only the two
  // named folders and binary files.
  std::string rg_options = std::string(regex ? "" : "-F ") + (match_case ? "" : "-i ");
  std::string grep_options = std::string(regex ? "-E " : "-F ") + (match_case ? "" : "-i ");
  std::string q = shell_quote(query);
  std::string script = "cd " + shell_quote(project) +
                       " || exit 1\n"
                       "if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never --max-columns 300 " +
                       rg_options + "-e " + q + " . | head -2000; else grep -rnI " + grep_options +
                       "--exclude-dir=.git --exclude-dir=node_modules -e " + q + " . | head -2000; fi";
  // The pipeline's exit status is that of head, not of the search program, so a broken pattern
  // still ends with 0 and shows only in out.err; that is why it is checked again after parsing. A
  // nonzero code comes, for example, from a failed cd. Complaints that arrive alongside hits are
  // not reported.
  ShellOutput out = sandbox.run(script, 60);
  if (out.code != 0) return std::unexpected(script_error_text(out));
  json::Json hits = json::Json::array();
  for (std::string_view l : helpers::split_lines(out.out)) {
    if (auto hit = parse_search_line(l)) hits.push_back(std::move(*hit));
  }
  // The programs' complaints (a broken pattern) with nothing found are a failure.
  if (hits.empty() && !helpers::trim(out.err).empty()) return std::unexpected(script_error_text(out));
  return hits;
}

// Takes id, session, running flag, start time in seconds, exit code and command. Only five tabs
// split, so the command may contain tabs. An empty `session` accepts the jobs of all sessions;
// otherwise a job of another session gives nullopt, just like a malformed line.
std::optional<json::Json> parse_job_line(std::string_view line, std::string_view session) {
  std::vector<std::string_view> f;
  std::string_view rest = line;
  while (f.size() < 5) {
    auto tab = rest.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    f.push_back(rest.substr(0, tab));
    rest = rest.substr(tab + 1);
  }
  f.push_back(rest);
  if (!session.empty() && f[1] != session) return std::nullopt;
  std::optional<std::int64_t> started = parse_signed(f[3]);
  // Stays null when the field is empty or no 32-bit number, so a job without a recorded exit code
  // is distinct from one that ended with 0.
  json::Json exit_code = nullptr;
  std::string_view exit_text = helpers::trim(f[4]);
  if (exit_text.starts_with('+')) exit_text.remove_prefix(1);
  std::int32_t code = 0;
  auto [end, ec] = std::from_chars(exit_text.data(), exit_text.data() + exit_text.size(), code);
  if (!exit_text.empty() && ec == std::errc() && end == exit_text.data() + exit_text.size()) exit_code = code;
  std::int64_t started_ms = 0;
  // The bounds keep the multiplication from overflowing; a missing or out-of-range time becomes 0.
  // For example, 1700000000 becomes 1700000000000.
  if (started && *started < INT64_MAX / 1000 && *started > INT64_MIN / 1000) started_ms = *started * 1000;
  return json::Json{{"id", f[0]},          {"session", f[1]},        {"running", f[2] == "1"},
                    {"started", started_ms}, {"exit_code", exit_code}, {"command", f[5]}};
}

json::Json list_background_jobs(Sandbox& sandbox, std::string_view session) {
  // A job is a group of files with one stem: the first line of .meta is the session and the second
  // the command, .pid holds the process id and .exit the exit code. kill -0 sends no signal and
  // only tests whether the process can be signalled. The last line removes jobs that have no .pid
  // file and whose .meta is at least three full days old, since find counts whole days and +2
  // means more than two. It runs after the listing, so such a job is still reported once.
  std::string script =
      "cd /home/velk/.velk-code/bg 2>/dev/null || exit 0\n"
      "for m in *.meta; do [ -f \"$m\" ] || continue; i=${m%.meta}; s=$(sed -n 1p \"$m\"); c=$(sed -n 2p \"$m\"); "
      "r=0; [ -f \"$i.pid\" ] && kill -0 \"$(cat \"$i.pid\")\" 2>/dev/null && r=1; t=$(stat -c %Y \"$m\" "
      "2>/dev/null); e=''; [ -f \"$i.exit\" ] && e=$(cat \"$i.exit\"); "
      "printf '%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n' \"$i\" \"$s\" \"$r\" \"$t\" \"$e\" \"$c\"; done\n"
      "find . -name '*.meta' -mtime +2 | while read -r m; do i=${m%.meta}; [ -f \"$i.pid\" ] || rm -f \"$i\".*; done";
  auto output = sandbox_sh(sandbox, script, 20);
  json::Json jobs = json::Json::array();
  // A failed script gives an empty list, not an error, so the caller cannot tell it from having no
  // jobs.
  if (!output) return jobs;
  for (std::string_view l : helpers::split_lines(*output)) {
    if (auto job = parse_job_line(l, session)) jobs.push_back(std::move(*job));
  }
  return jobs;
}

void stop_background_jobs(Sandbox& sandbox, std::string_view session, std::string_view folder) {
  // With both empty the script would match no job, so the shell call is spared.
  if (session.empty() && folder.empty()) return;
  // A job is hit when its session equals S, or when its folder, the third line of .meta, is F or
  // lies below it: /w/app covers /w/app/sub but not /w/app2. TERM goes to the process group and to
  // the process itself, and the .pid file is removed, so the job no longer lists as running. After
  // one second KILL goes to each group for whatever ignored TERM. Jobs without a .pid file are
  // skipped.
  std::string script = "cd /home/velk/.velk-code/bg 2>/dev/null || exit 0\nS=" + shell_quote(session) +
                       "; F=" + shell_quote(folder) +
                       "; pids=''\n"
                       "for m in *.meta; do [ -f \"$m\" ] || continue; i=${m%.meta}; s=$(sed -n 1p \"$m\"); "
                       "f=$(sed -n 3p \"$m\"); hit=0; [ -n \"$S\" ] && [ \"$s\" = \"$S\" ] && hit=1; "
                       "if [ -n \"$F\" ]; then case \"$f\" in \"$F\"|\"$F\"/*) hit=1;; esac; fi; "
                       "[ $hit = 1 ] || continue; p=$(cat \"$i.pid\" 2>/dev/null) || continue; "
                       "kill -TERM -$p 2>/dev/null; kill -TERM $p 2>/dev/null; rm -f \"$i.pid\"; pids=\"$pids $p\"; done\n"
                       "if [ -n \"$pids\" ]; then sleep 1; for p in $pids; do kill -KILL -$p 2>/dev/null; done; fi; true";
  (void)sandbox_sh(sandbox, script, 20);
}

}  // namespace velk::code
