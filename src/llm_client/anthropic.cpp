/*
 * Sends a chat request to Anthropic's messages endpoint and turns the answer into text and token
 * usage. anthropic_messages_request builds the body, asks for a stream when the task has a delta
 * callback, and chooses the reader by the answer's content type. For a stream, read_stream feeds
 * each chunk to feed_anthropic_stream, calls finish_anthropic_stream once at the end and then
 * takes the tool calls from the collected blocks; AnthropicStream carries the state between these
 * steps. Both paths check nesting before they parse and hand tool calls to finish_tool_calls.
 */
#include "llm_client/anthropic.hpp"

#include "helpers/unicode.hpp"
#include "json/json.hpp"

#include "llm_client/answer.hpp"
#include "llm_client/chat_request.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/final_answer_stream.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/texts.hpp"
#include "llm_client/tool_calls.hpp"
#include "native_tools/native_tools.hpp"
#include "net/endpoints.hpp"
#include "util/log.hpp"

#include <cmath>
#include <map>

namespace velk::llm_client {

namespace {

// Null for a non-object lets lookups run on unexpected JSON without throwing. The pointer goes
// into obj and must not outlive it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A token count: only a non-negative integer counts.
std::uint64_t count(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// Overwrites only the counts that are present, because a stream calls it more than once: input 10
// and output 1 from message_start, then output 25 from message_delta, end as 10 and 25. A key with
// an unusable value sets its count to 0. reported is left alone, so completion_prompt_tokens adds
// the cached counts.
void read_usage(const nlohmann::json& usage, Usage& u) {
  if (!usage.is_object()) return;
  if (member(usage, "input_tokens")) u.prompt_tokens = count(member(usage, "input_tokens"));
  if (member(usage, "output_tokens")) u.completion_tokens = count(member(usage, "output_tokens"));
  if (member(usage, "cache_read_input_tokens")) u.cached_tokens = count(member(usage, "cache_read_input_tokens"));
  if (member(usage, "cache_creation_input_tokens"))
    u.cache_write_tokens = count(member(usage, "cache_creation_input_tokens"));
}

LlmError empty_answer(std::uint16_t status, const std::string& model) {
  LlmError e = simple_error("EMPTY_RESPONSE", text("anthropic_empty"));
  e.status = status;
  e.model = model;
  return e;
}

LlmError unreadable(std::uint16_t status, const std::string& model, const std::string& what) {
  LlmError e = simple_error("INVALID_RESPONSE", textf("response_unreadable", {what}));
  e.status = status;
  e.model = model;
  return e;
}

// Reads the server-sent events of a streamed answer.
std::expected<Answer, LlmError> read_stream(net::Exchange& response, const std::string& model,
                                            const std::optional<NativeToolSet>& tools, const ModelClient& client) {
  const DeltaCallback& on_delta = task_values().on_delta;
  AnthropicStream st;
  // Must be set before the first chunk, since feed_anthropic_stream checks the limit after every
  // one.
  st.max_line = client.http().max_stream_line;
  FinalAnswerStream final_answer;
  // Many chunks carry no answer text, such as half a line or a usage event; the callback is not
  // called for those.
  auto deliver = [&](const std::string& piece) {
    if (on_delta && !piece.empty()) on_delta(piece);
  };
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) {
      const net::Error& err = chunk.error();
      if (err.kind == net::ErrorKind::idle_timeout) {
        // The division gives whole seconds: a count of 90000 reads "90 s".
        LlmError e = simple_error("TIMEOUT", textf("err_timeout", {std::to_string(client.http().stream_idle.count() / 1000) + " s"}));
        e.model = model;
        return std::unexpected(e);
      }
      return std::unexpected(network_error_code(err, model));
    }
    // An error was handled above; a good result holding no chunk is the end of the body.
    if (!*chunk) break;
    std::string piece = feed_anthropic_stream(st, **chunk);
    if (st.fault) {
      // The text that came before the fault is the answer's as far as it goes, however the
      // pieces happened to be cut.
      deliver(piece);
      return std::unexpected(unreadable(200, model, *st.fault));
    }
    // A final-answer call's answer goes on as it arrives, like an answer written as text.
    if (tools)
      for (const auto& [index, block] : st.blocks)
        if (block.type == "tool_use") {
          // Gets the whole input collected so far on each chunk, not just the new part, so
          // final_answer has to be one object for the entire loop. The break limits this to the
          // tool_use block with the lowest index.
          piece += final_answer.next(block.name, block.input_json);
          break;
        }
    deliver(piece);
  }
  // Has to run before the checks below: a last line without its line end may still bring the stop
  // event, an error event or a fault.
  deliver(finish_anthropic_stream(st));
  if (st.fault) return std::unexpected(unreadable(200, model, *st.fault));
  // Comes before the stopped check, because a stream that ends in an error event usually has no
  // stop reason and would otherwise be reported as cut off.
  if (st.stream_error) {
    auto value = nlohmann::json::parse(*st.stream_error, nullptr, false);
    // An error without an integer code gets status 502 from error_status_of.
    return std::unexpected(provider_error_code(error_status_of(value), *st.stream_error, model));
  }
  // A body that ended before the answer's stop reason broke off: what came is not the whole answer.
  if (!st.stopped) return std::unexpected(stream_cut_error(model));
  std::string text = std::move(st.text);
  if (tools) {
    std::vector<ToolCall> calls = anthropic_stream_calls(st);
    // anthropic_stream_calls returns an empty list on a fault. Without this second check, an input
    // nested too deep would pass for an answer without tool calls.
    if (st.fault) return std::unexpected(unreadable(200, model, *st.fault));
    if (!calls.empty()) text = finish_tool_calls(model, *tools, calls, text);
  }
  // Trimming serves the test alone; the answer keeps its white space.
  if (helpers::trim(text).empty()) return std::unexpected(empty_answer(200, model));
  // Anthropic counts cached and cache-written tokens apart from the input tokens, so the full
  // prompt is the sum of the three.
  log_cache_use(model, st.usage.prompt_tokens + st.usage.cached_tokens + st.usage.cache_write_tokens, st.usage);
  return Answer{st.usage, text};
}

// One event line; the answer text it carries goes to `out`.
void handle_event_line(AnthropicStream& st, std::string_view raw, std::string& out) {
  // line and data are views into cleaned, which therefore has to live to the end of the function.
  const std::string cleaned = sanitize_utf8(raw);
  std::string_view line = helpers::trim(cleaned);
  // Other lines, such as "event:" lines and blank ones, are skipped: the JSON names its own type.
  // Each data line is read as one complete event.
  if (!line.starts_with("data:")) return;
  std::string_view data = helpers::trim(line.substr(5));
  // Provider JSON is walked (copied, dumped) below: nothing deeper than the JSON layer allows.
  if (!json::within_depth(data)) {
    st.fault = "an event nested too deep";
    return;
  }
  auto value = nlohmann::json::parse(data, nullptr, false);
  // An event that does not read lost a piece of the answer: what came is not the whole of it.
  if (value.is_discarded() && !data.empty()) {
    st.fault = "an event of the stream is not JSON";
    return;
  }
  // An empty data line ends here without a fault: it parses as discarded, but the check above lets
  // it through.
  if (!value.is_object()) return;
  const nlohmann::json* type = member(value, "type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  std::int64_t index = 0;
  // An event without an integer index counts as block 0.
  if (const nlohmann::json* i = member(value, "index"); i && i->is_number_integer()) index = i->get<std::int64_t>();
  if (t == "message_start") {
    if (const nlohmann::json* m = member(value, "message"))
      if (const nlohmann::json* u = member(*m, "usage")) read_usage(*u, st.usage);
  } else if (t == "content_block_start") {
    AnthropicStream::Block b;
    if (const nlohmann::json* cb = member(value, "content_block")) {
      if (const nlohmann::json* bt = member(*cb, "type"); bt && bt->is_string()) b.type = bt->get<std::string>();
      if (const nlohmann::json* n = member(*cb, "name"); n && n->is_string()) {
        b.name = n->get<std::string>();
        b.has_name = true;
      }
      // Kept in case no partial_json pieces follow; anthropic_stream_calls prefers the pieces.
      if (const nlohmann::json* in = member(*cb, "input")) b.input = *in;
      if (const nlohmann::json* tx = member(*cb, "text"); tx && tx->is_string()) {
        st.text += tx->get_ref<const std::string&>();
        out += tx->get_ref<const std::string&>();
      }
    }
    // Bounds the number of blocks kept. At the limit a new index is refused, while a known one may
    // still be replaced. Later input pieces for a refused block are dropped, but text is still
    // collected, since it does not depend on the block.
    if (st.blocks.size() < kMaxToolCallFragments || st.blocks.contains(index)) st.blocks[index] = std::move(b);
  } else if (t == "content_block_delta") {
    const nlohmann::json* d = member(value, "delta");
    if (!d) return;
    if (const nlohmann::json* tx = member(*d, "text"); tx && tx->is_string()) {
      st.text += tx->get_ref<const std::string&>();
      out += tx->get_ref<const std::string&>();
    } else if (const nlohmann::json* pj = member(*d, "partial_json"); pj && pj->is_string()) {
      // find rather than operator[], so a piece for an unknown index cannot create a block and
      // slip past the limit above.
      auto it = st.blocks.find(index);
      if (it != st.blocks.end()) it->second.input_json += pj->get_ref<const std::string&>();
    }
  } else if (t == "message_delta") {
    if (const nlohmann::json* u = member(value, "usage")) read_usage(*u, st.usage);
    // The answer's stop reason ends it as the end event does: a body that ends after it is whole.
    if (const nlohmann::json* d = member(value, "delta"))
      if (const nlohmann::json* r = member(*d, "stop_reason"); r && r->is_string() && !r->get_ref<const std::string&>().empty())
        st.stopped = true;
  } else if (t == "error") {
    // Not a fault: reading goes on to the end of the body, and read_stream reports the error
    // afterwards.
    st.stream_error = value.dump();
  } else if (t == "message_stop") {
    st.stopped = true;
  }
}

}  // namespace

// Splits chunks into lines and keeps an unfinished one in line_buffer. If one chunk ends in the
// middle of an event and the next brings its rest and the line break, the event is handled once,
// during the second call. After a fault, further calls do nothing and return no text.
std::string feed_anthropic_stream(AnthropicStream& st, std::string_view chunk) {
  std::string out;
  if (st.fault) return out;
  // Whole lines only: a character split between two reads is joined before the line is cleaned.
  std::size_t pos = 0;
  // A fault stops the loop at its line; out still returns the text of the lines before it.
  while (!st.fault && pos < chunk.size()) {
    const std::size_t nl = chunk.find('\n', pos);
    if (nl == std::string_view::npos) {
      st.line_buffer.append(chunk.substr(pos));
      break;
    }
    if (st.line_buffer.empty()) {
      // A line that lies wholly within the chunk is read in place, without a copy into the buffer.
      handle_event_line(st, chunk.substr(pos, nl - pos), out);
    } else {
      st.line_buffer.append(chunk.substr(pos, nl - pos));
      handle_event_line(st, st.line_buffer, out);
      // Cleared only after the call, which reads the line through a view of this buffer.
      st.line_buffer.clear();
    }
    pos = nl + 1;
  }
  // Measures the unfinished line left after the chunk. With the default of 8 << 20, 8388608 bytes
  // still pass and one more is a fault.
  if (!st.fault && st.line_buffer.size() > st.max_line) st.fault = "stream line too long";
  return out;
}

// Call it after the last chunk. The buffer is emptied even after a fault, so a second call returns
// nothing.
std::string finish_anthropic_stream(AnthropicStream& st) {
  std::string out;
  if (!st.fault && !st.line_buffer.empty()) handle_event_line(st, st.line_buffer, out);
  st.line_buffer.clear();
  return out;
}

// Blocks come in index order because the map is sorted. On a fault the calls gathered so far are
// dropped too, so the caller has to check stream.fault before it trusts an empty list.
std::vector<ToolCall> anthropic_stream_calls(AnthropicStream& st) {
  std::vector<ToolCall> calls;
  for (auto& [i, b] : st.blocks) {
    if (b.type != "tool_use" || !b.has_name) continue;
    nlohmann::json input = b.input;
    if (!b.input_json.empty()) {
      // Each event passed its own depth check, but there the pieces were plain strings. Only the
      // joined text shows how deep the input really nests.
      if (!json::within_depth(b.input_json)) {
        st.fault = "a tool input nested too deep";
        return {};
      }
      input = nlohmann::json::parse(b.input_json, nullptr, false);
      // Input that does not parse, such as {"a": cut short, is passed on as a JSON string with the
      // raw text, so the call itself is not lost.
      if (input.is_discarded()) input = nlohmann::json(b.input_json);
    }
    calls.push_back({b.name, parse_tool_arguments(input)});
  }
  return calls;
}

// The whole-answer counterpart of anthropic_stream_calls. The input is already parsed here, and a
// block without one passes JSON null to parse_tool_arguments.
std::vector<ToolCall> anthropic_tool_uses(const nlohmann::json& content) {
  std::vector<ToolCall> calls;
  if (!content.is_array()) return calls;
  for (const auto& block : content) {
    const nlohmann::json* type = member(block, "type");
    const nlohmann::json* name = member(block, "name");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "tool_use" || !name || !name->is_string())
      continue;
    const nlohmann::json* input = member(block, "input");
    calls.push_back({name->get<std::string>(), parse_tool_arguments(input ? *input : nlohmann::json())});
  }
  return calls;
}

nlohmann::json anthropic_request_body(const std::string& model, const ChatCompletionRequest& request,
                                      const std::optional<NativeToolSet>& tools) {
  std::vector<ChatMessage> split = split_system_context(request.messages);
  nlohmann::json messages = anthropic_messages(request.messages, tools.has_value());
  // cache_control asks the API to cache the prompt up to the marked block, so the mark goes on the
  // last block of the last message. It is set only if the last split message has a cache_prefix of
  // 0 and the content is a list of blocks; plain string content has no place for it.
  if (!split.empty() && split.back().cache_prefix == 0 && !messages.empty()) {
    auto& content = messages.back()["content"];
    if (content.is_array() && !content.empty()) content.back()["cache_control"] = {{"type", "ephemeral"}};
  }
  nlohmann::json body;
  body["model"] = model;
  body["system"] = anthropic_system_blocks(request.messages);
  body["messages"] = std::move(messages);
  // The API requires max_tokens, so a value is always sent: 4096 when the request names none, 1000
  // stays 1000, and 50000 is cut to 16384.
  body["max_tokens"] = request.max_tokens ? std::min<std::uint32_t>(*request.max_tokens, 16384) : 4096u;
  float t = request.temperature.value_or(0.3f);
  // JSON has no NaN or infinity, so such a temperature is written as null. A finite float is
  // widened as it is: 0.3f goes out as about 0.300000012.
  if (std::isfinite(t)) {
    body["temperature"] = static_cast<double>(t);
  } else {
    body["temperature"] = nullptr;
  }
  if (tools) body["tools"] = native_tools::anthropic_tools_json((*tools)->specs);
  return body;
}

std::expected<Answer, LlmError> anthropic_messages_request(const std::string& key, const std::string& model,
                                                           const ModelClient& client,
                                                           const ChatCompletionRequest& request) {
  std::string_view k = helpers::trim(key);
  // A key of nothing but white space counts as missing, and no request is sent.
  if (k.empty()) {
    LlmError e = simple_error("NO_API_KEY", text("no_anthropic_key"));
    e.model = model;
    return std::unexpected(e);
  }
  std::optional<NativeToolSet> tools = supports_native_tools(model);
  nlohmann::json body = anthropic_request_body(model, request, tools);
  bool streamed = static_cast<bool>(task_values().on_delta);
  // Added here because anthropic_request_body leaves it out.
  if (streamed) body["stream"] = true;
  net::Request req = net::json_post(net::endpoints::base("anthropic") + "/v1/messages", body);
  req.headers.push_back({"x-api-key", std::string(k)});
  req.headers.push_back({"anthropic-version", "2023-06-01"});
  std::uint64_t head_secs = static_cast<std::uint64_t>(client.http().total.count() / 1000);
  auto sent = send_with_timeout(client, req, head_secs, model, streamed);
  if (!sent) return std::unexpected(sent.error());
  // Refers into sent, which has to stay alive until the body is read.
  net::Exchange& response = **sent;
  auto status = static_cast<std::uint16_t>(response.status());
  if (status < 200 || status > 299) {
    std::string text_body;
    // A failed read leaves the text empty; the error is then built from the status alone.
    if (auto all = response.read_all()) text_body = sanitize_utf8(*all);
    LlmError e = provider_error_code(status, text_body, model);
    e.retry_after = retry_after_secs(response.headers());
    util::logf("LLM", "✗ {} | {}", e.code, truncate_chars(text_body, 300));
    return std::unexpected(e);
  }
  const std::string* ct = response.header("content-type");
  // find, because the header may go on with a charset. If a stream was asked for but another type
  // came back, the body is read whole below and no pieces are delivered from here.
  if (streamed && ct && ct->find("text/event-stream") != std::string::npos)
    return read_stream(response, model, tools, client);
  std::string text_body;
  // A failed read leaves an empty text, which is not JSON and so ends as INVALID_RESPONSE.
  if (auto all = response.read_all()) text_body = sanitize_utf8(*all);
  // The answer's blocks are copied and walked below: nothing deeper than the JSON layer allows.
  if (!json::within_depth(text_body)) return std::unexpected(unreadable(status, model, "nesting too deep"));
  auto value = nlohmann::json::parse(text_body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(unreadable(status, model, json_fault(text_body, "invalid JSON")));
  std::string reply;
  const nlohmann::json* content = member(value, "content");
  if (content && content->is_array()) {
    // Text blocks are joined without a separator: "a" and "b" give "ab". Blocks without a text
    // string add nothing.
    for (const auto& block : *content)
      if (const nlohmann::json* t = member(block, "text"); t && t->is_string()) reply += t->get_ref<const std::string&>();
  }
  // tool_use blocks count only when the model was given native tools; otherwise the text alone is
  // the reply.
  if (tools && content) {
    auto calls = anthropic_tool_uses(*content);
    if (!calls.empty()) reply = finish_tool_calls(model, *tools, calls, reply);
  }
  // Tested after the tool calls, since an answer may consist of a call with no text beside it.
  if (helpers::trim(reply).empty()) return std::unexpected(empty_answer(status, model));
  Usage usage;
  // Without a usage object the counts keep their defaults, and the answer still succeeds.
  if (const nlohmann::json* u = member(value, "usage")) read_usage(*u, usage);
  log_cache_use(model, usage.prompt_tokens + usage.cached_tokens + usage.cache_write_tokens, usage);
  return Answer{usage, reply};
}

}  // namespace velk::llm_client
