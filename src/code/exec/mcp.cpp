#include "code/exec/mcp.hpp"

#include <algorithm>
#include <future>

#include "code/exec/common.hpp"
#include "code/tools/text_helpers.hpp"
#include "util/tasks.hpp"

namespace velk::code::exec {
namespace {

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
  return std::string(server) + "." + tool.name + "\nparameters (JSON schema):\n" +
         tools::cut_middle(tool.input_schema.dump(2), 6000);
}

}  // namespace

ToolOutput mcp_tool(TurnContext& ctx, const ToolCall& call) {
  auto target = tools::find_mcp_server(ctx.mcp.servers, call);
  if (!target) {
    std::string names;
    for (const std::string& s : ctx.mcp.servers) names += (names.empty() ? "" : ", ") + s;
    return {"Unknown MCP server \"" + std::string(tools::attr(call, "server")) +
                "\". Configured: " + (names.empty() ? std::string("none") : names),
            false};
  }
  const std::string& server = ctx.mcp.servers[target->server];
  std::string full = server + "." + target->tool;
  std::size_t count = 0;
  for (const std::string& s : ctx.mcp.servers) count += tools_of(ctx, s).size();
  bool shown;
  {
    std::lock_guard lock(ctx.shown_lock);
    shown = ctx.shown_tools.contains(full);
  }
  if (count >= 15 && !shown) {
    auto list = tools_of(ctx, server);
    if (const McpToolInfo* tool = find_tool(list, target->tool)) {
      {
        std::lock_guard lock(ctx.shown_lock);
        ctx.shown_tools.insert(full);
      }
      return {"Not run yet \u2013 here are the parameters of this tool. Call it again with fitting arguments.\n\n" +
                  detail(ctx, server, *tool),
              false};
    }
  }
  Json arguments = Json::object();
  std::string body = trimmed(call.body);
  if (!body.empty()) {
    try {
      arguments = Json::parse(body);
    } catch (const std::exception& e) {
      return {std::string("The body of <mcp> must be the JSON arguments: ") + e.what(), false};
    }
  }
  if (!ctx.mcp.call) return {"MCP " + server + ": the MCP client is not available.", false};
  // The call runs on a thread of its own so that a stop ends the wait at once; the abandoned call
  // is asked to stop and finishes on its own.
  std::stop_source stop;
  auto outcome = std::make_shared<std::promise<std::expected<McpCallOutcome, std::string>>>();
  auto future = outcome->get_future();
  util::spawn_task("mcp-call", [call_fn = ctx.mcp.call, server, tool = target->tool, arguments,
                                token = stop.get_token(), outcome](std::stop_token) {
    outcome->set_value(call_fn(server, tool, arguments, token));
  });
  while (future.wait_for(std::chrono::milliseconds(150)) != std::future_status::ready) {
    if (ctx.stop_requested()) {
      stop.request_stop();
      return {"Stopped by the user.", false};
    }
  }
  auto result = future.get();
  if (!result) return {"MCP " + server + ": " + result.error(), false};
  std::string text = helpers::trim(result->text).empty() ? std::string("(no output)") : result->text;
  return {std::move(text), result->ok};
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
  if (pieces.empty()) return {"Name the tools: <tools_detail names=\"server.tool\"/>", false};
  std::string text;
  for (const std::string& piece : pieces) {
    auto dot = piece.find('.');
    std::string server = piece.substr(0, dot);
    std::string tool = dot == std::string::npos ? std::string() : piece.substr(dot + 1);
    std::string entry;
    if (std::find(ctx.mcp.servers.begin(), ctx.mcp.servers.end(), server) == ctx.mcp.servers.end()) {
      entry = piece + ": no such server";
    } else {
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
  return {std::move(text), true};
}

}  // namespace velk::code::exec
