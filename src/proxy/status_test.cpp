#include "proxy/status.hpp"

#include <gtest/gtest.h>

#include "proxy/test_support.hpp"
#include "util/test_tempdir.hpp"

namespace velk::proxy {
namespace {

using nlohmann::json;

class Status : public testing::ProxyTest {};

TEST(MaskKey, NeverShowsMostOfAShortSecret) {
  struct Case {
    const char* key;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
      {"abcdefg", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
      {"abcdefgh", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "efgh"},
      {"sk-or-v1-0123456789", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "6789"},
      {"  sk-or-v1-0123456789 \n", "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "6789"},
      // Characters, not bytes.
      {"schl\xC3\xBC" "ssel-\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F",
       "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.shown) << c.key;
}

TEST_F(Status, KeyHintAndSourceFollowWhereTheOpenRouterKeyComesFrom) {
  json s = llm_status(client);
  EXPECT_EQ(s["key_hint"], "");
  EXPECT_EQ(s["key_source"], "none");
  {
    util::testing::ScopedEnv env("OPENROUTER_API_KEY", "sk-or-from-env-0042");
    s = llm_status(client);
    EXPECT_EQ(s["key_hint"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "0042");
    EXPECT_EQ(s["key_source"], "env");
  }
  auto cfg = client.config();
  cfg.openrouter_key = "sk-or-v1-secret-9876";
  client.set_config(cfg);
  s = llm_status(client);
  EXPECT_EQ(s["key_hint"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2" "9876");
  EXPECT_EQ(s["key_source"], "settings");
  EXPECT_EQ(s.dump().find("secret"), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active_model", "auto_failover", "configured_model", "connected",
                                            "free_available", "key_hint", "key_source", "local_available",
                                            "local_model", "paid_available", "paid_enabled", "paid_model",
                                            "paid_provider", "recent_failovers", "routing_mode", "total_requests"}));
}

TEST_F(Status, ConfiguredModelAndConnectionFollowTheRoutesThatWork) {
  struct Case {
    const char* name;
    std::string mode;
    bool free_key;
    bool local_ready;
    bool paid;
    const char* configured;
    bool connected;
  } cases[] = {
      {"paid mode, paid off, free works", "paid", true, false, false, "free-m", true},
      {"paid mode, paid off, only local works", "paid", false, true, false, "llama3", false},
      {"paid mode, paid works", "paid", true, false, true, "openai/gpt-4.1", true},
      {"local mode", "local", true, false, false, "llama3", false},
      {"local mode, local ready", "local", false, true, false, "llama3", true},
      {"free mode, nothing works", "free", false, false, false, "free-m", false},
      {"auto, only paid", "auto", false, false, true, "free-m", true},
  };
  for (const auto& c : cases) {
    llm_client::ModelConfig cfg;
    cfg.routing_mode = c.mode;
    cfg.free_model = "free-m";
    cfg.local_model = "llama3";
    cfg.local_enabled = true;
    if (c.free_key) cfg.api_keys["gemini"] = "gk";
    cfg.paid_enabled = c.paid;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.paid_api_key = "sk-oa";
    client.set_config(cfg);
    client.state().local_available = c.local_ready;
    json s = llm_status(client);
    EXPECT_EQ(s["configured_model"], c.configured) << c.name;
    EXPECT_EQ(s["connected"], c.connected) << c.name;
    EXPECT_EQ(s["active_model"], c.configured) << c.name << ": nothing answered yet";
  }
  client.set_last_free_model("gemini:gemini-2.5-flash");
  EXPECT_EQ(llm_status(client)["active_model"], "gemini:gemini-2.5-flash");
}

TEST_F(Status, ShowsTheTenNewestFailoversNewestFirst) {
  EXPECT_EQ(llm_status(client)["recent_failovers"], json::array());
  {
    std::unique_lock lock(client.state().recent_failovers.mutex);
    for (int i = 1; i <= 25; ++i)
      client.state().recent_failovers.value.push_back(
          {"2025-10-06T09:00:" + std::to_string(10 + i) + "Z", "m" + std::to_string(i), "m" + std::to_string(i + 1), "RATE_LIMITED"});
  }
  client.state().request_counter = 7;
  json s = llm_status(client);
  ASSERT_EQ(s["recent_failovers"].size(), 10u);
  EXPECT_EQ(s["recent_failovers"][0]["from_model"], "m25");
  EXPECT_EQ(s["recent_failovers"][9]["from_model"], "m16");
  EXPECT_EQ(s["recent_failovers"][0]["reason"], "RATE_LIMITED");
  EXPECT_EQ(s["total_requests"], 7);
}

TEST_F(Status, FreeModelsCarryTheirRunningCooldowns) {
  auto cfg = client.config();
  cfg.openrouter_key = "sk-or";
  cfg.api_keys["openrouter"] = "sk-or";
  client.set_config(cfg);
  catalogue({free_model("openrouter", "a/cooling:free"), free_model("openrouter", "b/ended:free"),
             free_model("openrouter", "c/fresh:free")},
            {});
  {
    std::unique_lock lock(client.state().cooldowns.mutex);
    auto now = llm_client::steady_now();
    client.state().cooldowns.value["a/cooling:free"] = {now + std::chrono::milliseconds(400), "RATE_LIMITED"};
    client.state().cooldowns.value["b/ended:free"] = {now - std::chrono::milliseconds(1), "TIMEOUT"};
  }
  auto list = free_model_list(client);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].cooldown_secs, 1u);
  EXPECT_EQ(list[0].cooldown_reason, "RATE_LIMITED");
  EXPECT_EQ(list[1].cooldown_secs, 0u);
  EXPECT_EQ(list[1].cooldown_reason, "");
  EXPECT_EQ(list[2].cooldown_secs, 0u);
  nlohmann::ordered_json first = free_model_to_json(list[0]);
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "context_length", "vision", "cooldown_secs", "cooldown_reason",
                                            "provider", "tier"}));
}

TEST_F(Status, PaidModelsWriteANonFinitePriceAsNull) {
  auto j = paid_model_to_json(paid_model("openai/gpt-4.1", std::numeric_limits<double>::infinity(), 8.0, 1000));
  EXPECT_EQ(j.dump(),
            R"({"id":"openai/gpt-4.1","name":"openai/gpt-4.1","context_length":1000,"prompt_usd_per_m":null,"completion_usd_per_m":8.0,"created":0})");
}

TEST_F(Status, ModelCardsByTheKindOfId) {
  auto cfg = client.config();
  cfg.api_keys = {{"mistral", "mk"}, {"cerebras", "ck"}};
  cfg.local_model = "llama3";
  cfg.paid_provider = "";
  client.set_config(cfg);
  catalogue({}, {paid_model("openai/gpt-4.1", 2.0, 8.0, 1'047'576)},
            {{"mistral", {free_model("mistral", "mistral-small-latest", "Mistral Small", 32000)}},
             {"cerebras", {free_model("cerebras", "llama3.1-8b", "Llama 8B", 8192)}}});
  struct Case {
    const char* id;
    const char* want_id;
    const char* name;
    const char* provider;
    bool free;
    bool trains;
    std::uint64_t context;
    double price_in;
  } cases[] = {
      {"  mesh:qwen3-32b ", "mesh:qwen3-32b", "qwen3-32b", "poolnet", false, false, 0, 0},
      {"phi4:latest", "phi4:latest", "phi4:latest", "local", true, false, 0, 0},
      {"mistral:mistral-small-latest", "mistral:mistral-small-latest", "Mistral Small", "mistral", true, true, 32000, 0},
      {"cerebras:llama3.1-8b", "cerebras:llama3.1-8b", "Llama 8B", "cerebras", true, false, 8192, 0},
      {"openai/gpt-4.1", "openai/gpt-4.1", "openai/gpt-4.1", "openrouter", false, false, 1'047'576, 2.0},
      {"vendor/unknown-model", "vendor/unknown-model", "unknown-model", "openrouter", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    ModelCard card = model_card(client, c.id);
    EXPECT_EQ(card.id, c.want_id) << c.id;
    EXPECT_EQ(card.name, c.name) << c.id;
    EXPECT_EQ(card.provider, c.provider) << c.id;
    EXPECT_EQ(card.free, c.free) << c.id;
    EXPECT_EQ(card.trains, c.trains) << c.id;
    EXPECT_EQ(card.context_length, c.context) << c.id;
    EXPECT_EQ(card.price_in, c.price_in) << c.id;
  }
  EXPECT_EQ(model_card_to_json(model_card(client, "phi4:latest"))["tokens_per_sec"], nullptr)
      << "no local answer measured yet";
  // With a paid provider configured, an unknown remote id is that provider's.
  cfg.paid_provider = "anthropic";
  client.set_config(cfg);
  EXPECT_EQ(model_card(client, "vendor/unknown-model").provider, "anthropic");
}

}  // namespace
}  // namespace velk::proxy
