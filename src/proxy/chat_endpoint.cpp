#include "proxy/chat_endpoint.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "json/json.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/tool_calls.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;

constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kNotRecord = "Failed to deserialize the JSON body into the target type: ";

std::string random_hex(std::size_t bytes) {
  unsigned char raw[16] = {};
  if (bytes > sizeof raw) bytes = sizeof raw;
  RAND_bytes(raw, static_cast<int>(bytes));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The tool conversation of OpenAI clients in the agents' text format: an assistant turn that
// called tools carries its calls as "Action:" lines (its content may then be null), and a tool's
// result is an "Observation:" of the user side. Everything else is left for the record reader.
std::optional<std::string> convert_message(json& message) {
  if (!message.is_object()) return std::nullopt;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return std::nullopt;
  const std::string r = role->get<std::string>();
  auto content = message.find("content");
  if (r == "assistant") {
    auto calls_it = message.find("tool_calls");
    if (calls_it == message.end() || !calls_it->is_array() || calls_it->empty()) return std::nullopt;
    std::string text;
    if (content != message.end() && content->is_string()) {
      text = content->get<std::string>();
    } else if (content != message.end() && !content->is_null()) {
      return std::nullopt;  // a content of another shape is refused as usual
    }
    std::vector<llm_client::ToolCall> calls = llm_client::message_tool_calls(message);
    message["content"] = llm_client::render_tool_calls(calls, text);
  } else if (r == "tool" && content != message.end() && content->is_string()) {
    message["role"] = "user";
    message["content"] = "Observation: " + content->get<std::string>();
  }
  return std::nullopt;
}

std::vector<llm_client::ToolSpec> read_tools(const json& body) {
  std::vector<llm_client::ToolSpec> specs;
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) return specs;
  for (const auto& t : *tools) {
    if (!t.is_object()) continue;
    auto fn = t.find("function");
    if (fn == t.end() || !fn->is_object()) continue;
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    llm_client::ToolSpec spec;
    spec.name = name->get<std::string>();
    if (auto d = fn->find("description"); d != fn->end() && d->is_string()) spec.description = d->get<std::string>();
    if (auto p = fn->find("parameters"); p != fn->end() && p->is_object()) {
      spec.input_schema = *p;
    } else {
      spec.input_schema = json{{"properties", json::object()}, {"type", "object"}};
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// What the capturing tool set saw of the answer: the calls, the text beside them and the text
// the client received in their place.
struct Captured {
  std::mutex mutex;
  std::vector<llm_client::ToolCall> calls;
  std::string text;
  std::string rendered;
  bool seen = false;
};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string type = lower_ascii(trim_blanks(content_type.substr(0, content_type.find(';'))));
  if (!type.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(type).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<LocalChatRequest, Refusal> decode_chat_request(std::string_view content_type, std::string_view body) {
  if (!is_json_content_type(content_type))
    return std::unexpected(Refusal{415, "Expected request with `Content-Type: application/json`"});
  auto parsed = velk::json::parse(body);
  if (!parsed) {
    // A duplicate key is well-formed JSON that does not fit the record.
    if (parsed.error().starts_with("duplicate field"))
      return std::unexpected(Refusal{422, std::string(kNotRecord) + parsed.error()});
    return std::unexpected(Refusal{400, std::string(kParseFailed) + parsed.error()});
  }
  json value = std::move(*parsed);
  if (value.is_object()) {
    if (auto messages = value.find("messages"); messages != value.end() && messages->is_array())
      for (auto& m : *messages) convert_message(m);
  }
  std::string error;
  auto request = llm_client::request_from_json(value, &error);
  if (!request) return std::unexpected(Refusal{422, std::string(kNotRecord) + error});
  LocalChatRequest out;
  out.request = std::move(*request);
  out.tools = read_tools(value);
  return out;
}

ChatOutcome run_chat(const llm_client::ModelClient& client, const LocalChatRequest& request,
                     std::function<void(const std::string&)> on_delta, std::stop_token stop) {
  auto captured = std::make_shared<Captured>();
  llm_client::TaskValues values;
  values.on_delta = std::move(on_delta);
  values.stop = stop;
  if (!request.tools.empty()) {
    auto set = std::make_shared<llm_client::NativeToolSetData>();
    set->specs = request.tools;
    set->render = [captured](const std::vector<llm_client::ToolCall>& calls, const std::string& text) {
      std::string rendered = llm_client::render_tool_calls(calls, text);
      std::lock_guard lock(captured->mutex);
      captured->calls = calls;
      captured->text = text;
      captured->rendered = rendered;
      captured->seen = true;
      return rendered;
    };
    values.tools = std::move(set);
  }
  ChatOutcome outcome{std::unexpected(llm_client::LlmError{}), std::nullopt, {}};
  {
    llm_client::TaskScope scope(std::move(values));
    outcome.result = llm_client::complete_auto(client, request.request);
  }
  if (!outcome.result) return outcome;
  outcome.content = outcome.result->text;
  std::lock_guard lock(captured->mutex);
  // Only when the answer that came back is the one whose calls were seen (a failover may have
  // answered in its place).
  if (captured->seen && !captured->calls.empty() && captured->rendered == outcome.result->text) {
    outcome.tool_calls = captured->calls;
    outcome.content = captured->text;
  }
  return outcome;
}

std::string completion_id() { return "velk-" + random_hex(4); }

json tool_calls_json(const std::vector<llm_client::ToolCall>& calls, bool indexed) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    json call = {{"id", "call_" + random_hex(12)},
                 {"type", "function"},
                 {"function", {{"name", calls[i].name}, {"arguments", dump(calls[i].arguments)}}}};
    if (indexed) call["index"] = i;
    list.push_back(std::move(call));
  }
  return list;
}

json completion_json(const ChatOutcome& outcome, const std::string& id, std::int64_t created) {
  const llm_client::Completion& c = *outcome.result;
  json message = {{"role", "assistant"}, {"content", outcome.content}};
  std::string finish = "stop";
  if (outcome.tool_calls) {
    if (outcome.content.empty()) message["content"] = nullptr;
    message["tool_calls"] = tool_calls_json(*outcome.tool_calls, false);
    finish = "tool_calls";
  }
  return json{{"choices", json::array({{{"finish_reason", finish}, {"index", 0}, {"message", std::move(message)}}})},
              {"created", created},
              {"id", id},
              {"model", c.model},
              {"object", "chat.completion"}};
}

json error_json(const llm_client::LlmError& e) {
  json inner = {{"code", e.code},
                {"message", e.message},
                {"model", e.model ? json(*e.model) : json(nullptr)},
                {"status", e.status ? json(*e.status) : json(nullptr)}};
  if (e.retry_after) inner["retry_after"] = *e.retry_after;
  return json{{"error", std::move(inner)}};
}

int error_status(const llm_client::LlmError& e) {
  if (e.status && *e.status >= 100 && *e.status <= 999) return *e.status;
  return 502;
}

json chunk_json(const std::string& id, std::int64_t created, const std::string& model, json delta,
                std::optional<std::string> finish_reason) {
  return json{{"choices", json::array({{{"delta", std::move(delta)},
                                        {"finish_reason", finish_reason ? json(*finish_reason) : json(nullptr)},
                                        {"index", 0}}})},
              {"created", created},
              {"id", id},
              {"model", model},
              {"object", "chat.completion.chunk"}};
}

}  // namespace velk::proxy
