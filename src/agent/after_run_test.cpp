// Side questions and next-request suggestions through the real model client against a scripted
// model on loopback.
#include "agent/after_run.hpp"
#include "agent/review.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

using testkit::OllamaStub;

// Fixture that joins the real model client to a scripted loopback model and records what the agent
// emits. The tests run one after another on this shared state: running() prepares the task,
// script() prepares the reply, then the function under test is called and the stub's request
// bodies and the events are inspected.
class AfterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    // Changes a copy of the client's configuration and hands it back, so settings not named here
    // keep their defaults. With local routing and this one local model, a routed call ends at the
    // stub.
    auto cfg = client_.config();
    cfg.ollama_base_url = model_.base_url();
    cfg.local_enabled = true;
    cfg.local_model = "stub-model";
    cfg.routing_mode = "local";
    client_.set_config(cfg);
    // Stores each event as an object with "kind" and "data", the shape the suggestion checks read.
    // The mutex pairs with the one in events(), which returns a copy so that a test can read it
    // without holding the lock.
    agent_.set_emitter([this](std::string_view kind, const nlohmann::json& data) {
      std::lock_guard lock(mutex_);
      events_.push_back({{"kind", kind}, {"data", data}});
    });
  }
  // Has to run before the call it answers.
  void script(const std::string& content) { model_.push_chat(testkit::json_reply(OllamaStub::chat_answer(content))); }
  // Puts the agent in the state of a chat task: a two-message conversation, a status with a route,
  // and one recorded step. The history is replaced on each call, while record_step is simply
  // called again. The word is free, so "completed" gives a task that has ended.
  void running(std::string word, std::uint8_t tier, std::string model) {
    {
      std::lock_guard lock(agent_.state().history_lock);
      agent_.state().history = {{"system", "sys", std::nullopt, 0, 0}, {"user", "Goal: tidy up", std::nullopt, 0, 0}};
    }
    update_status(agent_, [&](AgentStatus& s) {
      s.status = word;
      s.task = "tidy up";
      // Comes back in the request as "What you are doing now: reading the folder".
      s.last_thought = "reading the folder";
      router::RouteDecision d;
      d.tier = tier;
      d.model = model;
      s.route = d;
    });
    AgentStep st;
    // Tool and thought together make the line "- list_files look first" in the request.
    st.tool = "list_files";
    st.thought = "look first";
    record_step(agent_, st);
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  OllamaStub model_;
  AgentShared agent_;
  llm_client::ModelClient client_;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

// The blank question is refused before the task state matters, as no task exists at that point. A
// finished task counts as no task. The last line shows that none of the refusals reached the
// model.
TEST_F(AfterRun, SideQuestionRefusals) {
  EXPECT_EQ(side_answer(agent_, client_, "   ").error(), "empty question");
  EXPECT_EQ(side_answer(agent_, client_, "what now?").error(), "No task is running.");
  running("completed", 1, "stub-model");
  EXPECT_EQ(side_answer(agent_, client_, "what now?").error(), "No task is running.");
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(side_answer(agent_, client_, "und?").error(), "Gerade läuft keine Aufgabe.");
  EXPECT_TRUE(model_.chat_requests().empty());
}

// All three status words count as a task in progress.
TEST_F(AfterRun, SideQuestionUsesTheRunsModelAndKeepsOnlyTheAnswer) {
  for (std::string word : {"running", "asking", "waiting"}) {
    SCOPED_TRACE(word);
    running(word, 1, "stub-model");
    // The reply carries a thought and a marked answer with spaces around it; what comes back is
    // the trimmed text after "Final Answer:".
    script("Thought: the user asks\nFinal Answer:  It is listing the folder. ");
    auto answer = side_answer(agent_, client_, " what are you doing? ");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "It is listing the folder.");
    const std::string body = model_.chat_requests().back().body;
    EXPECT_NE(body.find("Goal: tidy up"), std::string::npos) << body;  // the run's conversation
    EXPECT_NE(body.find("What you are doing now: reading the folder"), std::string::npos);
    EXPECT_NE(body.find("- list_files look first"), std::string::npos);
    EXPECT_NE(body.find("Question: what are you doing?"), std::string::npos);
  }
  // The run's conversation is untouched.
  std::lock_guard lock(agent_.state().history_lock);
  // Still the system and user messages set by running(), so neither the question nor its answer
  // was appended.
  EXPECT_EQ(agent_.state().history.size(), 2u);
}

// With the private mark set and a free model on the route, the question goes out as a routed call
// with a short helper prompt instead of the conversation.
TEST_F(AfterRun, PrivateSideQuestionLeavesAFreeModelForTheRoutedCall) {
  // Set before the question is asked, since the call reads the mark.
  agent_.state().run_private.store(true);
  running("running", 2, "free/some-model");
  script("It is reading.");
  auto answer = side_answer(agent_, client_, "status?");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "It is reading.");
  const std::string body = model_.chat_requests().back().body;
  EXPECT_NE(body.find("You help a user who watches an AI agent at work."), std::string::npos) << body;
  // "Goal: tidy up" stands in the task's history, so its absence shows the conversation was not
  // sent.
  EXPECT_EQ(body.find("Goal: tidy up"), std::string::npos);
}

TEST_F(AfterRun, SuggestionsFromLabelsAndModel) {
  struct Case {
    const char* name;
    std::string status;
    std::string answer;
    std::vector<AgentStep> steps;
    std::optional<std::string> reply;  // scripted model reply; none: no request expected
    std::vector<std::string> want;
  };
  AgentStep write;
  write.tool = "write_file";
  write.input = "a.txt ::: x";
  AgentStep share;
  share.tool = "share_file";
  // The rows fix the limit of three: four replies are cut to "Third", and one label plus a reply
  // repeating it leaves two entries. Two labels are already enough to skip the request. In that
  // row the share label comes first although the write step was recorded first.
  const Case cases[] = {
      {"completed, model fills up", "completed", "Here it is.", {}, R"(Next: ["Run it again", "Show the file", "Third", "Fourth"])",
       {"Run it again", "Show the file", "Third"}},
      {"a repeated label is dropped", "completed", "ok", {write}, R"(["Show me the changes", "Undo it"])",
       {"Show me the changes", "Undo it"}},
      {"two labels: no request", "completed", "ok", {write, share}, std::nullopt, {"Open the workspace", "Show me the changes"}},
      {"blank answer: no request", "completed", "  ", {}, std::nullopt, {}},
      {"failed: labels only", "failed", "broke", {}, std::nullopt, {"Try again stronger", "Explain what went wrong"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::unique_lock lock(agent_.state().steps_lock);
      // Replaces the steps of the previous row, whose labels would otherwise show up in this one.
      agent_.state().steps = c.steps;
    }
    // The stub's requests and the events pile up over the rows, so each row compares against the
    // counts taken here.
    const std::size_t before = model_.chat_requests().size();
    const std::size_t events_before = events().size();
    // Queued just for rows that expect a request; an unused reply could otherwise answer a later
    // row.
    if (c.reply) script(*c.reply);
    AgentStatus s;
    s.status = c.status;
    s.answer = c.answer;
    s.run = "1-1";
    // The title is longer than the request allows: of 2000 letters the body check below finds 1500
    // followed by an ellipsis.
    suggest_next_requests(s, std::string(2000, 't'), "chat-1", agent_, client_);
    EXPECT_EQ(model_.chat_requests().size() - before, c.reply ? 1u : 0u);
    auto ev = events();
    if (c.want.empty()) {
      EXPECT_EQ(ev.size(), events_before);
      continue;
    }
    ASSERT_EQ(ev.size(), events_before + 1);
    EXPECT_EQ(ev.back()["kind"], "suggestions");
    EXPECT_EQ(ev.back()["data"]["chat"], "chat-1");
    EXPECT_EQ(ev.back()["data"]["run"], "1-1");
    EXPECT_EQ(ev.back()["data"]["suggestions"].get<std::vector<std::string>>(), c.want);
    if (c.reply) {
      const std::string body = model_.chat_requests().back().body;
      EXPECT_NE(body.find("Request: " + std::string(1500, 't') + "…"), std::string::npos);
    }
  }
}

TEST(ResearchSources, WritesThePageAndOpensSourcesThenThePage) {
  SandboxPort sandbox;
  std::vector<std::string> written;
  bool fail_write = false;
  sandbox.write_file = [&](std::string_view path, std::string_view content) -> std::expected<std::string, std::string> {
    if (fail_write) return std::unexpected(std::string("disk full"));
    // Fifteen characters are exactly "<!doctype html>", enough to show that a page was written
    // without fixing its content.
    written.push_back(std::string(path) + "|" + std::string(content.substr(0, 15)));
    return std::string("ok");
  };
  std::vector<std::string> opened;
  OpenTabs tabs = [&](const std::vector<std::string>& t) -> std::expected<void, std::string> {
    opened = t;
    return {};
  };
  // The full stop after the second address belongs to the sentence, and the expected tab address
  // lacks it.
  const std::string answer = "Report\n## Sources\n[1] A – https://a.org/x?y=1\n[2] B – https://b.org/.";
  // The task also names the page: "Häfen?" becomes haefen.html, in lower case, with the umlaut
  // spelled out and the question mark gone.
  auto asked = show_research_sources(sandbox, tabs, "Häfen?", answer);
  EXPECT_EQ(written, std::vector<std::string>{"/home/velk/Recherche/haefen.html|<!doctype html>"});
  // The target is percent-encoded whole, so "?y=1" arrives as "%3Fy%3D1" and cannot mix with the
  // query of the address around it. Sources keep their order and the page comes last.
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:19223/json/new?https%3A%2F%2Fa.org%2Fx%3Fy%3D1",
                                             "http://127.0.0.1:19223/json/new?https%3A%2F%2Fb.org%2F",
                                             "http://127.0.0.1:19223/json/new?file%3A%2F%2F%2Fhome%2Fvelk%2FRecherche%2Fhaefen.html"}));
  EXPECT_EQ(opened, asked);

  // A failed page write leaves the sources; without sources and page nothing is opened.
  fail_write = true;
  opened.clear();
  // Two instead of three, as the page that could not be written is left out.
  EXPECT_EQ(show_research_sources(sandbox, tabs, "t", answer).size(), 2u);
  opened.clear();
  EXPECT_TRUE(show_research_sources(sandbox, tabs, "t", "no sources").empty());
  EXPECT_TRUE(opened.empty());
  // Without a desktop the tabs are only logged as not opened.
  EXPECT_EQ(show_research_sources(sandbox, {}, "t", answer).size(), 2u);
}

// A private project's review only asks models its private rule allows: never a free one, a paid
// one only when the private list names it.
TEST_F(AfterRun, PrivateReviewSkipsFreeAndUnlistedPaidReviewers) {
  ReviewInputs in;
  in.task = "t";
  in.answer = "a";
  in.run_models = {"stub-model"};
  in.count = 3;
  in.private_task = true;
  // Gives the same candidates whatever the flag, so the filtering seen here happens in the review
  // itself.
  in.candidates = [](bool) {
    return std::vector<ReviewCandidate>{{2, "free/gemma"}, {3, "openai/gpt-5"}, {3, "anthropic/claude"}};
  };
  auto outcome = independent_review(in, agent_, client_);
  // No private list is set up, so both paid models drop out along with the free one. The review
  // then leaves one info step and sends no request.
  EXPECT_TRUE(outcome.reviewers.empty());
  auto steps = steps_copy(agent_);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, "info");
  EXPECT_EQ(steps[0].output, "No other models available for the self-check.");
  EXPECT_TRUE(model_.chat_requests().empty());

  // The same candidates for a project that is not private: the free one and one of each family.
  EXPECT_EQ(pick_reviewers(in.candidates(false), in.run_models, 2),
            (std::vector<ReviewCandidate>{{2, "free/gemma"}, {3, "openai/gpt-5"}}));
  // Three are requested but one remains: "gemma-b" is of the same family as "gemma-a", and the
  // empty model name is passed over.
  EXPECT_EQ(pick_reviewers({{1, "gemma-a"}, {2, "gemma-b"}, {3, ""}}, {"x"}, 3), (std::vector<ReviewCandidate>{{1, "gemma-a"}}));
}

// The setting is a ceiling: 11 acting steps with 3 failed give 4 under a setting of 9, but 2 under
// a setting of 2, and 0 switches the cycles off. An evaluated tier raises the count for short
// runs: 2 acting steps give 0 with the plain decision and 3 with tier 3. Without acting steps the
// result is 0 even for an evaluated decision.
TEST(PlannedCycles, Table) {
  router::RouteDecision plain;
  router::RouteDecision free2;
  free2.evaluated = true;
  free2.requested_tier = 2;
  // Copied from free2, so it stays evaluated and differs in the tier alone.
  router::RouteDecision paid3 = free2;
  paid3.requested_tier = 3;
  struct Case {
    std::uint32_t acting, failed;
    const router::RouteDecision* decision;
    std::uint32_t setting, want;
  } cases[] = {
      {2, 0, &plain, 3, 0}, {3, 0, &plain, 3, 1}, {6, 0, &plain, 3, 2},  {11, 3, &plain, 9, 4}, {11, 3, &plain, 2, 2},
      {5, 0, &plain, 0, 0}, {0, 0, &free2, 3, 0}, {1, 0, &free2, 3, 1},  {2, 0, &paid3, 5, 3},  {1, 0, &paid3, 5, 2},
      {2, 0, &paid3, 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planned_cycles(c.acting, c.failed, *c.decision, c.setting), c.want) << c.acting << "/" << c.failed << "/" << c.setting;
}

}  // namespace
}  // namespace velk::agent
