/*
 * Drives single model steps, history compaction and side questions against a scripted stub server,
 * and checks both the outcome returned and the requests that really went out. Tests that expect a
 * call queue their replies first, create a session in the temporary store and build a turn context
 * on that session's live run. Costs, messages and history are read back from the store, because
 * the session object a test holds is a copy from its creation. Compaction runs in the background,
 * so its results are read once the run state is idle again.
 */
#include <gtest/gtest.h>

#include "code/agent/advisor.hpp"
#include "code/agent/compaction.hpp"
#include "code/agent/model_fixture.hpp"
#include "code/agent/turn.hpp"
#include "llm_client/messages.hpp"

namespace velk::code::agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ModelFixture;
using testkit::error_reply;
using testkit::stream_text;

TEST(ModelStepRules, RetryWaitsAndEffort) {
  // Without a hint from the server the wait doubles from 6 s and stops at 45: 6, 12, 24, then 45
  // instead of 48. A hint replaces that value but is held between 2 and 45, so 0 becomes 2, 3
  // stays 3 and 100 becomes 45.
  EXPECT_EQ(retry_wait_secs(1, std::nullopt), 6u);
  EXPECT_EQ(retry_wait_secs(2, std::nullopt), 12u);
  EXPECT_EQ(retry_wait_secs(3, std::nullopt), 24u);
  EXPECT_EQ(retry_wait_secs(4, std::nullopt), 45u);
  EXPECT_EQ(retry_wait_secs(5, std::nullopt), 45u);
  for (std::uint64_t r : {0, 1, 2}) EXPECT_EQ(retry_wait_secs(1, r), 2u);
  EXPECT_EQ(retry_wait_secs(1, 3), 3u);
  EXPECT_EQ(retry_wait_secs(1, 100), 45u);
  // The effort of a call is one level below the chosen one: high gives medium, xhigh gives high.
  // Low has nothing below it and stays, an empty choice counts like high, and ultra ends at high
  // too.
  EXPECT_EQ(call_effort("low"), "low");
  EXPECT_EQ(call_effort("medium"), "low");
  EXPECT_EQ(call_effort("high"), "medium");
  EXPECT_EQ(call_effort(""), "medium");
  EXPECT_EQ(call_effort("xhigh"), "high");
  EXPECT_EQ(call_effort("ultra"), "high");
}

class ModelStep : public ModelFixture {
 protected:
  // The context holds the store's live run of this session, which is how the cancel test can reach
  // the running step through ctx->live from another thread.
  std::shared_ptr<TurnContext> context(const CodeSession& s) {
    return new_turn_context(env(), s.id, "/home/velk/code/app", store.live_run(s.id), session_model_choice(s.model, false));
  }
  std::vector<llm_client::ChatMessage> request(bool image = false) {
    std::vector<llm_client::ChatMessage> r = {llm_client::message_new("system", "sys"),
                                              llm_client::message_new("user", "hello")};
    // The image goes on the last message, the user's, so the system message stays plain text in
    // both variants.
    if (image) r.back().image = "iVBORw0KGgo=";
    return r;
  }
};

TEST_F(ModelStep, AnswersStreamLiveAndBookTheCost) {
  code::testing::EventLog events;
  // A pause after the first piece, so the relay is seen to show it before the answer ends.
  auto reply = stream_text({"The answer ", "is 42."}, testkit::usage_json(1000, 500));
  reply.chunk_delay = std::chrono::milliseconds(500);
  openai.push(reply);
  CodeSession s = new_session();
  auto ctx = context(s);
  StepOutcome out = model_step(*ctx, request(), "reply-1");
  ASSERT_TRUE(std::holds_alternative<Answered>(out));
  EXPECT_EQ(std::get<Answered>(out).reply.text, "The answer is 42.");
  auto sent = openai.chat_requests().at(0).json();
  EXPECT_EQ(sent["max_tokens"], 16384);
  EXPECT_EQ(sent["stream"], true);
  // Passes when the temperature is absent, null or 0.3; any other value fails.
  EXPECT_FALSE(sent.contains("temperature") && !sent["temperature"].is_null() && sent["temperature"] != 0.3);
  // The finished message alone would not prove the relay works, so at least one event must carry
  // this reply's id while its state is still "streaming".
  bool live = false;
  for (const auto& e : events.of_kind("msg"))
    if (e["msg"]["id"] == "reply-1" && e["msg"]["state"] == "streaming") live = true;
  EXPECT_TRUE(live) << "the first piece is shown while the answer streams";
  // The cost comes from the usage the stub reports, 1000 and 500 tokens, and is booked on the
  // stored session; `s` still has the old figures.
  EXPECT_GT(store.get(s.id)->stats.cost_usd, 0.0);
  EXPECT_EQ(ctx->models_used, (std::vector<std::string>{std::get<Answered>(out).reply.model}));
}

TEST_F(ModelStep, TransientFailuresWaitAndRetryHardOnesEndAtOnce) {
  code::testing::EventLog events;
  // The first 503 carries no hint, so the wait is the 6 s of attempt 1. The second one asks for 1
  // s, which is raised to the minimum of 2. The third request gets the answer.
  openai.push(error_reply(503, "overloaded"));
  openai.push(error_reply(503, "still overloaded", "1"));
  openai.push(stream_text({"ok"}));
  CodeSession s = new_session();
  auto ctx = context(s);
  StepOutcome out = model_step(*ctx, request(), "r");
  ASSERT_TRUE(std::holds_alternative<Answered>(out));
  EXPECT_EQ(openai.chat_requests().size(), 3u);
  std::vector<std::string> thoughts;
  for (const auto& e : events.of_kind("session")) thoughts.push_back(e["session"].value("thought", ""));
  EXPECT_NE(std::find(thoughts.begin(), thoughts.end(), "Model busy – trying again in 6 s"), thoughts.end());
  EXPECT_NE(std::find(thoughts.begin(), thoughts.end(), "Model busy – trying again in 2 s"), thoughts.end());

  // The same context and stub are used again, so the three earlier requests still count: one more
  // for the 401 makes four.
  openai.push(error_reply(401, "bad key"));
  StepOutcome hard = model_step(*ctx, request(), "r2");
  ASSERT_TRUE(std::holds_alternative<Failed>(hard));
  EXPECT_EQ(openai.chat_requests().size(), 4u) << "a hard failure is never retried";
}

TEST_F(ModelStep, SixTransientFailuresInARowFail) {
  // One failure is queued but six tries are expected, so the test counts on the stub to keep
  // failing after its script is used up. Six requests leave five gaps for waiting.
  openai.push(error_reply(500, "boom"));
  CodeSession s = new_session();
  auto ctx = context(s);
  StepOutcome out = model_step(*ctx, request(), "r");
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  EXPECT_TRUE(std::get<Failed>(out).text.starts_with("The model does not answer: ")) << std::get<Failed>(out).text;
  EXPECT_EQ(openai.chat_requests().size(), 6u);
}

TEST_F(ModelStep, AnImageTheModelRefusesIsSentAgainWithout) {
  // A 400 would otherwise end the step; here the error text speaks of image input, so the step
  // drops the image and asks once more. The caller sees a normal answer.
  openai.push(error_reply(400, "This model does not support Image input"));
  openai.push(stream_text({"seen"}));
  CodeSession s = new_session();
  auto ctx = context(s);
  StepOutcome out = model_step(*ctx, request(true), "r");
  ASSERT_TRUE(std::holds_alternative<Answered>(out));
  auto requests = openai.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("iVBORw0KGgo="), std::string::npos);
  EXPECT_EQ(requests[1].body.find("iVBORw0KGgo="), std::string::npos);
}

TEST_F(ModelStep, TheSessionBudgetRefusesBeforeAnyCall) {
  settings.session_budget_usd = 1.0;
  CodeSession s = new_session();
  // The amount spent equals the budget exactly, so this pins the edge: reaching the limit already
  // refuses, not just passing it.
  store.update(s.id, [](CodeSession& x) { x.stats.cost_usd = 1.0; });
  auto ctx = context(s);
  StepOutcome out = model_step(*ctx, request(), "r");
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  EXPECT_EQ(std::get<Failed>(out).text,
            "Session budget used up: 1.00 of 1.00 USD. Raise it in Settings → AI → Paid models and costs, or switch the "
            "effort to Low or Medium (free models).");
  EXPECT_EQ(openai.request_count(), 0u);
}

TEST_F(ModelStep, ACancelEndsAStalledCallQuickly) {
  testkit::Reply stall = stream_text({"partial"});
  stall.stall = true;
  openai.push(stall);
  CodeSession s = new_session();
  auto ctx = context(s);
  std::thread cancel([&] {
    // The flag is set only after the request has arrived, plus a short pause. Set earlier, it
    // could end the step before any call was open, and the stalled stream would go untested.
    eventually([&] { return openai.request_count() > 0; });
    std::this_thread::sleep_for(100ms);
    ctx->live->cancel = true;
  });
  StepOutcome out = model_step(*ctx, request(), "r");
  // The thread uses `ctx` and the fixture by reference and must be joined before they go;
  // destroying a joinable std::thread would also end the whole test program.
  cancel.join();
  EXPECT_TRUE(std::holds_alternative<Cancelled>(out));
}

TEST_F(ModelStep, ContextBudgetAndEscalationWithAFixedModel) {
  CodeSession local = new_session("ask", "1:llama3");
  EXPECT_EQ(context_budget(*context(local)), 6000u);
  CodeSession paid = new_session();
  auto ctx = context(paid);
  EXPECT_EQ(context_budget(*ctx), 64000u) << "a model the catalogue does not know";
  EXPECT_FALSE(escalate_turn(*ctx, "stuck")) << "a fixed model is never switched";
}

TEST_F(ModelStep, TheAdvisorStaysSilentWhenItsSettingsSaySo) {
  CodeSession s = new_session();
  auto ctx = context(s);
  EXPECT_EQ(consult_advisor(*ctx, "err", AdvisorTrigger::problem), std::nullopt);  // "off" by default
  // The context was built with a getter for the fixture's settings, not a copy, so changes made
  // here can reach it. They add up: the last check runs with mode "big" and local routing
  // together.
  settings.advisor_mode = "problems";
  EXPECT_EQ(consult_advisor(*ctx, "", AdvisorTrigger::kickoff), std::nullopt);
  settings.advisor_mode = "big";
  EXPECT_EQ(consult_advisor(*ctx, "", AdvisorTrigger::kickoff), std::nullopt) << "a fixed model gets no kickoff";
  settings.routing_mode = "local";
  EXPECT_EQ(consult_advisor(*ctx, "err", AdvisorTrigger::problem), std::nullopt);
  // A silent advisor leaves no trace: no consultation counted, no request sent and no message in
  // the session.
  EXPECT_EQ(ctx->advisor_count, 0u);
  EXPECT_EQ(openai.request_count(), 0u);
  EXPECT_TRUE(store.get(s.id)->messages.empty());
}

// ---- compaction ----------------------------------------------------------------------------------

class Compaction : public ModelFixture {};

// Each content is the role plus the position in the whole list, so {"user", "assistant"} gives
// "user 0" and "assistant 1". The tests tell by these numbers which entries were summarised and
// which were kept.
std::vector<HistMsg> history_of(std::initializer_list<const char*> roles) {
  std::vector<HistMsg> h;
  int i = 0;
  for (const char* r : roles) h.push_back({r, std::string(r) + " " + std::to_string(i++)});
  return h;
}

TEST_F(Compaction, CutPointAndRequest) {
  // The cut is the index of the first entry that stays. Four entries are too few. With five, the
  // last four begin at 1: a user entry there gives the cut 1, while in the third case the only
  // user entry is at 0 and there is no cut.
  EXPECT_EQ(compaction_cut(history_of({"user", "assistant", "user", "assistant"})), std::nullopt);
  EXPECT_EQ(compaction_cut(history_of({"user", "user", "assistant", "user", "assistant"})), 1u);
  EXPECT_EQ(compaction_cut(history_of({"user", "assistant", "assistant", "assistant", "assistant"})), std::nullopt);
  // The focus is trimmed before it is added as the last line of the system text; one made of
  // blanks adds no line at all.
  auto [system, transcript] = summary_request(history_of({"user", "assistant"}), "  the API  ");
  EXPECT_TRUE(system.ends_with("use Markdown headings.\nFocus: the API"));
  EXPECT_EQ(transcript, "\n### user\nuser 0\n\n### assistant\nassistant 1\n");
  EXPECT_TRUE(summary_request({}, "   ").first.ends_with("use Markdown headings."));
}

TEST_F(Compaction, TheOperationReplacesTheHistoryAndReportsIt) {
  code::testing::EventLog events;
  openai.push(stream_text({"  ## Goal\nShip it.  "}));
  CodeSession s = new_session();
  // Eight entries are cut at 4: "user 0" to "assistant 3" go into the summary, "user 4" to
  // "assistant 7" stay. The entry in read_times is there to show that compaction empties that map.
  store.update(s.id, [](CodeSession& x) {
    x.history = history_of({"user", "assistant", "user", "assistant", "user", "assistant", "user", "assistant"});
    x.read_times["/home/velk/code/app/a.py"] = "t";
  });
  ASSERT_TRUE(compact(env(), s.id, "the API"));
  // The first call has only started the work, so a second one is turned away while the run is
  // busy.
  EXPECT_EQ(compact(env(), s.id, "").error(), "This session is still working.");
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  auto after = store.get(s.id);
  // Two new entries, the summary and its acknowledgement, stand in front of the four kept ones.
  ASSERT_EQ(after->history.size(), 2u + 4u);
  EXPECT_EQ(after->history[0].content, "Summary of our session so far:\n\n## Goal\nShip it.");
  EXPECT_EQ(after->history[1].content, "Understood – I continue from this state.");
  EXPECT_EQ(after->history[2].content, "user 4");
  EXPECT_TRUE(after->read_times.empty());
  EXPECT_EQ(after->messages.back().text, "Conversation summarised – the context is free again.");
  EXPECT_GT(after->stats.context.summary, 0u);
  EXPECT_EQ(after->stats.context.limit, 64000u);
  // Counted from the end, message 2 is the system text with the focus and message 1 the
  // transcript. The transcript must stop before "user 4", which stays in the history word for
  // word.
  EXPECT_NE(sent_text(0, 2).find("Focus: the API"), std::string::npos);
  EXPECT_NE(sent_text(0).find("\n### user\nuser 0\n"), std::string::npos);
  EXPECT_EQ(sent_text(0).find("user 4"), std::string::npos);
}

TEST_F(Compaction, NothingToCompactAndAHookThatRefuses) {
  CodeSession s = new_session();
  store.update(s.id, [](CodeSession& x) { x.history = history_of({"user", "assistant"}); });
  // Starting succeeds even though two entries are too few to cut; the outcome appears only as the
  // session's last message. An unknown session, in contrast, is refused by the call itself.
  ASSERT_TRUE(compact(env(), s.id, ""));
  ASSERT_TRUE(eventually([&] { return store.run_state(s.id) == "idle"; }));
  EXPECT_EQ(store.get(s.id)->messages.back().text, "Nothing compacted: nothing to compact");
  EXPECT_EQ(compact(env(), "missing", "").error(), "not found");

  auto ctx = new_turn_context(env(), s.id, "/home/velk/code/app", store.live_run(s.id), std::nullopt);
  Json seen;
  // Stands in for the hook runner: it keeps the payload for the checks below and denies, so the
  // command named in the matcher is not run by it.
  ctx->env.services.run_hooks = [&](const Json& payload, const std::vector<Matcher>&, std::string_view, std::string_view) {
    seen = payload;
    HookAnswer a;
    a.decision = HookAnswer::Decision::deny;
    a.reason = "not now";
    return a;
  };
  ctx->config.hooks.PreCompact = {Matcher{"", {HookCmd{"true", std::nullopt}}}};
  // Five entries with a cut at 1 leave something to compact, so the refusal can only come from the
  // hook. The automatic start reports the trigger "auto" and empty instructions.
  auto refused = compact_history(*ctx, history_of({"user", "user", "assistant", "user", "assistant"}), kAutoCompact);
  EXPECT_EQ(refused.error(), "A PreCompact hook refused: not now");
  EXPECT_EQ(seen["trigger"], "auto");
  EXPECT_EQ(seen["custom_instructions"], "");
}

// ---- side questions ------------------------------------------------------------------------------

class SideQuestion : public ModelFixture {};

TEST_F(SideQuestion, OneSmallCallFromWhatTheSessionShows) {
  // A paid model of route code 3 goes through the router, which serves it from the paid route.
  auto config = client.config();
  config.routing_mode = "paid";
  client.set_config(config);
  CodeSession s = new_session();
  std::vector<HistMsg> h;
  // Twenty entries, of which the prompt shows the last eight, from "entry 12" on. The final one is
  // replaced by 5000 characters so that it must be shortened, which the "characters cut" note
  // proves.
  for (int i = 0; i < 20; ++i) h.push_back({i % 2 ? "assistant" : "user", "entry " + std::to_string(i)});
  h.back().content = std::string(5000, 'x');
  store.update(s.id, [&](CodeSession& x) {
    x.history = h;
    x.todos = {{"Write tests", "in_progress"}};
  });
  auto run = store.live_run(s.id);
  run->set_state("running");
  // 400 characters, more than the prompt takes: it shows the first 300 and an ellipsis.
  run->set_thought(std::string(400, 't'));
  openai.push(stream_text({"  It is writing tests.  "}));
  auto answer = side_question(env(), "  what now?  ", *store.get(s.id), *run);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "It is writing tests.");
  auto sent = openai.chat_requests().at(0).json();
  // Everything travels in a single message, so the state, the task list, the conversation and the
  // question are all found in one prompt text.
  EXPECT_EQ(sent["messages"].size(), 1u);
  EXPECT_EQ(sent["max_tokens"], 400);
  EXPECT_NEAR(sent["temperature"].get<double>(), 0.2, 1e-6);
  std::string prompt = sent_text(0);
  SCOPED_TRACE(prompt);
  EXPECT_NE(prompt.find("\n\nNow: " + std::string(300, 't') + "…\nTask list:\n[>] Write tests\n\nLatest conversation:\n### user\nentry 12"),
            std::string::npos);
  EXPECT_EQ(prompt.find("entry 11"), std::string::npos);
  EXPECT_NE(prompt.find("characters cut"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n\nQuestion: what now?"));
  EXPECT_EQ(run->state(), "running") << "the turn is not touched";
  // The question is trimmed before the test for emptiness, so blanks alone are refused.
  EXPECT_EQ(side_question(env(), "   ", *store.get(s.id), *run).error(), "empty question");
}

}  // namespace
}  // namespace velk::code::agent
