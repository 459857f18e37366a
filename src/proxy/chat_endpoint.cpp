#include "proxy/chat_endpoint.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "json/json.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "ollama/images.hpp"
#include "util/ascii.hpp"
#include "vault/vault.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;

constexpr std::string_view kParseFailed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kNotRecord = "Failed to deserialize the JSON body into the target type: ";

// Names an answer or a tool call apart from the others, nothing secret: a generator of the
// thread's own, seeded once from the system's random source, as asking that source on every
// call cost each call tens of microseconds.
std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed[2] = {};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) seed[0] = std::random_device{}();
    std::seed_seq sequence{seed[0], seed[0] >> 32, seed[1], seed[1] >> 32};
    return std::mt19937_64(sequence);
  }();
  unsigned char raw[16] = {};
  if (bytes > sizeof raw) bytes = sizeof raw;
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(raw + i, &word, std::min<std::size_t>(8, bytes - i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kHex[raw[i] >> 4];
    out += kHex[raw[i] & 15];
  }
  return out;
}

using util::lower_ascii;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A picture given inline as a data: address ("data:image/<type>;base64,<data>"), as base64 of a
// PNG or JPEG within the bounds every route takes: a PNG or JPEG that is within them goes as it is
// (its header read, nothing decoded); any other, or a larger one, is written again smaller (a
// photo written again as PNG grows many times over, past what the shared network's hosts take).
// A picture on the web is not fetched. A refusal is the user's text, naming `at`.
std::expected<std::string, std::string> inline_picture(std::string_view url, const std::string& at) {
  constexpr std::string_view kData = "data:";
  if (!url.starts_with(kData)) return std::unexpected(llm_client::textf("api_picture_not_inline", {at}));
  const auto unreadable = [&] { return std::unexpected(llm_client::textf("api_picture_unreadable", {at})); };
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return unreadable();
  const std::string_view head = url.substr(kData.size(), comma - kData.size());
  if (!lower_ascii(head).starts_with("image/") || !lower_ascii(head).ends_with(";base64")) return unreadable();
  auto bytes = vault::base64_decode(url.substr(comma + 1));
  if (!bytes) return unreadable();
  auto header = ollama::picture_header(*bytes);
  if (!header) return unreadable();
  auto fitted = ollama::picture_for_model(*bytes);
  if (!fitted) {
    std::string type(header->type.substr(header->type.find('/') + 1));  // "JPEG", "PNG", ...
    for (char& c : type) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (type == "WEBP") type = "WebP";
    return std::unexpected(llm_client::textf(
        "api_picture_too_large", {at, type, std::to_string(header->width), std::to_string(header->height)}));
  }
  return vault::base64_encode(fitted->bytes);
}

// What an OpenAI client sends after running a tool: the assistant's turn with its "tool_calls"
// (its content may then be null) and a "tool" message per result with its "tool_call_id". Both
// are kept in their own form for the routes (llm_client::CallRecord); the record reader then
// sees an ordinary message. A shape that does not fit is left for the record reader to refuse.
struct ToolTurn {
  std::vector<llm_client::CallRecord> calls;
  std::string call_id;
};

ToolTurn take_tool_turn(json& message, std::size_t index) {
  ToolTurn turn;
  if (!message.is_object()) return turn;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return turn;
  const std::string& r = role->get_ref<const std::string&>();
  if (r == "assistant") {
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) return turn;
    std::size_t n = 0;
    for (const auto& c : *calls) {
      ++n;
      if (!c.is_object()) continue;
      auto fn = c.find("function");
      if (fn == c.end() || !fn->is_object()) continue;
      auto name = fn->find("name");
      if (name == fn->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      llm_client::CallRecord call;
      call.name = name->get<std::string>();
      if (auto args = fn->find("arguments"); args != fn->end()) {
        // The JSON text as the client sent it; an object some clients send in its place is written out.
        call.arguments = args->is_string() ? args->get<std::string>() : args->is_null() ? std::string("{}") : dump(*args);
      } else {
        call.arguments = "{}";
      }
      if (auto id = c.find("id"); id != c.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
        call.id = id->get<std::string>();
      } else {
        call.id = "call_" + std::to_string(index) + "_" + std::to_string(n);
      }
      turn.calls.push_back(std::move(call));
    }
    if (!turn.calls.empty()) {
      auto content = message.find("content");
      if (content == message.end() || content->is_null()) message["content"] = "";
    }
  } else if (r == "tool") {
    if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string()) turn.call_id = id->get<std::string>();
  }
  return turn;
}

// A message whose "content" is a list of parts, as OpenAI clients send it: the text parts joined
// with line ends become its text, and a picture given inline ("image_url" with a data: address)
// becomes its picture, as PNG. Answers the picture, or why the parts cannot be taken; a content
// that is no list is left for the record reader.
struct PartsRefusal {
  std::string text;
  bool picture = false;  // a picture that is not taken: said in the user's own words
};
std::expected<std::optional<std::string>, PartsRefusal> take_content_parts(json& message, std::size_t index) {
  if (!message.is_object()) return std::nullopt;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return std::nullopt;
  const std::string where = fmt::format("messages[{}].content", index);
  std::string text;
  std::optional<std::string> picture;
  bool first_text = true;
  std::size_t n = 0;
  for (const auto& part : *content) {
    const std::string at = fmt::format("{}[{}]", where, n++);
    auto type = part.is_object() ? part.find("type") : part.end();
    if (!part.is_object() || type == part.end() || !type->is_string())
      return std::unexpected(PartsRefusal{fmt::format("{}: a content part is an object with a \"type\"", at)});
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) return std::unexpected(PartsRefusal{fmt::format("{}: a text part needs its \"text\"", at)});
      if (!first_text) text += '\n';
      text += t->get_ref<const std::string&>();
      first_text = false;
    } else if (kind == "image_url") {
      auto image = part.find("image_url");
      const json* url = nullptr;
      if (image != part.end() && image->is_string()) url = &*image;
      if (image != part.end() && image->is_object())
        if (auto u = image->find("url"); u != image->end() && u->is_string()) url = &*u;
      if (url == nullptr) return std::unexpected(PartsRefusal{llm_client::textf("api_picture_missing", {at}), true});
      if (picture) return std::unexpected(PartsRefusal{llm_client::textf("api_picture_one_per_message", {at}), true});
      auto png = inline_picture(url->get_ref<const std::string&>(), at);
      if (!png) return std::unexpected(PartsRefusal{std::move(png.error()), true});
      picture = std::move(*png);
    } else {
      return std::unexpected(PartsRefusal{fmt::format("{}: content parts of type \"{}\" are not taken", at, kind)});
    }
  }
  *content = std::move(text);
  return picture;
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
  std::vector<ToolTurn> turns;
  std::vector<std::optional<std::string>> pictures;
  if (value.is_object()) {
    if (auto messages = value.find("messages"); messages != value.end() && messages->is_array()) {
      for (auto& m : *messages) {
        auto picture = take_content_parts(m, pictures.size());
        if (!picture)
          return std::unexpected(
              Refusal{422, picture.error().picture ? picture.error().text : std::string(kNotRecord) + picture.error().text});
        pictures.push_back(std::move(*picture));
        turns.push_back(take_tool_turn(m, turns.size()));
      }
    }
  }
  std::string error;
  auto request = llm_client::request_from_json(value, &error);
  if (!request) return std::unexpected(Refusal{422, std::string(kNotRecord) + error});
  for (std::size_t i = 0; i < turns.size() && i < request->messages.size(); ++i) {
    request->messages[i].tool_calls = std::move(turns[i].calls);
    request->messages[i].tool_call_id = std::move(turns[i].call_id);
    request->messages[i].image = std::move(pictures[i]);
  }
  LocalChatRequest out;
  out.request = std::move(*request);
  out.tools = read_tools(value);
  return out;
}

ChatOutcome run_chat(const llm_client::ModelClient& client, const LocalChatRequest& request,
                     std::function<void(const std::string&)> on_delta, std::stop_token stop,
                     std::function<void(const std::string&)> on_model) {
  auto captured = std::make_shared<Captured>();
  llm_client::TaskValues values;
  values.on_delta = std::move(on_delta);
  values.on_model = std::move(on_model);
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

namespace {

// OpenAI's kind of error for the status a client is answered with.
const char* error_type(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    default: return status >= 400 && status < 500 ? "invalid_request_error" : "server_error";
  }
}

}  // namespace

json error_json(const llm_client::LlmError& e) {
  // OpenAI's members ("message", "type", "param", "code") beside the system's own; no parameter
  // of the request is ever the one to blame.
  json inner = {{"code", e.code},
                {"message", e.message},
                {"model", e.model ? json(*e.model) : json(nullptr)},
                {"param", nullptr},
                {"status", e.status ? json(*e.status) : json(nullptr)},
                {"type", error_type(error_status(e))}};
  if (e.retry_after) inner["retry_after"] = *e.retry_after;
  return json{{"error", std::move(inner)}};
}

namespace {

// A limit of this system's own (the rate counters, a daily quota, every free model busy), not a
// provider's answer.
bool is_own_rate_refusal(const llm_client::LlmError& e) {
  if (e.status) return false;
  for (std::string_view code : {"RATE_LIMITED", "DAILY_LIMIT", "FREE_DAILY_LIMIT", "ALL_FREE_BUSY"})
    if (e.code == code) return true;
  return false;
}

}  // namespace

int error_status(const llm_client::LlmError& e) {
  // A provider's error status is the client's too. A failure that came with a success status (an
  // answer that did not read, or came empty) or none is never answered as a success: the gateway
  // failed (502), or the provider did not answer in time (504).
  if (e.status && *e.status >= 400 && *e.status <= 999) return *e.status;
  // Clients back off on 429 (and read Retry-After); on 502 they retry at once.
  if (is_own_rate_refusal(e)) return 429;
  if (e.code == "TIMEOUT") return 504;
  return 502;
}

std::optional<std::uint64_t> retry_after_header(const llm_client::LlmError& e) {
  if (error_status(e) != 429) return std::nullopt;
  return e.retry_after.value_or(kDefaultRetryAfter);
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
