// The answer while the model writes it: the chunk channel between the model call and the
// streamer, and the streamer's deltas and thought previews.
#include "agent/run.hpp"

#include <nlohmann/json.hpp>

#include "agent/after_parsers.hpp"
#include "agent/reply_parse.hpp"
#include "agent/step_helpers.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/messages.hpp"

namespace velk::agent {

namespace {

using Clock = std::chrono::steady_clock;

// The openings of the reply format's markers as a model may write them; a reply that is still
// only the start of one may become a thought.
constexpr std::string_view kMarkerOpenings[] = {
    "Thought:",      "Action:", "Action Input:", "Final Answer:", "Reflection:", "Reflexion:", "Rule:",
    "Regel:",        "Verification:", "Observation:", "**Thought",    "**Action",    "**Final Answer",
    "**Reflection", "<think>", "<thought>", "```"};

bool begins_a_marker(std::string_view text) {
  for (std::string_view m : kMarkerOpenings)
    if (text.size() <= m.size() && m.starts_with(text)) return true;
  return false;
}

}  // namespace

std::optional<std::string> unmarked_answer(std::string_view text) {
  std::string_view t = helpers::trim(text);
  if (t.empty() || begins_a_marker(t)) return std::nullopt;
  // A think block still open is no answer yet.
  if (auto open = t.rfind("<think>"); open != std::string_view::npos && t.find("</think>", open) == std::string_view::npos)
    return std::nullopt;
  ParsedReply p = parse_react_reply(t);
  if (!p.final_answer || !p.thought.empty() || !p.action.empty() || !p.reflection.empty() || !p.rule.empty() ||
      !p.verification.empty())
    return std::nullopt;
  // The parser takes a reply without markers whole as the answer; one with "Final Answer:" is
  // found before this is asked.
  return p.final_answer;
}

void ChunkChannel::send(const std::string& chunk) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(chunk);
  cv_.notify_one();
}

void ChunkChannel::restart() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.clear();
  restarted_ = true;
  cv_.notify_one();
}

void ChunkChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChunkChannel::receive(std::chrono::milliseconds limit, bool& closed, bool* restarted) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return !queue_.empty() || closed_ || (restarted && restarted_); });
  if (restarted) {
    *restarted = restarted_;
    restarted_ = false;
  }
  if (!queue_.empty()) {
    std::string all;
    for (auto& q : queue_) all += q;
    queue_.clear();
    return all;
  }
  closed = closed_;
  return std::nullopt;
}

void stream_answer_deltas(ChunkChannel& channel, const AgentShared& agent, std::chrono::milliseconds tick,
                          std::chrono::milliseconds gap, bool native_tools) {
  std::string buffer;
  std::size_t processed = 0;
  std::string last_preview;
  auto start = Clock::now();
  auto processing_time = start - std::chrono::seconds(1);
  auto preview_time = start - std::chrono::seconds(5);
  bool previewed = false;  // the status shows a thought of this stream
  // The page's answer text and the channel's mark of it change together.
  auto show = [&](const std::string& answer) {
    emit_event(agent, "delta", nlohmann::json{{"answer", answer}});
    channel.set_answer_shown(!answer.empty());
  };
  for (;;) {
    bool closed = false;
    bool restarted = false;
    auto chunk = channel.receive(tick, closed, &restarted);
    if (restarted) {
      buffer.clear();
      processed = 0;
      if (channel.answer_shown()) show("");
      // A thought of the answer that broke off goes with the rest of it.
      if (previewed) update_status(agent, [](AgentStatus& s) { s.last_thought.clear(); });
      previewed = false;
      last_preview.clear();
    }
    if (closed) return;
    if (chunk) buffer += *chunk;
    auto now = Clock::now();
    if (now - processing_time < tick || buffer.size() == processed) continue;
    processing_time = now;
    processed = buffer.size();
    std::string text = strip_code_fence(buffer);
    std::optional<std::string> answer = find_final_answer(text);
    if (!answer && native_tools) answer = unmarked_answer(text);
    if (answer) {
      show(*answer);
      continue;
    }
    // What looked like the answer turned into a thought: the page lets it go.
    if (native_tools && channel.answer_shown()) show("");
    // The thought so far: the text after "Thought:" up to an action, answer or reflection.
    std::string preview = thought_preview(text);
    if (!preview.empty() && preview != last_preview && now - preview_time >= gap) {
      preview_time = now;
      last_preview = preview;
      previewed = true;
      update_status(agent, [&](AgentStatus& s) { s.last_thought = preview; });
    }
  }
}

}  // namespace velk::agent
