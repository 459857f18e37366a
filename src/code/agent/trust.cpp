/*
 * Decides which of the things a project folder brings along may take effect: hooks, verify
 * recipes, permission rules, MCP servers and sub-agents. Each becomes an item with a key made from
 * its content, and the folder's trust entry lists the keys accepted and refused.
 * apply_folder_trust drives the rest: it gathers the items, puts the undecided ones to the user in
 * a single question, stores the answer, and then strips from the turn's configuration what was not
 * accepted. Since the keys follow the content, an item whose key changes counts as undecided
 * again.
 */
#include "code/agent/trust.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <future>

#include "code/hooks/hooks.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"

namespace velk::code::agent {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// The command, environment, address and headers go into the key beside the name, so an answer is
// tied to the server's definition and not just to what it is called.
std::string mcp_trust_key(const McpServerConfig& s) {
  return code::mcp_trust_key(s.name, s.command, s.env, s.url, s.headers);
}

// The prompt and tools are part of the key as well, as they determine what the sub-agent is told
// and what it may use.
std::string agent_trust_key(const SubagentDef& a) {
  return code::agent_trust_key(a.name, a.description, a.model, a.tools, a.prompt);
}

// Hooks, recipes and rules give at most one item each, covering the whole set, while servers and
// sub-agents give one item apiece. A change in one recipe thus reopens the question for all
// recipes, but a new server leaves the answers for the others standing.
std::vector<TrustItem> trust_items(const ProjectConfig& config, const std::vector<McpServerConfig>& servers,
                                   const std::vector<SubagentDef>& project_agents) {
  std::vector<TrustItem> items;
  if (hooks::holds_hooks(config.hooks)) items.push_back({hooks_trust_key(config.hooks), "", "hooks"});
  if (!config.recipes.empty()) items.push_back({"verify:" + trust_digest(write_recipes(config.recipes)), "", "verify"});
  // Both lists share one key, because they are accepted and cleared together.
  if (!config.allow.empty() || !config.permissions_allow.empty())
    items.push_back({"rules:" + trust_digest(trust_list_text(config.allow) + "|" + trust_list_text(config.permissions_allow)), "",
                     "rules"});
  for (const auto& s : servers) {
    std::string what;
    // The label shows what would be started: the command's words joined by spaces, or the address
    // for a server without a command. The command demo, --fast reads "demo --fast", cut at 120
    // characters.
    for (const auto& w : s.command) what += (what.empty() ? "" : " ") + w;
    if (what.empty()) what = s.url;
    items.push_back({mcp_trust_key(s), s.name + " (" + llm_client::truncate_chars(what, 120) + ")", "mcp"});
  }
  for (const auto& a : project_agents) {
    // A definition that takes a built-in's place says so: the main agent hands it work by default.
    bool builtin = a.name == "explore" || a.name == "general";
    std::string label = builtin ? a.name + " (" +
                                      std::string(i18n::pick("replaces the built-in", "ersetzt den eingebauten",
                                                             "sustituye al integrado")) +
                                      ")"
                                : a.name;
    items.push_back({agent_trust_key(a), label, "agents"});
  }
  return items;
}

// Returns the items with no answer yet. With accepted keys A and refused keys B, items A, B and C
// leave C, so a refusal is not asked about again.
std::vector<TrustItem> pending_trust_items(TrustEntry& entry, const std::vector<TrustItem>& items) {
  // An entry marked for adoption accepts what the folder holds at this moment, without a question.
  // The mark is cleared in the same step, so items that turn up later are asked about; the caller
  // has to store the changed entry for this to last.
  if (entry.adopt) {
    entry.adopt = false;
    for (const auto& i : items)
      if (!contains(entry.ok, i.key)) entry.ok.push_back(i.key);
  }
  std::vector<TrustItem> pending;
  for (const auto& i : items)
    if (!contains(entry.ok, i.key) && !contains(entry.no, i.key)) pending.push_back(i);
  return pending;
}

// Puts one question for all pending items into the session and blocks the turn until it is
// answered. The answer covers the whole list; single items cannot be accepted separately.
bool trust_prompt(TurnContext& ctx, const std::vector<TrustItem>& pending) {
  auto has = [&](std::string_view cat) {
    return std::any_of(pending.begin(), pending.end(), [&](const TrustItem& i) { return i.category == cat; });
  };
  std::vector<std::string> parts;
  if (has("hooks"))
    parts.emplace_back(i18n::pick("hooks (commands at every step)", "Hooks (Befehle bei jedem Schritt)",
                                  "hooks (comandos en cada paso)"));
  if (has("verify"))
    parts.emplace_back(i18n::pick("verify recipes (commands after each turn with changes)",
                                  "Prüfrezepte (Befehle nach jedem Durchgang mit Änderungen)",
                                  "recetas de comprobación (comandos tras cada turno con cambios)"));
  if (has("rules"))
    parts.emplace_back(i18n::pick("rules that allow commands without asking",
                                  "Regeln, die Befehle ohne Rückfrage erlauben", "reglas que permiten comandos sin preguntar"));
  // Servers and sub-agents are listed by label, as they are separate things with names. The three
  // categories above are described by their kind alone.
  if (has("mcp")) {
    std::string labels;
    for (const auto& i : pending)
      if (i.category == "mcp") labels += (labels.empty() ? "" : ", ") + i.label;
    parts.push_back(std::string(i18n::pick("MCP servers (programs that start with it)", "MCP-Server (Programme, die mitstarten)",
                                           "servidores MCP (programas que se inician)")) +
                    ": " + labels);
  }
  if (has("agents")) {
    std::string labels;
    for (const auto& i : pending)
      if (i.category == "agents") labels += (labels.empty() ? "" : ", ") + i.label;
    parts.push_back(std::string(i18n::pick("sub-agents (instructions for helper agents)",
                                           "Sub-Agenten (Anweisungen für Hilfsagenten)",
                                           "subagentes (instrucciones para agentes auxiliares)")) +
                    ": " + labels);
  }
  std::string list;
  for (const auto& p : parts) list += (list.empty() ? "" : ", ") + p;
  std::string body = fmt::format(
      fmt::runtime(i18n::pick("This folder brings its own {}. Only trust it if you know where it comes from – they run in "
                              "the sandbox with internet access.",
                              "Dieser Ordner bringt eigene {} mit. Vertraue ihm nur, wenn du weißt, woher er stammt – sie "
                              "laufen in der Sandbox mit Internetzugang.",
                              "Esta carpeta trae sus propios {}. Confía en ella solo si sabes de dónde viene: se ejecutan "
                              "en el sandbox con acceso a internet.")),
      list);
  Msg msg;
  msg.id = new_id();
  msg.kind = "tool";
  msg.tool = "trust";
  msg.state = "pending";
  msg.input = Json{{"body", body}, {"path", ctx.project}};
  msg.ts = now_ms();
  ctx.env.store.push_msg(ctx.session_id, msg);
  // The sending half goes to the live run, where the answer is delivered, and the receiving half
  // stays here. The request is registered before the question's status is sent out, so a quick
  // reply finds it waiting.
  std::promise<PendingAnswer> reply;
  auto future = reply.get_future();
  ctx.live->set_pending(PendingRequest{msg.id, std::move(reply)});
  set_status_text(*ctx.live, "permission");
  set_status_and_emit(ctx, i18n::pick("Trust this folder?", "Diesem Ordner vertrauen?", "¿Confiar en esta carpeta?"));
  auto answer = wait_for_answer(*ctx.live, future);
  set_status_text(*ctx.live, "running");
  // "allow" and "always" mean the same here, as the decision is stored for the folder either way.
  // Any other decision, or a wait that ends without an answer, counts as not trusted.
  bool trusted = answer && (answer->decision == "allow" || answer->decision == "always");
  msg.state = trusted ? "done" : "error";
  msg.output = trusted ? std::string(i18n::pick("Trusted.", "Vertraut.", "De confianza."))
                       : std::string(i18n::pick("Not trusted – its hooks, rules and MCP servers stay off.",
                                                "Nicht vertraut – Hooks, Regeln und MCP-Server bleiben aus.",
                                                "Sin confianza: hooks, reglas y servidores MCP quedan desactivados."));
  // Pushed a second time under the same id, now with the outcome in place of the pending state.
  ctx.env.store.push_msg(ctx.session_id, msg);
  return trusted;
}

// Leaves out servers the configuration disables by name. They are not asked about, and they cannot
// enter the trusted set that apply_folder_trust builds from this list.
std::vector<McpServerConfig> servers_needing_trust(TurnContext& ctx, const std::vector<McpServerConfig>& servers) {
  std::vector<McpServerConfig> out;
  for (const auto& s : servers)
    if (!contains(ctx.config.disabled_mcp, s.name)) out.push_back(s);
  return out;
}

// Begins with the shared sub-agents and lets an accepted project definition take the place of a
// shared one with the same name. If both define review and the project's key is not accepted, the
// shared review stays.
std::vector<SubagentDef> trusted_subagents(const SubagentSets& sets, const TrustEntry& entry) {
  std::vector<SubagentDef> list = sets.shared;
  for (const auto& a : sets.project) {
    if (!contains(entry.ok, agent_trust_key(a))) continue;
    // Removing the old definition before adding the new one keeps names from appearing twice.
    std::erase_if(list, [&](const SubagentDef& d) { return d.name == a.name; });
    list.push_back(a);
  }
  return list;
}

// Returns the names of the servers that may start and edits ctx in place for everything else. With
// ask false no question is put and sub-agents are neither loaded nor changed; undecided items are
// then treated as not trusted for this turn, without a refusal being recorded.
std::set<std::string> apply_folder_trust(TurnContext& ctx, bool ask) {
  std::vector<McpServerConfig> all_servers;
  if (ctx.env.services.mcp_config) all_servers = ctx.env.services.mcp_config(ctx.project);
  std::vector<McpServerConfig> servers = servers_needing_trust(ctx, all_servers);
  SubagentSets agents;
  if (ask && ctx.env.services.load_agents) {
    if (auto loaded = ctx.env.services.load_agents(ctx.project)) agents = std::move(*loaded);
  }
  std::vector<TrustItem> items = trust_items(ctx.config, servers, agents.project);
  TrustEntry entry = trust_entry_for(ctx.env.trust_file, ctx.project).value_or(TrustEntry{ctx.project, false, {}, {}});
  // Remembered here because pending_trust_items clears the flag, and the store below needs to
  // know.
  const bool was_adopted = entry.adopt;
  std::vector<TrustItem> pending = pending_trust_items(entry, items);
  if (!pending.empty() && ask) {
    // Asked in every permission mode: what a folder brings never runs on the mode's say-so.
    bool trusted = trust_prompt(ctx, pending);
    // A refusal is recorded just like an acceptance, which keeps the same items from being asked
    // about at the next turn.
    for (const auto& i : pending) (trusted ? entry.ok : entry.no).push_back(i.key);
  }
  // Without a question the entry can still have changed through adoption, and it must then be
  // saved or the folder would be adopted afresh next time, taking in whatever it holds by then.
  if (ask || was_adopted) store_trust_entry(ctx.env.trust_file, entry);
  auto category_trusted = [&](std::string_view cat) {
    // A category with no items counts as trusted, which is harmless as there is nothing to strip.
    return std::all_of(items.begin(), items.end(),
                       [&](const TrustItem& i) { return i.category != cat || contains(entry.ok, i.key); });
  };
  // Refused parts are removed from the turn's configuration itself, so later steps that read it
  // need no trust check of their own.
  if (!category_trusted("hooks")) ctx.config.hooks = Hooks{};
  if (!category_trusted("rules")) {
    ctx.config.allow.clear();
    ctx.config.permissions_allow.clear();
  }
  if (!category_trusted("verify")) ctx.config.recipes.clear();
  if (ask) ctx.agents = trusted_subagents(agents, entry);
  std::set<std::string> trusted_servers;
  for (const auto& s : servers)
    if (contains(entry.ok, mcp_trust_key(s)) && !contains(entry.no, mcp_trust_key(s))) trusted_servers.insert(s.name);
  return trusted_servers;
}

}  // namespace velk::code::agent
