// What agents see of MCP servers: a tool call rendered as text, and the three tool descriptions.
#include "code/mcp/session.hpp"
#include "code/tools/text_helpers.hpp"
#include "helpers/unicode.hpp"
#include "code/mcp/schema_lines.hpp"

namespace velk::code::mcp {
namespace {

// Gives an empty string for a non-object, a missing key or a value that is not a string, so a
// caller can't tell an absent member from an empty one.
std::string text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Joins the words with single spaces, which also drops line breaks and space at both ends:
// "Reads\n  a file " becomes "Reads a file". The lists below rely on this to keep a description on
// one line.
std::string normalized(std::string_view text) {
  std::string out;
  for (std::string_view w : helpers::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The pointer is copied under the shared lock and used after it is released. The copy keeps the
// session alive for a running call even if the handle is given another one meanwhile.
std::shared_ptr<McpSession> current_session(McpHandle& h) {
  std::shared_lock lock(h.session_lock);
  return h.session;
}

}  // namespace

// Each content item gives one piece, in the server's order, and the pieces are joined by line
// breaks. A result that is no object, or has nothing to show, gives an empty text.
CallResult render_result(const Json& result) {
  std::vector<std::string> pieces;
  if (result.is_object()) {
    auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        std::string type = item.is_object() ? text_member(item, "type") : std::string();
        bool typed = item.is_object() && item.contains("type") && item["type"].is_string();
        if (typed && type == "text") {
          pieces.push_back(text_member(item, "text"));
        } else if (typed && type == "image") {
          pieces.push_back("[image " + text_member(item, "mimeType") + "]");
        } else if (typed && type == "resource") {
          // The conditional makes a temporary, which the reference keeps alive to the end of the
          // branch. A missing resource becomes null here and ends up as "[resource ]".
          const Json& r = item.contains("resource") ? item["resource"] : Json();
          if (r.is_object() && r.contains("text") && r["text"].is_string())
            pieces.push_back(r["text"].get<std::string>());
          else
            pieces.push_back("[resource " + text_member(r, "uri") + "]");
        } else if (typed && type == "resource_link") {
          pieces.push_back("[resource " + text_member(item, "uri") + "]");
        } else {
          // Unknown types and items that are not objects are shown as raw JSON, so nothing the
          // server sent is dropped silently.
          pieces.push_back(json::dump(item));
        }
      }
    }
    // Structured content is only a fallback. A text item with an empty text still counts as a
    // piece and keeps it out.
    if (pieces.empty()) {
      auto structured = result.find("structuredContent");
      if (structured != result.end() && !structured->is_null()) pieces.push_back(json::dump(*structured));
    }
  }
  CallResult out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out.text += (i ? "\n" : "") + pieces[i];
  // Only a boolean true in isError marks a failure; a missing member or the string "true" counts
  // as success.
  auto error = result.is_object() ? result.find("isError") : result.end();
  out.success = !(result.is_object() && error != result.end() && error->is_boolean() && error->get<bool>());
  return out;
}

// Only "starting" invites another try; for other states the text carries the server's last error,
// if there is one. The wait is cut to whole seconds, so 2500 ms would read as 2 s.
std::string unready_text(const McpHandle& handle, std::string_view state) {
  if (state == "starting") {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options().call_wait).count();
    return handle.entry.name + ": still starting after " + std::to_string(secs) + " s; try again in a moment";
  }
  auto [now, error] = server_status(handle);
  return handle.entry.name + ": not connected" + (error.empty() ? std::string() : ": " + error);
}

// The first call for a name fixes the end and later calls get the same one, even when it has
// passed. With a wait of 10 s, calls at 0 s and 4 s both get 10 s. The lock spans lookup and
// insertion because parallel calls share the map.
std::chrono::steady_clock::time_point StartWaits::until(std::string_view server) {
  std::lock_guard lock(lock_);
  auto it = until_.find(server);
  if (it == until_.end())
    it = until_.emplace(std::string(server), std::chrono::steady_clock::now() + options().call_wait).first;
  return it->second;
}

std::expected<CallResult, std::string> call_tool(const HandlePtr& handle, std::string_view tool, const Json& arguments,
                                                 std::stop_token stop,
                                                 std::optional<std::chrono::steady_clock::time_point> wait_until) {
  // A start under way (a load's, beside its turn) is waited for, briefly, rather than made twice; a
  // server known to be down answers at once. A caller that waited already passes the end of its
  // wait, so that the call adds none of its own.
  std::string state = wait_until ? await_ready(handle, *wait_until, stop) : await_ready(handle, options().call_wait, stop);
  // Checked before the state, so that a wait cut short by a stop is reported as stopped and not as
  // a server that isn't ready.
  if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
  if (state != "ready") return std::unexpected(unready_text(*handle, state));
  auto session = current_session(*handle);
  if (!session) return std::unexpected(handle->entry.name + ": not connected");
  Json params{{"name", std::string(tool)}, {"arguments", arguments}};
  auto answer = request(*handle, session, "tools/call", params, options().call, stop);
  // The wording of the error decides: only a text containing "ended" leads to a restart, so other
  // failures are returned as they are. A stopped call is not repeated either.
  if (!answer && !stop.stop_requested() && answer.error().find("ended") != std::string::npos) {
    // The server ended while it held the call: started again once, and the call repeated.
    start_server(handle);
    // The old pointer still refers to the session that ended, so the handle is asked again. A
    // second failure is returned without another try.
    session = current_session(*handle);
    if (!session) return std::unexpected("not connected");
    answer = request(*handle, session, "tools/call", params, options().call, stop);
  }
  if (!answer) return std::unexpected(answer.error());
  return render_result(*answer);
}

// Shows the description up to its first '.', '!' or '?', then at most 90 characters of that:
// "Reads a file. Returns text." gives "Reads a file." Without a description the name stands alone,
// with no dash.
std::string tool_line(const McpTool& tool) {
  std::string d = normalized(tool.description);
  auto end = d.find_first_of(".!?");
  if (end != std::string::npos) d = d.substr(0, end + 1);
  std::string first(helpers::first_chars(helpers::trim(d), 90));
  return first.empty() ? tool.name : tool.name + " \xE2\x80\x94 " + first;
}

std::string server_tool_list(std::string_view server, const std::vector<McpTool>& tools) {
  if (tools.empty()) return std::string(server) + ": the server lists no tools";
  std::string out;
  for (const McpTool& t : tools)
    out += (out.empty() ? "- " : "\n- ") + std::string(server) + "." + tool_line(t) + (t.read_only ? " (read-only)" : "");
  return out;
}

// No value means the call goes ahead; a text is the answer given in place of running the tool.
// first_sight is asked last, so short lists and unlisted tools never reach it, and detail is built
// only when it is shown.
std::optional<std::string> parameter_step(std::size_t tool_count, bool tool_listed, const std::function<bool()>& first_sight,
                                          const std::function<std::string()>& detail) {
  // A tool the server does not list goes ahead: the server answers it.
  if (tool_count < kManyTools || !tool_listed || !first_sight()) return std::nullopt;
  return std::string(kNotRunYet) + "\n\n" + detail();
}

// The required names are gathered first because each property's line is made with the whole list.
// A schema without usable properties gives "name()".
std::string tool_signature(const McpTool& tool) {
  const Json& s = tool.input_schema;
  std::vector<std::string> required;
  if (s.is_object() && s.contains("required") && s["required"].is_array()) {
    for (const Json& r : s["required"]) {
      if (r.is_string()) required.push_back(r.get<std::string>());
    }
  }
  std::string params;
  if (s.is_object() && s.contains("properties") && s["properties"].is_object()) {
    for (const auto& [name, p] : s["properties"].items()) {
      if (!params.empty()) params += ", ";
      params += code::mcp::schema_property_line(name, p, required);
    }
  }
  std::string d(helpers::first_chars(normalized(tool.description), 220));
  return tool.name + "(" + params + ")" + (d.empty() ? "" : " \xE2\x80\x94 " + d);
}

// The signature stands before the schema and outside the 6000 limit, so the parameters stay
// readable when a long schema is shortened.
std::string tool_detail(std::string_view server, const McpTool& tool) {
  std::string schema = tools::cut_middle(json::dump_pretty(tool.input_schema), 6000);
  return std::string(server) + "." + tool_signature(tool) + (tool.read_only ? " (read-only)" : "") +
         "\nparameters (JSON schema):\n" + schema;
}

}  // namespace velk::code::mcp
