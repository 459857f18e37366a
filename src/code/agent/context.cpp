/*
 * Builds the context of a turn and holds the small steps its parts share: status changes, info
 * messages, digests and the wait for a user's answer. Route and allow rules are each read under
 * their own lock and handed out as copies, so callers hold no lock while they work with them.
 */
#include "code/agent/context.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <fmt/format.h>

#include "code/mod/sandbox.hpp"
#include "helpers/unicode.hpp"
#include "settings/app_settings.hpp"

namespace velk::code::agent {

TurnContext::TurnContext(AgentEnv env_, std::string session_id_, std::string project_, std::shared_ptr<LiveRun> run_,
                         std::optional<tools::ModelChoice> fixed_model_)
    : exec::TurnContext(env_.store, env_.sandbox ? env_.sandbox : missing_sandbox(),
                        run_ ? std::move(run_) : std::make_shared<LiveRun>(), std::move(session_id_), std::move(project_)),
      env(std::move(env_)) {
  // Takes the base's choice back, since the moved environment may still hold a null sandbox.
  env.sandbox = sandbox;
  fixed_model = std::move(fixed_model_);
  settings = env.settings;
  model_client = env.client;
  web = env.services.web;
  desktop = env.services.desktop;
  // Last, so that it receives a context whose fields are filled.
  link_runner(*this);
}

router::RouteDecision TurnContext::route_copy() {
  std::lock_guard lock(route->lock);
  return route->decision;
}

std::vector<std::string> TurnContext::allow_copy() {
  std::lock_guard lock(allow_lock);
  return allow;
}

// Model and tier are read under one lock, so they belong to the same decision. A fixed model wins
// and needs no lock.
std::pair<std::string, std::uint8_t> TurnContext::current_model() {
  if (fixed_model) return {fixed_model->model, fixed_model->tier};
  std::lock_guard lock(route->lock);
  return {route->decision.model, route->decision.tier};
}

std::shared_ptr<TurnContext> new_turn_context(AgentEnv env, std::string session_id, std::string project,
                                              std::shared_ptr<LiveRun> run,
                                              std::optional<tools::ModelChoice> fixed_model) {
  return std::make_shared<TurnContext>(std::move(env), std::move(session_id), std::move(project), std::move(run),
                                       std::move(fixed_model));
}

void set_status_text(LiveRun& run, std::string text) { run.set_state(std::move(text)); }

void set_status_and_emit(TurnContext& ctx, std::string_view text) {
  ctx.live->set_thought(std::string(helpers::first_chars(text, 200)));
  emit_session_event(ctx.env.store, ctx.session_id);
}

Msg info_msg(std::string text) {
  Msg m;
  m.id = new_id();
  m.kind = "info";
  m.text = std::move(text);
  m.ts = now_ms();
  return m;
}

Msg info_msg(std::string english, Said said) {
  Msg m = info_msg(std::move(english));
  m.said = std::move(said);
  return m;
}

std::string short_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  out.reserve(32);
  // Two digits with a leading zero per byte (10 becomes 0a) keep the length at 32.
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<PendingAnswer> wait_for_answer(LiveRun& run, std::future<PendingAnswer>& answer) {
  using namespace std::chrono_literals;
  while (true) {
    // Looked at before the cancel flag, so an answer that has already arrived still counts when a
    // stop comes at the same time.
    if (answer.wait_for(200ms) == std::future_status::ready) {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        return std::nullopt;  // dropped unanswered: cancel, a newer question, the emergency stop
      }
    }
    if (run.cancel.load()) {
      // Takes the open question off the run, so it does not outlive this wait.
      auto dropped = run.take_pending();
      return std::nullopt;
    }
  }
}

}  // namespace velk::code::agent
