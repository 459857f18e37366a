#include "code/exec/mcp.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "code/exec/common.hpp"
#include "code/exec/runner.hpp"
#include "code/mcp/mcp.hpp"
#include "code/tools/text_helpers.hpp"
#include "util/tasks.hpp"

namespace velk::code::exec {
namespace {

std::vector<std::string> server_names(TurnContext& ctx) {
  return ctx.mcp.servers ? ctx.mcp.servers() : std::vector<std::string>{};
}

std::vector<McpToolInfo> tools_of(TurnContext& ctx, std::string_view server) {
  return ctx.mcp.tools ? ctx.mcp.tools(server) : std::vector<McpToolInfo>{};
}

const McpToolInfo* find_tool(const std::vector<McpToolInfo>& tools, std::string_view name) {
  for (const McpToolInfo& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::string detail(TurnContext& ctx, std::string_view server, const McpToolInfo& tool) {
  if (ctx.mcp.detail) return ctx.mcp.detail(server, tool);
  return code::mcp::tool_detail(server, {tool.name, tool.description, tool.input_schema, tool.read_only});
}

// One of the folder's servers as its configuration is now: one added since the turn began joins,
// one removed since is no longer called.
bool known_server(TurnContext& ctx, std::string_view server) {
  if (ctx.mcp.current) return ctx.mcp.current(server);
  auto names = server_names(ctx);
  return std::find(names.begin(), names.end(), server) != names.end();
}

// The same for the server an mcp call names.
bool known_server(TurnContext& ctx, const ToolCall& call) {
  if (ctx.mcp.current) return ctx.mcp.current(tools::attr(call, "server"));
  return tools::find_mcp_server(server_names(ctx), call).has_value();
}

std::string unknown_server(TurnContext& ctx, std::string_view server) {
  std::string names;
  for (const std::string& s : server_names(ctx)) names += (names.empty() ? "" : ", ") + s;
  return "Unknown MCP server \"" + std::string(server) + "\". Configured: " + (names.empty() ? std::string("none") : names);
}

// The named server's start under way is waited for, briefly, the window saying so; never another
// server's. The turn waits for each server once: its later calls end their waits at the same time.
// A stop ends the wait at once.
void settle(TurnContext& ctx, std::string_view server) {
  const auto until = ctx.mcp_waits.until(server);
  const bool waits = std::chrono::steady_clock::now() < until && !ctx.stop_requested();
  if (waits && ctx.mcp.state && ctx.mcp.state(server) == "starting")
    set_thought_and_emit(ctx, fmt::format(fmt::runtime(pick3("Waiting for the MCP server {} to start…",
                                                             "Warte auf den Start des MCP-Servers {} …",
                                                             "Esperando a que arranque el servidor MCP {}…")),
                                          server));
  if (ctx.mcp.settle) ctx.mcp.settle(server, until, ctx.stop_token());
}

// What tools_detail answers for a server named alone: its tools, or why it has none yet.
std::string server_entry(TurnContext& ctx, const std::string& server) {
  const std::string state = ctx.mcp.state ? ctx.mcp.state(server) : std::string("ready");
  if (state == "starting") return server + ": still starting; ask again in a moment";
  if (state == "error") return server + ": not connected";
  std::vector<code::mcp::McpTool> list;
  for (const McpToolInfo& t : tools_of(ctx, server)) list.push_back({t.name, t.description, t.input_schema, t.read_only});
  return code::mcp::server_tool_list(server, list) + "\nTheir parameters: <tools_detail names=\"" + server + ".tool\"/>";
}

}  // namespace

std::optional<std::string> mcp_parameters_first(TurnContext& ctx, const ToolCall& call) {
  const std::string server(tools::attr(call, "server"));
  if (!known_server(ctx, call)) return std::nullopt;
  settle(ctx, server);
  const std::string tool(tools::attr(call, "tool"));
  // The count takes every server's tools as they are now: a server still starting is not waited for.
  std::size_t count = 0;
  for (const std::string& s : server_names(ctx)) count += tools_of(ctx, s).size();
  auto list = tools_of(ctx, server);
  const McpToolInfo* found = find_tool(list, tool);
  const std::string full = server + "." + tool;
  return code::mcp::parameter_step(
      count, found != nullptr,
      [&] {
        std::lock_guard lock(ctx.shown_lock);
        return ctx.shown_tools.insert(full).second;
      },
      [&] { return detail(ctx, server, *found); });
}

ToolOutput mcp_tool(TurnContext& ctx, const ToolCall& call) {
  const std::string server(tools::attr(call, "server"));
  if (!known_server(ctx, call)) return {unknown_server(ctx, server), false, std::nullopt};
  const std::string tool(tools::attr(call, "tool"));
  Json arguments = Json::object();
  std::string body = trimmed(call.body);
  if (!body.empty()) {
    try {
      arguments = Json::parse(body);
    } catch (const std::exception& e) {
      return {std::string("The body of <mcp> must be the JSON arguments: ") + e.what(), false, std::nullopt};
    }
  }
  if (!ctx.mcp.call) return {"MCP " + server + ": the MCP client is not available.", false, std::nullopt};
  settle(ctx, server);
  if (ctx.stop_requested()) return {"Stopped by the user.", false, std::nullopt};
  // The call runs on a thread of its own so that a stop ends the wait at once; the abandoned call
  // is asked to stop and finishes on its own.
  std::stop_source stop;
  auto outcome = std::make_shared<std::promise<std::expected<McpCallOutcome, std::string>>>();
  auto future = outcome->get_future();
  util::spawn_task("mcp-call", [call_fn = ctx.mcp.call, server, tool, arguments, token = stop.get_token(), outcome,
                                until = ctx.mcp_waits.until(server)](std::stop_token) {
    outcome->set_value(call_fn(server, tool, arguments, token, until));
  });
  while (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready) {
    if (ctx.stop_requested()) {
      stop.request_stop();
      return {"Stopped by the user.", false, Said{"code_stopped_by_user", {}}};
    }
  }
  auto result = future.get();
  if (!result) {
    ToolOutput failed{"MCP " + server + ": " + result.error(), false, std::nullopt};
    // A failure the MCP client wrote goes to the window by key too, with the server's name first.
    if (Json inner = mcp::error_said(result.error()); !inner.is_null()) {
      std::vector<std::string> args{server};
      for (const Json& a : inner["args"]) args.push_back(a.get<std::string>());
      failed.said = Said{"code_" + inner["key"].get<std::string>(), std::move(args)};
    }
    return failed;
  }
  std::string text = helpers::trim(result->text).empty() ? std::string("(no output)") : result->text;
  return {std::move(text), result->ok, std::nullopt};
}

ToolOutput tools_detail(TurnContext& ctx, const ToolCall& call) {
  std::string names(tools::attr(call, "names"));
  if (names.empty()) names = call.body;
  std::vector<std::string> pieces;
  std::string current;
  auto flush = [&] {
    std::string t = trimmed(current);
    if (!t.empty() && pieces.size() < 20) pieces.push_back(t);
    current.clear();
  };
  for (char c : names) {
    if (c == ',' || c == '\n' || c == ' ') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  if (pieces.empty()) return {"Name the tools: <tools_detail names=\"server.tool\"/>", false, std::nullopt};
  std::string text;
  for (const std::string& piece : pieces) {
    auto dot = piece.find('.');
    std::string server = piece.substr(0, dot);
    std::string tool = dot == std::string::npos ? std::string() : piece.substr(dot + 1);
    std::string entry;
    if (!known_server(ctx, server)) {
      entry = piece + ": no such server";
    } else if (dot == std::string::npos) {
      // The server alone: its tools, so that a server the prompt named as starting can be used.
      settle(ctx, server);
      entry = server_entry(ctx, server);
    } else {
      settle(ctx, server);
      auto list = tools_of(ctx, server);
      if (const McpToolInfo* found = find_tool(list, tool)) {
        {
          std::lock_guard lock(ctx.shown_lock);
          ctx.shown_tools.insert(piece);
        }
        entry = detail(ctx, server, *found);
      } else {
        entry = piece + ": no such tool on " + server;
      }
    }
    if (!text.empty()) text += "\n\n";
    text += entry;
  }
  return {std::move(text), true, std::nullopt};
}

}  // namespace velk::code::exec
