// The model side of a run: the route choice, the question about a costly model, and one model
// call with its answer streaming, retries and waits.
#include "agent/run_steps.hpp"
#include "i18n/i18n.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent_texts.hpp"
#include "agent/chat_helpers.hpp"
#include "agent/chat_tools.hpp"
#include "agent/model_choice.hpp"
#include "agent/race.hpp"
#include "agent/reply_parse.hpp"
#include "agent/turn_messages.hpp"
#include "helpers/unicode.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/errors.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router.hpp"
#include "router/task_rules.hpp"
#include "util/tasks.hpp"

namespace velk::agent::run_steps {

namespace {

// The streamer of a model call's answer, started with the first piece: a call that answers at once
// (no stream) starts and joins no thread. None starts once the call is over.
class LazyStreamer {
 public:
  explicit LazyStreamer(std::function<void()> body) : body_(std::move(body)) {}
  void start() {
    std::lock_guard lock(mutex_);
    if (!over_ && !thread_.joinable()) thread_ = util::start_thread("answer stream", body_);
  }
  // After the channel's close: waits for the streamer to drain it.
  void finish() {
    std::jthread thread;
    {
      std::lock_guard lock(mutex_);
      over_ = true;
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex mutex_;
  std::function<void()> body_;
  bool over_ = false;
  std::jthread thread_;
};

}  // namespace

void Run::record_route_step() { record_route(agent_, decision_, label_, step_); }

bool Run::choose_model() {
  const auto& s = in_.settings;
  effort_ = call_effort(s.chat_effort);
  explicit_ = parse_model_choice(s.chat_model);
  const bool fast = !explicit_ && s.chat_model == "fast";
  const std::string key = join_with_bar(fast ? "fast" : "", s.chat_effort);
  const bool sticky = s.route_sticky && !in_.history.empty() && !in_.chat.starts_with("hb-") && !explicit_;
  struct Choice {
    router::RouteDecision decision;
    std::string label;
  };
  auto client = in_.client;
  auto chat = in_.chat;
  auto routing = routing_text_;
  auto effort = s.chat_effort;
  auto explicit_choice = explicit_;
  const bool is_private = in_.project_private;
  std::function<Choice()> work = [=]() -> Choice {
    // The router's evaluation of a private project's task obeys the private rule like every call.
    llm_client::TaskValues values;
    values.private_task = is_private;
    llm_client::TaskScope scope(values);
    if (sticky) {
      if (auto remembered = recall_chat_route(chat, key)) {
        router::TierAvailability a = router::tier_availability(client);
        if (tier_available(remembered->tier, a.local, a.free, a.paid)) return {*remembered, ui_text("label_same")};
      }
    }
    if (fast) {
      router::RouteDecision d = router::route_task(client, routing, "low");
      if (d.task_type != "vision") d.task_type = "quick";
      return {d, ui_text("label_fast")};
    }
    if (explicit_choice) {
      router::RouteDecision d;
      d.mode = "manual";
      d.model = explicit_choice->model;
      d.tier = d.requested_tier = d.target_tier = explicit_choice->tier;
      d.task_type = router::prompt_class(explicit_choice->model);
      return {d, ui_text("label_explicit")};
    }
    router::RouteDecision d = router::route_task(client, routing, effort);
    std::string label = d.reason.empty() ? std::string("auto") : d.reason;
    return {d, label};
  };
  auto choice = race<Choice>(std::move(work), [this] { return cancelled(); }, in_.options.poll);
  if (!choice) return false;
  decision_ = std::move(choice->decision);
  label_ = std::move(choice->label);
  record_route_step();
  return true;
}

// A paid model whose estimate reaches the threshold asks the user first: a plain yes keeps it, any
// other answer moves the run to the free tier, no answer cancels it. False: cancelled.
bool Run::ask_about_cost() {
  const double threshold = in_.settings.estimate_threshold_usd;
  if (decision_.tier != 3 || in_.chat.starts_with("hb-") || !(threshold > 0)) return true;
  std::optional<double> estimate = proxy::estimate_task_cost(in_.client, decision_.model, decision_.task_type);
  if (!estimate || *estimate < threshold) return true;
  std::string name = decision_.model;
  {
    std::lock_guard lock(in_.client.state().catalogue_mutex);
    for (const auto& m : in_.client.state().catalogue.openrouter_paid) {
      if (m.id == decision_.model && !m.name.empty()) name = m.name;
    }
  }
  std::optional<std::string> answer =
      ask_user(agent_, ui_text("cost_question", {fmt::format("{:.2f}", *estimate), name}), "yesno", ctx_->ask_hooks);
  if (!answer || cancelled()) return false;
  if (is_plain_yes(*answer)) {
    cost_estimate_ = *estimate;
  } else {
    decision_.tier = decision_.requested_tier = decision_.target_tier = 2;
    decision_.model.clear();
    // The user's own pick was the paid model; the free tier is the router's to fill.
    explicit_.reset();
    record_route_step();
  }
  set_running(agent_);
  return true;
}

std::optional<End> Run::model_call(std::string& reply) {
  std::uint32_t attempts = 0;
  std::uint64_t waited = 0;
  for (;;) {
    std::vector<ChatMessage> prepared = merge_same_role_messages(messages_);
    llm_client::ChatCompletionRequest request;
    request.messages = prepared;
    auto channel = std::make_shared<ChunkChannel>();
    AgentShared agent = agent_;
    auto tick = in_.options.stream_tick, gap = in_.options.preview_gap;
    const bool native = in_.settings.native_tools;
    auto streamer = std::make_shared<LazyStreamer>(util::carry([channel, agent, tick, gap, native] {
      stream_answer_deltas(*channel, agent, tick, gap, native);
    }));
    llm_client::TaskValues values;
    values.effort = effort_;
    values.on_delta = [channel, streamer](const std::string& piece) {
      streamer->start();
      channel->send(piece);
    };
    values.on_restart = [channel] { channel->restart(); };
    if (in_.settings.native_tools) values.tools = chat_tool_set();
    values.private_task = in_.project_private;
    values.session_id = cache_key_;
    values.stop = stop_.get_token();
    auto client = in_.client;
    auto decision = std::make_shared<router::RouteDecision>(decision_);
    auto choice = explicit_;
    std::function<std::expected<llm_client::Completion, llm_client::LlmError>()> work =
        [values, request, client, decision, choice]() -> std::expected<llm_client::Completion, llm_client::LlmError> {
      llm_client::TaskScope scope(values);
      // A private project's explicit model still goes through the router, which refuses the
      // routes a private project may not use.
      if (choice && !values.private_task) return llm_client::complete(client, request, choice->model, choice->tier);
      return router::complete(client, request, *decision);
    };
    auto result = race<std::expected<llm_client::Completion, llm_client::LlmError>>(
        std::move(work), [this] { return cancelled(); }, in_.options.poll);
    channel->close();
    streamer->finish();
    if (!result) {
      stop_.request_stop();
      return End{"cancelled", "", std::nullopt};
    }
    if (*result) {
      const auto& c = **result;
      std::string model = c.model.empty() ? decision_.model : c.model;
      if (!decision->model.empty() && decision->model != decision_.model) {
        decision_ = *decision;
        record_route_step();
      }
      if (std::find(models_.begin(), models_.end(), model) == models_.end()) models_.push_back(model);
      answered_model_ = model;
      update_status(
          agent_,
          [&](AgentStatus& s) {
            s.model = model;
            s.cost_usd += c.cost_usd;
            s.cost_assumed = s.cost_assumed || c.cost_assumed;
            s.prompt_tokens += c.prompt_tokens;
            s.cached_tokens += c.cached_tokens;
            s.tokens += c.prompt_tokens;
            s.models = models_;
          },
          false);
      // With the white space that ended it: a file's content written last keeps its bytes.
      reply = c.text + c.tail;
      // Text the page showed as the answer was a thought before a tool call: it goes again.
      if (channel->answer_shown() && !parse_react_reply(reply).final_answer)
        emit_event(agent_, "delta", nlohmann::json{{"answer", ""}});
      if (cost_check_due(cost_estimate_, cost_asked_again_, status_copy(agent_).cost_usd)) {
        cost_asked_again_ = true;
        std::string spent = fmt::format("{:.2f}", status_copy(agent_).cost_usd);
        std::string estimated = fmt::format("{:.2f}", *cost_estimate_);
        auto answer = ask_user(agent_, ui_text("cost_again", {spent, estimated}), "yesno", ctx_->ask_hooks);
        if (!answer || cancelled()) return End{"cancelled", "", std::nullopt};
        if (!is_plain_yes(*answer)) return End{"failed", ui_text("cost_refused"), std::nullopt};
        set_running(agent_);
      }
      return std::nullopt;
    }
    const auto& err = result->error();
    std::string err_text = err.message.empty() ? err.code : err.message;
    if (llm_client::is_hard_error(err)) {
      return End{"failed", ui_text("cannot_continue", {err_text}), err_text};
    }
    bool has_image = std::any_of(messages_.begin(), messages_.end(), [](const ChatMessage& m) { return m.image.has_value(); });
    if (helpers::to_lower(err_text).find("image") != std::string::npos && has_image) {
      for (auto& m : messages_) m.image.reset();
      no_image_ = true;
      messages_.back().content += i18n::pick("\n(The model does not support images – use read_screen (programs) or read_page (browser) instead of "
                                             "screenshot.)",
                                             "\n(Das Modell unterstützt keine Bilder – nutze read_screen (Programme) oder read_page (Browser) statt "
                                             "screenshot.)",
                                             "\n(El modelo no admite imágenes – usa read_screen (programas) o read_page (navegador) en lugar de "
                                             "screenshot.)");
      continue;
    }
    // A request refused as it is fails the same way at every attempt: no waits, its own words.
    if (llm_client::is_refused_as_is(err)) return End{"failed", err_text, err_text};
    // A host of the shared network that stopped answering: the purchase has moved to the other
    // hosts already and will not dial that one again for a while, so a wait and another ask find
    // nothing new; the turn ends with the words about the host.
    if (err.code == llm_client::kSharedHostGone) return End{"failed", err_text, err_text};
    ++attempts;
    if (attempts > 6 || waited > 239) return End{"failed", ui_text("model_unreachable", {err_text}), err_text};
    std::uint64_t delay = retry_delay(attempts, err.retry_after, waited);
    waited += delay;
    AgentStep w;
    w.step = step_;
    w.kind = "wait";
    w.tool = "llm";
    w.output = ui_text("retry_in", {err_text, std::to_string(delay)});
    w.ok = false;
    w.model = decision_.model;
    w.timestamp = utc_timestamp();
    record_step(agent_, std::move(w));
    // A wait on the free tier can be cut short by the user when a faster (paid) route is there.
    const bool faster = !explicit_ && decision_.tier == 2 && router::tier_availability(in_.client).paid;
    update_status(agent_, [faster](AgentStatus& s) { s.can_speed_up = faster; }, false);
    set_status(agent_, "waiting");
    bool sped_up = false;
    auto until = Clock::now() + delay * in_.options.second;
    while (Clock::now() < until) {
      if (cancelled()) return End{"cancelled", "", std::nullopt};
      if (agent_.state().speed_up.exchange(false)) {
        sped_up = true;
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          in_.options.wait_tick, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) +
                                     std::chrono::milliseconds(1)));
    }
    update_status(agent_, [](AgentStatus& s) { s.can_speed_up = false; }, false);
    if (sped_up && faster) switch_to_faster_route();
    if (!wait_while_paused()) return End{"cancelled", "", std::nullopt};
    set_running(agent_);
  }
}

}  // namespace velk::agent::run_steps

namespace velk::agent {

void record_route(const AgentShared& agent, const router::RouteDecision& decision, std::string_view label,
                  std::uint32_t step) {
  update_status(agent, [&](AgentStatus& s) { s.route = decision; }, false);
  std::string tier_name = decision.tier == 1 ? ui_text("tier_local") : decision.tier == 2 ? ui_text("tier_free") : ui_text("tier_paid");
  std::string line = ui_text("route_step", {std::to_string(decision.tier), tier_name});
  if (!decision.model.empty()) line += " · " + decision.model;
  std::string text = line + "\n" + ui_text("route_reason", {label}) + "\n" +
                     (decision.evaluated ? ui_text("route_evaluated_by", {decision.evaluator_model}) : ui_text("reason_no_evaluation"));
  AgentStep s;
  s.step = step;
  s.kind = "info";
  s.tool = "route";
  s.output = text;
  s.thought = text;
  s.ok = true;
  s.model = decision.model;
  s.timestamp = utc_timestamp();
  record_step(agent, std::move(s));
  publish_status(agent);
}

std::optional<ModelChoice> parse_model_choice(std::string_view text) {
  text = helpers::trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::uint32_t code = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + colon, code);
  if (ec != std::errc() || p != text.data() + colon || code == 0 || code > 255) return std::nullopt;
  std::string model(helpers::trim(text.substr(colon + 1)));
  if (model.empty()) return std::nullopt;
  return ModelChoice{static_cast<std::uint8_t>(code), model};
}

std::optional<std::string> call_effort(std::string_view e) {
  if (e == "medium" || e == "low") return std::string("low");
  if (e == "xhigh" || e == "ultra") return std::string("high");
  return std::nullopt;
}

std::uint64_t retry_delay(std::uint32_t attempt, std::optional<std::uint64_t> retry_after, std::uint64_t waited) {
  std::uint64_t delay = retry_after ? std::max<std::uint64_t>(*retry_after, 3) : 3ull << std::min<std::uint32_t>(attempt, 4);
  std::uint64_t left = waited >= 240 ? 0 : 240 - waited;
  return std::min<std::uint64_t>({delay, left, 60});
}

}  // namespace velk::agent
