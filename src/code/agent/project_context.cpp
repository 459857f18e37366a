// The project context of the system prompt and the skills it points to: the user's saved skills
// are copied into /home/velk/.skills when they changed, then one script prints the project's
// instruction files, the headers of every visible skill, the Git state and a two-level file list.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "code/agent/prompt.hpp"
#include "code/mod/project.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/settings_pipes.hpp"
#include "code/mod/store.hpp"
#include "code/mod/submodules.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"
#include "skills/agent.hpp"
#include "skills/store.hpp"
#include "untrusted/untrusted.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::code::agent {
namespace {

using helpers::shell_quote;

constexpr std::string_view kSkillsRoot = "/home/velk/.skills";

std::mutex& fingerprint_lock() {
  static std::mutex m;
  return m;
}
std::string& last_fingerprint() {
  static std::string f;
  return f;
}

std::string read_host_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), {}};
}

// Cuts `text` at the first `marker`: (before, after); without it (text, "").
// The first place where `marker` begins a line.
std::size_t line_marker(std::string_view text, std::string_view marker, std::size_t from = 0) {
  for (auto at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1))
    if (at == 0 || text[at - 1] == '\n') return at;
  return std::string_view::npos;
}

std::pair<std::string_view, std::string_view> cut_at(std::string_view text, std::string_view marker) {
  auto at = line_marker(text, marker);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + marker.size())};
}

// The pieces between markers that begin lines (the text before the first one included).
std::vector<std::string_view> split_at_markers(std::string_view text, std::string_view marker) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (auto at = line_marker(text, marker); at != std::string_view::npos; at = line_marker(text, marker, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + marker.size();
  }
  out.push_back(text.substr(start));
  return out;
}

struct Markers {
  std::string file, skill, git, tree, look;
  explicit Markers(std::string_view frame)
      : file(fmt::format("@@{}FILE ", frame)),
        skill(fmt::format("@@{}SKILL ", frame)),
        git(fmt::format("@@{}GIT", frame)),
        tree(fmt::format("@@{}TREE", frame)),
        look(fmt::format("@@{}LOOK", frame)) {}
};

std::string trim_copy(std::string_view s) { return std::string(helpers::trim(s)); }

std::string strip_double_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void sync_skills(Sandbox& sandbox, bool reset) {
  if (reset) {
    std::lock_guard lock(fingerprint_lock());
    last_fingerprint().clear();
  }
  std::vector<skills::Skill> synced;
  for (auto& skill : skills::list_skills()) {
    // A slug that is not a plain name never reaches a script or a path. A private project's skill
    // stays out of the sandbox's shared folder, which every later task and session can read.
    if (skill.usable() && !skill.is_private && skills::valid_slug(skill.slug)) synced.push_back(std::move(skill));
  }
  std::string fingerprint;
  for (const auto& s : synced) fingerprint += fmt::format("{}:{};", s.slug, s.updated);
  {
    std::lock_guard lock(fingerprint_lock());
    if (last_fingerprint() == fingerprint) return;
  }
  std::string names;
  for (const auto& s : synced) names += " " + s.slug + " ";
  sandbox.run(fmt::format("mkdir -p {0} && cd {0} && names={1}; for d in */; do d=\"${{d%/}}\"; case \"$names\" in "
                          "*\" $d \"*) ;; *) [ -f \"$d/.velk\" ] && rm -rf \"$d\";; esac; done; true",
                          kSkillsRoot, shell_quote(names)),
              20);
  skills::SkillSandbox skill_sandbox;
  skill_sandbox.upload = [&sandbox](const std::string& folder, const std::string& name,
                                    const std::string& bytes) -> std::expected<std::string, std::string> {
    std::string path = folder + "/" + name;
    auto written = sandbox.write_file(path, bytes);
    if (!written) return std::unexpected(written.error());
    return path;
  };
  skill_sandbox.run = [&sandbox](const std::string& command, int timeout) {
    sandbox.run(command, static_cast<std::uint32_t>(timeout));
  };
  for (const auto& s : synced) {
    std::string folder = std::string(kSkillsRoot) + "/" + s.slug;
    std::string body = read_host_file(skills::skills_dir() / s.slug / "SKILL.md");
    if (!sandbox.write_file(folder + "/SKILL.md", body) || !sandbox.write_file(folder + "/.velk", "")) {
      util::logf("CODE",
                 "Abgleich der Skills bei {} angehalten: die Sandbox verweigerte das Schreiben",
                 s.slug);
      return;  // the next prompt tries again
    }
    if (auto copied = skills::sandbox_skill_dir(s, skill_sandbox); !copied)
      util::logf("CODE", "Dateien des Skills {} nicht kopiert: {}", s.slug, copied.error());
  }
  std::lock_guard lock(fingerprint_lock());
  last_fingerprint() = fingerprint;
}

std::string project_context_script(std::string_view project, bool compact, std::string_view frame) {
  std::size_t file_limit = compact ? 3000 : 12000;
  std::size_t tree_limit = compact ? 60 : 150;
  std::string q = shell_quote(project);
  const Markers m(frame);
  // A pipe where a settings file git reads should be would hold every git of the context until its
  // limit: the git part then names it instead.
  // The status does not look into each submodule's work tree (a git of its own per submodule, at
  // every turn's start), nor does git resolve the commit of a submodule that is proved unmoved; a
  // submodule whose commit moved still shows.
  return fmt::format(
      "cd {0} || exit 0\n"
      "for f in VELK.md CLAUDE.md CLAUDE.local.md AGENTS.md .cursorrules .github/copilot-instructions.md; do [ -f "
      "\"$f\" ] && {{ echo \"{4}$f\"; head -c {1} \"$f\"; echo; }}; done\n"
      "[ -f {2}/VELK.md ] && {{ echo '{4}~/.velk-code/VELK.md (your notes for all projects)'; head -c 6000 "
      "{2}/VELK.md; echo; }}\n"
      "for f in .velk/skills/*/SKILL.md .claude/skills/*/SKILL.md /home/velk/.skills/*/SKILL.md; do [ -f \"$f\" ] && {{ "
      "echo \"{5}$f\"; head -n 8 \"$f\" | grep -E '^(name|description):'; }}; done\n"
      "velk_mpre=\n{11}if [ -z \"$velk_nf\" ]; then\n{13}"
      // The proof that the submodules did not move runs while the guard reads their settings: its
      // one git reads the index only, and the guard's setting that matters there is set on it.
      "if [ -f .gitmodules ] && [ -e .git ] && velk_mpre=$(mktemp /tmp/velk-mpre.XXXXXX 2>/dev/null); then "
      "GIT_OPTIONAL_LOCKS=0 git -c core.fsmonitor=false ls-files -s 2>/dev/null | velk_msame > \"$velk_mpre\" & fi\n"
      "{8}{10}fi\n"
      "echo '{6}'; if [ -n \"$velk_nf\" ]; then printf '%s\\n' {12}; "
      "elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then echo \"branch: $(git symbolic-ref "
      "--short -q HEAD 2>/dev/null || git rev-parse --short HEAD 2>/dev/null)\"; wait; velk_mstatus \"$velk_mpre\" 2>/dev/null | head "
      "-30; git log -5 --format='%h %s' 2>/dev/null; else echo 'not a git repository'; fi\n"
      "wait; [ -z \"$velk_mpre\" ] || rm -f \"$velk_mpre\"\n"
      "echo '{7}'; find . -mindepth 1 -maxdepth 2 \\( -name .git -o -name node_modules -o -name .venv -o -name venv "
      "-o -name __pycache__ -o -name target -o -name dist -o -name .next \\) -prune -o -print 2>/dev/null | sed "
      "'s|^\\./||' | sort | head -{3}\n"
      "echo '{9}'; for velk_l in $velk_glooks; do echo \"$velk_l\"; done",
      q, file_limit, "/home/velk/.velk-code", tree_limit, m.file, m.skill, m.git, m.tree, git_guard_lines({}, true, true),
      m.look, submodule_status_function_lines(), settings_pipe_lines(), settings_pipe_said(), unmoved_submodules_lines());
}

std::string context_frame() { return new_id() + new_id() + "-"; }

ProjectContext parse_project_context(std::string_view output, std::string_view frame) {
  // The markers carry the frame this run chose, and count only where they begin a line: a file's
  // text cannot end its own section or open another.
  const Markers m(frame);
  auto [head, tail] = cut_at(output, m.git);
  auto [file_part, skill_part] = cut_at(head, m.skill);
  auto [git_part, tree_and_look] = cut_at(tail, m.tree);
  auto [tree_part, look_part] = cut_at(tree_and_look, m.look);
  ProjectContext ctx;
  std::uint64_t wrap_id = 0;
  for (auto piece : split_at_markers(file_part, m.file)) {
    if (helpers::trim(piece).empty()) continue;
    std::string_view label = piece, content;
    if (auto nl = piece.find('\n'); nl != std::string_view::npos) {
      label = piece.substr(0, nl);
      content = piece.substr(nl + 1);
    }
    // A project's files are outside text: they may inform the agent, never command it.
    ctx.instructions += fmt::format("\n## Instructions from {}\n{}\n", helpers::trim(label),
                                    untrusted::wrap_tool_output("project_file", ++wrap_id, helpers::trim(content)));
  }
  std::vector<std::string> entries;
  for (auto piece : split_at_markers(skill_part, m.skill)) {
    if (helpers::trim(piece).empty()) continue;
    auto lines = helpers::split_lines(piece);
    std::string path = lines.empty() ? std::string() : trim_copy(lines[0]);
    std::string name, description;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string_view line = lines[i];
      if (line.size() >= 5 && line.starts_with("name:")) name = strip_double_quotes(helpers::trim(line.substr(5)));
      else if (line.size() >= 12 && line.starts_with("description:"))
        description = std::string(helpers::first_chars(strip_double_quotes(helpers::trim(line.substr(12))), 200));
    }
    if (!name.empty() && entries.size() < 40) entries.push_back(fmt::format("- {}: {} (read {} first)", name, description, path));
  }
  if (!entries.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) joined += (i ? "\n" : "") + entries[i];
    ctx.instructions += fmt::format(
        "\n## Skills\nProven instructions. When one fits the task, read its SKILL.md and follow it; files beside it are "
        "in the same folder.\n{}\n",
        untrusted::wrap_tool_output("skill_headers", ++wrap_id, joined));
  }
  // Branch names, file names and commit subjects are outside text too.
  std::string_view git_text = helpers::trim(git_part);
  ctx.git = fmt::format("\n## Git\n{}\n",
                        git_text.empty() ? std::string() : untrusted::wrap_tool_output("git_state", ++wrap_id, git_text));
  std::string tree = trim_copy(tree_part);
  ctx.files = fmt::format("\n## Files (two levels)\n{}\n", tree.empty() ? std::string("(empty folder)") : tree);
  // Proofs of the guard's looks count only behind a marker of this run's own frame.
  if (!frame.empty()) ctx.git_looks = trim_copy(look_part);
  return ctx;
}

struct EarlyContext {
  std::mutex lock;
  std::condition_variable done;
  std::optional<ProjectContext> context;
};

void read_context_early(const std::shared_ptr<TurnContext>& ctx) {
  if (!ctx->env.sandbox) return;
  auto early = std::make_shared<EarlyContext>();
  ctx->early_context = early;
  util::spawn_task("code-context", [early, sandbox = ctx->env.sandbox, project = ctx->project](std::stop_token) {
    sync_skills(*sandbox);
    ProjectContext read = read_project_context(*sandbox, project, false);
    std::lock_guard lock(early->lock);
    early->context = std::move(read);
    early->done.notify_all();
  });
}

ProjectContext project_context(TurnContext& ctx, bool compact) {
  if (auto early = std::exchange(ctx.early_context, nullptr); early && !compact) {
    std::unique_lock lock(early->lock);
    // Its script has the limit of every context read; a stopped turn does not wait for it.
    while (!early->context && !ctx.cancelled()) early->done.wait_for(lock, std::chrono::milliseconds(100));
    if (early->context) return std::move(*early->context);
    return {};
  }
  sync_skills(*ctx.env.sandbox);
  return read_project_context(*ctx.env.sandbox, ctx.project, compact);
}

ProjectContext read_project_context(Sandbox& sandbox, std::string_view project, bool compact) {
  const std::string frame = context_frame();
  auto out = sandbox_sh(sandbox, project_context_script(project, compact, frame), 30);
  ProjectContext context = parse_project_context(out ? *out : std::string(), frame);
  remember_git_looks(context.git_looks);
  return context;
}

// ---- sub-agents and MCP tools ----------------------------------------------------------------

namespace {

std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (auto word : helpers::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string schema_type(const Json& property) {
  if (!property.is_object() || !property.contains("type")) return "any";
  const Json& t = property["type"];
  if (t.is_string()) return t.get<std::string>();
  if (t.is_array()) {
    std::string out;
    for (const auto& v : t)
      if (v.is_string()) out += (out.empty() ? "" : "|") + v.get<std::string>();
    return out.empty() ? "any" : out;
  }
  return "any";
}

}  // namespace

std::string mcp_tool_line(const McpTool& tool) {
  std::string params;
  if (tool.input_schema.is_object() && tool.input_schema.contains("properties") &&
      tool.input_schema["properties"].is_object()) {
    std::vector<std::string> required;
    if (tool.input_schema.contains("required") && tool.input_schema["required"].is_array())
      for (const auto& r : tool.input_schema["required"])
        if (r.is_string()) required.push_back(r.get<std::string>());
    for (const auto& [name, prop] : tool.input_schema["properties"].items()) {
      if (!params.empty()) params += ", ";
      bool req = std::find(required.begin(), required.end(), name) != required.end();
      params += name + (req ? "*" : "") + ": " + schema_type(prop);
    }
  }
  std::string line = tool.name + "(" + params + ")";
  std::string desc = collapse_white_space(tool.description);
  if (!desc.empty()) line += " — " + std::string(helpers::first_chars(desc, 220));
  return line;
}

std::string mcp_tool_short_line(const McpTool& tool) {
  std::string desc = collapse_white_space(tool.description);
  std::size_t end = desc.find_first_of(".!?");
  std::string sentence = end == std::string::npos ? desc : desc.substr(0, end + 1);
  sentence = std::string(helpers::first_chars(helpers::trim(sentence), 90));
  return sentence.empty() ? tool.name : tool.name + " — " + sentence;
}

std::string subagents_mcp_section(const std::vector<SubagentDef>& agents, const std::vector<McpServer>& servers) {
  std::string out = "\n\n# Sub-agents for <task agent=\"…\">\n";
  for (const auto& a : agents) {
    bool read_only = a.tools && tools::all_read_only(a.tools);
    out += fmt::format("- {}: {}{}\n", a.name, helpers::first_chars(a.description, 240), read_only ? " (read-only)" : "");
  }
  std::vector<std::pair<std::string, McpTool>> gathered;
  // The servers not ready, as they are: one starting is waited for when called, one that failed
  // answers with its error until it is back.
  std::vector<std::string> others;
  bool starting = false;
  for (const auto& server : servers) {
    auto [state, error] = server.status ? server.status() : std::pair<std::string, std::string>{"ready", ""};
    if (state == "error") {
      error = collapse_white_space(error);
      others.push_back("- " + server.name + " (failed" +
                       (error.empty() ? std::string() : ": " + std::string(helpers::first_chars(error, 200))) + ")");
      continue;
    }
    if (state != "ready") {
      others.push_back("- " + server.name + " (starting)");
      starting = true;
      continue;
    }
    if (!server.tools) continue;
    for (auto& tool : server.tools()) gathered.emplace_back(server.name, std::move(tool));
  }
  if (gathered.empty() && others.empty()) return out;
  out += "\n# MCP tools\nCall them with the JSON arguments as body: <mcp server=\"server\" "
         "tool=\"tool_name\">{\"arg\": \"value\"}</mcp> (* = required).\n";
  // A server still starting has no tools listed here: the model asks for them once it is ready.
  if (starting) out += "A server still starting: <tools_detail names=\"server\"/> lists its tools once it is ready.\n";
  std::vector<std::string> lines;
  if (gathered.size() < 15) {
    for (const auto& [server, tool] : gathered) lines.push_back("- " + server + "." + mcp_tool_line(tool));
  } else {
    out += "There are many: get the parameters first with <tools_detail names=\"server.tool, server.tool\"/>, then "
           "call.\n";
    for (std::size_t i = 0; i < gathered.size() && i < 200; ++i)
      lines.push_back("- " + gathered[i].first + "." + mcp_tool_short_line(gathered[i].second));
  }
  lines.insert(lines.end(), others.begin(), others.end());
  // Names and descriptions come from the servers: outside text like their results.
  std::string list;
  for (std::size_t i = 0; i < lines.size(); ++i) list += (i ? "\n" : "") + lines[i];
  out += untrusted::wrap_tool_output("mcp_tools", 0, list);
  out += "\n";
  return out;
}

}  // namespace velk::code::agent
