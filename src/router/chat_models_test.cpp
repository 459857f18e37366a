/*
 * Checks the list of models that chat_model_choices offers for a chat (second argument false) and
 * for a code session (true). The fixtures script the answers of the model providers and of a local
 * server; the cases then vary the routing mode, the shared network hooks, a hosted plan or a
 * provider that is down, and compare ids, order and prices in the returned JSON. Configuration and
 * environment have to be in place before the menu is asked for. The hosted plan is set through
 * free functions rather than the fixture, so its case switches it off again itself.
 */
#include "router/router.hpp"

#include "llm_client/catalogue.hpp"
#include "llm_client/hosted_plan.hpp"
#include "llm_client/task_scope.hpp"
#include "router/router_test_support.hpp"

namespace velk::router {
namespace {

using nlohmann::json;
using testing::RouterTest;
using testkit::openrouter_model;

class ChatModelsTest : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    std::vector<std::string> names;
    // Makes gemma-3-0b to gemma-3-19b: twenty free models, more than the 14 a menu shows without a
    // plan, so the cap becomes visible.
    for (int i = 0; i < 20; ++i) names.push_back("gemma-3-" + std::to_string(i) + "b");
    gemini.push_models(testkit::json_reply(testing::model_list(names, "models/")));
    // Prices are dollars per token, so "0.000003" is 3 dollars per million. The entries cover what
    // the menu must tell apart: a free model, equal output prices (alpha and beta), special kinds,
    // a preview and a zero output price.
    openrouter_models(std::vector<json>{openrouter_model("f/free:free", "0", "0"),
                                        openrouter_model("b/beta", "0.000001", "0.000003", 1000),
                                                        openrouter_model("a/alpha", "0.000002", "0.000003", 2000),
                                                        openrouter_model("c/cheap", "0.0000001", "0.0000002", 3000),
                                                        openrouter_model("m/moderation-x", "0.000001", "0.000001"),
                                                        openrouter_model("v/Voice-AUDIO", "0.000001", "0.000001"),
                                                        openrouter_model("p/pro-preview", "0.000001", "0.000004"),
                                                        openrouter_model("z/zero", "0.000001", "0")});
    llm_client::ModelConfig c;
    c.api_keys = {{"gemini", "gk"}, {"openrouter", "sk-or"}};
    c.openrouter_key = "sk-or";
    c.local_model = "llama3";
    configure(c);
    local_server({"llama3"});
    // The menus' contents are checked here, not their head start: a busy machine may answer the
    // local server's question later than the window waits for it.
    env.local_known_wait = std::chrono::seconds(60);
    set_environment(env);
  }
  // Selects by the tier field, not by the id prefix, because the two can differ: shared network
  // offers have tier 4 but ids that start with "3:mesh:". Menu order is kept, so comparing the
  // result with a list checks the sorting as well.
  static std::vector<std::string> ids(const nlohmann::ordered_json& result, int tier) {
    std::vector<std::string> out;
    for (const auto& m : result["models"])
      if (m["tier"] == tier) out.push_back(m["id"]);
    return out;
  }
};

TEST_F(ChatModelsTest, ChatAndCodeFlavours) {
  auto chat = chat_model_choices(client, false);
  EXPECT_EQ(chat["models"][0]["id"], "");
  EXPECT_EQ(chat["models"][0]["label"], "Automatic (fitting model)");
  EXPECT_EQ(chat["models"][1]["id"], "fast");
  EXPECT_EQ(chat["models"][2]["id"], "1:llama3");
  // Twenty gemma models and f/free:free make 21; the menu stops at 14.
  EXPECT_EQ(ids(chat, 2).size(), 14u);
  // Paid models by output price, equal prices by name; no zero-priced or special models (in any
  // letter case); a preview model is offered for a chat, though routing never picks one.
  EXPECT_EQ(ids(chat, 3), (std::vector<std::string>{"3:c/cheap", "3:a/alpha", "3:b/beta", "3:p/pro-preview"}));
  EXPECT_EQ(chat["source"], "own");
  EXPECT_EQ(chat["routing"], "auto");
  // Paid models are listed above although paid use is reported as off: the menu states the switch
  // here and still shows the choices.
  EXPECT_EQ(chat["paid"], false);
  // The tier 3 list above already proves that c/cheap is present, so the loop cannot pass by
  // finding nothing.
  for (const auto& m : chat["models"])
    if (m["id"] == "3:c/cheap") {
      EXPECT_EQ(m["context"], 3000);
    }

  auto code = chat_model_choices(client, true);
  EXPECT_EQ(code["models"][0]["label"], "Automatic (best coding model)");
  EXPECT_NE(code["models"][1]["id"], "fast");
}

TEST_F(ChatModelsTest, LocalModeListsOnlyTheLocalModel) {
  auto c = client.config();
  c.routing_mode = "local";
  configure(c);
  auto chat = chat_model_choices(client, false);
  // Automatic, fast and the local model make three. The code menu has no fast entry, hence two
  // below, and one once the server no longer answers.
  EXPECT_EQ(chat["models"].size(), 3u);
  EXPECT_EQ(chat["source"], "local");
  EXPECT_EQ(chat["paid"], false);
  EXPECT_EQ(chat_model_choices(client, true)["models"].size(), 2u);
  local_server({}, false);
  EXPECT_EQ(chat_model_choices(client, true)["models"].size(), 1u);
}

TEST_F(ChatModelsTest, SharedNetworkOffers) {
  env.mesh_running = [] { return true; };
  env.mesh_enabled = [] { return true; };
  env.mesh_priced_models = [] {
    SharedModel a = testing::offer("a", "Bravo", 6);
    // Comes back as 2.5 in tokens_in, so the offer counts its price in millionths of the menu's
    // unit.
    a.price_in = 2'500'000;
    a.context = 32000;
    SharedModel b = testing::offer("b", "Alpha", 6);
    // The one offer marked for code, and therefore the one the code menu lists.
    b.code = true;
    SharedModel c = testing::offer("c", "Strong", 9);
    return std::vector<SharedModel>{a, b, c};
  };
  set_environment(env);
  auto chat = chat_model_choices(client, false);
  // The offer with 9 leads; the two with 6 follow by name, Alpha (b) before Bravo (a), not in the
  // order they were supplied.
  EXPECT_EQ(ids(chat, 4), (std::vector<std::string>{"3:mesh:c", "3:mesh:b", "3:mesh:a"}));
  for (const auto& m : chat["models"])
    if (m["id"] == "3:mesh:a") {
      EXPECT_EQ(m["tokens_in"], 2.5);
    }
  EXPECT_EQ(ids(chat_model_choices(client, true), 4), (std::vector<std::string>{"3:mesh:b"}));
  llm_client::TaskValues tv;
  tv.private_task = true;
  llm_client::TaskScope scope(tv);
  // A private task must not go to other people's machines, so the same menu now has no shared
  // offers.
  EXPECT_TRUE(ids(chat_model_choices(client, false), 4).empty());
}

TEST_F(ChatModelsTest, HostedPlanModels) {
  chat_model_choices(client, false);  // the catalogue is loaded before the plan takes over
  llm_client::hosted::set_plan_source([] {
    llm_client::hosted::PlanSnapshot plan;
    plan.base_url = "http://127.0.0.1:9";  // nothing answers: no test leaves the machine
    plan.providers = {"openrouter"};
    // One id the catalogue knows and one it does not, to show what the menu does without a price.
    plan.model_ids = {"a/alpha", "vendor/plan-only"};
    plan.tokens_per_usd = 1000;
    return plan;
  });
  llm_client::hosted::set_plan_active(true);
  auto chat = chat_model_choices(client, false);
  // The plan is reset before the checks, so a failing expectation cannot leave it active for later
  // cases; chat already holds the result.
  llm_client::hosted::set_plan_active(false);
  llm_client::hosted::set_plan_source(nullptr);
  EXPECT_EQ(chat["source"], "velk");
  EXPECT_EQ(ids(chat, 3), (std::vector<std::string>{"3:a/alpha", "3:vendor/plan-only"}));
  for (const auto& m : chat["models"]) {
    if (m["id"] == "3:a/alpha") {
      // Alpha's output costs 3 dollars per million, and 3 times 1000 tokens per dollar gives 3000.
      EXPECT_EQ(m["tokens_out"], 3000.0);
    }
    if (m["id"] == "3:vendor/plan-only") {
      // Without a catalogue entry the label is the part after the slash, and the price field is
      // absent rather than zero.
      EXPECT_EQ(m["label"], "plan-only");
      EXPECT_FALSE(m.contains("tokens_in"));
    }
  }
  EXPECT_EQ(ids(chat, 2).size(), 21u);  // up to 40 show with a plan, not 14
}

// No OpenRouter list (it does not answer): the chat's menu offers the paid provider's own models,
// the same ones the AI tab lists for that provider, cheapest first.
class OfflinePaidMenu : public RouterTest {};

TEST_F(OfflinePaidMenu, ThePaidProvidersOwnModelsAsTheAiTabListsThem) {
  openrouter_models(testkit::error_reply(503, "down"));
  openai.script("GET", "/v1/models",
                testkit::json_reply(json{{"data", {{{"id", "gpt-4.1"}}, {{"id", "gpt-4.1-mini"}}, {{"id", "tts-1"}}}}}));
  llm_client::ModelConfig c;
  c.api_keys = {{"openai", "sk-own"}};
  c.paid_provider = "openai";
  c.paid_enabled = true;
  configure(c);
  // The provider's list is read behind the first look.
  proxy::paid_model_list(client, "openai");
  // An assertion, not an expectation: without the loaded list the comparisons below would say
  // nothing about the menu.
  ASSERT_TRUE(proxy::wait_for_catalogues(client, std::chrono::seconds(60)));
  std::vector<std::string> tab;
  for (const auto& m : proxy::paid_model_list(client, "openai")) tab.push_back("3:" + m.id);
  // tts-1 is dropped, as it is no chat model. The tab lists gpt-4.1 first, while the menu below
  // puts the cheaper mini first.
  EXPECT_EQ(tab, (std::vector<std::string>{"3:openai/gpt-4.1", "3:openai/gpt-4.1-mini"}));
  const auto chat = chat_model_choices(client, false);
  std::vector<std::string> menu;
  for (const auto& m : chat["models"])
    if (m["tier"] == 3) menu.push_back(m["id"]);
  EXPECT_EQ(menu, (std::vector<std::string>{"3:openai/gpt-4.1-mini", "3:openai/gpt-4.1"}));
}

}  // namespace
}  // namespace velk::router
