/*
 * Turns Markdown agent definitions into AgentDef records and merges them with two built-in ones.
 * load_agent_sets runs one shell script in the sandbox that prints the definition files behind
 * marker lines. agent_sets_from_output cuts that text apart, hands each piece to parse_agent and
 * sorts the results into shared and project sets. merge_agents then asks its caller which project
 * definitions may replace shared ones of the same name.
 */
#include "code/subagents/subagents.hpp"

#include <algorithm>
#include <charconv>

#include "code/mod/paths.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "code/tools/labels.hpp"
#include "code/tools/lines.hpp"
#include "code/tools/tool_call.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/output_decode.hpp"
#include "code/subagents/allowed_tools.hpp"

namespace velk::code::subagents {
namespace {

// Quotes need not pair up: a run of either kind goes from both ends.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Takes decimal digits up to 255 with at most one plus sign: "2" and "+7" pass, while "", "-1",
// "2x" and "300" fail. from_chars accepts no plus sign, so it is removed first.
bool small_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit run too long for unsigned sets the error code instead of wrapping, so it is refused as
  // well.
  return ec == std::errc() && end == text.data() + text.size() && value <= 255;
}

// Leaves the model untouched when the value fits neither form. "openai/gpt-4o:free" has a colon,
// but no number before it, and so keeps the empty default.
void apply_model(std::string& model, std::string_view value) {
  auto colon = value.find(':');
  if (colon != std::string_view::npos && small_number(value.substr(0, colon))) {
    // Stored as written; only the four plain names below are lowered.
    model = std::string(value);
    return;
  }
  std::string lower = helpers::to_lower(value);
  if (lower == "opus" || lower == "haiku" || lower == "sonnet" || lower == "inherit") model = lower;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& names) {
  to.insert(to.end(), names.begin(), names.end());
}

}  // namespace

std::vector<AgentDef> builtin_agents() {
  AgentDef explore{"explore",
                   std::string(i18n::pick(
                       "Read-only research: finds files, reads code and answers questions about the codebase (fast, "
                       "several can run in parallel).",
                       "Nur lesende Recherche: findet Dateien, liest Code und beantwortet Fragen zur Codebasis (schnell, "
                       "mehrere laufen parallel).",
                       "Investigación de solo lectura: encuentra archivos, lee código y responde preguntas sobre el "
                       "proyecto (rápido, varios en paralelo).")),
                   "You are a research sub-agent. You only look, you never change anything. Investigate the question "
                   "in the project and report back a precise, compact answer: the relevant files with `path:line`, "
                   "what they do, and the facts the main agent needs.",
                   "",
                   "",
                   std::vector<std::string>{"read", "list", "glob", "grep", "fetch", "search", "bash_ro"}};
  // The missing tool list means unrestricted, which is not the same as an empty list.
  AgentDef general{"general",
                   std::string(i18n::pick(
                       "General-purpose: does a self-contained part of the work on its own, including changes and "
                       "commands.",
                       "Allgemein: erledigt einen abgeschlossenen Teil der Arbeit selbstständig, auch mit Änderungen und "
                       "Befehlen.",
                       "General: hace por su cuenta una parte cerrada del trabajo, también con cambios y comandos.")),
                   "You are a sub-agent for one self-contained part of a larger task. Do it completely (research, "
                   "change, verify), then report what you did and found, with `path:line` references.",
                   "",
                   "",
                   std::nullopt};
  return {explore, general};
}

// Tries special spellings first, then the agent's own names, then the general table. One written
// name may widen to several tools, and an unknown one gives an empty list that callers can append
// without effect.
std::vector<std::string> tool_names(std::string_view name) {
  std::string_view n = helpers::trim(name);
  // Brackets count as edges because "[Read, Grep]" arrives here cut at its comma, as "[Read" and
  // "Grep]".
  auto edge = [](char c) { return c == '"' || c == '\'' || c == '[' || c == ']'; };
  while (!n.empty() && edge(n.front())) n.remove_prefix(1);
  while (!n.empty() && edge(n.back())) n.remove_suffix(1);
  n = helpers::trim(n);
  if (n.empty()) return {};
  std::string lower = helpers::to_lower(n);
  if (lower == "mcp" || n.starts_with("mcp__")) return {"mcp"};
  if (lower == "bash") return {"bash", "bash_output", "kill"};
  if (lower == "edit" || lower == "multiedit" || lower == "notebookedit") return {"edit", "patch"};
  if (lower == "write") return {"write"};
  if (lower == "patch") return {"patch"};
  if (lower == "webfetch") return {"fetch"};
  if (lower == "websearch") return {"search"};
  // The code agent's own names as saved (bash_ro among them, which no tool call is named).
  const auto own = tools::code_tool_names();
  // Compares the name as written, not lowered; other spellings go on to the table below.
  if (std::find(own.begin(), own.end(), n) != own.end()) return {std::string(n)};
  if (auto canonical = tools::tool_name_table(lower)) return {std::string(*canonical)};
  return {};
}

std::optional<AgentDef> parse_agent(std::string_view default_name, std::string_view raw, std::string_view source) {
  std::string text = util::lossy_utf8(raw);
  if (!text.starts_with("---")) return std::nullopt;
  // Starting at offset 3 lets an empty block, "---" directly followed by another "---" line, close
  // as well.
  auto close = text.find("\n---", 3);
  if (close == std::string::npos) return std::nullopt;
  std::size_t body = close + 4;
  while (body < text.size() && (text[body] == '\n' || text[body] == '\r' || text[body] == '-')) ++body;
  // The name passed in stands until a non-empty name key replaces it.
  AgentDef def{std::string(default_name), "", std::string(helpers::trim(std::string_view(text).substr(body))), "",
               std::string(source), std::nullopt};
  std::vector<std::string> listed, refused;
  // given tells an empty list from no list: "tools: []" sets it and ends as an empty list, while a
  // missing key leaves tools unset and the agent unrestricted.
  bool given = false, block = false;
  for (std::string_view line : helpers::split_lines(std::string_view(text).substr(3, close - 3))) {
    // Indentation matters only below an empty tools key; elsewhere an indented line is read like
    // any other key.
    bool indented = block && !line.empty() && (line.front() == ' ' || line.front() == '\t');
    std::string_view t = helpers::trim(line);
    // Skipped before block is touched, so a blank or comment line does not end a tool list.
    if (t.empty() || t.starts_with('#')) continue;
    if (indented) {
      if (t.starts_with("- ")) {
        append(listed, tool_names(t.substr(2)));
        given = true;
      } else if (auto colon = t.find(':'); colon != std::string_view::npos) {
        // Only false has an effect: "Write: false" collects a refusal, "Read: true" changes
        // nothing.
        if (helpers::trim(t.substr(colon + 1)) == "false") append(refused, tool_names(t.substr(0, colon)));
      }
      continue;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) {
      block = false;
      continue;
    }
    std::string_view key = helpers::trim(t.substr(0, colon));
    std::string_view value = strip_quotes(helpers::trim(t.substr(colon + 1)));
    block = false;
    if (key == "name") {
      if (!value.empty()) def.name = std::string(value);
    } else if (key == "description") {
      def.description = std::string(value);
    } else if (key == "model") {
      apply_model(def.model, value);
    } else if (key == "mode") {
      if (value == "primary") return std::nullopt;
    } else if (key == "tools") {
      if (value.empty()) {
        // given stays unset until a list item is seen, so a bare tools key restricts nothing.
        block = true;
      } else {
        for (std::string_view piece : helpers::split_on(value, ",")) append(listed, tool_names(piece));
        given = true;
      }
    }
  }
  // Listed names win over refusals when a block holds both.
  if (given) {
    std::vector<std::string> collapsed;
    for (const std::string& n : listed) {
      // Folds neighbours only: read, read, grep, read becomes read, grep, read.
      if (collapsed.empty() || collapsed.back() != n) collapsed.push_back(n);
    }
    def.tools = std::move(collapsed);
  } else if (!refused.empty()) {
    std::vector<std::string> allowed;
    // Refusals alone are turned into the list of what remains. Refusing Write leaves 18 of the
    // twenty names, as task is missing too.
    for (auto n : code::subagents::allowed_tools(refused)) allowed.emplace_back(n);
    def.tools = std::move(allowed);
  }
  // Checked last, because a plain name key can still rescue a file whose own name holds a blank.
  if (!is_plain_name(def.name)) return std::nullopt;
  return def;
}

std::string agents_script(std::string_view project) {
  std::string q = helpers::shell_quote(project);
  // The patterns stay outside the quotes so that the shell expands them; one without a match stays
  // literal and fails the -f test. Folder order sets precedence, since a later accepted definition
  // replaces an earlier one of the same name. The final true keeps the exit status at zero.
  return "for f in " + std::string(kUserConfigDir) + "/agents/*.md " + q + "/.claude/agents/*.md " + q +
         "/.opencode/agent/*.md " + q + "/.opencode/agents/*.md " + q +
         "/.velk/agents/*.md; do [ -f \"$f\" ] || continue; echo \"@@AGENT $f\"; head -c 20000 \"$f\"; echo; done; true";
}

AgentSets agent_sets_from_output(std::string_view output, std::string_view project) {
  AgentSets sets{builtin_agents(), {}};
  // The closing slash keeps a sibling such as /code/p2 from counting as part of /code/p.
  std::string prefix = std::string(project) + "/";
  for (std::string_view piece : helpers::split_on(output, "@@AGENT ")) {
    if (helpers::trim(piece).empty()) continue;
    // Without a line break the whole piece becomes the path and the text is empty, which
    // parse_agent refuses.
    auto nl = piece.find('\n');
    std::string path(helpers::trim(piece.substr(0, nl)));
    std::string_view text = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    std::string_view name = path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    while (name.ends_with(".md")) name.remove_suffix(3);
    bool own = path.starts_with(prefix);
    // A file at <project>/.claude/agents/helper.md gets the default name helper and the source
    // .claude/agents/helper.md.
    auto def = parse_agent(name, text, own ? std::string_view(path).substr(prefix.size()) : std::string_view(path));
    if (!def) continue;
    if (own) {
      // Same-named project definitions are all kept, as the one that counts depends on what the
      // caller of merge_agents accepts.
      sets.project.push_back(std::move(*def));
      continue;
    }
    // Erasing and appending moves a replaced name to the end of the list.
    std::erase_if(sets.shared, [&](const AgentDef& a) { return a.name == def->name; });
    sets.shared.push_back(std::move(*def));
  }
  return sets;
}

AgentSets load_agent_sets(Sandbox& sandbox, std::string_view project) {
  auto output = sandbox_sh(sandbox, agents_script(project), 15);
  return agent_sets_from_output(output ? *output : std::string(), project);
}

std::vector<AgentDef> merge_agents(const AgentSets& sets, const std::function<bool(const AgentDef&)>& accept) {
  std::vector<AgentDef> result = sets.shared;
  for (const AgentDef& def : sets.project) {
    // An empty function admits nothing. The test comes before the erase, so a refused definition
    // never removes the one it would have replaced.
    if (!accept || !accept(def)) continue;
    std::erase_if(result, [&](const AgentDef& a) { return a.name == def.name; });
    result.push_back(def);
  }
  return result;
}

// The source is not passed on, so the key does not depend on where the file lies.
std::string trust_key(const AgentDef& a) { return agent_trust_key(a.name, a.description, a.model, a.tools, a.prompt); }

bool all_read_only(const AgentDef& agent) {
  const auto& reading = tools::read_only_tool_names();
  // Without a list every tool is open, so the agent can't count as read-only.
  if (!agent.tools) return false;
  return std::all_of(agent.tools->begin(), agent.tools->end(), [&reading](const std::string& t) {
    return std::find(reading.begin(), reading.end(), t) != reading.end();
  });
}

json::Json agent_entry(const AgentDef& a) {
  return json::Json{{"name", a.name},
                    {"description", a.description},
                    {"source", a.source},
                    {"read_only", all_read_only(a)},
                    {"tools", a.tools ? json::Json(*a.tools) : json::Json(nullptr)},
                    {"model", a.model},
                    {"prompt", a.prompt}};
}

}  // namespace velk::code::subagents
