/*
 * Runs the model catalogues against local stub servers and a hand-moved clock, and feeds their
 * parsers JSON built in place. The fixture's tests follow one path: script a stub's answer, call a
 * loader or a lookup, wait for the background fetch, then compare the stub's request count and the
 * lists on offer. The wait matters because a call without a forced refresh returns before its
 * fetch ends. Direct reads of the client's catalogue state are made under its catalogue mutex.
 * Plan activity, the plan source and rejected keys live outside the client, so the tests that set
 * them also reset them.
 */
#include "llm_client/catalogue.hpp"

#include "llm_client/clock_testing.hpp"
#include "llm_client/free_route.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/providers.hpp"
#include "llm_client/task_scope.hpp"
#include "net/endpoints.hpp"
#include "route_store/model_watch.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace velk::proxy {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::openrouter_model;

// Keeps the order of the list, so a comparison with the result checks the sorting as well as the
// selection.
std::vector<std::string> ids(const std::vector<FreeModel>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// Gives each test a client whose only key is OpenRouter's, so the free models on offer are
// OpenRouter's alone until a test sets other keys. The member order counts: the override needs the
// stub's address, so the stub is built first, and on the way out the client goes before the
// override and the stub.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side from sharing one watch
    // file.
    model_watch::set_file_path(std::filesystem::temp_directory_path() /
                               ("velk-watch-" + std::to_string(::getpid()) + ".json"));
    // Known ids in a leftover file would be offered ahead of the built-in list and change the
    // results of the fallback tests.
    std::filesystem::remove(model_watch::file_path());
    llm_client::ModelConfig cfg;
    cfg.api_keys = {{"openrouter", "or"}};
    cfg.openrouter_key = "or";
    client.set_config(cfg);
  }
  void TearDown() override { std::filesystem::remove(model_watch::file_path()); }

  testkit::OpenRouterStub openrouter;
  net::endpoints::ScopedOverride route{"openrouter", openrouter.base_url()};
  ModelClient client;
  // Time moves only through clock.advance, which lets the tests stand one second before an expiry
  // and then exactly on it.
  llm_client::ManualClock clock{llm_client::utc_ms(2025, 7, 1, 9)};
};

// Ten records go in and five come out: two free and three paid.
TEST(OpenRouterCatalogue, ParsingSortsAndFilters) {
  // The price alone would make this a free model; it is the id that keeps it out, even with the
  // word in capitals.
  json guard = openrouter_model("meta/llama-GUARD-4", "0", "0");
  json image_only = openrouter_model("x/painter", "0", "0");
  image_only["architecture"]["output_modalities"] = {"image"};
  // An empty list of output kinds drops the model, whereas x/plain below has no architecture at
  // all and is kept as a text model.
  json no_out = openrouter_model("x/silent", "0", "0");
  no_out["architecture"]["output_modalities"] = json::array();
  json mixed = openrouter_model("x/mixed", "0.000001", "0.000002", 0, 5);
  mixed["architecture"]["output_modalities"] = {"text", "image"};
  json no_arch = openrouter_model("x/plain", "0.000003", "0.000004", 0, 9);
  no_arch.erase("architecture");
  json unpriced = openrouter_model("x/unpriced", "", "");
  json router_paid = openrouter_model("openrouter/auto", "0.000001", "0.000001");
  // The ":free" ending outweighs the price of 0.1, and the next record is free by its zero prices
  // without that ending. Either sign is enough.
  json free_named = openrouter_model("qwen/qwen3-8b:free", "0.1", "0.1", 40'960);
  json free_priced = openrouter_model("deepseek/deepseek-chat", "0", "0", 300'000);
  free_priced["architecture"]["input_modalities"] = {"text", "image"};
  json tools = openrouter_model("x/tooly", "0.000001", "0.000001", 0, 1);
  tools["supported_parameters"] = {"tools", "temperature"};
  auto lists = parse_openrouter_models(
      json{{"data", {guard, image_only, no_out, mixed, no_arch, unpriced, router_paid, free_named, free_priced, tools}}});
  ASSERT_TRUE(lists);
  // Free by priority: deepseek (context 300k → 32, family 40) before the small qwen3 (-40 for -8b).
  EXPECT_EQ(ids(lists->free), (std::vector<std::string>{"deepseek/deepseek-chat", "qwen/qwen3-8b:free"}));
  // Vision comes from "image" among the input modalities set above.
  EXPECT_TRUE(lists->free[0].vision);
  // The last argument given to openrouter_model decides the order here: 9 for x/plain comes before
  // 5 for x/mixed.
  ASSERT_EQ(lists->paid.size(), 3u);
  EXPECT_EQ(lists->paid[0].id, "x/plain");  // newest first
  EXPECT_EQ(lists->paid[1].id, "x/mixed");
  // The answer's prices are per token and the record's per million: 0.000003 * 1,000,000 = 3.0.
  EXPECT_DOUBLE_EQ(lists->paid[0].prompt_usd_per_m, 3.0);
  EXPECT_FALSE(parse_openrouter_models(json{{"nodata", 1}}));

  FreeModel big = openrouter_free_model("vendor/qwen3-8b-x");
  big.context_length = 300'000;
  // The terms are 32 for a context of 300,000, a quarter of the model's strength, 35 for the
  // family and -40 for the small "-8b" size, which counts in the middle of the id too. Together
  // that is 27 plus the strength's share.
  EXPECT_EQ(free_model_priority(big), 32 + providers::model_strength(big.id) / 4 + 35 - 40);
}

TEST_F(CatalogueTest, LoadsOnceAnHourAndFallsBack) {
  openrouter.script("GET", testkit::kOpenRouterModelsPath,
                    testkit::openrouter_models_reply({openrouter_model("a/free-one:free", "0", "0", 8192),
                                                      openrouter_model("a/paid-one", "0.000001", "0.000002")}));
  auto requests = [&] { return openrouter.requests_to(testkit::kOpenRouterModelsPath).size(); };
  openrouter_models(client, false);
  // Without this wait the second call could meet the fetch still in flight, and the count of one
  // would not show that the cached list was used.
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  openrouter_models(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(requests(), 1u);
  // One second short of the hour, the list still counts as fresh.
  clock.advance(std::chrono::seconds(3599));
  openrouter_models(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(requests(), 1u);
  // A forced refresh is awaited, so the count can be checked at once. It also renews the list, so
  // the 3600 seconds added further down make it exactly an hour old, which is already stale.
  openrouter_models(client, true);
  EXPECT_EQ(requests(), 2u);
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    EXPECT_TRUE(client.state().catalogue.loaded);
    EXPECT_EQ(client.state().catalogue.openrouter_paid.at(0).id, "a/paid-one");
  }
  // An hour later the list is fetched again behind the call.
  clock.advance(std::chrono::seconds(3600));
  openrouter_models(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(requests(), 3u);
  // A failed refetch after a live load keeps the live lists.
  openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::text_reply("boom", 500));
  openrouter_models(client, true);
  // The one live model is still offered; a fall back to the built-in list would show six others.
  EXPECT_EQ(ids(free_models(client)), (std::vector<std::string>{"a/free-one:free"}));
}

// A list with paid models and no free one is OpenRouter's whole answer: it is kept for its hour,
// with no free model of OpenRouter's, and a failed refetch keeps it too.
TEST_F(CatalogueTest, PaidOnlyCatalogueLoads) {
  openrouter.script("GET", testkit::kOpenRouterModelsPath,
                    testkit::openrouter_models_reply({openrouter_model("a/paid-one", "0.000001", "0.000002")}));
  auto requests = [&] { return openrouter.requests_to(testkit::kOpenRouterModelsPath).size(); };
  // Waits before it locks, because a running fetch may need the same mutex to store its result. A
  // failed ASSERT inside leaves only this lambda, not the whole test; the size check there guards
  // the [0] that follows it.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    // Empty is the right answer for a loaded catalogue without free models; the built-in ids stand
    // in only while nothing has been loaded.
    EXPECT_TRUE(free_models(client).empty());
    ASSERT_TRUE(wait_for_catalogues(client, 60s));
    std::lock_guard lock(client.state().catalogue_mutex);
    EXPECT_TRUE(client.state().catalogue.loaded);
    ASSERT_EQ(client.state().catalogue.openrouter_paid.size(), 1u);
    EXPECT_EQ(client.state().catalogue.openrouter_paid[0].id, "a/paid-one");
  };
  openrouter_models(client, true);
  check("loaded");
  clock.advance(std::chrono::seconds(3599));
  check("within the hour");
  EXPECT_EQ(requests(), 1u);
  openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::text_reply("boom", 500));
  openrouter_models(client, true);
  EXPECT_EQ(requests(), 2u);
  check("after a failed refetch");
}

TEST_F(CatalogueTest, EmptyCatalogueFallsBackToKnownOrBuiltInIds) {
  // An error status, a 200 whose body is no JSON, and valid JSON with an empty list all count as a
  // failed load, so "loaded" stays false after each.
  for (auto bad : {testkit::text_reply("Internal Server Error", 500), testkit::text_reply("<html>garbage", 200),
                   testkit::json_reply(json{{"data", json::array()}})}) {
    // A new client for each answer starts with no catalogue and no back-off left by the answer
    // before.
    ModelClient fresh;
    fresh.set_config(client.config());
    openrouter.script("GET", testkit::kOpenRouterModelsPath, bad);
    // The first look is answered before the fetch is awaited, the second once it has failed; both
    // must give the same six built-in models.
    for (int look = 0; look < 2; ++look) {
      SCOPED_TRACE(look == 0 ? "at once" : "after the failed fetch");
      auto list = free_models(fresh);
      ASSERT_EQ(list.size(), 6u);
      EXPECT_EQ(list[0].id, "nvidia/nemotron-3-ultra-550b-a55b:free");
      EXPECT_EQ(list[5].id, "mistralai/mistral-small-3.2-24b-instruct:free");
      ASSERT_TRUE(wait_for_catalogues(fresh, 60s));
      std::lock_guard lock(fresh.state().catalogue_mutex);
      EXPECT_FALSE(fresh.state().catalogue.loaded);
    }
  }
  // The model watch's known ids come first.
  model_watch::update([](model_watch::WatchState& s) { s.known["openrouter"] = {"k/one:free", "k/two:free"}; });
  ModelClient fresh;
  fresh.set_config(client.config());
  openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::text_reply("down", 503));
  EXPECT_EQ(ids(free_models(fresh)), (std::vector<std::string>{"k/one:free", "k/two:free"}));
  ASSERT_TRUE(wait_for_catalogues(fresh, 60s));
  EXPECT_EQ(ids(free_models(fresh)), (std::vector<std::string>{"k/one:free", "k/two:free"}));
}

// A call goes on at once with what the catalogue holds (here the built-in list) while the fetch
// runs behind it: one fetch, however many calls come meanwhile.
TEST_F(CatalogueTest, ACallNeverWaitsForTheFetch) {
  std::mutex held_mutex;
  std::condition_variable held_cv;
  bool released = false;
  // Holds the reply back until release() is called, so the fetch is sure to be in flight during
  // the calls below. The predicate covers a release that comes before the request as well as a
  // spurious wake-up.
  openrouter.on("GET", testkit::kOpenRouterModelsPath, [&](const testkit::RecordedRequest&) {
    std::unique_lock lock(held_mutex);
    held_cv.wait(lock, [&] { return released; });
    return testkit::openrouter_models_reply({openrouter_model("a/live:free", "0", "0", 8192)});
  });
  auto release = [&] {
    {
      std::lock_guard lock(held_mutex);
      released = true;
    }
    held_cv.notify_all();
  };
  // Whatever happens below, the stub lets go before the test ends.
  std::shared_ptr<void> let_go(nullptr, [&](void*) { release(); });
  // Runs on its own thread so that a call which does wait for the fetch shows as a timeout here.
  auto first = std::async(std::launch::async, [&] { return free_models(client); });
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "the call waited for the catalogue's fetch";
  EXPECT_EQ(first.get().size(), 6u);
  // These calls find the fetch still held and must not start another; the count of one after the
  // release proves it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(free_models(client).size(), 6u);
  release();
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), 1u);
  EXPECT_EQ(ids(free_models(client)), (std::vector<std::string>{"a/live:free"}));
}

// After a failed fetch the next waits a back-off that doubles with each failure in a row; the
// calls meanwhile start none.
TEST_F(CatalogueTest, FailedFetchesBackOff) {
  // This is a copy of the client's settings, so the shorter back-off takes effect only with
  // set_http.
  auto http = client.http();
  http.catalogue_retry = std::chrono::seconds(30);
  http.catalogue_retry_most = std::chrono::seconds(100);
  client.set_http(http);
  openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::text_reply("down", 503));
  auto requests = [&] { return openrouter.requests_to(testkit::kOpenRouterModelsPath).size(); };
  // The waits are 30, 60, then 100 seconds, since 120 would pass the limit, and 100 again. Each is
  // tried one second early, where the count stays (29, 59, 99), and then on the second, where it
  // rises by one.
  const struct {
    std::chrono::seconds pass;
    std::size_t requests;  // after a call once that time has passed
  } steps[] = {{0s, 1}, {29s, 1}, {1s, 2}, {59s, 2}, {1s, 3}, {99s, 3}, {1s, 4}, {100s, 5}};
  int i = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(i++);
    clock.advance(step.pass);
    // At most the first of the five calls may start a fetch. Waiting after each one makes sure its
    // failure is recorded before the next call asks.
    for (int call = 0; call < 5; ++call) {
      free_models(client);
      ASSERT_TRUE(wait_for_catalogues(client, 60s));
    }
    EXPECT_EQ(requests(), step.requests);
  }
  // A success ends the back-off; the list is then kept for its hour.
  openrouter.script("GET", testkit::kOpenRouterModelsPath,
                    testkit::openrouter_models_reply({openrouter_model("a/back:free", "0", "0", 8192)}));
  // The fifth failure also set the longest wait, so a full 100 seconds must pass before the good
  // answer can be fetched.
  clock.advance(100s);
  // This call only starts the fetch and its own result predates the answer; the call after the
  // wait sees the new list.
  free_models(client);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(ids(free_models(client)), (std::vector<std::string>{"a/back:free"}));
  EXPECT_EQ(client.state().catalogue_fetches.openrouter.failures(), 0u);
}

TEST(FreeProviderLists, ParseByProvider) {
  // Two of the six stay: the "pro", "latest", image and embedding ids are dropped. "models/" is
  // cut from the id, and the "gemini:" prefix goes into the id but not into the name.
  json gemini = {{"data",
                  {{{"id", "models/gemini-2.5-flash"}, {"context_window", 1'048'576}},
                   {{"id", "models/gemini-2.5-pro"}},
                   {{"id", "models/gemini-flash-latest"}},
                   {{"id", "models/gemini-2.0-flash-image"}},
                   {{"id", "models/gemma-3-27b-it"}},
                   {{"id", "models/text-embedding-004"}}}}};
  auto g = providers::parse_model_list("gemini", gemini);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].id, "gemini:gemini-2.5-flash");
  EXPECT_EQ(g[0].name, "gemini-2.5-flash");
  EXPECT_EQ(g[0].context_length, 1'048'576u);
  EXPECT_TRUE(g[0].vision);
  EXPECT_EQ(g[1].id, "gemini:gemma-3-27b-it");

  // Mistral answers with a bare array, not an object with "data". The dated id, the embedding
  // model and the one whose completion_chat is false are left out, and the false vision flag in an
  // entry carries over to its record.
  json mistral = json::array({{{"id", "mistral-large-latest"}, {"max_context_length", 128000}},
                              {{"id", "mistral-large-2411"}},
                              {{"id", "mistral-embed-latest"}},
                              {{"id", "codestral-latest"}, {"capabilities", {{"completion_chat", false}}}},
                              {{"id", "pixtral-large-latest"}, {"capabilities", {{"vision", false}}}}});
  auto m = providers::parse_model_list("mistral", mistral);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "mistral:mistral-large-latest");
  EXPECT_EQ(m[0].context_length, 128000u);
  EXPECT_FALSE(m[1].vision);

  // The context is held to 8000 although the first entry allows 128000 input tokens, and an entry
  // without limits gets 8000 too. A missing rate limit tier reads as "high", a model without text
  // output is dropped, and the repeated id is kept once.
  json github = json::array(
      {{{"id", "openai/gpt-4.1"},
        {"supported_output_modalities", {"text"}},
        {"supported_input_modalities", {"text", "image"}},
        {"limits", {{"max_input_tokens", 128000}}},
        {"rate_limit_tier", "low"}},
       {{"id", "cohere/embed"}, {"supported_output_modalities", {"embeddings"}}},
       {{"id", "meta/llama"}, {"supported_output_modalities", {"text"}}},
       {{"id", "meta/llama"}, {"supported_output_modalities", {"text"}}}});
  auto gh = providers::parse_model_list("github", github);
  ASSERT_EQ(gh.size(), 2u);
  EXPECT_EQ(gh[0].context_length, 8000u);
  EXPECT_EQ(gh[0].tier, "low");
  EXPECT_TRUE(gh[0].vision);
  EXPECT_EQ(gh[1].tier, "high");
  EXPECT_EQ(gh[1].context_length, 8000u);

  EXPECT_EQ(providers::default_models("cerebras").size(), 5u);
  EXPECT_EQ(providers::default_models("github")[0].context_length, 8000u);
  // A provider that is not among the free ones has no built-in list and gives an empty result, not
  // an error.
  EXPECT_TRUE(providers::default_models("openai").empty());
}

TEST_F(CatalogueTest, FreeProvidersFetchOncePerKeyAndFallBack) {
  testkit::FreeProviderStub gemini("gemini");
  net::endpoints::ScopedOverride g("gemini", gemini.base_url());
  gemini.push_models(testkit::json_reply(json{{"data", {{{"id", "models/gemini-2.5-flash"}}}}}));
  testkit::FreeProviderStub cerebras("cerebras");
  net::endpoints::ScopedOverride c("cerebras", cerebras.base_url());
  cerebras.push_models(testkit::error_reply(401, "bad key"));
  llm_client::ModelConfig cfg;  // OpenRouter not connected: only the two providers offer models
  cfg.api_keys = {{"gemini", "gk"}, {"cerebras", "ck"}};
  client.set_config(cfg);
  openrouter.script("GET", testkit::kOpenRouterModelsPath, testkit::openrouter_models_reply({}));

  free_provider_catalogue(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  // Neither provider is asked again: gemini's list is fresh, and the read that cerebras refused is
  // not repeated at once either.
  free_provider_catalogue(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(gemini.model_requests().size(), 1u);
  EXPECT_EQ(gemini.model_requests()[0].header("authorization"), "Bearer gk");
  EXPECT_EQ(cerebras.model_requests().size(), 1u);
  {
    std::lock_guard lock(client.state().catalogue_mutex);
    // A reference into shared state, valid to use only while the lock above is held.
    auto& p = client.state().catalogue.providers;
    EXPECT_TRUE(p["gemini"].live);
    EXPECT_FALSE(p["cerebras"].live);
    EXPECT_EQ(p["cerebras"].models.size(), 5u);  // the built-in list
  }
  // A new key fetches again at once.
  cfg.api_keys["gemini"] = "gk2";
  client.set_config(cfg);
  free_provider_catalogue(client, false);
  ASSERT_TRUE(wait_for_catalogues(client, 60s));
  EXPECT_EQ(gemini.model_requests().size(), 2u);

  // Order of the offered models, the switched-off provider and rejected keys.
  auto list = free_models(client);
  ASSERT_FALSE(list.empty());
  // OpenRouter would come first but has no key in this configuration, so gemini leads the fixed
  // provider order.
  EXPECT_EQ(list[0].provider, "gemini");
  cfg.free_providers_off = {"gemini"};
  client.set_config(cfg);
  for (const auto& m : free_models(client)) EXPECT_NE(m.provider, "gemini");
  // The mark holds for the key and is kept outside the client, so it is cleared at the end to
  // spare later tests that use the same key.
  llm_client::mark_key_rejected(cfg, "cerebras");
  for (const auto& m : free_models(client)) EXPECT_NE(m.provider, "cerebras");
  llm_client::forget_rejected_keys();
}

TEST_F(CatalogueTest, PolicyPlanLookupsAndCosts) {
  openrouter.script("GET", testkit::kOpenRouterModelsPath,
                    testkit::openrouter_models_reply({openrouter_model("a/dolphin-x:free", "0", "0", 1000),
                                                      openrouter_model("a/plain:free", "0", "0", 2000),
                                                      openrouter_model("a/paid", "0.000001", "0.000004", 64000)}));
  openrouter_models(client, true);
  // The default policy hides the dolphin model, "unrestricted" shows only that kind, and "both"
  // lifts the filter. The catalogue itself stays as loaded; the choice is made at each lookup.
  EXPECT_EQ(ids(free_models(client)), (std::vector<std::string>{"a/plain:free"}));
  auto cfg = client.config();
  cfg.model_policy = "unrestricted";
  client.set_config(cfg);
  EXPECT_EQ(ids(free_models(client)), (std::vector<std::string>{"a/dolphin-x:free"}));
  cfg.model_policy = "both";
  client.set_config(cfg);
  EXPECT_EQ(free_models(client).size(), 2u);

  // The "openrouter:" prefix is optional in a lookup, and paid models are found as well as free
  // ones. The number returned is the context length.
  EXPECT_EQ(find_catalogue_model(client, "openrouter:a/plain:free"), 2000u);
  EXPECT_EQ(find_catalogue_model(client, "a/plain:free"), 2000u);
  EXPECT_EQ(find_catalogue_model(client, "a/paid"), 64000u);
  EXPECT_FALSE(find_catalogue_model(client, "nope"));
  EXPECT_EQ(model_info(client, "a/plain:free")->context_length, 2000u);
  // The prices per token become 1 and 4 USD per million, the same pair passed directly on the next
  // line. At those prices a "code" task costs 0.1248, twice the 0.0624 of "other".
  EXPECT_NEAR(*estimate_task_cost(client, "a/paid", "code"), 0.1248, 1e-12);
  EXPECT_NEAR(task_cost_usd("other", 1, 4), 0.0624, 1e-12);
  // An unknown model has no estimate, which a caller can tell apart from a cost of zero.
  EXPECT_FALSE(estimate_task_cost(client, "a/unknown", "code"));

  // While the hosted plan supplies the keys, a free model of a covered provider stays only when
  // the plan offers it.
  llm_client::hosted::set_plan_source([] {
    llm_client::hosted::PlanSnapshot plan;
    plan.base_url = "http://127.0.0.1:9";  // nothing answers: no test leaves the machine
    plan.providers = {"openrouter"};
    plan.chat_ids = {"a/plain:free"};
    plan.code_ids = {"a/code:free"};
    return plan;
  });
  FreeModel plain = openrouter_free_model("a/plain:free");
  FreeModel gem = providers::free_model_record("gemini", "x", 0, false, "");
  EXPECT_TRUE(plan_model_filter(plain));
  llm_client::hosted::set_plan_active(true);
  EXPECT_TRUE(plan_model_filter(plain));
  // OpenRouter is covered by the plan and this id is not in its chat list, so it goes. The gemini
  // model on the next line stays because the plan does not cover its provider.
  EXPECT_FALSE(plan_model_filter(openrouter_free_model("a/dolphin-x:free")));
  EXPECT_TRUE(plan_model_filter(gem));
  {
    // Inside a task whose use is "code" the filter goes by code_ids instead of chat_ids, so the
    // two answers swap. The scope ends with the block.
    llm_client::TaskValues tv;
    tv.use = "code";
    llm_client::TaskScope scope(tv);
    EXPECT_FALSE(plan_model_filter(plain));
    EXPECT_TRUE(plan_model_filter(openrouter_free_model("a/code:free")));
  }
  llm_client::ModelConfig none;
  // With no key at all, the active plan is what makes OpenRouter usable; once it is off, the same
  // configuration gives false.
  EXPECT_TRUE(gui::openrouter_usable(none));
  llm_client::hosted::set_plan_active(false);
  llm_client::hosted::set_plan_source(nullptr);
  EXPECT_FALSE(gui::openrouter_usable(none));
  // Blanks around a key do not stop it from counting as one.
  none.openrouter_key = " k ";
  EXPECT_TRUE(gui::openrouter_usable(none));

  EXPECT_FALSE(llm_client::any_free_provider_ready(llm_client::ModelConfig{}));
  llm_client::ModelConfig paid_only;
  // Keys of paid providers alone do not make a free provider ready.
  paid_only.api_keys = {{"openai", "o"}, {"anthropic", "a"}, {"xai", "x"}};
  EXPECT_FALSE(llm_client::any_free_provider_ready(paid_only));
}

TEST_F(CatalogueTest, PaidModelListByProvider) {
  openrouter.script("GET", testkit::kOpenRouterModelsPath,
                    testkit::openrouter_models_reply({openrouter_model("google/gemini-2.5-pro", "0.000001", "0.00001", 0, 3),
                                                      openrouter_model("google/gemma-3", "0.000001", "0.000001", 0, 2),
                                                      openrouter_model("x-ai/grok-4", "0.000003", "0.000015", 0, 1),
                                                      openrouter_model("a/free:free", "0", "0")}));
  // The forced load has to come first, because paid_model_list does not wait for a fetch and would
  // otherwise see no OpenRouter models.
  openrouter_models(client, true);
  auto names = [](const std::vector<PaidModel>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  // The provider names map to OpenRouter's id prefixes, gemini to "google/" and xai to "x-ai/".
  // Gemma shares the google prefix but is not listed for gemini. Asking for "openrouter" gives all
  // three paid models and leaves out the free one.
  EXPECT_EQ(names(paid_model_list(client, "gemini")), (std::vector<std::string>{"google/gemini-2.5-pro"}));
  EXPECT_EQ(names(paid_model_list(client, "xai")), (std::vector<std::string>{"x-ai/grok-4"}));
  EXPECT_EQ(paid_model_list(client, "openrouter").size(), 3u);
}

}  // namespace
}  // namespace velk::proxy
