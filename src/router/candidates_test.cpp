/*
 * Exercises the routing choices against stub servers: the free pick, image input, the cheapest
 * rated model and siblings, the paid price cap and the hosted plan's code model. The fixture gives
 * the client one Gemini key and two models, and each test then changes the client's state,
 * ratings, configuration or environment and asks again. The steps inside a test build on one
 * another, so moving an assertion can change its answer. Ratings, the environment and the hosted
 * plan are set through free functions rather than through the client.
 */
#include "router/candidates.hpp"

#include "llm_client/hosted_plan.hpp"
#include "route_store/model_ratings.hpp"
#include "router/router_test_support.hpp"

namespace velk::router {
namespace {

using nlohmann::json;
using testing::RouterTest;
using testkit::openrouter_model;

class CandidatesTest : public RouterTest {
 protected:
  // The base set-up runs first because the Gemini stub and the client used here come from it. The
  // model list is queued before any pick can load the catalogue.
  void SetUp() override {
    RouterTest::SetUp();
    gemini.push_models(testkit::json_reply(testing::model_list({"gemini-2.5-flash", "gemma-3-27b-it"}, "models/")));
    llm_client::ModelConfig c;
    c.api_keys = {{"gemini", "gk"}};
    configure(c);
  }
  // Replaces the whole entry for one id, then hands the complete set to the cache, so ratings from
  // earlier calls in the same test stay in force.
  void rate(const std::string& id, std::map<std::string, std::uint8_t> caps, std::string speed = "normal") {
    ratings.models[id] = {std::move(caps), std::move(speed), ""};
    model_ratings::replace_cache(ratings);
  }
  // The test's own copy: a change here reaches the code under test only through replace_cache.
  model_ratings::Ratings ratings;
};

TEST_F(CandidatesTest, TheFreePickWeighsRatingsLimitsAndCoolDowns) {
  EXPECT_EQ(pick_for_bucket(client, "general", "", {}, "", 0), "gemini:gemini-2.5-flash");
  // A model rated 0 for the task type loses 200 points.
  rate("gemini-2.5-flash", {{"code_small", 0}});
  EXPECT_EQ(pick_for_bucket(client, "general", "code_small", {}, "", 5), "gemini:gemma-3-27b-it");
  // Without a task type the ratings are not looked at.
  EXPECT_EQ(pick_for_bucket(client, "general", "", {}, "", 5), "gemini:gemini-2.5-flash");
  // Drops the 0 rating, so the picks below depend only on exclusion, cool-down and the day's use.
  ratings.models.clear();
  model_ratings::replace_cache(ratings);
  // Excluded, cooling down, or its day used up: never picked.
  EXPECT_EQ(pick_for_bucket_entry(client, "general", {"gemini:gemini-2.5-flash"}), "gemini:gemma-3-27b-it");
  {
    // The block releases the lock before the next pick, which has to consult these same
    // cool-downs.
    std::unique_lock lock(client.state().cooldowns.mutex);
    client.state().cooldowns.value["gemini:gemini-2.5-flash"] = {llm_client::steady_now() + std::chrono::seconds(5), "X"};
  }
  EXPECT_EQ(pick_for_bucket_entry(client, "general", {}), "gemini:gemma-3-27b-it");
  // Six seconds pass the five-second cool-down, so the next refusal of gemini-2.5-flash can come
  // only from its ledger entry.
  clock.advance(std::chrono::seconds(6));
  {
    auto& b = client.state().ledger.buckets["gemini:gemini-2.5-flash"];
    b.day = "2025-10-06";  // the Gemini day (it starts at 08:00 UTC)
    b.today = 20;
  }
  EXPECT_EQ(pick_for_bucket_entry(client, "general", {}), "gemini:gemma-3-27b-it");
  // One model is excluded and the other has used up its day: the result is empty, not a fallback
  // to the exhausted one.
  EXPECT_FALSE(pick_for_bucket_entry(client, "general", {"gemini:gemma-3-27b-it"}));

  // 3 and 4 lie on either side of the first bucket edge; 0 means no complexity and gives no
  // bucket.
  EXPECT_EQ(complexity_bucket(0), "");
  EXPECT_EQ(complexity_bucket(3), "1-3");
  EXPECT_EQ(complexity_bucket(4), "4-6");
  EXPECT_EQ(complexity_bucket(10), "9-10");
  EXPECT_EQ(bucket_detail("code_debug", 5), "code_debug#4-6");
  EXPECT_EQ(bucket_detail("", 5), "");
}

TEST_F(CandidatesTest, ImageInputOfARoutedModel) {
  pick_for_bucket_entry(client, "general", {});  // loads the free catalogue
  EXPECT_TRUE(accepts_images("gemini:gemini-2.5-flash", 2, client));
  EXPECT_FALSE(accepts_images("gemini:unknown", 2, client));
  EXPECT_TRUE(accepts_images("openai/gpt-4o", 3, client));
  EXPECT_FALSE(accepts_images("openai/o3-mini", 3, client));
  EXPECT_FALSE(accepts_images("", 3, client));
  {
    // The same model and tier gave true above, so the false that follows shows that a recorded
    // refusal outranks the name.
    std::unique_lock lock(client.state().no_vision.mutex);
    client.state().no_vision.value.insert("openai/gpt-4o");
  }
  EXPECT_FALSE(accepts_images("openai/gpt-4o", 3, client));
  auto c = client.config();
  c.ollama_base_url = ollama.base_url();
  configure(c);
  // Tier 1 goes by the capabilities the local server reports, so the stub has to answer the show
  // request with "vision" in its list.
  ollama.on("POST", "/api/show", [](const testkit::RecordedRequest&) {
    return testkit::OllamaStub::show_reply({"completion", "vision"});
  });
  EXPECT_TRUE(accepts_images("llava", 1, client));
}

// A shared network's model sees pictures when its offer says so, whatever its name; one not on
// offer now is left to its name.
TEST_F(CandidatesTest, ImageInputOfASharedModelIsWhatItsOfferSays) {
  const auto offer = [](std::string id, bool vision) {
    SharedModel m;
    m.id = std::move(id);
    m.vision = vision;
    return m;
  };
  // Capturing by value copies the offer helper into the function, which may be called after this
  // test's locals are gone.
  env.mesh_priced_models = [=] { return std::vector<SharedModel>{offer("llama3", true), offer("gpt-4o-mesh", false)}; };
  set_environment(env);
  struct Case {
    const char* model;
    bool sees;
  };
  // The first two offers contradict what the names suggest, so passing needs the offer itself. The
  // last two are not on offer and fall back to the name: "vl" counts as seeing, phi3 does not.
  for (const Case& c : {Case{"mesh:llama3", true}, Case{"mesh:gpt-4o-mesh", false}, Case{"mesh:qwen2.5-vl", true},
                        Case{"mesh:phi3", false}}) {
    EXPECT_EQ(accepts_images(c.model, 3, client), c.sees) << c.model;
    // Tier 2 normally means a look in the free catalogue; a mesh model must get the same answer
    // there as on tier 3.
    EXPECT_EQ(accepts_images(c.model, 2, client), c.sees) << c.model << " on tier 2";
  }
  EXPECT_TRUE(shared_sees_pictures());
  env.mesh_priced_models = [=] { return std::vector<SharedModel>{offer("llama3", false)}; };
  set_environment(env);
  EXPECT_FALSE(shared_sees_pictures());
  // llama3 gave true under the earlier offer, so the answer has to follow the current offer and
  // not a remembered one.
  EXPECT_FALSE(accepts_images("mesh:llama3", 3, client));
}

TEST_F(CandidatesTest, CheapestRatedAndSiblings) {
  rate("a/fast", {{"chat", 6}}, "fast");
  rate("b/normal", {{"chat", 6}}, "normal");
  rate("c/strong", {{"chat", 9}}, "normal");
  // b/normal stands before a/fast at the same 2.0, so list order alone would pick the wrong one.
  // With a minimum of 5 all three qualify (6, 6 and 9), price leaves two, and the fast rating
  // breaks the tie.
  std::vector<std::pair<std::string, double>> priced = {{"b/normal", 2.0}, {"a/fast", 2.0}, {"c/strong", 9.0}};
  EXPECT_EQ(cheapest_rated(priced, "chat", 5), "a/fast");
  // Nobody reaches the minimum: the highest level, however expensive.
  EXPECT_EQ(cheapest_rated(priced, "chat", 10), "c/strong");
  // No model has a rating for math, so there is no answer at all, even with a minimum of 1.
  EXPECT_FALSE(cheapest_rated(priced, "math", 1));
  model_ratings::mark_damaged();
  // The same list and ratings gave an answer before; once the ratings are marked damaged none is
  // given. This step comes last because it disables the lookups above.
  EXPECT_FALSE(cheapest_rated(priced, "chat", 1));

  // Several records must lose for "quick": nano is cheaper than mini, the audio model has the
  // higher last number, and claude-haiku belongs to another provider.
  std::vector<llm_client::PaidModel> records = {
      {"openai/gpt-4.1", "", 0, 2, 8, 100},        {"openai/gpt-4.1-mini", "", 0, 0.4, 1.6, 120},
      {"openai/gpt-4.1-nano", "", 0, 0.1, 0.4, 110}, {"openai/gpt-audio-mini", "", 0, 1, 1, 200},
      {"openai/codex-mini", "", 0, 1.5, 6, 90},     {"anthropic/claude-haiku", "", 0, 1, 5, 300}};
  EXPECT_EQ(sibling_for_kind(records, "openai/gpt-4.1", "quick"), "openai/gpt-4.1-mini");
  EXPECT_EQ(sibling_for_kind(records, "openai/gpt-4.1", "code"), "openai/codex-mini");
  EXPECT_EQ(sibling_for_kind(records, "openai/gpt-4.1", "general"), "openai/gpt-4.1");
  // A current model missing from the records comes back unchanged, so the caller still has a
  // usable id.
  EXPECT_EQ(sibling_for_kind(records, "openai/unlisted", "quick"), "openai/unlisted");
}

TEST_F(CandidatesTest, ThePriceCap) {
  llm_client::ModelConfig c;
  c.api_keys = {{"openrouter", "sk-or"}, {"gemini", "gk"}};
  c.openrouter_key = "sk-or";
  c.paid_enabled = true;
  c.paid_provider = "openrouter";
  c.free_model = "auto";
  c.pricey_usd_per_m = 1;
  configure(c);
  // Prices are dollars per token, the cap is per million: "0.0000008" becomes 0.8 and "0.0000051"
  // becomes 5.1. With the cap at 1, output of 4.9 passes and 5.1 does not, so output has a higher
  // limit than input.
  openrouter_models(std::vector<json>{openrouter_model("openai/gpt-4o-mini", "0.0000008", "0.0000049", 0, 300),
                                                      openrouter_model("openai/gpt-4o", "0.0000008", "0.0000051", 0, 200),
                                                      openrouter_model("openai/o-big", "0.000001", "0.000002", 0, 400),
                                                      openrouter_model("x/free:free", "0", "0")});
  // Starts on tier 3 with the model also pinned, so a test can see whether replacing the model
  // clears the pin as well.
  auto run = [&](std::string model) {
    RouteDecision d;
    d.tier = 3;
    d.model = std::move(model);
    d.pin_model = d.model;
    paid_price_cap(client, client.config(), d);
    return d;
  };
  EXPECT_EQ(run("openai/gpt-4o-mini").model, "openai/gpt-4o-mini");  // 0.8 in, 4.9 out: under the cap
  RouteDecision cheaper = run("openai/gpt-4o");                      // 5.1 out: a cheaper one is sought
  EXPECT_EQ(cheaper.model, "openai/gpt-4o-mini");
  EXPECT_EQ(cheaper.pin_model, "");
  EXPECT_EQ(cheaper.tier, 3);
  EXPECT_EQ(run("openai/o-big").model, "openai/gpt-4o-mini");  // 1.0 in is not below the cap

  // The lowest paid input price is 0.8, so at 0.5 nothing qualifies and the decision drops to tier
  // 2 with a notice.
  c.pricey_usd_per_m = 0.5;
  configure(c);
  RouteDecision none = run("openai/gpt-4o");
  EXPECT_EQ(none.tier, 2);
  EXPECT_EQ(none.pin_model, "");
  EXPECT_EQ(none.notice,
            "No paid model below 0.5 $ per million tokens – working with a free one. The expensive models run on effort Ultra.");
  // The only route is the paid one: the dearer model answers rather than a free tier that has none.
  llm_client::ModelConfig paid_only = c;
  // Every other route has to go, the OpenRouter key and the local model included; with one left,
  // the decision could drop to tier 2 as above.
  paid_only.api_keys = {{"openai", "sk-openai"}};
  paid_only.provider_keys = {{"openai", "sk-openai"}};
  paid_only.openrouter_key.clear();
  paid_only.paid_provider = "openai";
  paid_only.paid_key = paid_only.paid_api_key = "sk-openai";
  paid_only.local_model.clear();
  configure(paid_only);
  RouteDecision kept = run("openai/gpt-4o");
  EXPECT_EQ(kept.tier, 3);
  EXPECT_EQ(kept.model, "openai/gpt-4o");
  EXPECT_FALSE(kept.notice);
  // A cap of 0 switches the limit off: o-big, replaced earlier at a cap of 1, now stays.
  c.pricey_usd_per_m = 0;
  configure(c);
  EXPECT_EQ(run("openai/o-big").model, "openai/o-big");
  c.pricey_usd_per_m = 0.5;
  configure(c);
  RouteDecision allowed;
  allowed.tier = 3;
  allowed.model = "openai/gpt-4o";
  // The cap is again the 0.5 that sent gpt-4o to tier 2; this flag alone keeps it on tier 3.
  allowed.pricey_allowed = true;
  paid_price_cap(client, client.config(), allowed);
  EXPECT_EQ(allowed.model, "openai/gpt-4o");
  EXPECT_EQ(allowed.tier, 3);

  // No paid candidates at all without a provider key for them.
  llm_client::ModelConfig keyless = c;
  // Only the argument lacks the key, while the client is still configured with it, so the empty
  // result follows from the config passed in.
  keyless.api_keys = {{"gemini", "gk"}};
  keyless.openrouter_key.clear();
  EXPECT_TRUE(paid_candidates(client, keyless, false).empty());
  auto cands = paid_candidates(client, c, false);
  // Three of the four listed models: the free one is left out. The cap of 0.5 in c removes none of
  // them, so price filtering is not part of this list.
  EXPECT_EQ(cands.size(), 3u);
}

TEST_F(CandidatesTest, TheHostedPlansCodeModel) {
  llm_client::ModelConfig c;
  c.paid_model = "anthropic/claude-sonnet-4";
  // Without a hosted plan, the two top efforts use the configured paid model and "high" gets no
  // code model.
  EXPECT_EQ(plan_code_model(c, "ultra"), "anthropic/claude-sonnet-4");
  EXPECT_EQ(plan_code_model(c, "xhigh"), "anthropic/claude-sonnet-4");
  EXPECT_FALSE(plan_code_model(c, "high"));
  llm_client::hosted::set_plan_source([] {
    llm_client::hosted::PlanSnapshot plan;
    plan.base_url = "http://127.0.0.1:9";  // nothing answers: no test leaves the machine
    plan.code_default = "anthropic/claude-opus-4";
    plan.code_ids = {"qwen/qwen3-coder", "openai/gpt-5-codex"};
    plan.paid_ids = {"qwen/qwen3-coder", "openai/gpt-5-codex"};
    return plan;
  });
  llm_client::hosted::set_plan_active(true);
  EXPECT_EQ(plan_code_model(c, "ultra"), "anthropic/claude-opus-4");
  // Without a cheap default the route memory decides: for "high" the built-in rule prefers
  // gpt-5-codex (position 1) over qwen3-coder (position 5).
  EXPECT_EQ(plan_code_model(c, "high"), "openai/gpt-5-codex");
  // Source and flag outlive the test, so both are reset for the tests that follow. A failed EXPECT
  // does not end the test early, so these lines are still reached.
  llm_client::hosted::set_plan_active(false);
  llm_client::hosted::set_plan_source(nullptr);
}

}  // namespace
}  // namespace velk::router
