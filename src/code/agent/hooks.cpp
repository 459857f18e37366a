/*
 * Sends one event's payload to the environment's hook runner and turns a denying Stop answer into
 * more work for the agent. A denial is stored twice: as a failed tool message in the session and
 * as a user entry in the history.
 */
#include "code/agent/hooks.hpp"

#include "util/log.hpp"

namespace velk::code::agent {

HookAnswer run_hooks(TurnContext& ctx, const std::vector<Matcher>& matchers, const Json& payload,
                     std::string_view target) {
  if (matchers.empty()) return {};
  if (!ctx.env.services.run_hooks) {
    util::logf("CODE", "{}-Hooks von {} nicht ausgeführt: dieser Build hat keinen Hook-Läufer",
               payload.value("hook_event_name", std::string("?")), ctx.project);
    return {};
  }
  return ctx.env.services.run_hooks(payload, matchers, target, ctx.project);
}

bool stop_hook(TurnContext& ctx, std::uint32_t& counter) {
  const auto& groups = ctx.config.hooks.Stop;
  // The counter is raised only on a denial, so values 0, 1 and 2 still run the hooks and 3 lets
  // the turn end.
  if (groups.empty() || counter > 2 || ctx.cancelled()) return false;
  Json payload = {{"hook_event_name", "Stop"},
                  {"session_id", ctx.session_id},
                  {"cwd", ctx.project},
                  {"stop_hook_active", counter != 0}};
  HookAnswer answer = run_hooks(ctx, groups, payload, "");
  if (answer.decision != HookAnswer::Decision::deny) return false;
  ++counter;
  Msg msg;
  msg.id = new_id();
  msg.kind = "tool";
  msg.tool = "hook";
  msg.input = Json{{"body", "Stop"}};
  msg.output = answer.reason;
  msg.state = "error";
  msg.ts = now_ms();
  ctx.env.store.push_msg(ctx.session_id, msg);
  // consult_advisor skips history entries starting with "A stop hook", so both wordings must
  // change together.
  std::string content =
      "A stop hook of the project does not let you finish yet:\n" + answer.reason + "\nContinue with the work.";
  ctx.env.store.update(ctx.session_id, [&](CodeSession& s) { s.history.push_back({"user", content}); });
  return true;
}

}  // namespace velk::code::agent
