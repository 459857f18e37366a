// The code agent's tool calls as the hook protocol names and describes them, and a hook's
// replacement input applied back onto a call.
#include "code/hooks/hooks.hpp"
#include "code/mod/paths.hpp"
#include "helpers/unicode.hpp"
#include "code/hooks/patch_entries.hpp"

namespace velk::code::hooks {
namespace {

using tools::ToolCall;

// The call's path resolved in the project; the text as written when it leaves the project.
std::string resolved_path(const ToolCall& call, std::string_view project) {
  std::string path = tools::path_attr(call);
  // The empty result is a signal: tool_input_json adds file_path for tools without their own shape
  // only when it is not empty.
  if (path.empty()) return path;
  auto inside = resolve_in_folder(project, path);
  return inside ? *inside : path;
}

Json number_or_null(std::optional<std::uint64_t> n, std::uint64_t factor = 1) {
  if (!n) return nullptr;
  // The check divides before the multiplication, because an unsigned product would wrap to a small
  // wrong number. Too large a value becomes null, like a missing one.
  if (factor != 1 && *n > UINT64_MAX / factor) return nullptr;
  return *n * factor;
}

// Returns null for a missing key or a value that is no string. The pointer refers into the object,
// which must outlive its use.
const std::string* text_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The result is the target that matchers are tested against. "edit" and "patch" share "Edit", so
// one matcher covers both, and a name not in the table passes through unchanged.
std::string hook_tool_name(const ToolCall& call) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"read", "Read"},         {"write", "Write"},     {"edit", "Edit"},     {"patch", "Edit"},
      {"bash", "Bash"},         {"bash_output", "BashOutput"}, {"kill", "KillShell"}, {"glob", "Glob"},
      {"grep", "Grep"},         {"list", "LS"},         {"fetch", "WebFetch"}, {"search", "WebSearch"},
      {"task", "Task"},         {"todos", "TodoWrite"},
  };
  // Built from the call's attributes: server "gh" and tool "search" give "mcp__gh__search".
  if (call.name == "mcp")
    return "mcp__" + std::string(tools::attr(call, "server")) + "__" + std::string(tools::attr(call, "tool"));
  for (const auto& [tool, hook] : kNames) {
    if (call.name == tool) return std::string(hook);
  }
  return call.name;
}

Json tool_input_json(const ToolCall& call, std::string_view project) {
  const std::string& n = call.name;
  if (n == "bash") {
    return Json{{"command", call.body},
                {"timeout", number_or_null(tools::attr_num(call, "timeout"), 1000)},
                {"run_in_background", tools::attr_true(call, "background")}};
  }
  if (n == "read") {
    return Json{{"file_path", resolved_path(call, project)},
                {"offset", number_or_null(tools::attr_num(call, "offset"))},
                {"limit", number_or_null(tools::attr_num(call, "limit"))}};
  }
  if (n == "edit") {
    Json edits = Json::array();
    for (const tools::EditPair& p : call.edits) edits.push_back({{"old_string", p.old_text}, {"new_string", p.new_text}});
    // The top-level strings repeat the first pair for hooks that expect a single edit; "edits"
    // holds the full list. Without edits both strings are empty.
    std::string old_s = call.edits.empty() ? std::string() : call.edits.front().old_text;
    std::string new_s = call.edits.empty() ? std::string() : call.edits.front().new_text;
    return Json{{"file_path", resolved_path(call, project)}, {"old_string", old_s}, {"new_string", new_s}, {"edits", edits}};
  }
  if (n == "write") return Json{{"file_path", resolved_path(call, project)}, {"content", call.body}};
  if (n == "patch") return Json{{"patch", call.body}};
  if (n == "fetch")
    return Json{{"url", std::string(tools::attr(call, "url"))}, {"prompt", std::string(tools::attr(call, "prompt"))}};
  if (n == "search") {
    std::string_view query = tools::attr(call, "query");
    // An empty query attribute falls back to the trimmed body.
    return Json{{"query", query.empty() ? std::string(helpers::trim(call.body)) : std::string(query)}};
  }
  if (n == "mcp") {
    auto body = json::parse(call.body);
    // Parsed JSON goes through whatever its type, even a bare number; a body that does not parse
    // becomes an empty object.
    return body ? *body : Json::object();
  }
  Json out = tools::attrs_to_json(call);
  // The path attribute stays as written next to the resolved file_path.
  if (std::string path = resolved_path(call, project); !path.empty()) out["file_path"] = path;
  return out;
}

std::vector<Json> patch_change_inputs(const std::vector<tools::FilePatch>& changes, std::string_view project) {
  using code::hooks::FileChange;
  std::vector<FileChange> files;
  for (const tools::FilePatch& change : changes) {
    FileChange::Kind kind = change.kind == tools::FilePatch::Kind::add      ? FileChange::Kind::add
                            : change.kind == tools::FilePatch::Kind::remove ? FileChange::Kind::del
                                                                            : FileChange::Kind::update;
    // move_to is copied for each kind; patch_change_entries reads it only for updates.
    files.push_back({kind, change.path, change.move_to});
  }
  std::vector<Json> out;
  // The entries are ordered JSON and become Json here, so the insertion order of their keys is not
  // kept.
  for (const auto& entry : code::hooks::patch_change_entries(
           files, project, [](std::string_view folder, std::string_view path) { return resolve_in_folder(folder, path); }))
    out.emplace_back(entry);
  return out;
}

std::vector<Json> patch_files(const ToolCall& call, std::string_view project) {
  auto parsed = tools::parse_patch(call.body);
  // A patch that does not parse still gives one input with its raw text, so hooks get to see it.
  if (!parsed) return {tool_input_json(call, project)};
  return patch_change_inputs(*parsed, project);
}

// Works on a copy and takes over only the keys handled here. Other keys, and values that are not
// strings, leave the call as it was.
ToolCall apply_updated_input(const ToolCall& call, const Json& updated, std::string_view project) {
  ToolCall out = call;
  if (!updated.is_object()) return out;
  const std::string& n = call.name;
  if (n == "bash" || n == "write") {
    if (const std::string* t = text_of(updated, n == "bash" ? "command" : "content")) out.body = *t;
  } else if (n == "edit") {
    const std::string* o = text_of(updated, "old_string");
    const std::string* w = text_of(updated, "new_string");
    // Both strings must be present, and the pair replaces the whole list: two edits become one.
    if (o && w) out.edits = {tools::EditPair{*o, *w}};
  } else if (n == "fetch") {
    if (const std::string* t = text_of(updated, "url")) out.attrs["url"] = *t;
  } else if (n == "search") {
    // Setting the attribute is enough, since tool_input_json prefers a non-empty query to the
    // body.
    if (const std::string* t = text_of(updated, "query")) out.attrs["query"] = *t;
  }
  if (const std::string* file = text_of(updated, "file_path")) {
    std::string_view rest = *file;
    std::string prefix = std::string(project) + "/";
    // The call keeps a project-relative path. The slash in the prefix stops a sibling folder such
    // as "p2" from matching project "p".
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    // A path that does not resolve inside the project is ignored and the old one stays. This step
    // applies to every tool, not just those with a branch above.
    if (resolve_in_folder(project, rest)) out.attrs["path"] = std::string(rest);
  }
  return out;
}

}  // namespace velk::code::hooks
