// The paid models of a provider when OpenRouter's list is missing: the provider's own list, read
// with the user's key behind the call, else the built-in list.
#include "llm_client/catalogue.hpp"

#include "llm_client/test_support.hpp"
#include "net/endpoints.hpp"
#include "testkit/provider_stubs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velk::proxy {
namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<PaidModel>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

json own_list() {
  return json{{"object", "list"},
              {"data",
               {{{"id", "gpt-4.1"}, {"created", 2}},
                {{"id", "text-embedding-3-small"}, {"created", 9}},
                {{"id", "gpt-4.1-mini"}, {"created", 3}, {"context_length", 4096}},
                {{"id", "dall-e-3"}, {"created", 8}},
                {{"id", "claude-sonnet-4-5"}, {"display_name", "Claude Sonnet 4.5"}}}}};
}

// OpenRouter out of reach (a closed port), the provider at a loopback stub of its /v1/models.
TEST(PaidModelsOffline, AProviderWithAKeyOffersItsOwnListElseTheBuiltInOne) {
  const std::vector<std::string> builtin_openai = {"openai/gpt-4.1", "openai/gpt-4.1-mini", "openai/o4-mini",
                                                   "openai/gpt-4o", "openai/gpt-4o-mini"};
  struct Case {
    const char* what;
    std::string provider;
    std::string key;
    std::optional<testkit::Reply> reply;
    std::vector<std::string> want;
  } cases[] = {
      {"own list, text models only, newest first", "openai", "sk-own", testkit::json_reply(own_list()),
       {"openai/gpt-4.1-mini", "openai/gpt-4.1", "openai/claude-sonnet-4-5"}},
      {"the provider fails: built-in list", "openai", "sk-own", testkit::error_reply(500, "down"), builtin_openai},
      {"an answer without models: built-in list", "openai", "sk-own", testkit::json_reply(json{{"data", json::array()}}),
       builtin_openai},
      {"no key: built-in list, the provider is not asked", "openai", "", std::nullopt, builtin_openai},
      {"anthropic's own list", "anthropic", "sk-ant", testkit::json_reply(own_list()),
       {"anthropic/gpt-4.1-mini", "anthropic/gpt-4.1", "anthropic/claude-sonnet-4-5"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::StubServer provider;
    const std::string path = "/v1/models";  // both providers list their models there
    if (c.reply) provider.script("GET", path, *c.reply);
    net::endpoints::ScopedOverride closed{"openrouter", "http://127.0.0.1:9"};
    net::endpoints::ScopedOverride route{c.provider, provider.base_url()};
    ModelClient client;
    llm_client::ModelConfig cfg;
    if (!c.key.empty()) cfg.api_keys = {{c.provider, c.key}};
    client.set_config(cfg);

    // The first call answers at once from the built-in list; the read runs behind it.
    const auto builtin = c.provider == "openai" ? builtin_openai : ids(own_paid_models(ModelClient(), c.provider));
    EXPECT_EQ(ids(paid_model_list(client, c.provider)), builtin);
    ASSERT_TRUE(wait_for_catalogues(client, std::chrono::seconds(60)));
    const auto list = paid_model_list(client, c.provider);
    EXPECT_EQ(ids(list), c.want);
    const auto asked = provider.requests_to(path);
    if (c.key.empty()) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    if (c.provider == "anthropic") {
      EXPECT_EQ(asked[0].header("x-api-key"), c.key);
    } else {
      EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + c.key);
    }
    // Kept: the next call does not ask again.
    EXPECT_EQ(ids(paid_model_list(client, c.provider)), c.want);
    EXPECT_EQ(provider.requests_to(path).size(), 1u);
  }
}

TEST(PaidModelsOffline, KnownModelsCarryTheirPricesAndContext) {
  auto list = read_own_paid_models("openai", own_list().dump());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "openai/gpt-4.1-mini");
  EXPECT_EQ(list[0].context_length, 4096u) << "the provider's own figure wins";
  EXPECT_DOUBLE_EQ(list[0].completion_usd_per_m, 1.6);
  EXPECT_EQ(list[1].context_length, 1'047'576u);
  EXPECT_EQ(list[2].name, "Claude Sonnet 4.5");
  EXPECT_TRUE(read_own_paid_models("openai", "not json").empty());
  EXPECT_TRUE(read_own_paid_models("openrouter", own_list().dump()).empty()) << "no prefix, no own list";
  auto gemini = read_own_paid_models("gemini", R"({"data":[{"id":"models/gemini-2.5-flash"},{"id":"models/gemma-3"}]})");
  EXPECT_EQ(ids(gemini), (std::vector<std::string>{"google/gemini-2.5-flash"}));
}

// The window's refresh while neither OpenRouter nor the provider answers: the list comes at once
// from what is known, the reads run behind it (one per provider and key), a new key is read at
// once beside the old key's read, and the window is told when a list came.
TEST(PaidModelsRefresh, AnswersAtOnceAndANewKeyIsReadAtOnce) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    }
    void release() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  testkit::StubServer openrouter, provider;
  openrouter.on("GET", testkit::kOpenRouterModelsPath, [gate](const testkit::RecordedRequest&) {
    gate->wait();
    return testkit::json_reply(json{{"data", json::array()}});
  });
  provider.on("GET", "/v1/models", [gate](const testkit::RecordedRequest&) {
    gate->wait();
    return testkit::json_reply(own_list());
  });
  net::endpoints::ScopedOverride r1{"openrouter", openrouter.base_url()};
  net::endpoints::ScopedOverride r2{"openai", provider.base_url()};
  llm_client::testing::EventLog events;
  ModelClient client;
  llm_client::ModelConfig cfg;
  cfg.api_keys = {{"openai", "sk-old"}};
  client.set_config(cfg);
  auto keys_asked = [&] {
    std::vector<std::string> out;
    for (const auto& r : provider.requests_to("/v1/models")) out.push_back(r.header("Authorization"));
    return out;
  };
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };

  const auto builtin = ids(paid_model_list(client, "openai", true));
  EXPECT_EQ(builtin.front(), "openai/gpt-4.1") << "what is known: the built-in list";
  ASSERT_TRUE(wait_for([&] { return keys_asked().size() == 1 && openrouter.requests_to(testkit::kOpenRouterModelsPath).size() == 1; }));
  // Refreshed again while the reads run: they stand for it.
  EXPECT_EQ(ids(paid_model_list(client, "openai", true)), builtin);
  cfg.api_keys = {{"openai", "sk-new"}};
  client.set_config(cfg);
  EXPECT_EQ(ids(paid_model_list(client, "openai")), builtin);
  ASSERT_TRUE(wait_for([&] { return keys_asked().size() == 2; })) << "the new key waits for the old key's read";
  EXPECT_EQ(keys_asked(), (std::vector<std::string>{"Bearer sk-old", "Bearer sk-new"}));

  gate->release();
  ASSERT_TRUE(wait_for_catalogues(client, std::chrono::seconds(60)));
  // The new key's read may start only once the old key's has ended: wait for the list it brings.
  const std::vector<std::string> fetched{"openai/gpt-4.1-mini", "openai/gpt-4.1", "openai/claude-sonnet-4-5"};
  EXPECT_TRUE(wait_for([&] { return ids(paid_model_list(client, "openai")) == fetched; }))
      << testing::PrintToString(ids(paid_model_list(client, "openai")));
  EXPECT_FALSE(events.llm("model_lists").empty()) << "the window is told";
  // A refresh that stood behind the held read may read once more, and only with the key in force.
  const auto asked = keys_asked();
  EXPECT_LE(asked.size(), 3u);
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_EQ(asked[i], "Bearer sk-new");
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), 1u);
}

}  // namespace
}  // namespace velk::proxy
