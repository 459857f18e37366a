/*
 * Turns the tool calls in a model's answer into ToolCall records and those into the agents' text
 * format. A streamed answer passes through merge_tool_call_deltas for each delta and
 * finish_fragments at the end, a complete message through message_tool_calls. Both read arguments
 * with parse_tool_arguments, so the later steps see the same shapes. finish_tool_calls then checks
 * the calls, counts strikes for the model and renders. The resulting marks are process-wide, and
 * supports_native_tools consults them before tools are offered again.
 */
#include "llm_client/tool_calls.hpp"

#include "json/json.hpp"
#include "llm_client/client.hpp"

#include "llm_client/client.hpp"
#include "llm_client/task_scope.hpp"
#include "util/log.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace velk::llm_client {

namespace {

// Each container has its own mutex, and no function here holds two of them at once, so there is no
// lock order to keep.
struct Marks {
  std::mutex no_native_mutex;
  // std::less<> lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> no_native;
  std::mutex catalogue_mutex;
  std::set<std::string, std::less<>> catalogue_no_tools;
  std::mutex strikes_mutex;
  std::map<std::string, std::uint8_t, std::less<>> strikes;
};

Marks& marks() {
  static Marks m;
  return m;
}

// The result points into the caller's text, which must outlive it.
std::string_view trim_view(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The pointer leads into obj and holds only while obj lives unchanged. Anything but an object
// gives null, so callers can probe JSON of any shape.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Text of one argument: a text unchanged, missing or null empty, anything else compact JSON.
std::string arg_text(const nlohmann::json& args, const char* key) {
  const nlohmann::json* v = member(args, key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  // The replace handler substitutes invalid UTF-8, where the default handler would throw.
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string value_text(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Removes a comma that stands, after optional white space, before "}" or "]".
std::string drop_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',') {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r' ||
                                 text[j] == '\f' || text[j] == '\v'))
        ++j;
      // Writes the bracket without the comma before it: "[1, ]" becomes "[1]".
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) {
        out.push_back(text[j]);
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The match is case-sensitive and at the very start, so the caller trims the text first.
bool starts_with_marker(std::string_view t) {
  for (std::string_view p : {"Thought:", "Reflection:", "Reflexion:", "Rule:", "Regel:"})
    if (t.starts_with(p)) return true;
  return false;
}

}  // namespace

// One switch: the flag the model client keeps (llm_client/client.hpp).
void set_native_tools_enabled(bool enabled) { native_tools_flag().store(enabled, std::memory_order_relaxed); }
bool native_tools_enabled() { return native_tools_flag().load(std::memory_order_relaxed); }

// Gives the current scope's tools unless the switch is off, the scope has none, or the model is in
// one of the two mark sets.
std::optional<NativeToolSet> supports_native_tools(std::string_view model) {
  if (!native_tools_enabled()) return std::nullopt;
  const NativeToolSet& tools = task_values().tools;
  if (!tools) return std::nullopt;
  {
    std::lock_guard lock(marks().no_native_mutex);
    if (marks().no_native.contains(model)) return std::nullopt;
  }
  {
    std::lock_guard lock(marks().catalogue_mutex);
    if (marks().catalogue_no_tools.contains(model)) return std::nullopt;
  }
  return tools;
}

void mark_no_native_tools(std::string_view model) {
  bool inserted;
  {
    std::lock_guard lock(marks().no_native_mutex);
    // Only the first mark of a model is logged; later ones find it already in the set.
    inserted = marks().no_native.insert(std::string(model)).second;
  }
  if (inserted) util::logf("LLM", "{} kann keine nativen Tool-Calls – weiter im Textformat", model);
}

// Changes the catalogue's set alone. A model listed by mark_no_native_tools stays without tools
// even when supports is true here.
void mark_model_tools(std::string_view model, bool supports) {
  std::lock_guard lock(marks().catalogue_mutex);
  if (supports) {
    if (auto it = marks().catalogue_no_tools.find(model); it != marks().catalogue_no_tools.end())
      marks().catalogue_no_tools.erase(it);
  } else {
    marks().catalogue_no_tools.insert(std::string(model));
  }
}

void reset_tool_marks() {
  {
    std::lock_guard lock(marks().no_native_mutex);
    marks().no_native.clear();
  }
  {
    std::lock_guard lock(marks().catalogue_mutex);
    marks().catalogue_no_tools.clear();
  }
  std::lock_guard lock(marks().strikes_mutex);
  marks().strikes.clear();
}

// An element goes to the fragment its index names, or to its position in the array when it has no
// usable index. Index 2 on an empty list creates three fragments; finish_fragments drops those
// that never get a name. On an error, elements merged earlier stay in the list.
std::expected<void, std::string> merge_tool_call_deltas(std::vector<ToolCallFragment>& fragments,
                                                        const nlohmann::json& delta) {
  const nlohmann::json* calls = member(delta, "tool_calls");
  if (!calls || !calls->is_array()) return {};
  std::size_t position = 0;
  for (const auto& element : *calls) {
    std::size_t i = position++;
    if (const nlohmann::json* idx = member(element, "index")) {
      if (idx->is_number_unsigned()) {
        std::uint64_t v = idx->get<std::uint64_t>();
        // Compared at 64 bits, before the cast, so a huge index cannot shrink into the range where
        // size_t is narrower.
        if (v >= kMaxToolCallFragments) return std::unexpected("tool call index " + std::to_string(v) + " out of range");
        i = static_cast<std::size_t>(v);
      } else if (idx->is_number_integer() && idx->get<std::int64_t>() >= 0) {
        i = static_cast<std::size_t>(idx->get<std::int64_t>());
      }
    }
    if (i >= kMaxToolCallFragments) return std::unexpected("too many tool calls");
    while (fragments.size() <= i) fragments.emplace_back();
    if (const nlohmann::json* fn = member(element, "function"); fn && fn->is_object()) {
      // Names and arguments are appended, since a stream may deliver either in several parts.
      if (const nlohmann::json* n = member(*fn, "name"); n && n->is_string())
        fragments[i].name += n->get_ref<const std::string&>();
      if (const nlohmann::json* a = member(*fn, "arguments"); a && a->is_string())
        fragments[i].arguments += a->get_ref<const std::string&>();
    }
  }
  return {};
}

std::vector<ToolCall> finish_fragments(const std::vector<ToolCallFragment>& fragments) {
  std::vector<ToolCall> calls;
  for (const auto& f : fragments) {
    std::string_view name = trim_view(f.name);
    if (name.empty()) continue;
    // Wrapped as a JSON string, the collected text takes the same parsing path as text arguments
    // in a complete message.
    calls.push_back({std::string(name), parse_tool_arguments(nlohmann::json(f.arguments))});
  }
  return calls;
}

std::vector<ToolCall> message_tool_calls(const nlohmann::json& message) {
  std::vector<ToolCall> calls;
  const nlohmann::json* list = member(message, "tool_calls");
  if (!list || !list->is_array()) return calls;
  for (const auto& element : *list) {
    const nlohmann::json* fn = member(element, "function");
    if (!fn) continue;
    const nlohmann::json* n = member(*fn, "name");
    if (!n || !n->is_string()) continue;
    std::string_view name = trim_view(n->get_ref<const std::string&>());
    if (name.empty()) continue;
    // Arguments may be text or an object. When they are absent, null is passed on and becomes an
    // empty object.
    const nlohmann::json* a = member(*fn, "arguments");
    calls.push_back({std::string(name), parse_tool_arguments(a ? *a : nlohmann::json())});
  }
  return calls;
}

bool is_faulty_tool_call(const std::vector<ToolSpec>& specs, const ToolCall& call) {
  if (specs.empty()) return true;
  const ToolSpec* spec = nullptr;
  for (const auto& s : specs)
    if (s.name == call.name) {
      spec = &s;
      break;
    }
  if (!spec) return true;
  const nlohmann::json& args = call.arguments;
  // A lone "input" is what parse_tool_arguments returns for text it could not read, so it is
  // faulty unless the tool's schema declares a property of that name.
  if (args.is_object() && args.size() == 1 && args.contains("input")) {
    const nlohmann::json* props = member(spec->input_schema, "properties");
    if (!props || !props->is_object() || !props->contains("input")) return true;
  }
  if (const nlohmann::json* req = member(spec->input_schema, "required"); req && req->is_array()) {
    for (const auto& r : *req) {
      if (!r.is_string()) continue;
      if (!args.is_object() || args.empty()) return true;
      auto it = args.find(r.get<std::string>());
      // A required argument that is null counts as missing; an empty string passes.
      if (it == args.end() || it->is_null()) return true;
    }
  }
  return false;
}

// tools must not be null. Faulty calls still get rendered; they only affect whether the model is
// offered tools later.
std::string finish_tool_calls(std::string_view model, const NativeToolSet& tools, const std::vector<ToolCall>& calls,
                              const std::string& text) {
  bool good = true;
  for (const auto& c : calls)
    if (is_faulty_tool_call(tools->specs, c)) {
      good = false;
      break;
    }
  bool mark = false;
  {
    std::lock_guard lock(marks().strikes_mutex);
    auto [it, _] = marks().strikes.try_emplace(std::string(model), 0);
    if (good) {
      // One good answer clears the count: faulty, good, faulty leaves one strike, while faulty,
      // faulty marks the model. An answer without calls counts as good.
      it->second = 0;
    } else if (++it->second >= 2) {
      marks().strikes.erase(it);
      mark = true;
    }
  }
  // Done after the strikes lock is released, because marking takes another mutex and may log.
  if (mark) mark_no_native_tools(model);
  return tools->render ? tools->render(calls, text) : render_tool_calls(calls, text);
}

// The text "look" with a call of "remember" (title "A", content "B") gives the lines "Thought:
// look", "Action: remember" and "Action Input: A ::: B". Without calls the text comes back
// untrimmed and unlabelled.
std::string render_tool_calls(const std::vector<ToolCall>& calls, const std::string& text) {
  if (calls.empty()) return text;
  std::string out;
  std::string_view t = trim_view(text);
  if (!t.empty()) {
    // Text that already opens with a marker keeps it and gets no second "Thought:".
    if (starts_with_marker(t)) {
      out = std::string(t) + "\n";
    } else {
      out = "Thought: " + std::string(t) + "\n";
    }
  }
  // A final answer in first place ends the rendering, and calls after it are left out.
  if (calls[0].name == "final_answer") {
    std::string verification = arg_text(calls[0].arguments, "verification");
    std::string_view v = trim_view(verification);
    if (!v.empty()) out += "Verification: " + std::string(v) + "\n";
    out += "Final Answer: " + arg_text(calls[0].arguments, "answer");
    return out;
  }
  out += "Action: " + calls[0].name + "\nAction Input: " + action_input_text(calls[0]);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // A final answer behind other calls is left out with all that follows it: "drag",
    // "final_answer", "mcp" renders only "drag".
    if (calls[i].name == "final_answer") break;
    out += "\nAction: " + calls[i].name + "\nAction Input: " + action_input_text(calls[i]);
  }
  return out;
}

// Tools with a fixed layout keep their separators when an argument is missing, so each part stays
// in its position: "write_file" with only the path "p" gives "p ::: ".
std::string action_input_text(const ToolCall& call) {
  const nlohmann::json& a = call.arguments;
  const std::string& n = call.name;
  auto get = [&](const char* key) { return arg_text(a, key); };
  if (n == "mcp") {
    std::string args = get("arguments");
    // Blank arguments become an empty object, so server "s" and tool "t" alone give "s.t ::: {}".
    if (trim_view(args).empty()) args = "{}";
    return get("server") + "." + get("tool") + " ::: " + args;
  }
  if (n == "drag") return get("from") + " " + get("to");
  if (n == "remember") return get("title") + " ::: " + get("content");
  if (n == "mail_list") {
    // Only trailing blanks and bars are cut, so the fields before them keep their places: folder
    // "INBOX" alone gives "INBOX", search "x" alone gives " | x".
    std::string s = get("folder") + " | " + get("search") + " | " + get("count");
    while (!s.empty() && (s.back() == ' ' || s.back() == '|')) s.pop_back();
    return s;
  }
  if (n == "mail_send") return get("to") + " ::: " + get("subject") + " ::: " + get("text");
  // With a blank or missing element the call falls through to the general join at the end.
  if (n == "type_text" && !trim_view(get("element")).empty()) return get("element") + " ::: " + get("text");
  if (n == "write_file") return get("path") + " ::: " + get("content");
  if (n == "save_skill") return get("name") + " ::: " + get("description") + " ::: " + get("instructions");
  if (n == "calendar_add") return get("title") + " ::: " + get("start") + " ::: " + get("end") + " ::: " + get("place");
  // Every other tool: all argument texts in key order (nlohmann::json keeps keys sorted by bytes).
  std::string out;
  if (!a.is_object()) return out;
  // Null and empty values are skipped: {"b": 2, "a": "x", "c": null} gives "x 2".
  for (const auto& [key, value] : a.items()) {
    std::string t = value_text(value);
    if (t.empty()) continue;
    if (!out.empty()) out += " ";
    out += t;
  }
  return out;
}

// Text is parsed strictly, then once more without trailing commas, and at last kept whole under
// "input". So {"a": 1,} becomes {"a": 1}, and the plain words "open door" become {"input": "open
// door"}.
nlohmann::json parse_tool_arguments(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (trim_view(text).empty()) return nlohmann::json::object();
    // Arguments nested past the JSON layer's limit would overflow the walks that render them.
    if (!json::within_depth(text)) return nlohmann::json{{"input", text}};
    // With exceptions off, a failed parse returns a discarded value. A successful one may be of
    // any JSON type: the text "5" gives a number, which is_faulty_tool_call rejects if the tool
    // requires an argument.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
    auto repaired = nlohmann::json::parse(drop_trailing_commas(text), nullptr, false);
    if (!repaired.is_discarded()) return repaired;
    return nlohmann::json{{"input", text}};
  }
  // An object passes unchanged; null, numbers, booleans and arrays become an empty object.
  if (value.is_object()) return value;
  return nlohmann::json::object();
}

// The specs move into shared data, so handing the set on does not copy them.
NativeToolSet make_tool_set(std::vector<ToolSpec> specs) {
  auto data = std::make_shared<NativeToolSetData>();
  data->specs = std::move(specs);
  data->render = &render_tool_calls;
  return data;
}

}  // namespace velk::llm_client
