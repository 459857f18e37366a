// The chat agent's MCP tools: mcp runs one tool of a connected server, mcp_detail shows the
// parameters of named tools. The servers come through the task's MCP seam.
#include <fmt/format.h>

#include "agent/dispatcher.hpp"
#include "agent/freedom.hpp"
#include "agent/run_state.hpp"
#include "agent/tool_keys.hpp"
#include "code/mcp/mcp.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"

namespace velk::agent {

namespace {

// The pointer leads into the server's own tool list. It dangles once settle replaces that server,
// so settle has to run first.
const McpTool* find_tool(const McpServer& server, std::string_view name) {
  for (const auto& t : server.tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The model named a server whose start is under way: its tools once it has ended (waited for
// briefly, once in the task); a server known to be down is taken as it is.
void settle(McpServer& server, TaskContext& ctx) {
  if (server.ready || server.failed || !ctx.mcp.await_server) return;
  // Only the caller's copy of the server is replaced. When no new state arrives, the copy stays as
  // it was.
  if (auto now = ctx.mcp.await_server(server.name, ctx.mcp_waits.until(server.name), ctx.stop)) server = std::move(*now);
}

// What mcp_detail answers for a server named alone: its tools, or why it has none yet.
std::string server_entry(const McpServer& server) {
  // Failure is tested before readiness, so a server that is down is not reported as still
  // starting.
  if (server.failed)
    return server.name + ": not connected" + (server.error.empty() ? std::string() : ": " + server.error);
  if (!server.ready) return server.name + ": still starting; ask again in a moment";
  std::vector<code::mcp::McpTool> tools;
  for (const auto& t : server.tools) tools.push_back({t.name, t.description, nullptr, t.read_only});
  return code::mcp::server_tool_list(server.name, tools) +
         "\nTheir parameters: mcp_detail: " + server.name + ".<tool>";
}

}  // namespace

// Long results keep their start and end. With 6500 characters the first 4000 and the last 2000
// stay, and the marker names the 500 left out.
std::string shorten_observation(std::string_view text) {
  std::size_t n = helpers::char_count(text);
  if (n <= 6000) return std::string(text);
  std::string_view head = helpers::first_chars(text, 4000);
  // Limits count characters while substr counts bytes. Using the size of the view from first_chars
  // keeps both cuts on character borders.
  std::string_view rest = text.substr(head.size());
  std::string_view tail = rest.substr(helpers::first_chars(rest, helpers::char_count(rest) - 2000).size());
  return fmt::format("{}\n…[{} characters truncated]…\n{}", head, n - 6000, tail);
}

// Each name gets its own entry, and an unknown server or tool does not stop the others, so the
// result counts as a success. Names beyond the twentieth are dropped without a message.
ToolOutcome mcp_detail(std::string_view input, TaskContext& ctx) {
  std::vector<std::string> pieces;
  std::string piece;
  auto flush = [&] {
    std::string t(helpers::trim(piece));
    if (!t.empty() && pieces.size() < 20) pieces.push_back(t);
    piece.clear();
  };
  for (char c : input) {
    if (c == ',' || c == '\n' || c == ' ') flush();
    else piece += c;
  }
  // The last name has no separator after it and would be lost without this call.
  flush();
  std::vector<McpServer> servers = ctx.mcp.servers();
  if (pieces.empty()) return {"Format: mcp_detail: <server>.<tool>, <server>.<tool>", false, std::nullopt};
  std::string out;
  for (const auto& p : pieces) {
    // Only the first dot separates, so a tool name may contain dots: "srv.a.b" is tool "a.b" on
    // "srv".
    auto dot = p.find('.');
    std::string server = p.substr(0, dot);
    std::string tool = dot == std::string::npos ? std::string() : p.substr(dot + 1);
    std::string entry;
    auto s = std::find_if(servers.begin(), servers.end(), [&](const McpServer& x) { return x.name == server; });
    if (s != servers.end()) settle(*s, ctx);
    if (s == servers.end()) {
      entry = p + ": no such server";
    } else if (dot == std::string::npos) {
      // The server alone: its tools, so that a server the prompt named as starting can be used.
      entry = server_entry(*s);
    } else if (find_tool(*s, tool)) {
      // Uses the same "<server>.<tool>" key as mcp_call, so a tool looked up here counts as shown
      // there.
      remember_tool_consent(ctx.chat, p, true);
      entry = ctx.mcp.tool_detail(server, tool);
    } else {
      entry = fmt::format("{}: no such tool on {}", p, server);
    }
    if (!out.empty()) out += "\n\n";
    out += entry;
  }
  return {out, true, std::nullopt};
}

ToolOutcome mcp_call(std::string_view input, TaskContext& ctx) {
  auto sep = input.find(":::");
  std::string_view name_part = sep == std::string_view::npos ? input : input.substr(0, sep);
  // Both a missing separator and an empty text behind it mean a call with an empty argument
  // object.
  std::string args_text(sep == std::string_view::npos ? std::string_view("{}") : helpers::trim(input.substr(sep + 3)));
  std::string name(helpers::trim(name_part));
  auto dot = name.find('.');
  if (dot == std::string::npos) return {"Format: <server>.<tool> ::: {json arguments}", false, std::nullopt};
  std::string server_part = name.substr(0, dot);
  std::string server(helpers::trim(server_part));
  std::string tool(helpers::trim(std::string_view(name).substr(dot + 1)));
  nlohmann::json args = nlohmann::json::object();
  if (!args_text.empty()) {
    try {
      args = nlohmann::json::parse(args_text);
    } catch (const std::exception& e) {
      return {std::string("The arguments are no JSON object: ") + e.what(), false, std::nullopt};
    }
  }
  std::vector<McpServer> servers = ctx.mcp.servers();
  auto s = std::find_if(servers.begin(), servers.end(), [&](const McpServer& x) { return x.name == server; });
  if (s == servers.end()) {
    std::string names;
    for (const auto& x : servers) names += (names.empty() ? "" : ", ") + x.name;
    return {fmt::format("Unknown MCP server '{}'. Available: {}", server_part, names.empty() ? "none" : names), false,
            std::nullopt};
  }
  // This must come before the tools are counted and searched, since a server that has just started
  // brings its list with it.
  settle(*s, ctx);
  std::string key = server + "." + tool;
  std::size_t total = 0;
  for (const auto& x : servers) total += x.tools.size();
  const McpTool* found = find_tool(*s, tool);
  auto shown = code::mcp::parameter_step(
      total, found != nullptr,
      [&] {
        // Answers true only while the key is not remembered for this chat, and records it at once.
        // A repeated call therefore counts as shown, until the key is dropped from the list.
        if (remember_tool_consent(ctx.chat, key, false)) return false;
        remember_tool_consent(ctx.chat, key, true);
        return true;
      },
      [&] { return ctx.mcp.tool_detail(server, tool); });
  // The parameters are returned in place of a result and the tool has not run; the model has to
  // send the call again.
  if (shown) return {std::move(*shown), false, std::nullopt, true};
  const std::string freedom = freedom_for_chat(ctx.agent.state().allowed_chats, ctx.chat, ctx.freedom);
  // The read-only mark is the server's own claim: it spares the question at "balanced", but never
  // at "careful", where every step that shares data with an outside service is confirmed.
  bool skip = freedom == "free" || (found && found->read_only && freedom != "careful");
  // A tool missing from the server's list has no read-only mark, so it needs a confirmation at
  // every level except "free".
  if (!skip) {
    std::string label(i18n::pick("Run the MCP tool", "Das MCP-Werkzeug ausführen:", "¿Ejecutar la herramienta MCP"));
    // The question shows at most 600 characters of the arguments, while the call gets all of them.
    // The replace handler keeps dump from throwing on invalid UTF-8.
    std::string question =
        fmt::format("{} {}\n{}", label, key, llm_client::truncate_chars(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 600));
    auto answer = ask_user(ctx.agent, question, "question", ctx.ask_hooks);
    if (!answer) {
      return {std::string(i18n::pick("The question was not answered; the task was cancelled.", "Die Rückfrage wurde nicht beantwortet, die Aufgabe wurde abgebrochen.", "La pregunta no fue respondida; la tarea se canceló.")),
              false, std::nullopt};
    }
    // No answer cancels the task, while an answer other than a plain yes only declines this step;
    // the two texts tell the model which it was.
    if (!is_plain_yes(*answer)) {
      return {std::string(i18n::pick("The user declined this step. Do not run it; find another way or ask what they want instead.", "Der Benutzer hat diesen Schritt abgelehnt. Führe ihn nicht aus und such einen anderen Weg oder frag nach, was er stattdessen möchte.", "El usuario rechazó este paso. No lo ejecutes; busca otra forma o pregunta qué quiere en su lugar.")),
              false, std::nullopt};
    }
  }
  auto result = ctx.mcp.call_tool(server, tool, args, ctx.stop, ctx.mcp_waits.until(server));
  if (!result) return {result.error(), false, std::nullopt};
  // A tool that reports an error itself still has its text returned, with the flag false. The
  // error above covers calls that gave no result.
  return {shorten_observation(result->text), !result->is_error, std::nullopt};
}

}  // namespace velk::agent
