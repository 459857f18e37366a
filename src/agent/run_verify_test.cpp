// Chat-agent runs that check their work: the verification cycle and the project's check recipes,
// a retry wait's speed-up, a streamed answer, escalation to a stronger model, an independent
// review and the advisor, through the real model client against a scripted model on loopback.
#include "agent/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/after_run.hpp"
#include "agent/run_harness.hpp"
#include "agent/test_sandbox.hpp"
#include "net/endpoints.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

// A first answer that claims work without any tool is sent back; once the work is done, the
// verification cycle's stocktaking runs velk_check in the sandbox, shows the syntax error, and the
// fixed and tested result passes.
TEST_F(RunHarness, VerificationSendsBackAnUntestedClaimAndStocktakesTheFiles) {
  settings_.verification_cycles = 2;
  script(final_answer("The file hello.py is written."));
  script(react("run_command", "printf 'print(\"hi\"\\n' > hello.py"));
  script(react("run_command", "ls -la"));
  script(react("run_command", "echo ready"));
  script("Verification: PASSED – looks fine\nFinal Answer: hello.py is written at ~/workspace/hello.py");
  script(react("run_command", "printf 'print(\"hi\")\\n' > hello.py"));
  script(react("run_command", "python3 hello.py"));
  script("Thought: tested\nVerification: PASSED – ran python3 hello.py, it printed hi\nFinal Answer: Done: hello.py prints hi.");
  start("Write hello.py that prints hi");
  ASSERT_TRUE(wait_end());
  AgentStatus s = status_copy(agent_);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.answer, "Done: hello.py prints hi.");
  ASSERT_TRUE(s.verification);
  EXPECT_EQ(s.verification->state, "passed");
  EXPECT_EQ(s.verification->cycle, 1u);

  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_NE(requests[1].body.find("you have not used a single tool"), std::string::npos) << requests[1].body;
  const std::string& cycle = requests[5].body;
  EXPECT_NE(cycle.find("verification cycle 1 of 1"), std::string::npos) << cycle;
  EXPECT_NE(cycle.find("Automatic stocktaking by VELK"), std::string::npos) << cycle;
  EXPECT_NE(cycle.find("/home/velk/workspace/hello.py: syntax error"), std::string::npos) << cycle;

  std::vector<std::string> verify_tools;
  bool stock_failed = false;
  for (const auto& st : steps_copy(agent_)) {
    if (st.kind != "verify") continue;
    verify_tools.push_back(st.tool);
    if (st.tool == "auto_check") stock_failed = !st.ok && st.output.find("syntax error") != std::string::npos;
  }
  EXPECT_EQ(verify_tools, (std::vector<std::string>{"heartbeat", "heartbeat", "auto_check", "heartbeat"}));
  EXPECT_TRUE(stock_failed);
}

// A retry wait on the free tier can be cut short when a faster route is there: the status says so
// while the wait lasts, and the user's speed-up moves the task up through the router. Without a
// faster route the status never offers it and the wait runs out.
TEST_F(RunHarness, ARetryWaitOnTheFreeTierOffersASpeedUpWhenAFasterRouteIsThere) {
  testkit::FreeProviderStub gemini{"gemini"};
  testkit::OpenAiStub openai;
  testkit::OpenRouterStub openrouter;
  net::endpoints::ScopedOverride r1{"gemini", gemini.base_url()};
  net::endpoints::ScopedOverride r2{"openai", openai.base_url()};
  net::endpoints::ScopedOverride r3{"openrouter", openrouter.base_url()};
  settings_.chat_model = "";
  struct Case {
    const char* what;
    bool paid;  // a paid route is set up
  };
  const Case cases[] = {{"a paid route", true}, {"no paid route", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = client_.config();
    cfg.routing_mode = "free";
    cfg.free_model = "gemini:gemini-2.5-flash";
    cfg.auto_failover = false;
    cfg.api_keys = {{"gemini", "gk"}, {"openai", "sk-oa"}};
    paid_openai(cfg, c.paid);
    client_.set_config(cfg);
    std::vector<std::string> asked;
    hooks_.escalate = [&](std::string_view reason) -> std::optional<router::RouteDecision> {
      asked.emplace_back(reason);
      router::RouteDecision d;
      d.mode = "auto";
      d.tier = d.requested_tier = d.target_tier = 3;
      d.model = "openai/gpt-4.1";
      return d;
    };
    // A long wait that only the speed-up cuts short; without a faster route a short one.
    second_ = c.paid ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(50);
    gemini.push_chat(testkit::error_reply(500, "upstream hiccup"));
    if (c.paid) {
      openai.push(testkit::stream_text({"Thought: done\nFinal Answer: from the faster model"}));
    } else {
      gemini.push_chat(testkit::json_reply(testkit::chat_answer("Thought: done\nFinal Answer: from the free model")));
    }
    start("Say hello");
    ASSERT_TRUE(wait_status([](const AgentStatus& s) { return s.status == "waiting"; }));
    EXPECT_EQ(status_copy(agent_).can_speed_up, c.paid);
    speed_up(agent_);
    ASSERT_TRUE(wait_end());
    AgentStatus end = status_copy(agent_);
    EXPECT_EQ(end.status, "completed");
    EXPECT_FALSE(end.can_speed_up);
    EXPECT_EQ(end.answer, c.paid ? "from the faster model" : "from the free model");
    EXPECT_EQ(asked, c.paid ? std::vector<std::string>{"You asked for a faster model."} : std::vector<std::string>{});
    std::vector<std::string> routes;
    for (const auto& st : steps_copy(agent_))
      if (st.tool == "route") routes.push_back(st.output.substr(0, st.output.find('\n')));
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes.back().rfind(c.paid ? "Tier 3" : "Tier 2", 0), 0u) << routes.back();
  }
}

// A model that streams its answer shows it on the page while it writes: the run's model call hands
// the pieces to its streamer, which sends the answer so far as "delta" events.
TEST_F(RunHarness, AStreamedAnswerReachesThePageAsItComes) {
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride route{"openai", openai.base_url()};
  auto cfg = client_.config();
  cfg.paid_enabled = true;
  cfg.paid_provider = "openai";
  cfg.paid_model = "openai/gpt-4.1";
  cfg.paid_api_key = "sk-oa";
  cfg.api_keys = {{"openai", "sk-oa"}};
  cfg.local_enabled = false;
  client_.set_config(cfg);
  settings_.chat_model = "3:openai/gpt-4.1";
  settings_.estimate_threshold_usd = 0;
  openai.push(testkit::stream_text({"Thought: done\nFinal Answer: Hello", " from", " the stream"}));
  start("Say hello");
  ASSERT_TRUE(wait_end());
  AgentStatus end = status_copy(agent_);
  ASSERT_EQ(end.status, "completed") << end.answer;
  ASSERT_EQ(end.answer, "Hello from the stream");
  std::vector<std::string> shown;
  for (const auto& e : events())
    if (e["kind"] == "delta") shown.push_back(e["data"].value("answer", ""));
  ASSERT_FALSE(shown.empty());
  for (const auto& text : shown) EXPECT_TRUE(!text.empty() && end.answer.starts_with(text)) << text;
}

// The project's own check recipes (the vault's check note) run when a verification cycle begins; a
// red one must be fixed or explained by name before PASSED counts.
TEST_F(RunHarness, VerificationRunsTheProjectsCheckRecipes) {
  settings_.verification_cycles = 1;
  const std::string note =
      "# Checks\n\n| Name | Command | Expect |\n|---|---|---|\n| marker | test -f /home/velk/workspace/marker.txt | exit0 |\n";
  struct Case {
    const char* what;
    bool green;                // marker.txt is made before the check
    const char* last_verdict;  // the model's verification line after the nudge (red only)
    const char* end_state;
  };
  const Case cases[] = {
      {"green", true, "", "passed"},
      {"red, explained", false, "PASSED – exception: marker does not apply because the deploy step writes it later",
       "passed"},
      {"red, not explained", false, "PASSED – all good", "unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t before = model_.chat_requests().size();
    memory_.check_note = [note] { return std::optional<std::string>(note); };
    script(react("run_command", c.green ? "touch marker.txt" : "rm -f marker.txt"));
    script(react("run_command", "echo two"));
    script(react("run_command", "echo three"));
    script(final_answer("done"));
    script(react("run_command", "echo tested"));
    script("Verification: PASSED – echo ran\nFinal Answer: done");
    if (!c.green) {
      script(react("run_command", "echo again"));
      script(std::string("Verification: ") + c.last_verdict + "\nFinal Answer: done");
    }
    start("make the marker");
    ASSERT_TRUE(wait_end());
    AgentStatus end = status_copy(agent_);
    EXPECT_EQ(end.status, "completed");
    ASSERT_TRUE(end.verification);
    EXPECT_EQ(end.verification->state, c.end_state);

    auto requests = model_.chat_requests();
    ASSERT_EQ(requests.size() - before, c.green ? 6u : 8u);
    const std::string& cycle = requests[before + 4].body;
    EXPECT_NE(cycle.find("# Verify recipes of the project (00 Kern/Prüfung.md, run by VELK just now)"), std::string::npos)
        << cycle;
    EXPECT_NE(cycle.find(c.green ? "All green." : "Fix what is red before you report PASSED."), std::string::npos) << cycle;
    if (!c.green) {
      const std::string& nudge = requests[before + 6].body;
      EXPECT_NE(nudge.find("The project's verify recipes are not green:\\n✗ marker"), std::string::npos) << nudge;
    }
    std::vector<AgentStep> checks;
    for (const auto& st : steps_copy(agent_))
      if (st.tool == "verify_recipes") checks.push_back(st);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].input, "marker");
    EXPECT_EQ(checks[0].ok, c.green);
    EXPECT_EQ(checks[0].output.rfind(c.green ? "✓ marker" : "✗ marker", 0), 0u) << checks[0].output;
  }
}

TEST_F(RunHarness, VerificationTable) {
  struct Case {
    const char* name;
    std::uint32_t setting;
    std::vector<std::string> replies;
    std::string state;  // "" when the status member stays empty
    std::size_t requests;
  } cases[] = {
      {"setting 0: no cycles", 0, {react("run_command", "echo 1"), react("run_command", "echo 2"), react("run_command", "echo 3"), final_answer("ok")}, "", 4},
      {"two acting steps: no cycles", 3, {react("run_command", "echo 1"), react("run_command", "echo 2"), final_answer("ok")}, "", 3},
      {"PASSED without a test twice ends unconfirmed", 1,
       {react("run_command", "echo 1"), react("run_command", "echo 2"), react("run_command", "echo 3"), final_answer("ok"),
        "Verification: PASSED\nFinal Answer: ok", "Verification: PASSED\nFinal Answer: ok"},
       "unconfirmed", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.verification_cycles = c.setting;
    const std::size_t before = model_.chat_requests().size();
    for (const auto& r : c.replies) script(r);
    start("count for me");
    ASSERT_TRUE(wait_end());
    AgentStatus s = status_copy(agent_);
    EXPECT_EQ(s.status, "completed");
    EXPECT_EQ(s.verification ? s.verification->state : std::string(), c.state);
    EXPECT_EQ(model_.chat_requests().size() - before, c.requests);
  }
}

// Five failures in a row hand the task to a stronger model with a handover message; the run's
// escalation is written to the route log at the end.
TEST_F(RunHarness, StuckRunEscalatesAndTheEscalationIsLogged) {
  util::testing::TempDir dir;
  route_judge::set_file_path(dir.path() / "route_judge.jsonl");
  std::vector<std::string> reasons;
  hooks_.escalate = [&](std::string_view reason) -> std::optional<router::RouteDecision> {
    reasons.emplace_back(reason);
    router::RouteDecision d;
    d.mode = "manual";
    d.tier = d.requested_tier = d.target_tier = 1;
    d.model = "strong-model";
    d.judge_id = "judge-1";
    return d;
  };
  for (int i = 1; i <= 5; ++i) script(react("run_command", fmt::format("exit {}", i)));
  script(final_answer("recovered"));
  start("fix it");
  ASSERT_TRUE(wait_end());
  route_judge::set_file_path(std::nullopt);
  EXPECT_EQ(status_copy(agent_).status, "completed");
  EXPECT_EQ(reasons, std::vector<std::string>{"5 failures in a row"});
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_NE(requests[5].body.find("# Handover to a stronger model"), std::string::npos);
  EXPECT_NE(requests[5].body.find("Local · stub-model"), std::string::npos) << requests[5].body;
  bool routed = false;
  for (const auto& st : steps_copy(agent_)) routed = routed || (st.tool == "route" && st.model == "strong-model");
  EXPECT_TRUE(routed);
  std::string log = read_all(dir.path() / "route_judge.jsonl");
  auto line = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["id"], "judge-1");
  EXPECT_EQ(line["escalations"], 1);
  EXPECT_EQ(line["outcome"], "completed");
  EXPECT_EQ(line["model"], "strong-model");
}

// A reviewer of another family finds a problem, the model fixes it, the second pass confirms.
TEST_F(RunHarness, IndependentReviewSendsProblemsBackOnce) {
  settings_.review_count = 1;
  auto cfg = client_.config();
  cfg.local_model = "stub-model";  // the local route answers reviews with its configured model
  client_.set_config(cfg);
  reviewers_ = [](bool) { return std::vector<ReviewCandidate>{{1, "stub-model"}, {1, "reviewer-model"}}; };
  script(react("run_command", "echo 1"));
  script(react("run_command", "echo 2"));
  script(react("run_command", "echo 3"));
  script(final_answer("all three echoed"));
  script(R"(Review: {"verdict": "FAILED", "issues": ["the fourth echo is missing"], "summary": "incomplete"})");
  script(react("run_command", "echo 4"));
  script(final_answer("all four echoed"));
  script(R"({"verdict": "PASSED", "issues": [], "summary": "all echoes ran"})");
  start("echo four times");
  ASSERT_TRUE(wait_end());
  AgentStatus s = status_copy(agent_);
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.answer, "all four echoed");
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_NE(requests[4].body.find("# Independent review"), std::string::npos);
  EXPECT_NE(requests[5].body.find("- the fourth echo is missing"), std::string::npos) << requests[5].body;
  std::vector<std::string> outputs;
  for (const auto& st : steps_copy(agent_)) {
    if (st.tool == "review") outputs.push_back(st.output);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"Self-check 1/1: reviewer-model reviews the result independently.",
                                               "stub-model found problems: the fourth echo is missing",
                                               "Self-check 1/1: reviewer-model reviews the result independently.",
                                               "Independently confirmed by stub-model: all echoes ran"}));
}

// A FAILED check asks the advisor (when the settings allow it); the advice rides with the next cycle.
TEST_F(RunHarness, FailedCheckConsultsTheAdvisor) {
  settings_.verification_cycles = 2;
  settings_.advisor_mode = "problems";
  std::vector<std::string> asked;
  hooks_.advisor = [&](const advisor::AdvisorBrief& brief, int occasion) -> std::expected<advisor::Advice, std::string> {
    EXPECT_EQ(occasion, 1) << "a FAILED check";
    asked.push_back(brief.errors.empty() ? std::string() : brief.errors.front());
    return advisor::Advice{"Check the output format first.", "big-advisor", 0.0125, false};
  };
  script(react("run_command", "echo 1"));
  script(react("run_command", "echo 2"));
  script(react("run_command", "echo 3"));
  script(final_answer("printed"));
  script("Verification: FAILED – the output is wrong\nFinal Answer: printed");
  script(react("run_command", "echo fixed"));
  script("Verification: PASSED – echo fixed ran\nFinal Answer: fixed");
  start("print fixed");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).status, "completed");
  EXPECT_EQ(asked, std::vector<std::string>{"FAILED – the output is wrong"});
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 7u);
  const std::string& cycle2 = requests[5].body;
  EXPECT_NE(cycle2.find("verification cycle 2 of 2"), std::string::npos) << cycle2;
  EXPECT_NE(cycle2.find("open problems: FAILED – the output is wrong"), std::string::npos);
  // The advice comes back as outside text.
  EXPECT_NE(cycle2.find("[Rat des Beraters – big-advisor]\\n<untrusted source=\\\"advisor\\\""), std::string::npos) << cycle2;
  EXPECT_NE(cycle2.find("Check the output format first.\\n</untrusted>"), std::string::npos);
  std::vector<AgentStep> advisor_steps;
  for (const auto& st : steps_copy(agent_))
    if (st.tool == "advisor" && st.ok) advisor_steps.push_back(st);
  ASSERT_EQ(advisor_steps.size(), 1u);
  EXPECT_EQ(advisor_steps[0].input, "0.012500");
  EXPECT_EQ(advisor_steps[0].model, "big-advisor");
  // The advice's cost reaches the task's status: its own sum and the task's total (the local model
  // of this run cost nothing).
  AgentStatus end = status_copy(agent_);
  EXPECT_EQ(end.advisor_calls, 1u);
  EXPECT_DOUBLE_EQ(end.advisor_cost_usd, 0.0125);
  EXPECT_DOUBLE_EQ(end.cost_usd, 0.0125);
}

}  // namespace
}  // namespace velk::agent
