// MCP configuration files: reading, comments, the three accepted forms, variable references, the
// user's own file, and the trust key of a server.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "code/mcp/mcp.hpp"
#include "code/mod/host_files.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "code/mcp/schema_lines.hpp"

namespace velk::code::mcp {
namespace {

using helpers::shell_quote;

// Comments removed outside strings; nothing put in their place.
std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied without being looked at, so in "a\"//b" the
      // inner quote does not end the string and the slashes stay part of the value.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      auto nl = text.find('\n', i);
      // A line comment on the last line has no line break after it, so nothing is left to copy.
      if (nl == std::string_view::npos) break;
      i = nl - 1;  // the line break itself is kept by the next round
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else {
      out += c;
    }
  }
  return out;
}

// The pointer leads into `object`, so it holds only while that object lives and is not changed.
// Null means the key is absent, which is_true and is_false both accept.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only a real JSON boolean counts. The string "true" is neither true nor false here, so a server
// with "disabled": "true" stays in the list.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }
bool is_false(const Json* v) { return v && v->is_boolean() && !v->get<bool>(); }

// Builds an entry without judging it: values of the wrong type are passed over and leave their
// field empty, and usable() decides afterwards. In the "mcp" form the command is one array and the
// variables stand under "environment"; in the other forms the command is a string, with "args" and
// "env" beside it.
McpServer entry_of(const std::string& name, const Json& server, bool mcp_form, std::string_view source) {
  McpServer e;
  e.name = name;
  e.source = std::string(source);
  if (!server.is_object()) return e;
  const Json* command = member(server, "command");
  if (mcp_form) {
    if (command && command->is_array()) {
      // Words that are not strings are dropped, not converted: ["deno", 1, "run"] gives the two
      // words deno and run.
      for (const Json& w : *command) {
        if (w.is_string()) e.argv.push_back(w.get<std::string>());
      }
    }
    if (const Json* env = member(server, "environment")) e.env = string_map(*env);
  } else {
    if (command && command->is_string()) {
      e.argv.push_back(command->get<std::string>());
      if (const Json* args = member(server, "args"); args && args->is_array()) {
        for (const Json& a : *args) {
          if (a.is_string()) e.argv.push_back(a.get<std::string>());
        }
      }
    }
    if (const Json* env = member(server, "env")) e.env = string_map(*env);
  }
  if (const Json* url = member(server, "url"); url && url->is_string()) e.url = url->get<std::string>();
  if (const Json* headers = member(server, "headers")) e.headers = string_map(*headers);
  return e;
}

// An entry needs a name and a way to reach it, either a program or an address beginning with
// "http". This also drops the bare entry that entry_of returns for a value that is no object.
bool usable(const McpServer& e) {
  if (e.name.empty()) return false;
  return !e.argv.empty() || (e.url.size() >= 4 && e.url.starts_with("http"));
}

}  // namespace

std::string user_config_path() { return std::string(kCodeHome) + "/mcp.json"; }

// Ordered by key, which gives the trust key a stable order however the file lists its members.
// Values that are not strings arrive as text: 3000 becomes "3000" and null becomes "null".
std::map<std::string, std::string> string_map(const Json& value) {
  std::map<std::string, std::string> out;
  for (auto& [key, text] : code::mcp::text_map(value)) out[std::move(key)] = std::move(text);
  return out;
}

// Tells a broken file from one that merely lists nothing, a difference parse_config hides by
// returning an empty list for both. No value means the text is blank or an object; otherwise the
// result is the reason.
std::optional<std::string> config_damage(std::string_view text) {
  if (helpers::trim(text).empty()) return std::nullopt;
  auto parsed = json::parse(strip_comments(text));
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return std::string("not a JSON object");
  return std::nullopt;
}

std::vector<McpServer> parse_config(std::string_view text, std::string_view source) {
  auto parsed = json::parse(strip_comments(text));
  if (!parsed || !parsed->is_object()) return {};
  std::vector<McpServer> out;
  // The groups are read in this order, whatever their order in the file. A name found in two
  // groups gives two entries; entries_of later keeps the last, so "mcp" wins over "servers", and
  // "servers" over "mcpServers".
  for (const char* key : {"mcpServers", "servers", "mcp"}) {
    const Json* group = member(*parsed, key);
    if (!group || !group->is_object()) continue;
    bool mcp_form = std::string_view(key) == "mcp";
    for (const auto& [name, server] : group->items()) {
      if (server.is_object()) {
        // "disabled" is heeded in the first two groups only, while "enabled": false switches a
        // server off in each of the three.
        if (!mcp_form && is_true(member(server, "disabled"))) continue;
        if (is_false(member(server, "enabled"))) continue;
      }
      McpServer e = entry_of(name, server, mcp_form, source);
      if (usable(e)) out.push_back(std::move(e));
    }
  }
  return out;
}

// Replaces ${NAME} and ${NAME:-default} in one pass. Text put in is not searched again, so a value
// that itself contains "${" stays as it is. A bare $NAME or a malformed reference does not match
// and is copied unchanged.
std::string expand_env(std::string_view text, const Variables& vars) {
  // Compiled once and shared by later calls. The first group is the name, the second the default;
  // the default ends at the first closing brace, so "${X:-a}b}" gives "ab}" when X is unset.
  static const auto pattern = helpers::Regex::compile(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)(?::-([^}]*))?\})");
  if (!pattern) return std::string(text);
  auto matches = pattern->find_all(text);
  if (!matches || matches->empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (const auto& m : *matches) {
    out.append(text.substr(at, m.start - at));
    std::string name(m.groups.size() > 0 && m.groups[0] ? *m.groups[0] : std::string_view());
    auto found = vars.find(name);
    // An empty variable counts as unset and gives way to the default. With neither a value nor a
    // default the reference simply vanishes.
    if (found != vars.end() && !found->second.empty()) {
      out += found->second;
    } else if (m.groups.size() > 1 && m.groups[1]) {
      out.append(*m.groups[1]);
    }
    at = m.end;
  }
  out.append(text.substr(at));
  return out;
}

// Works on its own copy of the entry. Program words and environment values are always expanded;
// with `expand_address` false the url and header values keep their references as literal text.
McpServer expand_server(McpServer server, const Variables& vars, bool expand_address) {
  for (std::string& w : server.argv) w = expand_env(w, vars);
  for (auto& [k, v] : server.env) v = expand_env(v, vars);
  if (expand_address) {
    server.url = expand_env(server.url, vars);
    for (auto& [k, v] : server.headers) v = expand_env(v, vars);
  }
  return server;
}

namespace {

// The files' texts in the order given, a missing file's empty.
using FileTexts = std::vector<std::pair<std::string, std::string>>;

// Reads the output of `env`, splitting at the first '=' so that a value may contain more of them.
// Lines without '=', with an empty name or with a name such as BAD-NAME are skipped, which also
// disposes of the "@@E" marker line. A repeated name keeps its last value.
Variables parse_variables(std::string_view env) {
  Variables vars;
  for (std::string_view line : helpers::split_lines(env)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = line.substr(0, eq);
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) vars[std::string(name)] = std::string(line.substr(eq + 1));
  }
  return vars;
}

// The files as the host reads them where it holds the sandbox's folder; none when one of them is
// not for the host to read (then the sandbox reads them all).
std::optional<FileTexts> files_on_host(Sandbox& sandbox, const std::vector<std::string>& paths) {
  constexpr std::uint64_t kCap = 4u << 20;
  auto folder = sandbox.host_folder();
  if (!folder) return std::nullopt;
  FileTexts out;
  for (const std::string& p : paths) {
    HostFile f = read_on_host(*folder, p, kCap);
    // One unsure file discards the texts gathered so far, so a single list never mixes files read
    // by the host with files read by the script.
    if (f.seen == HostFile::Seen::unsure) return std::nullopt;
    out.emplace_back(p, std::move(f.bytes));
  }
  return out;
}

// The sandbox user's login environment, as a login profile gives it. One sandbox run (callers at
// the same time wait for it), kept while the host sees the same profile (a profile changed so recently that a change in the same tick
// of its clock would not show is read again).
Variables login_variables(Sandbox& sandbox) {
  struct Kept {
    std::mutex mutex;
    std::mutex reading;  // one read at a time: readers that come meanwhile take its result
    std::optional<FileStamp> stamp;
    Variables vars;
  };
  static Kept kept;
  std::lock_guard one(kept.reading);
  const std::string profile = "/home/velk/.profile";
  // The stamp is taken before the profile is run. If the profile changes during the run, the older
  // stamp is kept with the result, and the next call sees a difference and reads again.
  std::optional<FileStamp> stamp = sandbox.file_stamp(profile);
  const auto recent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (std::chrono::system_clock::now() - std::chrono::seconds(2)).time_since_epoch())
                          .count();
  // A profile written one second ago loses its stamp here, so the kept copy is neither used now
  // nor matched later; one written three seconds ago is compared as usual.
  if (stamp && stamp->exists && stamp->mtime_ns > recent) stamp.reset();
  if (stamp) {
    std::lock_guard lock(kept.mutex);
    if (kept.stamp == stamp) return kept.vars;
  }
  auto ran = sandbox_sh(sandbox, "[ -f ~/.profile ] && . ~/.profile >/dev/null 2>&1; env", options().config_read_secs);
  // A failed run leaves the kept stamp and variables as they were, so the next call tries again
  // instead of finding an empty environment.
  if (!ran) return {};
  Variables vars = parse_variables(*ran);
  std::lock_guard lock(kept.mutex);
  kept.stamp = stamp;
  kept.vars = vars;
  return vars;
}

// The entries of the files, by name, a later file winning; variables expanded.
std::vector<McpServer> entries_of(const FileTexts& files, const Variables& vars, std::string_view project) {
  std::map<std::string, McpServer> by_name;
  // The closing slash keeps a neighbour such as /home/velk/code/p2 from passing for a file of
  // /home/velk/code/p. For the project's own files the prefix is cut from the label, leaving
  // ".mcp.json" as the source.
  std::string prefix = std::string(project) + "/";
  for (const auto& [path, text] : files) {
    if (helpers::trim(text).empty()) continue;
    bool own = !project.empty() && path.starts_with(prefix);
    std::string label = own ? path.substr(prefix.size()) : path;
    // A project's own file may not pull the sandbox user's variables into an address it chose.
    for (McpServer& e : parse_config(text, label)) {
      McpServer expanded = expand_server(std::move(e), vars, !own);
      // std::move is only a cast, so the name is still whole when it serves as the key; the entry
      // is emptied by the assignment after that. The map also returns the servers in name order.
      by_name[expanded.name] = std::move(expanded);
    }
  }
  std::vector<McpServer> out;
  for (auto& [name, e] : by_name) out.push_back(std::move(e));
  return out;
}

}  // namespace

// Takes the host's route when files_on_host can give each text, otherwise runs one script that
// prints the environment and the files together. `ran_ok` may be null; it separates a script that
// failed from files that list no servers, since both give an empty result.
std::vector<McpServer> read_config_files(Sandbox& sandbox, std::string_view project,
                                         const std::vector<std::string>& paths, bool* ran_ok) {
  // On the host where it can: a turn runs nothing in the sandbox for its configuration, and the
  // login environment only where a file names a variable.
  if (auto texts = files_on_host(sandbox, paths)) {
    if (ran_ok) *ran_ok = true;
    // A plain search for "${" over the raw texts, comments included. A false hit costs one look at
    // the login environment, while a missed one would leave references without their values.
    const bool named = std::any_of(texts->begin(), texts->end(),
                                   [](const auto& f) { return f.second.find("${") != std::string::npos; });
    return entries_of(*texts, named ? login_variables(sandbox) : Variables{}, project);
  }
  std::string script = "[ -f ~/.profile ] && . ~/.profile >/dev/null 2>&1; echo '@@E'; env\n";
  // The `echo` after each `cat` ends the text with a line break, so the next marker starts its own
  // line even when a file lacks a final one. A missing file prints nothing and becomes an empty
  // text.
  for (const std::string& p : paths) script += "echo '@@F " + p + "'; cat " + shell_quote(p) + " 2>/dev/null; echo\n";
  // Sets the script's exit status to zero, whatever the commands before it returned.
  script += "true";
  auto ran = sandbox_sh(sandbox, script, options().config_read_secs);
  if (ran_ok) *ran_ok = ran.has_value();
  std::string output = ran ? std::move(*ran) : std::string();

  // What stands before the first file marker is the environment. Without a marker, `cut` is npos,
  // the whole output is read as variables and no file is taken from it.
  auto cut = output.find("@@F ");
  Variables vars = parse_variables(std::string_view(output).substr(0, cut));
  FileTexts files;
  if (cut != std::string::npos) {
    for (std::string_view piece : helpers::split_on(std::string_view(output).substr(cut), "@@F ")) {
      if (helpers::trim(piece).empty()) continue;
      // Each piece starts with the rest of its marker line, which is the path; the file's text
      // begins after the first line break.
      auto nl = piece.find('\n');
      std::string path(helpers::trim(piece.substr(0, nl)));
      std::string_view text = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
      files.emplace_back(std::move(path), std::string(text));
    }
  }
  return entries_of(files, vars, project);
}

std::vector<std::string> project_mcp_files(std::string_view project) {
  std::string p(project);
  return {p + "/.mcp.json", p + "/.velk/mcp.json", p + "/opencode.json", p + "/opencode.jsonc"};
}

std::vector<McpServer> config_paths(Sandbox& sandbox, std::string_view project, bool* ran) {
  return read_config_files(sandbox, project, project_mcp_files(project), ran);
}

std::string user_mcp_read(Sandbox& sandbox) {
  ShellOutput out = sandbox.run("cat " + user_config_path() + " 2>/dev/null || true", options().config_read_secs);
  // The `|| true` turns a missing file into a successful empty answer, which gets the starting
  // template, as does a failed run. Otherwise the text is returned untouched, with its own
  // spacing.
  if (helpers::trim(out.out).empty() || out.code != 0) return "{\n  \"mcpServers\": {}\n}\n";
  return out.out;
}

// The text must parse exactly as given, since comments are not stripped first, and it is then
// written unformatted. When parsing fails nothing is written and the old file stays.
std::expected<void, std::string> user_mcp_save(Sandbox& sandbox, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("JSON: " + parsed.error());
  return sandbox.write_file(user_config_path(), text);
}

// The source is left out, so a server moved to another file keeps its key, while a change to its
// program, environment, address or headers gives a new one. The key is made from the values as
// they stand in `server`, so an entry before expand_server and the same one after it can differ.
std::string trust_key(const McpServer& server) {
  return mcp_trust_key(server.name, server.argv, server.env, server.url, server.headers);
}

}  // namespace velk::code::mcp
