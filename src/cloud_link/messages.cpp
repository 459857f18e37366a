#include "cloud_link/messages.hpp"

#include <array>
#include <span>

#include "json/json.hpp"

namespace velk::cloud_link {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct Variant {
  std::string_view tag;
  std::span<const std::string_view> fields;  // declared order (array form)
};

constexpr std::array<std::string_view, 6> kTask = {"id", "prompt", "source", "chat", "title", "resume"};
constexpr std::array<std::string_view, 1> kAnswer = {"answer"};
constexpr std::array<std::string_view, 2> kSide = {"req", "text"};
constexpr std::array<std::string_view, 1> kText = {"text"};
constexpr std::array<std::string_view, 1> kReq = {"req"};
constexpr std::array<std::string_view, 1> kSession = {"session"};
constexpr std::array<std::string_view, 11> kSettings = {"autonomy", "autonomy_at", "api_keys", "review_count",
                                                        "preferred_model", "answer_style", "auto_install",
                                                        "chat_effort", "zorv_visible", "patch", "patch_at"};
constexpr std::array<std::string_view, 3> kCode = {"req", "method", "params"};
constexpr std::array<std::string_view, 2> kLease = {"epoch", "holder"};
constexpr std::array<std::string_view, 1> kEpoch = {"epoch"};

constexpr Variant kVariants[] = {
    {"task", kTask},       {"answer", kAnswer},   {"side_question", kSide}, {"steer", kText},
    {"cancel", {}},        {"pause", {}},         {"speed_up", {}},         {"resume", {}},
    {"screenshot", kReq},  {"sync_now", {}},      {"vnc_open", kSession},   {"settings", kSettings},
    {"code", kCode},       {"ping", {}},          {"lease", kLease},        {"pulse_ack", kEpoch},
};

const Variant* find_variant(std::string_view tag) {
  for (const auto& v : kVariants)
    if (v.tag == tag) return &v;
  return nullptr;
}

std::string type_error(std::string_view key, const Json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected) + " for `" +
         std::string(key) + "`";
}

std::expected<std::string, std::string> required_text(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected(type_error(key, *it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(type_error(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::uint64_t, std::string> required_u64(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  // A whole number written with a fraction or exponent is no integer; negative ones are out of range.
  if (!it->is_number_unsigned()) return std::unexpected(type_error(key, *it, "u64"));
  return it->get<std::uint64_t>();
}

// Collects the fields of the array form into an object.
std::expected<Json, std::string> object_form(const Json& value) {
  if (value.is_object()) return value;
  if (!value.is_array()) return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a map");
  if (value.empty() || !value[0].is_string()) return std::unexpected(std::string("invalid array form"));
  const Variant* v = find_variant(value[0].get<std::string>());
  if (!v) return std::unexpected("unknown variant `" + value[0].get<std::string>() + "`");
  if (value.size() - 1 > v->fields.size()) return std::unexpected(std::string("too many elements"));
  Json o = Json::object();
  o["type"] = value[0];
  for (std::size_t i = 1; i < value.size(); ++i) o[std::string(v->fields[i - 1])] = value[i];
  return o;
}

}  // namespace

std::expected<ToPc, std::string> read_to_pc(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto object = object_form(*parsed);
  if (!object) return std::unexpected(object.error());
  const Json& o = *object;
  auto tag = o.find("type");
  if (tag == o.end()) return std::unexpected(std::string("missing field `type`"));
  if (!tag->is_string()) return std::unexpected(type_error("type", *tag, "a string"));
  ToPc m;
  m.type = tag->get<std::string>();
  if (!find_variant(m.type)) return std::unexpected("unknown variant `" + m.type + "`");

  auto take = [](auto got, auto& into) -> std::optional<std::string> {
    if (!got) return got.error();
    into = std::move(*got);
    return std::nullopt;
  };
  std::optional<std::string> error;
  if (m.type == "task") {
    for (auto e : {take(required_text(o, "id"), m.id), take(required_text(o, "prompt"), m.prompt),
                   take(required_text(o, "source"), m.source), take(optional_text(o, "chat"), m.chat),
                   take(optional_text(o, "title"), m.title), take(optional_text(o, "resume"), m.resume)})
      if (e && !error) error = e;
  } else if (m.type == "answer") {
    error = take(required_text(o, "answer"), m.answer);
  } else if (m.type == "side_question") {
    error = take(required_text(o, "req"), m.req);
    if (!error) error = take(required_text(o, "text"), m.text);
  } else if (m.type == "steer") {
    error = take(required_text(o, "text"), m.text);
  } else if (m.type == "screenshot") {
    error = take(required_text(o, "req"), m.req);
  } else if (m.type == "vnc_open") {
    error = take(required_text(o, "session"), m.session);
  } else if (m.type == "code") {
    error = take(required_text(o, "req"), m.req);
    if (!error) error = take(required_text(o, "method"), m.method);
    if (auto it = o.find("params"); it != o.end()) m.params = *it;
  } else if (m.type == "lease") {
    error = take(required_u64(o, "epoch"), m.epoch);
    if (!error) error = take(required_text(o, "holder"), m.holder);
  } else if (m.type == "pulse_ack") {
    error = take(required_u64(o, "epoch"), m.epoch);
  } else if (m.type == "settings") {
    auto s = settings::read_cloud_settings(o);
    if (!s) {
      error = s.error();
    } else {
      m.settings = std::move(*s);
    }
  }
  if (error) return std::unexpected(*error);
  return m;
}

namespace {

// A message that cannot be written (text that is not UTF-8, say) goes out as an empty frame.
std::string message(std::string_view type, Ordered fields = Ordered::object()) {
  try {
    Ordered o;
    o["type"] = type;
    for (auto it = fields.begin(); it != fields.end(); ++it) o[it.key()] = it.value();
    return json::dump(o);
  } catch (...) {
    return std::string();
  }
}

Ordered ordered(const Json& value) {
  try {
    return Ordered::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return Ordered();
  }
}

}  // namespace

std::string hello_message(std::string_view version, std::string_view device) {
  return message("hello", {{"version", version}, {"device", device}});
}
std::string agent_message(const Json& event) { return message("agent", {{"event", ordered(event)}}); }
std::string desktop_message(const Json& event) { return message("desktop", {{"event", ordered(event)}}); }
std::string code_message(const Json& event) { return message("code", {{"event", ordered(event)}}); }
std::string task_accepted_message(std::string_view id) { return message("task_accepted", {{"id", id}}); }
std::string task_rejected_message(std::string_view id, std::string_view error) {
  return message("task_rejected", {{"id", id}, {"error", error}});
}
std::string screenshot_message(const std::optional<std::string>& req, std::string_view png_b64) {
  Ordered fields;
  fields["req"] = req ? Ordered(*req) : Ordered();
  fields["png_b64"] = png_b64;
  return message("screenshot", std::move(fields));
}
std::string side_answer_message(std::string_view req, std::string_view text, std::string_view error) {
  return message("side_answer", {{"req", req}, {"text", text}, {"error", error}});
}
std::string sync_progress_message(std::optional<std::uint8_t> percent) {
  Ordered fields;
  fields["percent"] = percent ? Ordered(*percent) : Ordered();
  return message("sync_progress", std::move(fields));
}
std::string synced_message(bool ok, std::string_view error) {
  return message("synced", {{"ok", ok}, {"error", error}});
}
std::string code_reply_message(std::string_view req, bool ok, const Json& result, std::string_view error) {
  Ordered fields;
  fields["req"] = req;
  fields["ok"] = ok;
  fields["result"] = ordered(result);
  fields["error"] = error;
  return message("code_reply", std::move(fields));
}
std::string pong_message() { return message("pong"); }
std::string pulse_message(std::uint64_t epoch) { return message("pulse", {{"epoch", epoch}}); }

}  // namespace velk::cloud_link
