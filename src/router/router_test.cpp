/*
 * Checks the router functions that need just a configuration or a default client: the error
 * answers, the id and price lookups, and the choice of API key.
 */
#include "router/router.hpp"

#include "llm_client/texts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velk::router {
namespace {

TEST(RouterInterface, UnbuiltRoutesAnswerNoModel) {
  // The message is checked by its English beginning, so the language has to be fixed first.
  llm_client::set_ui_language("en");
  llm_client::ModelClient client;
  auto d = route_prompt(client, std::nullopt);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, "NO_MODEL_AVAILABLE");
  EXPECT_TRUE(d.error().message.starts_with("No model available."));
  EXPECT_FALSE(d.error().status);
  RouteDecision decision;
  EXPECT_EQ(complete({}, decision, client).error().code, "NO_MODEL_AVAILABLE");
  EXPECT_EQ(mesh_complete(client, {}, {}, "mesh:x").error().code, "NO_MODEL_AVAILABLE");
}

TEST(RouterInterface, ModelIdsAndPrices) {
  EXPECT_EQ(native_model_id("anthropic", " anthropic/claude-3.5-haiku "), "claude-3-5-haiku");
  EXPECT_EQ(native_model_id("openai", "openai/gpt-4.1"), "gpt-4.1");
  EXPECT_EQ(native_model_id("cerebras", "openai/gpt-4.1"), "openai/gpt-4.1");
  EXPECT_FALSE(provider_model_prefix("cerebras"));
  EXPECT_EQ(provider_model_prefix("gemini"), "google/");

  std::vector<llm_client::PaidModel> models = {{"anthropic/claude-3.5-sonnet-20241022", "", 0, 3, 15, 0},
                                               {"openai/gpt-4o", "", 0, 2.5, 10, 0}};
  EXPECT_EQ(lookup_model_price(models, "openai/gpt-4o"), std::make_optional(std::make_pair(2.5, 10.0)));
  // Matches in the loose pass alone: case, dots and the date of the listed id are levelled out.
  EXPECT_EQ(lookup_model_price(models, "Claude-3-5-Sonnet"), std::make_optional(std::make_pair(3.0, 15.0)));
  // Normalised ids must be equal as a whole; "gpt-4o" being the start of the name is not enough.
  EXPECT_FALSE(lookup_model_price(models, "gpt-4o-mini"));
}

// Both environment variables are cleared first, so that a key set on the machine cannot decide the
// OpenRouter results.
TEST(RouterInterface, Keys) {
  ::unsetenv("VELK_OPENROUTER_KEY");
  ::unsetenv("OPENROUTER_API_KEY");
  llm_client::ModelConfig cfg;
  cfg.api_keys = {{"openai", " sk "}, {"anthropic", "  "}};
  EXPECT_EQ(provider_api_key(cfg, "openai"), "sk");
  EXPECT_FALSE(provider_api_key(cfg, "anthropic"));
  EXPECT_FALSE(provider_api_key(cfg, "openrouter"));
  ::setenv("VELK_OPENROUTER_KEY", "env", 1);
  EXPECT_EQ(provider_api_key(cfg, "openrouter"), "env");
  ::unsetenv("VELK_OPENROUTER_KEY");

  cfg.paid_provider = "anthropic";
  cfg.paid_api_key = " chosen ";
  EXPECT_EQ(route_api_key(cfg), "chosen");
  cfg.paid_provider = "openai";
  // An empty paid key falls through to the api_keys entry, which is trimmed on the way.
  cfg.paid_api_key = "";
  EXPECT_EQ(route_api_key(cfg), "sk");
}

}  // namespace
}  // namespace velk::router
