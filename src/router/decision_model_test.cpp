/*
 * Checks the decision model at two levels: the parsing, prompt, ranking and shortlist helpers get
 * literal values, while evaluate_task and ultra_route run against a scripted paid server. The
 * DecisionCall fixture sets up the models on offer. Its tests queue a reply before routing when
 * they need one, then compare the returned RouteDecision with the request sent and with the route
 * judge log on disk.
 */
#include "router/decision_model.hpp"

#include "llm_client/messages.hpp"
#include "route_store/route_judge.hpp"
#include "router/router.hpp"
#include "router/router_test_support.hpp"

#include <fstream>

namespace velk::router {
namespace {

using nlohmann::json;
using testing::RouterTest;
using testkit::openrouter_model;

// The JSON object may sit inside other text, numbers may come as strings, the texts are trimmed
// and unknown members are ignored. The tier gets no such leeway: 2.0, 4, a missing tier or a
// repeated one costs the whole verdict.
TEST(DecisionModel, ParsingIsTolerantButStrictAboutTheTier) {
  std::vector<PricedModel> list = {{"openai/gpt-5", 1, 10, 400'000}};
  auto v = parse_decision(R"(Sure: {"tier": "2", "complexity": "7", "kind": "Code ", "reason": "  needs tests  ",
                           "model": "openai/gpt-5", "extra": 1} thanks)",
                          list);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (ModelVerdict{"code", "openai/gpt-5", "needs tests", 2, 7}));
  // tier and complexity are compared only where a verdict is expected, so the zeros in refused
  // rows mean nothing.
  struct Case {
    const char* answer;
    bool verdict;
    std::uint8_t tier, complexity;
  } cases[] = {
      {R"({"tier": 2.0})", false, 0, 0},          {R"({"tier": 4})", false, 0, 0},
      {R"({"tier": "+3"})", true, 3, 9},          {R"({"tier": 1, "complexity": 0})", true, 1, 2},
      {R"({"tier": 2, "complexity": 11})", true, 2, 5}, {R"({"tier": 2, "kind": 5})", false, 0, 0},
      {R"({"tier": 2, "tier": 3})", false, 0, 0}, {"no json at all", false, 0, 0},
      {R"({"complexity": 3})", false, 0, 0},
  };
  // A missing or out-of-range complexity does not cost the verdict but takes a value that goes
  // with the tier: 2 for tier 1, 5 for tier 2 and 9 for tier 3.
  for (const auto& c : cases) {
    auto got = parse_decision(c.answer, {});
    EXPECT_EQ(got.has_value(), c.verdict) << c.answer;
    if (got && c.verdict) {
      EXPECT_EQ(got->tier, c.tier) << c.answer;
      EXPECT_EQ(got->complexity, c.complexity) << c.answer;
    }
  }
  // An id outside the list is blanked while the tier stands, so an invented model name is not
  // passed on.
  EXPECT_EQ(parse_decision(R"({"tier": 2, "model": "not/listed"})", list)->model, "");
  // A reason of 200 characters is cut to 140 instead of being refused.
  EXPECT_EQ(parse_decision(R"({"tier": 2, "reason": ")" + std::string(200, 'r') + "\"}", {})->reason.size(), 140u);
}

TEST(DecisionModel, ThePrompt) {
  // The UI language is process-wide state, so the test sets it before each prompt it checks and
  // leaves it on English. The language asked for in the reason follows it: "de" gives German, "fr"
  // gives English.
  llm_client::set_ui_language("fr");
  auto [system, user] = decision_prompt("Task text", {});
  EXPECT_NE(system.find(R"("reason": "at most 12 words in English"})"), std::string::npos);
  EXPECT_EQ(system.find("Also pick the paid model"), std::string::npos);
  EXPECT_EQ(user, "Task:\n<<<\nTask text\n>>>");
  llm_client::set_ui_language("de");
  // Prices are printed with two decimals and the context in thousands, so 128'000 becomes 128k. A
  // context of 0 is left out of the line.
  auto with = decision_prompt("x", {{"a/b", 1.5, 6, 128'000}, {"c/d", 0.1, 0.2, 0}});
  EXPECT_NE(with.first.find(R"("model": "<id from the list>", "reason": "at most 12 words in German"})"), std::string::npos);
  EXPECT_EQ(with.second, "Models:\n- a/b (1.50 / 6.00, 128k context)\n- c/d (0.10 / 0.20)\n\nTask:\n<<<\nx\n>>>");
  llm_client::set_ui_language("en");
  // 4000 characters still go out whole. At 4001 the first 3000 and the last 1000 are kept, and the
  // marker between them counts the one dropped.
  std::string exact(4000, 'x');
  EXPECT_NE(decision_prompt(exact, {}).second.find(exact), std::string::npos);
  std::string longer = std::string(3000, 'a') + "M" + std::string(1000, 'z');
  std::string cut = decision_prompt(longer, {}).second;
  EXPECT_NE(cut.find(std::string(3000, 'a') + "\n[… 1 characters left out …]\n" + std::string(1000, 'z')), std::string::npos);
}

TEST(DecisionModel, Ranks) {
  llm_client::ModelConfig cfg;
  cfg.api_keys = {{"openrouter", "k"}};
  // Every id gets the same two prices, so the refusals below come from the id alone.
  auto rank = [&](const char* id, std::int64_t created = 0) {
    return evaluator_rank(llm_client::PaidModel{id, "", 0, 0.1, 0.4, created}, nullptr, cfg);
  };
  EXPECT_EQ(std::get<0>(*rank("google/gemini-2.5-flash")), 2);
  EXPECT_EQ(std::get<0>(*rank("google/gemini-2.0-flash-lite-001")), 0);
  EXPECT_FALSE(rank("openai/o4-mini"));
  EXPECT_FALSE(rank("openai/gpt-4.1-mini:free"));
  EXPECT_FALSE(rank("x/big-model"));
  // The creation time is negated so that, within one size rank, the newer model has the smaller
  // tuple.
  EXPECT_EQ(std::get<1>(*rank("openai/gpt-4.1-mini", 7)), -7);
  // An allow list decides by itself here: the listed model gets a rank although the config holds
  // no key, and the unlisted one is refused although the key is there.
  std::vector<std::string> allow = {"google/gemini-2.5-flash"};
  EXPECT_TRUE(evaluator_rank({"google/gemini-2.5-flash", "", 0, 0.1, 0.4, 0}, &allow, llm_client::ModelConfig{}));
  EXPECT_FALSE(evaluator_rank({"openai/gpt-4.1-mini", "", 0, 0.1, 0.4, 0}, &allow, cfg));
}

TEST(DecisionModel, UltraShortlist) {
  std::vector<PaidCandidate> cands;
  // Created runs from 100 to 104. claude-1 leads as the preferred model despite its age, claude-4
  // and claude-3 fill the family's three places, and gpt-x follows as the oldest.
  for (int i = 0; i < 5; ++i) cands.push_back({"anthropic/claude-" + std::to_string(i), 1, 10, 0, 100 + i});
  cands.push_back({"openai/gpt-x", 1, 10, 0, 50});
  auto list = ultra_shortlist(cands, "anthropic/claude-1");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "anthropic/claude-1");
  EXPECT_EQ(list[1].id, "anthropic/claude-4");
  EXPECT_EQ(list[2].id, "anthropic/claude-3");
  EXPECT_EQ(list[3].id, "openai/gpt-x");
  std::vector<PaidCandidate> many;
  const char* families[] = {"openai/gpt", "anthropic/claude", "google/gemini", "x-ai/grok", "qwen/qwen", "meta/llama",
                            "z-ai/glm", "mistralai/mistral"};
  // 24 models over 8 families make exactly three each, so the family limit removes none and the 18
  // comes from the overall limit.
  for (int i = 0; i < 24; ++i) many.push_back({std::string(families[i % 8]) + "-" + std::to_string(i), 1, 1, 0, i});
  EXPECT_EQ(ultra_shortlist(many, "").size(), 18u);
  // nvidia is refused under another preferred family but passes under its own, while deepseek
  // passes under openai.
  EXPECT_FALSE(family_filter("openai", "nvidia/nemotron"));
  EXPECT_TRUE(family_filter("nvidia", "nvidia/nemotron"));
  EXPECT_TRUE(family_filter("openai", "deepseek/deepseek-r1"));
}

class DecisionCall : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    llm_client::ModelConfig c = base_config();
    c.paid_enabled = true;
    c.paid_provider = "openrouter";
    c.paid_model = "openai/gpt-4.1";
    c.pricey_usd_per_m = 0;
    configure(c);
    local_server({"llama3"});
    // A list without free models would not be stored.
    openrouter_models(std::vector<json>{openrouter_model("a/free:free", "0", "0"),
                                        openrouter_model("google/gemini-2.5-flash", "0.0000001", "0.0000004", 1'000'000, 10),
                                                        openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'000'000, 5)});
    // Keeps the time-out test short. Changing env has no effect on routing until set_environment
    // installs it.
    env.decision_timeout = std::chrono::milliseconds(300);
    set_environment(env);
  }
  // Parses one JSON object per log line. A log that does not exist yet gives an empty vector,
  // which the tests without a decision call rely on.
  std::vector<json> judge_lines() {
    std::ifstream in(route_judge::file_path());
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Twelve lines, 614 characters in all, which the log files under the purpose "long".
  std::string long_task() {
    std::string t;
    for (int i = 0; i < 12; ++i) t += "Step " + std::to_string(i) + ": change the module and keep the tests green\n";
    return t;
  }
};

TEST_F(DecisionCall, LongTasksAskTheSmallPaidModel) {
  openrouter.push(testkit::json_reply(testkit::chat_answer(R"({"tier": 3, "complexity": 9, "kind": "code", "reason": "many files"})")));
  RouteDecision d = evaluate_task(client, long_task());
  auto sent = openrouter.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  // The cheap model does the rating, not the configured paid model openai/gpt-4.1.
  EXPECT_EQ(sent[0].json()["model"], "google/gemini-2.5-flash");
  EXPECT_EQ(sent[0].json()["temperature"], 0.0);
  EXPECT_EQ(sent[0].json()["max_tokens"], 300);
  EXPECT_EQ(d.evaluator_model, "google/gemini-2.5-flash");
  EXPECT_EQ(d.complexity, 9);
  EXPECT_EQ(d.kind, "code");
  EXPECT_EQ(d.reason, "Assessment: many files");
  EXPECT_EQ(d.tier, 3);
  EXPECT_FALSE(d.judge_id.empty());
  auto lines = judge_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The judge id ties the decision to its log line.
  EXPECT_EQ(lines[0]["id"], d.judge_id);
  EXPECT_EQ(lines[0]["purpose"], "long");
  EXPECT_EQ(lines[0]["judge"]["tier"], 3);
}

TEST_F(DecisionCall, ATimeOutKeepsTheRulesRating) {
  // This tier 1 answer would change the rating if it arrived, but it is held back for 5 s against
  // a limit of 300 ms.
  auto slow = testkit::json_reply(testkit::chat_answer(R"({"tier": 1})"));
  slow.head_delay = std::chrono::seconds(5);
  openrouter.push(slow);
  RouteDecision d = evaluate_task(client, long_task());
  // "Regeln" is the evaluator's name when the rating by rules stands. The failed call still gets a
  // judge id and a log line, with a null judge.
  EXPECT_EQ(d.evaluator_model, "Regeln");
  EXPECT_FALSE(d.judge_id.empty());
  auto lines = judge_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["judge"].is_null());
  EXPECT_GE(lines[0]["ms"].get<int>(), 300);
  openrouter.stop();
}

TEST_F(DecisionCall, NoDecisionModelForPrivateOrLocalWork) {
  llm_client::TaskValues tv;
  tv.private_task = true;
  {
    // The scope ends with the block, so the second case tests the switched-off route judge alone,
    // without the private flag.
    llm_client::TaskScope scope(tv);
    RouteDecision d = evaluate_task(client, long_task());
    EXPECT_TRUE(d.judge_id.empty());
  }
  auto c = client.config();
  c.route_judge = false;
  configure(c);
  EXPECT_TRUE(evaluate_task(client, long_task()).judge_id.empty());
  EXPECT_TRUE(openrouter.chat_requests().empty());
  EXPECT_TRUE(judge_lines().empty());
}

TEST_F(DecisionCall, UltraPicksFromTheShortlist) {
  // nemotron is the newest model here, so its absence from the prompt is due to its family and not
  // to its age.
  openrouter_models(std::vector<json>{openrouter_model("a/free:free", "0", "0"),
                                      openrouter_model("google/gemini-2.5-flash", "0.0000001", "0.0000004", 0, 10),
                                                      openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 0, 5),
                                                      openrouter_model("openai/gpt-5", "0.000002", "0.00001", 0, 20),
                                                      openrouter_model("nvidia/nemotron-x", "0.000001", "0.000001", 0, 30)});
  openrouter.push(testkit::json_reply(testkit::chat_answer(
      R"({"tier": 3, "complexity": 9, "kind": "reasoning", "model": "openai/gpt-5", "reason": "hard proof"})")));
  RouteDecision d = ultra_route(client, "Prove the theorem", false);
  // The pick replaces the configured openai/gpt-4.1 and is pinned as well.
  EXPECT_EQ(d.model, "openai/gpt-5");
  EXPECT_EQ(d.pin_model, "openai/gpt-5");
  EXPECT_TRUE(d.evaluated);
  EXPECT_TRUE(d.pricey_allowed);
  EXPECT_EQ(d.kind, "reasoning");
  EXPECT_EQ(d.reason, "Ultra – decision model: hard proof");
  std::string user = openrouter.chat_requests().back().json()["messages"][1].dump();
  EXPECT_EQ(user.find("nemotron"), std::string::npos);  // another family than the preferred one
  EXPECT_NE(user.find("- openai/gpt-4.1 ("), std::string::npos);
  // A code turn keeps its kind.
  openrouter.push(testkit::json_reply(testkit::chat_answer(R"({"tier": 3, "kind": "reasoning", "model": "openai/gpt-5"})")));
  // The last argument marks a code turn, for which the "reasoning" in the answer is ignored.
  EXPECT_EQ(ultra_route(client, "Refactor it", true).kind, "code");
}

}  // namespace
}  // namespace velk::router
