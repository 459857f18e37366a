#include "llm_client/free_route.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/clock_testing.hpp"
#include "llm_client/complete.hpp"
#include "llm_client/messages.hpp"
#include "llm_client/task_scope.hpp"
#include "llm_client/test_support.hpp"
#include "llm_client/texts.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

namespace velk::llm_client {
namespace {

using nlohmann::json;
using testkit::chat_answer;
using testkit::error_reply;
using testkit::json_reply;

// Gemini lists its models as "models/<name>", whereas the ids in the tests lack that prefix. A
// context of 0 stands for an unknown size, which the ranking does not filter on.
json gemini_list(const std::vector<std::string>& names, std::uint64_t context = 0) {
  json data = json::array();
  for (const auto& n : names) data.push_back({{"id", "models/" + n}, {"context_window", context}});
  return json{{"data", data}};
}

json plain_list(const std::vector<std::string>& names) {
  json data = json::array();
  for (const auto& n : names) data.push_back({{"id", n}});
  return json{{"data", data}};
}

// The order of the members matters: the stubs must exist before the overrides that read their
// addresses, and `client` comes last so that it is destroyed before the servers and the clock it
// uses.
class FreeRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rejected keys live in a process-wide map, so one test's refusal would otherwise make the
    // next test skip Gemini.
    forget_rejected_keys();
    // An empty OpenRouter list, so that only the models a test scripts itself can become
    // candidates.
    openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::openrouter_models_reply({}));
    ModelConfig cfg;
    cfg.api_keys = {{"gemini", "gk"}, {"cerebras", "ck"}};
    client.set_config(cfg);
  }
  // The lists the test scripted, loaded now (a call itself never waits for them).
  static void load_catalogues(const ModelClient& c) {
    proxy::openrouter_models(c, true);
    proxy::free_provider_catalogue(c, true);
  }
  ChatCompletionRequest request(std::string text = "hello there") {
    ChatCompletionRequest r;
    r.messages = {message_new("user", std::move(text))};
    return r;
  }

  ManualClock clock{utc_ms(2025, 8, 1, 10)};
  testkit::OpenRouterStub openrouter;
  testkit::FreeProviderStub gemini{"gemini"};
  testkit::FreeProviderStub cerebras{"cerebras"};
  net::endpoints::ScopedOverride r1{"openrouter", openrouter.base_url()};
  net::endpoints::ScopedOverride r2{"gemini", gemini.base_url()};
  net::endpoints::ScopedOverride r3{"cerebras", cerebras.base_url()};
  ModelClient client;
};

TEST_F(FreeRouteTest, FailsOverBetweenProvidersAndRespectsTheCoolDown) {
  testing::EventLog events;
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"})));
  cerebras.push_models(json_reply(plain_list({"llama-3.3-70b"})));
  load_catalogues(client);
  gemini.push_chat(error_reply(429, "slow down", "5"));
  cerebras.push_chat(json_reply(chat_answer("from cerebras", testkit::usage_json(10, 5))));

  // Names the Gemini model, so it is asked first whatever the scores say; the 429 then moves the
  // request on to Cerebras.
  auto first = complete_free(client, "gemini:gemini-2.5-flash", "general", client.config(), request());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->text, "from cerebras");
  EXPECT_EQ(first->model, "cerebras:llama-3.3-70b");
  auto failovers = events.llm("failover");
  ASSERT_EQ(failovers.size(), 1u);
  EXPECT_EQ(failovers[0]["event"]["from_model"], "gemini:gemini-2.5-flash");
  EXPECT_EQ(failovers[0]["event"]["to_model"], "cerebras:llama-3.3-70b");
  EXPECT_TRUE(failovers[0]["event"]["reason"].get<std::string>().starts_with("RATE_LIMITED: "));
  // The failed candidate gives no "model" event, only the one that answered.
  ASSERT_EQ(events.llm("model").size(), 1u);
  EXPECT_EQ(events.llm("model")[0]["model"], "cerebras:llama-3.3-70b");
  EXPECT_EQ(client.last_free_model(), "cerebras:llama-3.3-70b");
  // The provider's 5 s became the shortest cool-down of 10 s.
  {
    std::shared_lock lock(client.state().cooldowns.mutex);
    auto& entry = client.state().cooldowns.value.at("gemini:gemini-2.5-flash");
    // An exact comparison is possible because the clock moves only when it is told to or when the
    // gate waits on it.
    EXPECT_EQ(entry.first, steady_now() + std::chrono::seconds(10));
    EXPECT_EQ(entry.second, "RATE_LIMITED");
  }
  {
    std::shared_lock lock(client.state().recent_failovers.mutex);
    EXPECT_EQ(client.state().recent_failovers.value.size(), 1u);
  }

  // The next call skips the cooling model at once: no request to it, no failover, same model.
  auto second = complete_free(client, "gemini:gemini-2.5-flash", "general", client.config(), request());
  ASSERT_TRUE(second);
  // The count still stands at one from the first call: the cooling model was dropped while the
  // candidates were built, before any failure could be noted.
  EXPECT_EQ(gemini.chat_requests().size(), 1u);
  EXPECT_EQ(cerebras.chat_requests().size(), 2u);
  EXPECT_EQ(events.llm("failover").size(), 1u);
  // The answering model is the same as before, so no second "model" event is sent.
  EXPECT_EQ(events.llm("model").size(), 1u);

  // Once the cool-down is over the requested model is asked first again.
  clock.advance(std::chrono::seconds(10));
  gemini.push_chat(json_reply(chat_answer("from gemini")));
  auto third = complete_free(client, "gemini:gemini-2.5-flash", "general", client.config(), request());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->model, "gemini:gemini-2.5-flash");
  EXPECT_EQ(gemini.chat_requests().size(), 2u);
  EXPECT_EQ(gemini.chat_requests()[1].header("authorization"), "Bearer gk");
  // The provider receives its own id without the "gemini:" prefix.
  EXPECT_EQ(gemini.chat_requests()[1].json()["model"], "gemini-2.5-flash");
}

TEST_F(FreeRouteTest, ARejectedKeySkipsTheProvider) {
  ModelConfig cfg;
  cfg.api_keys = {{"gemini", "gk"}};
  client.set_config(cfg);
  // Two models behind one key, to show that the refusal of the first spares the second a request.
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash", "gemini-2.5-flash-lite"})));
  load_catalogues(client);
  gemini.push_chat(error_reply(401, "API key not valid"));
  auto r = complete_free(client, "auto", "general", cfg, request());
  ASSERT_FALSE(r);
  // The only provider among the candidates failed hard, so its own error comes back and not
  // ALL_FREE_BUSY.
  EXPECT_EQ(r.error().code, "AUTH_INVALID");
  EXPECT_EQ(gemini.chat_requests().size(), 1u);
  EXPECT_TRUE(key_recently_rejected(cfg, "gemini"));
  // One second before the end of the 1800 s.
  clock.advance(std::chrono::seconds(1799));
  EXPECT_TRUE(key_recently_rejected(cfg, "gemini"));
  // A new key counts at once.
  cfg.api_keys["gemini"] = "new";
  EXPECT_FALSE(key_recently_rejected(cfg, "gemini"));
  // The refused key is put back: its entry was never removed, so it would still block, and only
  // the further second that completes 1800 s lifts it.
  cfg.api_keys["gemini"] = "gk";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(key_recently_rejected(cfg, "gemini"));
}

TEST_F(FreeRouteTest, AtMostEightCallsThenAllBusy) {
  ModelConfig cfg;
  cfg.api_keys = {{"cerebras", "ck"}};
  client.set_config(cfg);
  std::vector<std::string> names;
  // One more than the eight attempts a single walk may make.
  for (int i = 1; i <= 9; ++i) names.push_back("model-" + std::to_string(i));
  cerebras.push_models(json_reply(plain_list(names)));
  load_catalogues(client);
  // A 500 is neither a hard error nor a day limit, so it rests just the one model for 45 s and the
  // walk goes on. The one scripted reply serves all the calls of this test.
  cerebras.push_chat(error_reply(500, "overloaded"));
  auto r = complete_free(client, "auto", "general", cfg, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(cerebras.chat_requests().size(), 8u);
  EXPECT_EQ(r.error().code, "ALL_FREE_BUSY");
  EXPECT_TRUE(r.error().message.starts_with("All tried free models are busy (last: cerebras:model-")) << r.error().message;
  // The message names the last model tried and its code. The second parenthesis closes the one
  // opened by "(last:".
  EXPECT_NE(r.error().message.find("(UPSTREAM_UNAVAILABLE))"), std::string::npos);
  // Only the ninth model is left; its cool-down is none, so it is offered, and the eight others
  // cool down for 45 s: the next walk calls only the ninth.
  auto again = complete_free(client, "auto", "general", cfg, request());
  // Eight from the first walk and one from the second.
  EXPECT_EQ(cerebras.chat_requests().size(), 9u);
  EXPECT_FALSE(again);
}

TEST_F(FreeRouteTest, NoCandidatesGiveTheSoonestCoolDown) {
  ModelConfig cfg;
  cfg.api_keys = {{"gemini", "gk"}};
  client.set_config(cfg);
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash", "gemini-2.5-flash-lite"})));
  load_catalogues(client);
  // Set directly, so that there is no candidate from the start and no request has to fail first.
  set_cooldown(client, "gemini:gemini-2.5-flash", 42, "X");
  set_cooldown(client, "gemini:gemini-2.5-flash-lite", 100, "X");
  auto r = complete_free(client, "auto", "general", cfg, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "ALL_FREE_BUSY");
  // The smaller of 42 and 100: the time until the first model is back, not until both are.
  EXPECT_EQ(r.error().retry_after, 42u);
  EXPECT_EQ(r.error().message, text("all_free_busy"));
  // Two cool-downs with 0.4 s and 12.7 s left: soonest is 1.
  set_cooldown(client, "gemini:gemini-2.5-flash", 1, "X");
  clock.advance(std::chrono::milliseconds(600));
  auto c = free_candidates(client, "", "general", 10, false);
  EXPECT_TRUE(c.ids.empty());
  // 0.4 s is cut to 0 whole seconds and then raised to 1.
  EXPECT_EQ(c.soonest, 1u);

  // Without cool-downs but with no model that fits the call: 30 s.
  ModelClient other;
  other.set_config(cfg);
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"}, 8000)));
  load_catalogues(other);
  // The token estimate for 30,000 characters exceeds the context of 8000 and removes the only
  // model.
  auto big = complete_free(other, "auto", "general", cfg, request(std::string(30'000, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().retry_after, 30u);
}

TEST_F(FreeRouteTest, AnImageRefusalMarksTheModelInsteadOfCoolingIt) {
  ModelConfig cfg;
  cfg.api_keys = {{"gemini", "gk"}};
  client.set_config(cfg);
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"})));
  load_catalogues(client);
  // Upper-case "IMAGE" on purpose: the message is lowered before the search for "image". The 400
  // gives BAD_REQUEST, one of the two codes for which that search is made.
  gemini.push_chat(error_reply(400, "This model does not accept IMAGE input"));
  ChatCompletionRequest r = request();
  // The content does not matter here; that the field is set is what makes this a picture request.
  r.messages[0].image = "iVBOR";
  auto result = complete_free(client, "auto", "general", cfg, r);
  ASSERT_FALSE(result);
  {
    std::shared_lock lock(client.state().no_vision.mutex);
    EXPECT_TRUE(client.state().no_vision.value.contains("gemini:gemini-2.5-flash"));
  }
  std::shared_lock lock(client.state().cooldowns.mutex);
  // With a cool-down in its place the model would be closed to plain text as well for ten minutes.
  EXPECT_FALSE(client.state().cooldowns.value.contains("gemini:gemini-2.5-flash"));
}

TEST_F(FreeRouteTest, WithoutFailoverExactlyOneCall) {
  ModelConfig cfg;
  cfg.api_keys = {{"cerebras", "ck"}};
  cfg.auto_failover = false;
  client.set_config(cfg);
  // Two models, so that a second call would have somewhere to go.
  cerebras.push_models(json_reply(plain_list({"a-70b", "b-70b"})));
  load_catalogues(client);
  cerebras.push_chat(error_reply(500, "down"));
  auto r = complete_free(client, "auto", "general", cfg, request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "UPSTREAM_UNAVAILABLE");
  EXPECT_EQ(cerebras.chat_requests().size(), 1u);
  std::shared_lock lock(client.state().cooldowns.mutex);
  // The path without failover returns the error and leaves the client's cool-downs untouched.
  EXPECT_TRUE(client.state().cooldowns.value.empty());
}

// Tests the single call by itself in three parts: missing keys, GitHub's cap on the answer length,
// and the running average of latencies.
TEST_F(FreeRouteTest, OneProviderCall) {
  ModelConfig none;
  auto no_key = call_free_provider(client, none, "gemini:gemini-2.5-flash", request(), 20);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().code, "NO_API_KEY");
  EXPECT_EQ(no_key.error().message, text("no_provider_key"));
  // An id without a provider prefix belongs to OpenRouter, which has its own text for a missing
  // key.
  auto no_or = call_free_provider(client, none, "deepseek/deepseek-chat-v3-0324:free", request(), 20);
  ASSERT_FALSE(no_or);
  EXPECT_EQ(no_or.error().message, text("no_openrouter_key"));
  // The key is checked before the gate, so neither call has booked anything.
  EXPECT_TRUE(client.state().ledger.buckets.empty());

  testkit::FreeProviderStub github("github");
  net::endpoints::ScopedOverride g("github", github.base_url());
  ModelConfig cfg;
  cfg.api_keys = {{"github", "ghk"}};
  github.push_chat(json_reply(chat_answer("ok")));
  // Pairs of the limit asked for and the one sent: above the cap, below it, and not set.
  for (auto [asked, sent] : {std::pair<std::optional<std::uint32_t>, std::uint32_t>{8000, 4000}, {1000, 1000},
                             {std::nullopt, 4000}}) {
    ChatCompletionRequest r = request();
    r.max_tokens = asked;
    // GitHub allows one call a minute on the lowest tier: the gate waits (on the test clock).
    ASSERT_TRUE(call_free_provider(client, cfg, "github:openai/gpt-4.1", r, 120));
    EXPECT_EQ(github.chat_requests().back().json()["max_tokens"], sent);
  }

  // The running average of successful calls: 1000, 2000 and 4000 ms give 1000, 1300, 2110.
  ModelClient timed;
  std::vector<int> durations = {1000, 2000, 4000};
  std::size_t call = 0;
  // The handler moves the clock while the call is running, so the measured latency is exactly the
  // scripted duration. `at` makes an unexpected fourth call throw.
  cerebras.on("POST", cerebras.chat_path(), [&](const testkit::RecordedRequest&) {
    clock.advance(std::chrono::milliseconds(durations.at(call++)));
    return json_reply(chat_answer("ok"));
  });
  ModelConfig ccfg;
  ccfg.api_keys = {{"cerebras", "ck"}};
  std::vector<double> seen;
  for (int i = 0; i < 3; ++i) {
    auto ok = call_free_provider(timed, ccfg, "cerebras:m", request(), 20);
    ASSERT_TRUE(ok) << ok.error().code << " " << ok.error().message;
    std::shared_lock lock(timed.state().avg_latency_ms.mutex);
    seen.push_back(timed.state().avg_latency_ms.value.at("cerebras:m"));
  }
  // The second value is 0.7 × 1000 + 0.3 × 2000 and the third 0.7 × 1300 + 0.3 × 4000. The first
  // sample is taken as it is.
  EXPECT_EQ(seen, (std::vector<double>{1000, 1300, 2110}));
  // A failing call returns before the average is touched, so the value below must still be 2110.
  cerebras.on("POST", cerebras.chat_path(), [](const testkit::RecordedRequest&) { return error_reply(500, "x"); });
  EXPECT_FALSE(call_free_provider(timed, ccfg, "cerebras:m", request(), 20));
  std::shared_lock lock(timed.state().avg_latency_ms.mutex);
  EXPECT_EQ(timed.state().avg_latency_ms.value.at("cerebras:m"), 2110);
}

TEST_F(FreeRouteTest, CandidateOrderRules) {
  ModelConfig cfg;
  cfg.api_keys = {{"gemini", "gk"}, {"cerebras", "ck"}, {"openrouter", "ok"}};
  cfg.openrouter_key = "ok";
  client.set_config(cfg);
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"})));
  cerebras.push_models(json_reply(plain_list({"qwen-3-32b"})));
  load_catalogues(client);
  // A requested OpenRouter model that the catalogue lacks still comes first while OpenRouter has a key.
  auto c = free_candidates(client, "deepseek/deepseek-chat-v3-0324:free", "general", 10, false);
  ASSERT_FALSE(c.ids.empty());
  EXPECT_EQ(c.ids.front(), "deepseek/deepseek-chat-v3-0324:free");
  auto a = free_candidates(client, "auto", "general", 10, false);
  // "auto" asks for a choice and is not a model, so it must not turn up as a candidate.
  EXPECT_EQ(std::count(a.ids.begin(), a.ids.end(), "auto"), 0);
  cfg.avoid_training = true;
  // free_candidates reads the client's own configuration, so changing the local copy alone would
  // have no effect.
  client.set_config(cfg);
  // Even the model asked for by name is dropped when its provider is excluded.
  for (const auto& id : free_candidates(client, "gemini:gemini-2.5-flash", "general", 10, false).ids)
    EXPECT_FALSE(id.starts_with("gemini:")) << id;
}

// A candidate that fails after its first words: a caller that cannot take them back (no
// on_restart, as the local API) gets the error and no second answer after them; one that can (the
// window's views) is told to drop them, and the next candidate answers.
TEST_F(FreeRouteTest, AFailureAfterTheFirstWordsHandsOverOnlyWhenTheWordsCanBeTakenBack) {
  // An error object sent inside a stream that has already delivered text.
  const json broken = {{"error", {{"message", "upstream reset"}, {"code", 502}}}};
  for (bool can_restart : {false, true}) {
    SCOPED_TRACE(can_restart ? "with on_restart" : "without on_restart");
    forget_rejected_keys();
    // A client for each round: the cool-down that Gemini earns in the first would remove it from
    // the second.
    ModelClient fresh;
    fresh.set_config(client.config());
    gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"})));
    cerebras.push_models(json_reply(plain_list({"llama-3.3-70b"})));
    load_catalogues(fresh);
    gemini.push_chat(testkit::sse_reply({testkit::content_delta("The first "), testkit::content_delta("model"), broken}, false));
    cerebras.push_chat(testkit::stream_text({"The second model's answer."}));
    // The stubs serve both rounds, so requests are counted from here on.
    const std::size_t second_before = cerebras.chat_requests().size();

    std::string shown;
    int restarts = 0;
    TaskValues values;
    values.on_delta = [&](const std::string& piece) { shown += piece; };
    // The presence of this callback is the only difference between the two rounds; may_hand_over
    // decides by the caller's ability to take words back.
    if (can_restart) values.on_restart = [&] {
      ++restarts;
      shown.clear();
    };
    // Puts the callbacks in force for the call below. They capture `shown` and `restarts` by
    // reference, so these are declared before the scope and outlive it.
    TaskScope scope(values);
    auto result = complete_free(fresh, "gemini:gemini-2.5-flash", "general", fresh.config(), request());
    if (can_restart) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, "The second model's answer.");
      // The first model's words are gone: on_restart cleared them before the second answer began.
      EXPECT_EQ(shown, "The second model's answer.");
      EXPECT_EQ(restarts, 1);
      EXPECT_EQ(cerebras.chat_requests().size(), second_before + 1);
    } else {
      ASSERT_FALSE(result);
      // The words already delivered stay, and the error tells the caller that they are incomplete.
      EXPECT_EQ(shown, "The first model");
      EXPECT_EQ(cerebras.chat_requests().size(), second_before) << "no second answer after the first words";
    }
  }
}

// A model the caller names that no free route serves is a paid one: never called on the free
// route with the user's key, held to the paid switch.
TEST_F(FreeRouteTest, ANamedPaidModelIsHeldToThePaidSwitch) {
  auto cfg = client.config();
  // OpenRouter gets a key, so the paid switch and not a missing key is what has to stop the call.
  cfg.api_keys["openrouter"] = "sk-or";
  cfg.paid_enabled = false;
  client.set_config(cfg);
  gemini.push_models(json_reply(gemini_list({"gemini-2.5-flash"})));
  cerebras.push_models(json_reply(plain_list({"llama-3.3-70b"})));
  load_catalogues(client);
  // `paid` marks the names that neither their form nor the catalogue shows to be free. The ":free"
  // id is not in the catalogue either, but its ending is enough.
  const struct {
    const char* model;
    bool paid;
  } cases[] = {
      {"anthropic/claude-sonnet-4", true},
      {"gpt-4.1", true},
      {"qwen/qwen3-coder:free", false},
      {"gemini:gemini-2.5-flash", false},
      {"auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Taken anew for each case, since the free cases may reach OpenRouter too.
    const std::size_t asked = openrouter.chat_requests().size();
    // Each provider gets a reply, so a free case succeeds whichever candidate is chosen.
    openrouter.push(json_reply(chat_answer("free answer")));
    gemini.push_chat(json_reply(chat_answer("free answer")));
    cerebras.push_chat(json_reply(chat_answer("free answer")));
    ChatCompletionRequest r = request();
    // The model is set on the request, as a caller would do; the route's own choice stays "auto".
    r.model = c.model;
    auto result = complete_free(client, "auto", "general", client.config(), r);
    if (c.paid) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, "PAID_MODELS_OFF");
      EXPECT_EQ(result.error().status, 403);
      // The refusal names the model, so the caller can see which one was held back.
      EXPECT_NE(result.error().message.find(c.model), std::string::npos) << result.error().message;
      EXPECT_EQ(openrouter.chat_requests().size(), asked) << "nothing billed to the key";
    } else {
      EXPECT_TRUE(result) << result.error().message;
    }
  }
}

}  // namespace
}  // namespace velk::llm_client
