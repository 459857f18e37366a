// The chat agent's native tools. The descriptions are short because the system prompt explains
// every tool; for the tools it explains in detail even the parameter texts are left out.
#include "native_tools/native_tools.hpp"

#include <algorithm>
#include <array>

namespace velk::native_tools {

namespace {

NativeTool tool(std::string name, std::string description, std::vector<ParamSpec> params) {
  return NativeTool{std::move(name), std::move(description), parameter_schema(params)};
}

constexpr std::array<std::string_view, 24> kWithoutParameterTexts = {
    "drag",         "click",       "search",      "recall",       "open_url",     "open_app",
    "remember",     "read_file",   "open_file",   "read_page",    "type_text",    "press_key",
    "write_file",   "share_file",  "screenshot",  "run_command",  "read_screen",  "right_click",
    "list_windows", "focus_window", "close_window", "double_click", "install_packages", "desktop_shortcut"};

std::vector<NativeTool> build() {
  const std::string app_example = "App, e.g. pixelzorv";
  std::vector<NativeTool> tools = {
      tool("run_command", "Run a shell command in the Linux sandbox.", {{"command", "The command", true}}),
      tool("install_packages", "Install apt packages in the sandbox.",
           {{"packages", "Package names separated by spaces", true}}),
      tool("write_file", "Write a text file in the sandbox.",
           {{"path", "Path", true}, {"content", "Full file content", true}}),
      tool("read_file", "Read a file of the sandbox.", {{"path", "Path", true}}),
      tool("mail_list", "List the newest e-mails of the user's account.",
           {{"folder", "Folder (default inbox)"}, {"search", "Search terms or 'unread'"}, {"count", "How many (default 15)"}}),
      tool("mail_read", "Read an e-mail by its number from mail_list; it also opens on the live desktop.",
           {{"number", "Number", true}}),
      tool("mail_send", "Send an e-mail from the user's account (the user confirms).",
           {{"to", "Recipient(s)", true}, {"subject", "Subject", true}, {"text", "Text", true}}),
      tool("calendar_list", "Upcoming events of the user's calendar; also shown on the live desktop.",
           {{"days", "Days ahead (default 7)", true}}),
      tool("calendar_add", "Add an event to the user's calendar (the user confirms).",
           {{"title", "Title", true}, {"start", "YYYY-MM-DD HH:MM", true}, {"end", "YYYY-MM-DD HH:MM"}, {"place", "Place"}}),
      tool("mcp", "Call a tool of a connected MCP server (list in the system prompt).",
           {{"server", "Server", true}, {"tool", "Tool", true}, {"arguments", "Arguments as a JSON object"}}),
      tool("mcp_detail", "Parameters of MCP tools when the system prompt lists only their names.",
           {{"tools", "server.tool, server.tool", true}}),
      tool("delegate",
           "Let helpers work on independent parts of a big job at the same time; one part per line.",
           {{"parts", "The parts, one per line", true}}),
      tool("team",
           "Lead a team (only with the team mode on): helpers change files at the same time, each only its own. "
           "One part per line: \"<n>. <goal> | needs: <numbers or -> | files: <files or folders>\".",
           {{"parts", "The parts, one per line", true}}),
      tool("search_chats", "Search the earlier chats of this project.", {{"query", "Search terms", true}}),
      tool("remember_user", "Record a lasting fact or preference about the user (all projects).",
           {{"fact", "One sentence", true}}),
      tool("use_skill", "Load a skill (proven instructions) from the list in the system prompt and follow it.",
           {{"name", "Skill name", true}}),
      tool("save_skill", "Save a reusable procedure as a skill after solving something hard that may come again.",
           {{"name", "Short name", true},
            {"description", "When it fits, one sentence", true},
            {"instructions", "Steps in Markdown", true}}),
      tool("zorv_guide", "Commands and rules of an Zorvo app; read it before the first use.", {{"app", app_example, true}}),
      tool("zorv_install", "Install an Zorvo app, only after the user agreed.", {{"app", app_example, true}}),
      tool("zorv_show", "Show a file in its Zorvo app on the live desktop.", {{"path", "Path", true}}),
      tool("share_file", "Hand a finished file (program, PDF, image, archive) to the user on this computer.",
           {{"path", "Path", true}}),
      tool("open_url", "Open a web page in the desktop browser.", {{"url", "URL", true}}),
      tool("search",
           "Web search in the desktop browser; '<site>: <terms>' searches youtube, google, amazon, wikipedia, "
           "github \u2026 directly.",
           {{"query", "Search terms", true}}),
      object_schema("read_page", "Read the current page; interactive elements are numbered."),
      tool("open_app", "Start a program on the live desktop (browser, files, terminal, editor, writer, calc \u2026).",
           {{"name", "Program", true}}),
      tool("desktop_shortcut", "Put a shortcut on the desktop.",
           {{"target", "Program name, https:// address or ~/path", true}}),
      tool("open_file", "Open a file or folder in the matching program.", {{"path", "Path", true}}),
      object_schema("list_windows", "List the open windows."),
      tool("focus_window", "Bring a window to the front.", {{"title", "Part of the window title", true}}),
      tool("close_window", "Close a window.", {{"title", "Part of the window title", true}}),
      tool("click", "Click an element.",
           {{"target",
             "Element number from read_page, 'x,y', or the name of a button, menu item or tab (found by name in any "
             "program)",
             true}}),
      tool("double_click", "Double click.", {{"position", "x,y", true}}),
      tool("right_click", "Right click.", {{"position", "x,y", true}}),
      tool("drag", "Drag and drop.", {{"from", "x1,y1", true}, {"to", "x2,y2", true}}),
      tool("type_text", "Type text into the active window or an element.",
           {{"text", "Text", true},
            {"element", "Element number from read_page, or the label of a field in any program (optional)"}}),
      tool("press_key", "Press key(s).", {{"keys", "e.g. Return, Tab, ctrl+l", true}}),
      NativeTool{"scroll", "Scroll the page.",
                 typed_object_schema({{"direction", {{"type", "string"}, {"enum", nlohmann::json::array({"down", "up"})}}}}, {"direction"})},
      object_schema("read_screen",
                    "The window in front as text: buttons, menus, fields and texts of any program with their x,y to "
                    "click."),
      object_schema("screenshot", "Image of the desktop (vision models only)."),
      tool("remember", "Record an insight in the project's knowledge base (same title extends the note).",
           {{"title", "Title", true}, {"content", "Content", true}}),
      tool("recall", "Search the project's knowledge base.", {{"query", "Search terms", true}}),
      tool("ask_user", "Ask the user a question and wait \u2013 only for decisions you cannot make yourself.",
           {{"question", "The question", true}}),
      NativeTool{"final_answer", "Finish: the answer to the user (only when the goal is reached and checked).",
                 typed_object_schema({{"answer", string_property("Answer to the user")},
                                      {"verification",
                                       {{"type", "string"},
                                        {"enum", nlohmann::json::array({"PASS", "FAIL"})},
                                        {"description", "Only when asked to verify"}}}},
                                     {"answer"})},
  };
  for (auto& t : tools) {
    if (std::find(kWithoutParameterTexts.begin(), kWithoutParameterTexts.end(), t.name) == kWithoutParameterTexts.end())
      continue;
    for (auto& property : t.input_schema["properties"]) property.erase("description");
  }
  return tools;
}

}  // namespace

const std::vector<NativeTool>& chat_tool_specs() {
  static const std::vector<NativeTool> tools = build();
  return tools;
}

}  // namespace velk::native_tools
