#include "native_tools/native_tools.hpp"

#include "native_tools/calls_as_text.hpp"

#include "helpers/unicode.hpp"

#include <algorithm>
#include <memory>

namespace velk::native_tools {

namespace {

nlohmann::json typed_property(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", type}, {"description", description}};
}

struct TypedParam {
  std::string_view name;
  char type;  // s string, i integer, b boolean, o object
  std::string_view description;
  bool required = false;
};

NativeTool typed_tool(std::string_view name, std::string_view description, std::initializer_list<TypedParam> params) {
  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string> required;
  for (const auto& p : params) {
    switch (p.type) {
      case 'i': properties[std::string(p.name)] = integer_property(p.description); break;
      case 'b': properties[std::string(p.name)] = boolean_property(p.description); break;
      case 'o': properties[std::string(p.name)] = typed_property("object", p.description); break;
      default: properties[std::string(p.name)] = string_property(p.description); break;
    }
    if (p.required) required.emplace_back(p.name);
  }
  return NativeTool{std::string(name), std::string(description), typed_object_schema(std::move(properties), required)};
}

std::vector<const NativeTool*> by_name(const std::vector<NativeTool>& tools) {
  std::vector<const NativeTool*> sorted;
  sorted.reserve(tools.size());
  for (const auto& t : tools) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](const NativeTool* a, const NativeTool* b) { return a->name < b->name; });
  return sorted;
}

nlohmann::json function_entry(const NativeTool& tool) {
  return nlohmann::json{
      {"type", "function"},
      {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}}}};
}

}  // namespace

nlohmann::json string_property(std::string_view description) { return typed_property("string", description); }
nlohmann::json integer_property(std::string_view description) { return typed_property("integer", description); }
nlohmann::json boolean_property(std::string_view description) { return typed_property("boolean", description); }

nlohmann::json typed_object_schema(nlohmann::json properties, const std::vector<std::string>& required) {
  return nlohmann::json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

nlohmann::json parameter_schema(const std::vector<ParamSpec>& params) {
  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string> required;
  for (const auto& p : params) {
    properties[p.name] = string_property(p.description);
    if (p.required) required.push_back(p.name);
  }
  return typed_object_schema(std::move(properties), required);
}

NativeTool object_schema(std::string name, std::string description) {
  return NativeTool{std::move(name), std::move(description),
                    nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}}};
}

std::vector<NativeTool> code_tool_specs() {
  return {
      typed_tool("read", "Read a file (line numbers in the result).",
                 {{"path", 's', "Path", true}, {"offset", 'i', "First line"}, {"limit", 'i', "Number of lines"}}),
      typed_tool("list", "List a folder.", {{"path", 's', "Folder"}, {"depth", 'i', "Depth"}}),
      typed_tool("glob", "Find files by pattern (newest first).",
                 {{"pattern", 's', "Glob, e.g. src/**/*.ts", true}, {"path", 's', "Folder"}}),
      typed_tool("grep", "Search file contents (regex). Lists the matching files by default.",
                 {{"pattern", 's', "Regex", true},
                  {"path", 's', "Folder or file"},
                  {"glob", 's', "File filter, e.g. *.ts"},
                  {"type", 's', "File type, e.g. rust, ts, py"},
                  {"output_mode", 's', "files (default) | content | count"},
                  {"ignore_case", 'b', "Ignore case"},
                  {"context", 'i', "Lines around (content)"},
                  {"before", 'i', "Lines before (content)"},
                  {"after", 'i', "Lines after (content)"},
                  {"multiline", 'b', "Pattern may span lines"},
                  {"head_limit", 'i', "Most results"},
                  {"offset", 'i', "Skip this many results"}}),
      typed_tool("write", "Create or replace a whole file (read it first if it exists).",
                 {{"path", 's', "Path", true}, {"content", 's', "Full file content", true}}),
      typed_tool("edit", "Replace exact text in a file (read it first).",
                 {{"path", 's', "Path", true},
                  {"old", 's', "Exact text to replace", true},
                  {"new", 's', "Replacement", true},
                  {"replace_all", 'b', "Replace every occurrence"}}),
      typed_tool("patch", "Apply a patch to several files (*** Begin Patch format or a unified diff).",
                 {{"patch", 's', "The patch", true}}),
      typed_tool("bash", "Run a shell command in the project folder (sandbox).",
                 {{"command", 's', "Command", true},
                  {"timeout", 'i', "Seconds (default 120, at most 600)"},
                  {"background", 'b', "Keep running (servers); read with bash_output"}}),
      typed_tool("bash_output", "New output of a background command since the last look.",
                 {{"id", 's', "Id", true},
                  {"filter", 's', "Only lines matching this regex"},
                  {"all", 'b', "The whole end of the log again"}}),
      typed_tool("kill", "Stop a background command.", {{"id", 's', "Id", true}}),
      typed_tool("todos", "Replace the task list (markdown checklist: - [ ] open, - [x] done).",
                 {{"items", 's', "The whole list", true}}),
      typed_tool("ask", "Ask the user and wait for the answer.", {{"question", 's', "Question", true}}),
      typed_tool("fetch", "Fetch a web page as text (a redirect to another host is reported).",
                 {{"url", 's', "URL", true},
                  {"prompt", 's', "Optional question: a cheap model reads the page and returns only the answer"}}),
      typed_tool("search", "Web search.", {{"query", 's', "Search terms", true}}),
      typed_tool("open", "Open a page (e.g. the dev server) in the live desktop.", {{"url", 's', "URL", true}}),
      typed_tool("plan", "Present the plan for approval (plan mode).", {{"plan", 's', "The plan in markdown", true}}),
      typed_tool("task", "Start a sub-agent (explore: read-only, several in parallel; general: may change files).",
                 {{"agent", 's', "explore | general | own agent"},
                  {"description", 's', "Short title", true},
                  {"prompt", 's', "What it should do", true}}),
      typed_tool("mcp", "Call a tool of an MCP server.",
                 {{"server", 's', "Server", true}, {"tool", 's', "Tool", true}, {"arguments", 'o', "Arguments"}}),
      typed_tool("tools_detail", "Parameters of MCP tools (when the prompt lists only their names).",
                 {{"names", 's', "server.tool, server.tool", true}}),
      typed_tool("done", "Finish the turn with a short summary for the user.", {{"summary", 's', "Summary"}}),
  };
}

const NativeToolSet& tool_catalogue() {
  static const NativeToolSet set = [] {
    auto data = std::make_shared<NativeToolSetData>();
    data->specs = code_tool_specs();
    data->render = [](const std::vector<NativeCall>& calls, const std::string& text) {
      return calls_as_text(calls, text);
    };
    return NativeToolSet(std::move(data));
  }();
  return set;
}

nlohmann::json chat_tools_json(const std::vector<NativeTool>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto* t : by_name(tools)) out.push_back(function_entry(*t));
  return out;
}

nlohmann::json local_tools_json(const std::vector<NativeTool>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) out.push_back(function_entry(t));
  return out;
}

nlohmann::json anthropic_tools_json(const std::vector<NativeTool>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto* t : by_name(tools))
    out.push_back({{"name", t->name}, {"description", t->description}, {"input_schema", t->input_schema}});
  return out;
}

}  // namespace velk::native_tools
