/*
 * Turns a model's raw answer into visible text, reasoning text, token usage or an error.
 * take_reasoning does the tag removal; split_reasoning and reply_tail both start from it, and
 * strip_thought_prefix from split_reasoning, so a reply and its tail are cut from the same visible
 * text. parse_answer_body takes a whole body through depth check, parse, error check, content and
 * then the separate reasoning field. No state is kept between calls.
 */
#include "llm_client/answer.hpp"

#include "llm_client/errors.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/texts.hpp"
#include "json/json.hpp"

namespace velk::llm_client {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_copy(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Counts integers only: a float such as 12.0 or a string "12" gives 0. The unsigned test comes
// first because is_number_integer also holds for unsigned values, and a very large one would turn
// negative as int64.
std::uint64_t token_count(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

// The pointer goes into obj, so it is good only while obj lives unchanged. A key whose value is
// JSON null still gives a non-null pointer.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number_of(const nlohmann::json* v) {
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

}  // namespace

std::string json_fault(std::string_view text, std::string_view fallback) {
  auto strict = json::parse(text);
  if (!strict) return strict.error();
  return std::string(fallback);
}

namespace {

// The text without its reasoning blocks, not yet trimmed, and the reasoning parts.
std::pair<std::string, std::vector<std::string>> take_reasoning(std::string_view text) {
  static constexpr std::string_view kTags[] = {"think", "thought", "thinking", "reasoning"};
  std::string c(text);
  std::vector<std::string> parts;
  // One tag name is finished before the next, so parts follow the order of kTags first and their
  // place in the text second: <thought>a</thought><think>b</think> yields b, then a.
  for (auto tag : kTags) {
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    while (true) {
      std::size_t s = c.find(open);
      if (s == std::string::npos) break;
      std::size_t u = s + open.size();
      std::size_t e = c.find(close, u);
      std::size_t end;
      std::string inner;
      if (e != std::string::npos) {
        inner = c.substr(u, e - u);
        end = e + close.size();
      } else {
        // Without a closing tag the whole rest of the text is reasoning.
        inner = c.substr(u);
        end = c.size();
      }
      parts.push_back(trim_copy(inner));
      c.erase(s, end - s);
    }
    // A closing tag still here has no opening one, so the text before it is reasoning. rfind takes
    // the last, so a</think>b</think>c leaves just c visible.
    std::size_t stray = c.rfind(close);
    if (stray != std::string::npos) {
      parts.insert(parts.begin(), trim_copy(std::string_view(c).substr(0, stray)));
      c = c.substr(stray + close.size());
    }
  }
  return {std::move(c), std::move(parts)};
}

}  // namespace

std::pair<std::string, std::string> split_reasoning(std::string_view text) {
  auto [c, parts] = take_reasoning(text);
  std::string reasoning;
  for (const auto& p : parts) {
    // A blank block must not add an empty line to the joined reasoning.
    if (p.empty()) continue;
    if (!reasoning.empty()) reasoning += "\n";
    reasoning += p;
  }
  return {trim_copy(c), reasoning};
}

// Works on the untrimmed visible text, so white space on both sides of a removed block joins:
// "Answer <think>x</think>\n" gives " \n".
std::string reply_tail(std::string_view text) {
  std::string c = take_reasoning(text).first;
  std::size_t end = c.size();
  while (end > 0 && is_ws(c[end - 1])) --end;
  if (end == 0) return {};
  return c.substr(end);
}

std::string strip_thought_prefix(std::string_view text) {
  auto [visible, reasoning] = split_reasoning(text);
  if (visible.empty() && !reasoning.empty()) return "Thought: " + reasoning;
  return visible;
}

std::uint16_t error_status_of(const nlohmann::json& value) {
  const nlohmann::json* err = member(value, "error");
  if (err && err->is_object()) {
    if (const nlohmann::json* code = member(*err, "code")) {
      // Wraps into 16 bits: 65936 becomes 400.
      if (code->is_number_unsigned()) return static_cast<std::uint16_t>(code->get<std::uint64_t>() % 65536);
      if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(code->get<std::int64_t>() % 65536);
    }
  }
  return 502;
}

std::expected<std::string, LlmError> parse_answer_body(std::string_view body, std::string_view model,
                                                       std::string* tail) {
  // Cleared first, so an error or a reasoning-only reply leaves no tail from an earlier call.
  if (tail) tail->clear();
  nlohmann::json value;
  try {
    // Nesting past the JSON layer's limit fails like any other unreadable body.
    if (!json::within_depth(body)) throw nlohmann::json::out_of_range::create(406, "nesting too deep", nullptr);
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    LlmError err;
    err.code = "INVALID_RESPONSE";
    err.status = 200;
    err.model = std::string(model);
    err.message = textf("invalid_json", {json_fault(body, e.what()), truncate_chars(body, 200)});
    return std::unexpected(err);
  }
  // The key's presence decides: "error": null is an error too, even beside usable choices.
  if (value.is_object() && value.contains("error"))
    return std::unexpected(provider_error_code(error_status_of(value), body, model));
  const nlohmann::json* message = nullptr;
  if (const nlohmann::json* choices = member(value, "choices"); choices && choices->is_array() && !choices->empty())
    message = member((*choices)[0], "message");
  std::string content;
  if (message) {
    if (const nlohmann::json* c = member(*message, "content"); c && c->is_string()) content = c->get<std::string>();
  }
  std::string reply = strip_thought_prefix(content);
  if (!reply.empty()) {
    if (tail) *tail = reply_tail(content);
    return reply;
  }
  // Reached when content gave neither visible text nor tagged reasoning.
  if (message) {
    if (const nlohmann::json* r = member(*message, "reasoning"); r && r->is_string()) {
      std::string t = trim_copy(r->get_ref<const std::string&>());
      if (!t.empty()) return "Thought: " + t;
    }
  }
  LlmError err;
  err.code = "EMPTY_RESPONSE";
  err.status = 200;
  err.model = std::string(model);
  err.message = text("model_empty");
  return std::unexpected(err);
}

Usage parse_usage(const nlohmann::json& value) {
  Usage u;
  // Set even without a usage object; completion_prompt_tokens then takes prompt_tokens alone.
  u.reported = true;
  const nlohmann::json* usage = member(value, "usage");
  if (usage && usage->is_object()) {
    u.prompt_tokens = token_count(member(*usage, "prompt_tokens"));
    u.completion_tokens = token_count(member(*usage, "completion_tokens"));
    if (const nlohmann::json* d = member(*usage, "prompt_tokens_details"); d && d->is_object()) {
      u.cached_tokens = token_count(member(*d, "cached_tokens"));
      u.cache_write_tokens = token_count(member(*d, "cache_write_tokens"));
    }
    u.cost = number_of(member(*usage, "cost"));
  }
  u.cache_discount = number_of(member(value, "cache_discount"));
  // The top-level discount wins, and a 0 there counts as given because the optional holds a value.
  if (!u.cache_discount && usage && usage->is_object()) u.cache_discount = number_of(member(*usage, "cache_discount"));
  return u;
}

std::uint64_t message_chars(const std::vector<ChatMessage>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) n += char_count(m.content);
  return n;
}

std::uint64_t completion_prompt_tokens(const Usage& u) {
  // Unreported usage keeps the cached counts apart from prompt_tokens, so they are added: 10 + 5 +
  // 2 = 17.
  return u.reported ? u.prompt_tokens : u.prompt_tokens + u.cached_tokens + u.cache_write_tokens;
}

}  // namespace velk::llm_client
