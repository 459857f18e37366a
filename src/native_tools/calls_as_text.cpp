#include "native_tools/calls_as_text.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"

namespace velk::native_tools {
namespace {

std::string_view main_argument(std::string_view tool) {
  struct Main {
    std::string_view tool, argument;
  };
  static constexpr Main kMain[] = {{"bash", "command"}, {"plan", "plan"},   {"task", "prompt"}, {"done", "summary"},
                                   {"write", "content"}, {"patch", "patch"}, {"todos", "items"}};
  for (const auto& m : kMain) {
    if (m.tool == tool) return m.argument;
  }
  return {};
}

std::string value_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::dump(v);
}

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Breaks every "</name" inside a body so the body can never close its own tag (or an inner
// <old>/<new> tag) early; a zero-width joiner after "<" keeps the text readable for the model.
std::string guarded(std::string_view body, std::initializer_list<std::string_view> names) {
  std::string out(body);
  for (auto name : names) {
    std::string closing = "</" + std::string(name);
    std::size_t pos = 0;
    while ((pos = out.find(closing, pos)) != std::string::npos) {
      out.insert(pos + 1, "\xE2\x80\x8D");
      pos += closing.size() + 3;
    }
  }
  return out;
}

}  // namespace

std::string call_as_text(const ToolCall& call) {
  const std::string& tool = call.name;
  std::string_view main = main_argument(tool);
  const nlohmann::json& args = call.arguments;
  bool is_object = args.is_object();
  bool is_mcp = tool == "mcp";
  bool is_edit = tool == "edit";

  std::string attributes;
  if (is_object) {
    for (const auto& [key, value] : args.items()) {
      if (key == main) continue;
      if (is_mcp && key == "arguments") continue;
      if (is_edit && (key == "old" || key == "new")) continue;
      attributes += ' ';
      attributes += key;
      attributes += "=\"";
      attributes += escaped(value_text(value));
      attributes += '"';
    }
  }

  std::string body;
  if (is_mcp) {
    if (is_object && args.contains("arguments")) {
      // JSON may write "/" as "\/": the same value, and no "</" left to close the tag.
      std::string dumped = json::dump(args["arguments"]);
      for (char c : dumped) {
        if (c == '/' && !body.empty() && body.back() == '<') body += '\\';
        body += c;
      }
    }
  } else if (is_edit) {
    auto part = [&](const char* key) -> std::string {
      if (!is_object) return {};
      auto it = args.find(key);
      if (it == args.end() || it->is_null()) return {};
      return guarded(value_text(*it), {"old", "new", tool});
    };
    body = "\n<old>" + part("old") + "</old>\n<new>" + part("new") + "</new>\n";
  } else if (!main.empty() && is_object) {
    auto it = args.find(std::string(main));
    if (it != args.end() && !it->is_null()) body = value_text(*it);
  }

  if (body.empty()) return "<" + tool + attributes + "/>";
  if (!is_edit && !is_mcp) body = guarded(body, {tool});
  return "<" + tool + attributes + ">\n" + body + "\n</" + tool + ">";
}

std::string calls_as_text(const std::vector<ToolCall>& calls, std::string_view message_text) {
  std::string out(helpers::trim(message_text));
  for (const auto& call : calls) {
    if (!out.empty()) out += "\n\n";
    out += call_as_text(call);
  }
  return out;
}

}  // namespace velk::native_tools
