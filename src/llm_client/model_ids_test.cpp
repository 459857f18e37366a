/*
 * Pins the id, price and credential helpers to exact results, mostly on inputs where two rules
 * compete. The last test takes one configuration through successive keys, plan states and release
 * lists, so its steps depend on their order. It also changes the plan source, the plan switch and
 * the interface language outside that configuration, and ends with the plan off, no source and
 * "en".
 */
#include "llm_client/model_ids.hpp"

#include "llm_client/hosted_plan.hpp"
#include "llm_client/texts.hpp"

#include <gtest/gtest.h>

namespace velk::router {
namespace {

TEST(ModelIds, FamiliesVisionAndClassFit) {
  struct Family {
    const char* id;
    const char* family;
  } families[] = {{"google/gemma-3-27b-it", "google"},  {"mistralai/codestral-2508", "mistral"}, {"o3", "openai"},
                  {"o", "o"},                           {"meta-llama/llama-3.3-70b-instruct", "meta"},
                  {"o4-mini", "openai"},                {"phi3:mini", "phi3"}, {"openrouter/auto", "openrouter"},
                  {"Z-AI/GLM-4.5", "zhipu"}};
  // The streamed id names the failing row. "phi3:mini" lacks the dash of "phi-" and is therefore
  // cut at the colon.
  for (const auto& f : families) EXPECT_EQ(model_family(f.id), f.family) << f.id;

  EXPECT_FALSE(vision_by_name("openai/o3-mini"));
  EXPECT_FALSE(vision_by_name("deepseek/deepseek-chat"));
  EXPECT_TRUE(vision_by_name("qwen/qwen2.5-vl-72b"));
  EXPECT_FALSE(vision_by_name(""));
  // One id, two tables: "deepseek-chat" earns 20 here, the shorter "deepseek" earns 30 for code.
  EXPECT_EQ(class_affinity("deepseek/deepseek-chat", false, "creative"), 20);
  EXPECT_EQ(class_affinity("deepseek/deepseek-chat", false, "code"), 30);
  EXPECT_EQ(class_affinity("x", true, "vision"), 100);
  // An unknown class gives 0, although "coder" would earn 60 under "code".
  EXPECT_EQ(class_affinity("qwen3-coder", false, "general"), 0);
}

TEST(ModelIds, PricesAndNativeIds) {
  EXPECT_EQ(price_key("anthropic/claude-3.5-sonnet"), "claude-3-5-sonnet");
  EXPECT_EQ(price_key("claude-3-5-sonnet-20241022"), "claude-3-5-sonnet");
  EXPECT_EQ(price_key("gpt-4o-2024-08-06"), "gpt-4o-2024-08-06");
  std::vector<llm_client::PaidModel> models = {{"anthropic/claude-3.5-sonnet", "", 0, 3, 15, 0}};
  // The exact pass finds nothing; both ids then reduce to "claude-3-5-sonnet".
  EXPECT_EQ(lookup_model_price(models, "claude-3-5-sonnet-20241022"), std::make_optional(std::make_pair(3.0, 15.0)));
  EXPECT_EQ(native_model_id("anthropic", "anthropic/claude-3.5-sonnet"), "claude-3-5-sonnet");
  EXPECT_EQ(native_model_id("openrouter", " qwen/qwen3-coder "), "qwen/qwen3-coder");
  EXPECT_EQ(default_paid_prices("cerebras"), std::make_pair(0.85, 1.5));
  EXPECT_EQ(default_paid_prices("openai"), std::make_pair(15.0, 75.0));
}

TEST(ModelIds, ProvidersKeysAndPrivateRelease) {
  ModelConfig cfg;
  cfg.api_keys = {{"openrouter", "or"}};
  // Only openrouter has a key in the configuration, so it serves the xAI model under its full id.
  EXPECT_EQ(provider_for_model(cfg, "x-ai/grok-4"), std::make_optional(std::make_pair(std::string("openrouter"), std::string("or"))));
  cfg.api_keys["xai"] = "xk";
  cfg.paid_provider = "xai";
  EXPECT_EQ(provider_for_model(cfg, "x-ai/grok-4")->first, "xai");
  cfg.api_keys = {{"cerebras", "c"}, {"openrouter", "or"}};
  // The paid provider is still xai, but its prefix does not fit. The cerebras key is not picked
  // either, as that provider has no prefix to match.
  EXPECT_EQ(provider_for_model(cfg, "llama-3.3-70b")->first, "openrouter");

  // While the hosted plan covers a provider, its credential wins over the user's key.
  llm_client::hosted::set_plan_source([] {
    llm_client::hosted::PlanSnapshot plan;
    plan.base_url = "http://127.0.0.1:9";  // nothing answers: no test leaves the machine
    plan.providers = {"openrouter"};
    plan.access_token = "plan";
    return plan;
  });
  llm_client::hosted::set_plan_active(true);
  EXPECT_EQ(provider_api_key(cfg, "openrouter"), "plan");
  // The plan lists openrouter alone, so other providers keep their configured key.
  EXPECT_EQ(provider_api_key(cfg, "cerebras"), "c");
  llm_client::hosted::set_plan_active(false);
  llm_client::hosted::set_plan_source(nullptr);
  // The same configuration gives the user's key again: the plan is asked on each call.
  EXPECT_EQ(provider_api_key(cfg, "openrouter"), "or");

  cfg.paid_provider = "anthropic";
  cfg.paid_api_key = "   ";
  cfg.api_keys["anthropic"] = "ak";
  // The blank paid_api_key trims to nothing, which leads on to the provider's entry in api_keys.
  EXPECT_EQ(route_api_key(cfg), "ak");

  cfg.private_paid = {"  OpenAI ", "   "};
  // The entry matches the vendor part after trimming and lower-casing; the paid provider is
  // anthropic here and plays no part.
  EXPECT_TRUE(private_model_allowed(cfg, "openai/gpt-4.1"));
  EXPECT_FALSE(private_model_allowed(cfg, "anthropic/claude"));
  cfg.private_paid = {"  ", ""};
  EXPECT_FALSE(private_model_allowed(cfg, "openai/gpt-4.1"));
  cfg.private_paid = {"Anthropic"};
  EXPECT_TRUE(private_model_allowed(cfg, "x-ai/grok"));  // the configured paid provider itself is released

  llm_client::set_ui_language("de");
  EXPECT_EQ(tier_label(2), "Kostenlos");
  llm_client::set_ui_language("es");
  EXPECT_EQ(tier_label(3), "De pago");
  llm_client::set_ui_language("en");
  EXPECT_EQ(tier_label(1), "Local");
}

}  // namespace
}  // namespace velk::router
