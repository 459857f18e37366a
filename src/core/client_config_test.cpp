// The model client's configuration record following the settings: copies and normalisation, the
// provider key table, the paid key, the local rule, the hosted plan's rules and the preferred model.
#include "core/client_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/apply_settings.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/tool_calls.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

using llm_client::ClientConfig;
using settings::AppSettings;
using Strings = std::vector<std::string>;
using Keys = std::map<std::string, std::string>;

// One table entry: `change` edits settings that start from their defaults, and `check` inspects
// the configuration built from them. The name appears in the failure output.
struct Case {
  std::string name;
  std::function<void(AppSettings&)> change;
  std::function<void(const ClientConfig&)> check;
};

// Builds a configuration the way a running client gets one: on top of a record that already holds
// values. It calls the overload with an explicit plan, so the result does not depend on the
// process-wide plan state.
ClientConfig applied(const AppSettings& s, bool plan_flag = false,
                     const std::optional<velk_ai::AiPlan>& plan = std::nullopt) {
  ClientConfig c;
  // Start from values the settings never hold so a field that is not written shows up.
  c.routing_mode = "stale";
  // The seeded map entry catches a rebuild that adds to the table without clearing it first; the
  // expected tables name their entries in full, so "stale" would break the comparison.
  c.provider_keys = {{"stale", "k"}};
  c.paid_key = "stale";
  c.rate_limits = {{"stale", {}}};
  apply_client_config(c, s, plan_flag, plan);
  return c;
}

// Each case gets fresh settings and a fresh configuration, so cases cannot affect one another and
// may be reordered. The plan arguments are shared by the whole list.
void run(const std::vector<Case>& cases, bool plan_flag = false,
         const std::optional<velk_ai::AiPlan>& plan = std::nullopt) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppSettings s;
    tc.change(s);
    tc.check(applied(s, plan_flag, plan));
  }
}

TEST(ClientConfig, CopiesAndNormalisesEveryField) {
  // Comparisons with NaN are false, so non_negative's test `value >= 0.0` fails and gives 0. A
  // test written as `value < 0.0` would let NaN through, which is what the cases using this value
  // guard.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  run({
      {"defaults", [](AppSettings&) {},
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "auto");
         // The default source setting parses to an empty list, so the rule for a list holding just
         // "local" does not fire.
         EXPECT_EQ(c.model_source, Strings{});
         EXPECT_EQ(c.free_model, "auto");
         EXPECT_EQ(c.ollama_base_url, "http://localhost:11434");
         EXPECT_EQ(c.provider_keys, Keys{});
         EXPECT_EQ(c.openrouter_key, "");
         EXPECT_EQ(c.paid_provider, "openrouter");
         // The default paid provider is OpenRouter and no key is set, so the seeded "stale" has to
         // be replaced by an empty string.
         EXPECT_EQ(c.paid_key, "");
         EXPECT_TRUE(c.rate_limits.empty());
         EXPECT_TRUE(c.auto_model);
       }},
      {"plain copies",
       [](AppSettings& s) {
         s.local_unload_min = 17;
         s.temperature = 0.9f;
         s.max_tokens = 123;
         s.auto_failover = false;
         // Defaults to true, as the first case shows, so false proves that the value was copied.
         s.auto_model = false;
         s.paid_enabled = true;
         s.free_providers_off = {"cerebras"};
         s.openrouter_cheapest = false;
         s.model_policy = "open";
         s.openrouter_max_price_factor = -2.5;  // not clamped
         s.openrouter_ignore = {"a"};
         s.openrouter_order = {"b", "c"};
         s.avoid_training = true;
         s.private_paid = {"x"};
         s.route_bands = "2-8";
         s.route_judge = false;
         s.reasoning_effort = "high";
         // Four different numbers, so that two limits swapped in the positional RateLimit
         // initialiser would show.
         s.rate_limits = {{"groq", {1, 2, 3, 4}}};
         // Spaces in front and a tab behind: trimming has to cover both ends and more than the
         // space character.
         s.local_model = "  qwen3:8b\t";
         s.paid_model = " openai/gpt-4o ";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.local_unload_min, 17u);
         EXPECT_FLOAT_EQ(c.temperature, 0.9f);
         EXPECT_EQ(c.max_tokens, 123u);
         EXPECT_FALSE(c.auto_failover);
         EXPECT_FALSE(c.auto_model);
         EXPECT_TRUE(c.paid_enabled);
         EXPECT_EQ(c.free_providers_off, Strings{"cerebras"});
         EXPECT_FALSE(c.openrouter_cheapest);
         EXPECT_EQ(c.model_policy, "open");
         EXPECT_DOUBLE_EQ(c.openrouter_max_price_factor, -2.5);
         EXPECT_EQ(c.openrouter_ignore, Strings{"a"});
         EXPECT_EQ(c.openrouter_order, (Strings{"b", "c"}));
         EXPECT_TRUE(c.avoid_training);
         EXPECT_EQ(c.private_paid, Strings{"x"});
         EXPECT_EQ(c.route_bands, "2-8");
         EXPECT_FALSE(c.route_judge);
         EXPECT_EQ(c.reasoning_effort, "high");
         // ASSERT rather than EXPECT, so the case stops here instead of letting at() throw on a
         // missing name. A size of 1 also shows that the seeded entry is gone.
         ASSERT_EQ(c.rate_limits.size(), 1u);
         EXPECT_EQ(c.rate_limits.at("groq"), (llm_client::RateLimit{1, 2, 3, 4}));
         EXPECT_EQ(c.local_model, "qwen3:8b");
         EXPECT_EQ(c.paid_model, "openai/gpt-4o");
       }},
      {"free model trimmed", [](AppSettings& s) { s.free_model = " gemini:flash "; },
       [](const ClientConfig& c) { EXPECT_EQ(c.free_model, "gemini:flash"); }},
      {"free model of spaces becomes auto", [](AppSettings& s) { s.free_model = "   "; },
       [](const ClientConfig& c) { EXPECT_EQ(c.free_model, "auto"); }},
      {"model source list", [](AppSettings& s) { s.model_source = "free,paid"; },
       [](const ClientConfig& c) { EXPECT_EQ(c.model_source, (Strings{"free", "paid"})); }},
      {"negative and non-number amounts become 0",
       [nan](AppSettings& s) {
         // Two negative amounts and two that are not numbers, spread over the four fields, so each
         // field is shown to pass through non_negative.
         s.paid_budget_usd = -5;
         s.paid_daily_budget_usd = nan;
         s.pricey_usd_per_m = -0.01;
         s.pricey_tokens_per_m = nan;
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.paid_budget_usd, 0.0);
         EXPECT_EQ(c.paid_daily_budget_usd, 0.0);
         EXPECT_EQ(c.pricey_usd_per_m, 0.0);
         EXPECT_EQ(c.pricey_tokens_per_m, 0.0);
       }},
      {"positive amounts kept",
       [](AppSettings& s) {
         s.paid_budget_usd = 12.5;
         s.paid_daily_budget_usd = 2;
         s.pricey_usd_per_m = 3;
         s.pricey_tokens_per_m = 0.5;
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.paid_budget_usd, 12.5);
         EXPECT_EQ(c.paid_daily_budget_usd, 2.0);
         EXPECT_EQ(c.pricey_usd_per_m, 3.0);
         EXPECT_EQ(c.pricey_tokens_per_m, 0.5);
       }},
  });
}

// Covers the two rules that involve the local route: "local" falls back to "auto" when local
// models are off, and a source list of just "local" forces the local route when they are on.
TEST(ClientConfig, LocalRouteRules) {
  struct Row {
    std::string routing_mode;
    std::string model_source;
    bool local_enabled;
    std::string want;
  };
  // In the third row "auto" with source "local" becomes "local", and in the fourth even "paid" is
  // overridden. "local,free" parses to two entries, so the rule does not match and "auto" stays.
  // "Local" with local models off is kept, because the mode is compared by exact case.
  const Row rows[] = {
      {"local", "all", false, "auto"},     {"local", "all", true, "local"},   {"auto", "local", true, "local"},
      {"paid", "local", true, "local"},    {"auto", "local", false, "auto"},  {"auto", "all", true, "auto"},
      {"auto", "local,free", true, "auto"}, {"Local", "all", false, "Local"}, {"free", "local", false, "free"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.routing_mode + " / " + row.model_source + " / " + (row.local_enabled ? "on" : "off"));
    AppSettings s;
    s.routing_mode = row.routing_mode;
    s.model_source = row.model_source;
    s.local_enabled = row.local_enabled;
    ClientConfig c = applied(s);
    EXPECT_EQ(c.routing_mode, row.want);
    // The rules change the routing mode but leave the switch itself as the user set it.
    EXPECT_EQ(c.local_enabled, row.local_enabled);
  }
}

TEST(ClientConfig, OllamaBaseUrl) {
  // Edge cases of the suffix handling: "/api/v10" does not end in "/v1" and is kept, a doubled
  // "/v1" loses one, and "/v1/" is stripped down to nothing and so gives the default address.
  const std::pair<std::string, std::string> rows[] = {
      {"http://host:11434", "http://host:11434"},
      {"http://host:11434/", "http://host:11434"},
      {"http://host:11434/v1/", "http://host:11434"},
      {"  http://host:11434/v1  ", "http://host:11434"},
      {"http://host:11434//v1//", "http://host:11434"},
      {"http://host/v1/v1", "http://host/v1"},
      {"http://host/api/v10", "http://host/api/v10"},
      {"   ", "http://localhost:11434"},
      {"", "http://localhost:11434"},
      {"/v1/", "http://localhost:11434"},
  };
  for (const auto& [in, want] : rows) {
    SCOPED_TRACE("'" + in + "'");
    EXPECT_EQ(normalize_ollama_base_url(in), want);
    // The same input goes through the whole rebuild as well, which shows that the settings copy
    // uses the normaliser.
    AppSettings s;
    s.ollama_base_url = in;
    EXPECT_EQ(applied(s).ollama_base_url, want);
  }
}

TEST(ClientConfig, ProviderKeysAndPaidKey) {
  run({
      {"every provider of the table, trimmed; blank keys give no entry",
       [](AppSettings& s) {
         s.api_keys.gemini = " g ";
         s.api_keys.cerebras = "c";
         s.api_keys.mistral = "\tm\n";
         s.api_keys.github = "   ";
         s.api_keys.openai = "o";
         s.api_keys.anthropic = "";
         s.api_keys.xai = "x";
         // This provider has no row in the key table, so its key must not appear in the expected
         // map below.
         s.api_keys.higgsfield = "h";
         s.api_keys.openrouter = " or ";
       },
       [](const ClientConfig& c) {
         // Seven table providers were set, but the GitHub key is all spaces and the Anthropic key
         // is empty, so five entries remain. OpenRouter is absent because its key is kept in a
         // separate field.
         EXPECT_EQ(c.provider_keys, (Keys{{"cerebras", "c"}, {"gemini", "g"}, {"mistral", "m"}, {"openai", "o"},
                                          {"xai", "x"}}));
         EXPECT_EQ(c.openrouter_key, "or");
         EXPECT_EQ(c.paid_key, "or");  // the default paid provider is OpenRouter
       }},
      {"openrouter key of spaces is none",
       [](AppSettings& s) { s.api_keys.openrouter = "  "; },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.openrouter_key, "");
         EXPECT_EQ(c.paid_key, "");
       }},
      {"paid provider from the table",
       [](AppSettings& s) {
         s.paid_provider = "anthropic";
         s.api_keys.anthropic = " ant ";
         // Present to show that the paid key follows the chosen provider and not whichever key
         // exists.
         s.api_keys.openrouter = "or";
       },
       [](const ClientConfig& c) { EXPECT_EQ(c.paid_key, "ant"); }},
      {"paid provider without a key",
       [](AppSettings& s) {
         s.paid_provider = "xai";
         // An OpenRouter key is available, yet the paid key stays empty: a provider without a key
         // does not borrow another one.
         s.api_keys.openrouter = "or";
       },
       [](const ClientConfig& c) { EXPECT_EQ(c.paid_key, ""); }},
      {"paid provider with surrounding spaces finds no key and is kept as is",
       [](AppSettings& s) {
         // Keys and model ids are trimmed, but the provider name is not. The lookup for " openai "
         // therefore misses the "openai" entry.
         s.paid_provider = " openai ";
         s.api_keys.openai = "o";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.paid_provider, " openai ");
         EXPECT_EQ(c.paid_key, "");
       }},
      {"the router's key table mirrors the keys",
       [](AppSettings& s) {
         s.api_keys.openrouter = " or ";
         s.api_keys.openai = "o";
         s.paid_provider = "openai";
       },
       [](const ClientConfig& c) {
         // This table, unlike provider_keys, includes OpenRouter, because fill_router_keys adds it
         // when its key is not empty.
         EXPECT_EQ(c.api_keys, (Keys{{"openai", "o"}, {"openrouter", "or"}}));
         EXPECT_EQ(c.paid_api_key, "o");
       }},
  });
}

TEST(ClientConfig, PreferredModelWithoutPlan) {
  run({
      {"free route id switches to the free route",
       [](AppSettings& s) {
         s.routing_mode = "paid";
         // The spaces check that the preferred model is trimmed before it is tested. The
         // OpenRouter key and the paid mode are set so that the free rule has to win over both.
         s.preferred_model = " meta-llama/llama-3.3-70b-instruct:free ";
         s.api_keys.openrouter = "or";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "free");
         EXPECT_EQ(c.free_model, "meta-llama/llama-3.3-70b-instruct:free");
         EXPECT_FALSE(c.auto_model);
         // The free branch returns before choose_paid, so paid use keeps its default of off.
         EXPECT_FALSE(c.paid_enabled);
       }},
      {"provider-prefixed free id",
       [](AppSettings& s) {
         s.routing_mode = "local";
         // Has no ":free" ending: an id that starts with a free provider's name and a colon counts
         // as a free route too. It also replaces the local mode set above.
         s.preferred_model = "cerebras:qwen-3-32b";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "free");
         EXPECT_EQ(c.free_model, "cerebras:qwen-3-32b");
       }},
      {"google family with only a gemini key goes paid through gemini",
       [](AppSettings& s) {
         s.preferred_model = "google/gemini-2.5-pro";
         s.api_keys.gemini = " g ";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "paid");
         EXPECT_TRUE(c.paid_enabled);
         EXPECT_EQ(c.paid_provider, "gemini");
         EXPECT_EQ(c.paid_key, "g");
         EXPECT_EQ(c.paid_api_key, "g");
         // The id keeps its "google/" prefix; the family is used to find the key and does not
         // rewrite the model.
         EXPECT_EQ(c.paid_model, "google/gemini-2.5-pro");
         EXPECT_FALSE(c.auto_model);
       }},
      {"an openrouter key wins over the family's key",
       [](AppSettings& s) {
         s.preferred_model = "google/gemini-2.5-pro";
         s.api_keys.gemini = "g";
         s.api_keys.openrouter = "or";
         // Naming Gemini as paid provider does not help it here, because a preferred model
         // replaces the provider as well as the key.
         s.paid_provider = "gemini";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "paid");
         EXPECT_EQ(c.paid_provider, "openrouter");
         EXPECT_EQ(c.paid_key, "or");
         EXPECT_EQ(c.paid_model, "google/gemini-2.5-pro");
       }},
      {"claude with an anthropic key",
       [](AppSettings& s) {
         s.preferred_model = "anthropic/claude-sonnet-4";
         s.api_keys.anthropic = "a";
         // A second key shows that the model's family decides, not the mere presence of some key.
         s.api_keys.openai = "o";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.paid_provider, "anthropic");
         EXPECT_EQ(c.paid_key, "a");
       }},
      {"no key for the family changes nothing",
       [](AppSettings& s) {
         // No key is stored for this family and there is no OpenRouter key, so no branch of the
         // rule applies and the user's own paid model has to survive.
         s.preferred_model = "deepseek/deepseek-chat";
         s.api_keys.openai = "o";
         s.paid_model = "x";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "auto");
         EXPECT_FALSE(c.paid_enabled);
         EXPECT_EQ(c.paid_model, "x");
         EXPECT_TRUE(c.auto_model);
       }},
      {"auto and blank preferred models do nothing",
       [](AppSettings& s) {
         // An OpenRouter key is set, so "auto" taken for a model id would turn paid use on and
         // fail the checks.
         s.preferred_model = "auto";
         s.api_keys.openrouter = "or";
       },
       [](const ClientConfig& c) {
         EXPECT_EQ(c.routing_mode, "auto");
         EXPECT_FALSE(c.paid_enabled);
         EXPECT_TRUE(c.auto_model);
       }},
      {"blank preferred model", [](AppSettings& s) { s.preferred_model = "   "; },
       [](const ClientConfig& c) { EXPECT_EQ(c.routing_mode, "auto"); }},
  });
}

// A plan that meets every condition for paying: it has a token, lists OpenRouter and names a
// default paid model. The edge cases copy it and remove one condition at a time.
velk_ai::AiPlan hosted_plan() {
  velk_ai::AiPlan plan;
  plan.base_url = "https://cloud.example";
  plan.token = "plan-token";
  plan.providers = {"openrouter", "gemini"};
  plan.paid_default = "openai/gpt-5";
  plan.paid_cheap = "openai/gpt-5-mini";
  // Holds a third id besides the default and the cheaper model, so a preferred model can be told
  // apart from either fallback.
  plan.paid_ids = {"openai/gpt-5", "openai/gpt-5-mini", "anthropic/claude-sonnet-4"};
  return plan;
}

// Keys of the user's own plus a budget of 20, so a test can tell values the plan replaced or
// cleared from values that were never set.
void with_own_keys(AppSettings& s) {
  s.api_keys.openrouter = "or";
  s.api_keys.gemini = "g";
  s.paid_budget_usd = 20;
}

TEST(ClientConfig, HostedPlanInForce) {
  run(
      {
          {"plan takes the paid route with its own key; the user's keys are not used",
           [](AppSettings& s) { with_own_keys(s); },
           [](const ClientConfig& c) {
             EXPECT_TRUE(c.paid_enabled);
             EXPECT_EQ(c.paid_provider, "openrouter");
             // With no preferred model the plan's cheaper model is taken ahead of its default.
             EXPECT_EQ(c.paid_model, "openai/gpt-5-mini");
             EXPECT_EQ(c.paid_key, "plan-token");
             // The user's cap of 20 is lifted, because 0 stands for no cap.
             EXPECT_EQ(c.paid_budget_usd, 0.0);
             EXPECT_EQ(c.openrouter_key, "");
             EXPECT_EQ(c.provider_keys, Keys{});
             // The router's table is filled after the plan cleared the keys, so it must be empty
             // too; filling it earlier would leak the user's keys into it.
             EXPECT_EQ(c.api_keys, Keys{});
             // The plan enables paid calls but does not force the route; that takes a preferred
             // model.
             EXPECT_EQ(c.routing_mode, "auto");
           }},
          {"a preferred model on the plan's list is chosen and pins the paid route",
           [](AppSettings& s) {
             with_own_keys(s);
             s.preferred_model = " anthropic/claude-sonnet-4 ";
           },
           [](const ClientConfig& c) {
             EXPECT_EQ(c.paid_model, "anthropic/claude-sonnet-4");
             EXPECT_EQ(c.routing_mode, "paid");
             EXPECT_FALSE(c.auto_model);
           }},
          {"a preferred model off the plan's list changes nothing",
           [](AppSettings& s) {
             with_own_keys(s);
             // Gemini is among the plan's providers, but what counts is the plan's list of paid
             // ids, and this id is not on it.
             s.preferred_model = "google/gemini-2.5-pro";
           },
           [](const ClientConfig& c) {
             // The plan falls back to its cheaper model. That differs from the preferred one, so
             // the route is not pinned and the automatic choice stays on.
             EXPECT_EQ(c.paid_model, "openai/gpt-5-mini");
             EXPECT_EQ(c.paid_provider, "openrouter");
             EXPECT_EQ(c.routing_mode, "auto");
             EXPECT_TRUE(c.auto_model);
           }},
          {"a free-route preferred model still switches to free",
           [](AppSettings& s) { s.preferred_model = "x/y:free"; },
           [](const ClientConfig& c) {
             // The free id is tested before the plan branch, so it works with a plan in force as
             // well.
             EXPECT_EQ(c.routing_mode, "free");
             EXPECT_EQ(c.free_model, "x/y:free");
           }},
      },
      true, hosted_plan());
}

// Separates the two effects of a plan. Being in force clears the user's keys; paying also needs
// OpenRouter and a default model. A plan can therefore remove the keys without supplying a paid
// route.
TEST(ClientConfig, HostedPlanEdges) {
  struct Row {
    std::string name;
    bool flag;
    std::optional<velk_ai::AiPlan> plan;
    bool plan_paid;   // the plan's paid rule applied
    bool keys_gone;   // the user's keys cleared
    std::string model;
  };
  velk_ai::AiPlan no_openrouter = hosted_plan();
  no_openrouter.providers = {"gemini"};
  velk_ai::AiPlan no_default = hosted_plan();
  no_default.paid_default.clear();
  velk_ai::AiPlan only_default = hosted_plan();
  only_default.paid_cheap.clear();
  // The first two rows lack either the flag or the plan, so nothing changes. The next two are in
  // force but cannot pay, so the keys go and no token comes in. The last pays with its default
  // model, because no cheaper one is named.
  const Row rows[] = {
      {"flag off", false, hosted_plan(), false, false, ""},
      {"flag on, no plan", true, std::nullopt, false, false, ""},
      {"plan without openrouter", true, no_openrouter, false, true, ""},
      {"plan without a default model", true, no_default, false, true, ""},
      {"plan with only its default model", true, only_default, true, true, "openai/gpt-5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppSettings s;
    with_own_keys(s);
    ClientConfig c = applied(s, row.flag, row.plan);
    EXPECT_EQ(c.paid_enabled, row.plan_paid);
    // Three outcomes: the plan's token when it pays, nothing when it only took the keys away, and
    // the user's OpenRouter key when no plan is in force.
    EXPECT_EQ(c.paid_key, row.plan_paid ? "plan-token" : (row.keys_gone ? "" : "or"));
    EXPECT_EQ(c.paid_model, row.model);
    // The user's budget is dropped only together with the paid rule; a plan that clears the keys
    // without paying leaves it at 20.
    EXPECT_EQ(c.paid_budget_usd, row.plan_paid ? 0.0 : 20.0);
    EXPECT_EQ(c.openrouter_key, row.keys_gone ? "" : "or");
    // The user's Gemini key is what keeps this table from being empty when no plan is in force.
    EXPECT_EQ(c.provider_keys.empty(), row.keys_gone);
  }
}

TEST(ClientConfig, ModelFamily) {
  // Mixes ids with and without a vendor prefix. "o4-mini" counts as OpenAI, but a bare "o" is no
  // such id and comes back unchanged. "phi3:mini" shows that a colon ends the first segment too,
  // and "Gemma-3-27B" that letter case does not matter.
  const std::pair<std::string, std::string> rows[] = {
      {"google/gemini-2.5-pro", "google"},
      {"Gemma-3-27B", "google"},
      {"anthropic/claude-sonnet-4", "anthropic"},
      {"openai/gpt-4o", "openai"},
      {"o4-mini", "openai"},
      {"x-ai/grok-4", "xai"},
      {"meta-llama/llama-3.3-70b-instruct", "meta"},
      {"mistralai/devstral-small", "mistral"},
      {"z-ai/glm-4.5", "zhipu"},
      {"moonshotai/kimi-k2", "moonshot"},
      {"phi3:mini", "phi3"},
      {"openrouter/auto", "openrouter"},
      {"nous/hermes-3", "nous"},
      {"o", "o"},
      {"", ""},
  };
  for (const auto& [id, want] : rows) EXPECT_EQ(model_family(id), want) << id;
}

// The one test here that goes through apply_settings and a real AppState, so it covers the
// overload that reads process-wide values and sets the native tool switch.
TEST(ClientConfig, ApplySettingsUpdatesTheSharedClient) {
  // Declared before the state and so destroyed after it, which keeps the directory in place for as
  // long as the vault may use it.
  util::testing::TempDir home;
  util::testing::ScopedEnv env("HOME", home.path().string());
  vault::OpenOptions options;
  options.data_dir = home.path() / ".velk";
  // The first application with own keys fetches the model lists again: on loopback, never out.
  util::testing::ScopedEnv openrouter("VELK_ENDPOINT_OPENROUTER", "http://127.0.0.1:9");
  AppState state(vault::Vault::open(options));
  // An active plan would clear the user's keys and make the expectations below meaningless, so the
  // test stops at once in that case.
  ASSERT_FALSE(llm_client::hosted::plan_active());

  AppSettings s;
  s.api_keys.openrouter = " sk-or ";
  s.ollama_base_url = "http://127.0.0.1:9/v1/";
  s.routing_mode = "free";
  s.native_tools = false;
  apply_settings(state, s);

  ClientConfig c = state.llm.client.config();
  EXPECT_EQ(c.openrouter_key, "sk-or");
  EXPECT_EQ(c.ollama_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(c.routing_mode, "free");
  // The switch every route asks before it offers a model native tool calls.
  EXPECT_FALSE(llm_client::native_tools_enabled());
  // The local model server's copy of the state sees the same client.
  EXPECT_EQ(state.local_models.llm.client.config().openrouter_key, "sk-or");

  // A second application on the same state: the key has to disappear and the tool switch has to
  // turn back on, which shows that settings replace earlier values instead of adding to them.
  s.routing_mode = "auto";
  s.api_keys.openrouter.clear();
  s.native_tools = true;
  apply_settings(state, s);
  // Read through the local model server's copy this time, so the check covers updates after
  // start-up as well as the first one.
  c = state.local_models.llm.client.config();
  EXPECT_EQ(c.routing_mode, "auto");
  EXPECT_EQ(c.openrouter_key, "");
  EXPECT_TRUE(llm_client::native_tools_enabled());
}

}  // namespace
}  // namespace velk::core
