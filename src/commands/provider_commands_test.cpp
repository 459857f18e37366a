/*
 * Runs the provider commands by name through a real dispatcher and application state, with HTTP
 * stubs standing in for the remote services. ProviderCommands gives each test its own vault, home
 * folder and OpenRouter stub; PaidModelMenus adds an OpenAI stub and gates that hold both model
 * lists back. The lists are read behind the answers, so tests wait for the catalogues before they
 * check loaded content. The event sink and the apply hook capture the fixture and have to be
 * removed before it goes.
 */
#include "commands/provider_commands.hpp"
#include "commands/routing_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "events/events.hpp"
#include "llm_client/catalogue.hpp"
#include "llm_client/test_isolation.hpp"
#include "net/endpoints.hpp"
#include "settings/hooks.hpp"
#include "testkit/provider_stubs.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using core::Payload;
using core::Value;

// The base fixture. Its members put the temporary folder, the isolation, HOME and the route to the
// stub in place before SetUp creates the state, so the state finds the test's surroundings from
// its first moment.
class ProviderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "home");
    vault::OpenOptions o;
    // Data folder, key folder, user and machine are all given here, so the vault does not depend
    // on the account that runs the test.
    o.data_dir = tmp.path() / "data";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "m";
    state = std::make_unique<core::AppState>(vault::Vault::open(o));
    // The program "true" ignores its arguments and exits with success, so opening an address
    // succeeds without a browser.
    state->opener.program = "true";
    dispatcher = std::make_unique<core::Dispatcher>(*state);
    register_provider_commands(*dispatcher);
    events::set_sink([this](const std::string& name, const nlohmann::json&) { events.push_back(name); });
    // Records the OpenRouter key of the settings being applied. The empty result means success, so
    // the hook does not stand in the way of the save.
    settings::set_apply_hook([this](const settings::AppSettings&, const settings::AppSettings& after)
                                 -> std::expected<void, std::string> {
      applied.push_back(after.api_keys.openrouter);
      return {};
    });
    // Prices are dollars per token, as text: 0.000003 is 3.0 per million. The first model costs
    // nothing and is the one free entry, the other two are paid. The closing 9 of x-ai/grok-4
    // comes back as its "created" value.
    openrouter.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply({testkit::openrouter_model("qwen/qwen3:free", "0", "0", 32768),
                                                        testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1000, 7),
                                                        testkit::openrouter_model("x-ai/grok-4", "0.000003", "0.000015", 2000, 9)}));
  }
  // Goes against the order of SetUp: the dispatcher was built on the state and is dropped before
  // it. The sink and the hook are removed last, so events sent while the state shuts down still
  // find the fixture alive.
  void TearDown() override {
    dispatcher.reset();
    state.reset();
    events::clear_sink();
    settings::set_apply_hook(nullptr);
  }

  // Calls a command that is expected to succeed. On failure it records the command's error text
  // and returns a null value, so the caller goes on without reading an empty result. ASSERT macros
  // are no option here, since they need a function that returns void.
  Value ok(std::string_view name, const Value& args = Value::object()) {
    auto a = dispatcher->call(name, Payload{args, false});
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
    return a ? *a : Value();
  }

  // Declared first and so destroyed last: the members below take their paths from it.
  util::testing::TempDir tmp;
  // Every remote address at a closed port first; the stub's address below wins over it.
  bool isolated = (llm_client::testing::isolate(tmp.path() / "routing"), true);
  // Files under the home folder, such as .velk/local-api.token, land in the temporary folder for
  // as long as this member lives.
  util::testing::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  testkit::OpenRouterStub openrouter;
  // Needs the stub's address, so it has to stay below the stub.
  net::endpoints::ScopedOverride route{"openrouter", openrouter.base_url()};
  std::unique_ptr<core::AppState> state;
  std::unique_ptr<core::Dispatcher> dispatcher;
  std::vector<std::string> events;
  std::vector<std::string> applied;
};

TEST_F(ProviderCommands, StatusAndModelLists) {
  Value status = ok("get_llm_status");
  EXPECT_EQ(status["key_source"], "none");
  EXPECT_EQ(status["recent_failovers"], Value::array());
  // The local API was never started in this state: the window is told so, not "running".
  EXPECT_EQ(status["local_api"]["state"], "starting");
  EXPECT_EQ(status["local_api"]["address"], "http://127.0.0.1:18493/v1");

  // Read, changed and handed back whole, which keeps the other fields. The key is entered in both
  // places the configuration has for it.
  auto cfg = state->llm.client.config();
  cfg.openrouter_key = "sk-or-1234567890";
  cfg.api_keys["openrouter"] = "sk-or-1234567890";
  state->llm.client.set_config(cfg);
  // A refresh answers with what is known and reads the list behind the answer.
  ok("list_free_models", {{"refresh", true}});
  // The refresh only begins the read. Without this wait the next call could still answer from
  // before the stub's list arrived.
  ASSERT_TRUE(proxy::wait_for_catalogues(state->llm.client, std::chrono::seconds(60)));
  Value free = ok("list_free_models");
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0]["id"], "qwen/qwen3:free");
  EXPECT_EQ(free[0].begin().key(), "id");
  // The count is taken before and after, so the check does not depend on how many reads the
  // refresh made. A null refresh and a missing one both have to leave it unchanged.
  const std::size_t fetched = openrouter.requests_to(testkit::kOpenRouterModelsPath).size();
  ok("list_free_models", {{"refresh", nullptr}});
  ok("list_free_models");
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), fetched) << "no forced fetch without refresh";

  // Asked for openrouter, the list holds both paid models and leaves the free one out. Asked for
  // xai, it holds only the model whose id starts with "x-ai/", spelled differently from the
  // provider's name.
  Value paid = ok("list_paid_models", {{"provider", "openrouter"}});
  EXPECT_EQ(paid.size(), 2u) << paid.dump();
  Value xai = ok("list_paid_models", {{"provider", "xai"}, {"refresh", false}});
  ASSERT_EQ(xai.size(), 1u);
  EXPECT_EQ(xai[0]["id"], "x-ai/grok-4");
  EXPECT_EQ(xai[0]["created"], 9);
  // 0.000003 dollars per token times 1,000,000 is 3.0. The comparison allows for rounding in the
  // last digits.
  EXPECT_DOUBLE_EQ(xai[0]["prompt_usd_per_m"].get<double>(), 3.0);

  // The handler passes the id on unchanged, so the spaces around it are dealt with by the card's
  // lookup.
  Value card = ok("get_model_card", {{"id", " x-ai/grok-4 "}});
  EXPECT_EQ(card["id"], "x-ai/grok-4");
  // Checks that member order survives value_of: sorted by name, "free" would come before "id".
  EXPECT_EQ(card.begin().key(), "id");
  EXPECT_FALSE(card["free"].get<bool>());
}

TEST_F(ProviderCommands, KeyChecksAndTheStoredKey) {
  openrouter.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
  Value via_provider = ok("test_provider_key", {{"provider", "openrouter"}, {"key", "sk-or-typed"}});
  Value direct = ok("test_openrouter_connection", {{"key", "sk-or-typed"}});
  // The latency is measured anew by each call and may differ, so it is taken out before the two
  // answers are compared whole.
  via_provider.erase("latency_ms");
  direct.erase("latency_ms");
  EXPECT_EQ(via_provider, direct);
  EXPECT_EQ(direct["ok"], true);
  // No key is typed and none is stored for openai. The call itself still has to succeed, because
  // ok() would record a command error as a failure.
  Value missing = ok("test_provider_key", {{"provider", "openai"}, {"key", nullptr}});
  EXPECT_EQ(missing["code"], "NO_API_KEY");
  EXPECT_EQ(missing.begin().key(), "ok");

  EXPECT_EQ(ok("save_openrouter_key", {{"key", "  sk-or-saved  "}}), Value());
  EXPECT_EQ(state->vault.read().api_keys.openrouter, "sk-or-saved");
  // Exactly one entry: the key checks above applied no settings, and the save applied them once,
  // with the trimmed key.
  EXPECT_EQ(applied, std::vector<std::string>{"sk-or-saved"}) << "the running program follows";
  ok("save_openrouter_key", {{"key", "   "}});
  EXPECT_EQ(state->vault.read().api_keys.openrouter, "");
  // Neither the checks nor the saves sent an event.
  EXPECT_TRUE(events.empty());
}

TEST_F(ProviderCommands, SignInStartAndTheLocalApiToken) {
  Value address = ok("start_openrouter_oauth");
  // Has to stop the test here, since reading a value of another type as a string would throw.
  ASSERT_TRUE(address.is_string());
  EXPECT_TRUE(address.get<std::string>().starts_with(openrouter.base_url() + "/auth?callback_url=http%3A%2F%2Flocalhost%3A18493%2F"));
  EXPECT_TRUE(fs::exists(tmp.path() / "home" / ".velk" / "oauth_verifier.txt"));
  // With an opener that does not exist the command has to fail rather than return an address
  // nobody saw.
  state->opener.program = "velk-no-such-opener";
  auto failed = dispatcher->call("start_openrouter_oauth", Payload{});
  EXPECT_FALSE(failed);

  Value token = ok("get_local_api_token");
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 64u);
  std::ifstream in(tmp.path() / "home" / ".velk" / "local-api.token");
  std::string on_disk{std::istreambuf_iterator<char>(in), {}};
  // Compares the whole file, so the token has to stand there alone, without a line break at its
  // end.
  EXPECT_EQ(on_disk, token.get<std::string>());
  Value renewed = ok("renew_local_api_token");
  EXPECT_NE(renewed, token);
  // Reading again has to give the renewed token, which shows that the renewal was stored and not
  // just returned.
  EXPECT_EQ(ok("get_local_api_token"), renewed);
}

TEST_F(ProviderCommands, RateLimitRowsAndTheCatalogue) {
  Value rows = ok("get_rate_limits");
  EXPECT_TRUE(rows.is_array());
  // The first look starts the catalogue's fetch behind it; the rows read once it has loaded.
  ok("get_limit_catalog");
  ASSERT_TRUE(proxy::wait_for_catalogues(state->llm.client, std::chrono::seconds(60)));
  Value catalog = ok("get_limit_catalog");
  ASSERT_TRUE(catalog.is_array());
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(catalog[0]["key"], "openrouter:free");
  std::vector<std::string> keys;
  // Walks the first row's members in their order, so the check below covers both the names and
  // their sequence.
  for (auto it = catalog[0].begin(); it != catalog[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "tier", "provider", "model", "limit", "default_limit", "custom", "usage"}));
  bool grok = false;
  // The row's key joins provider and model with a colon: x-ai/grok-4 becomes xai:grok-4. The loop
  // looks through all rows, so its place in the list does not matter.
  for (const auto& r : catalog) grok = grok || r["key"] == "xai:grok-4";
  EXPECT_TRUE(grok);
}

// The paid provider's own list (OpenAI's /v1/models, read with the user's key) and OpenRouter's
// catalogue both held back by their stubs until the test lets them answer.
class PaidModelMenus : public ProviderCommands {
 protected:
  // The base set-up has to run first: it creates the state and the dispatcher used here, and the
  // sink set below then replaces its own. The routing commands are added for the menu, as
  // chat_models is not among the provider commands.
  void SetUp() override {
    ProviderCommands::SetUp();
    register_routing_commands(*dispatcher);
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      // Events may arrive from the threads that read the lists while the test counts them, hence
      // the lock.
      std::lock_guard lock(seen_mutex);
      if (name == "llm-event") seen_kinds.push_back(payload.value("kind", ""));
    });
    // Holds each request until the gate opens. The provider names its models without a prefix; in
    // the lists "gpt-own-only" appears as "openai/gpt-own-only".
    openai.on("GET", "/v1/models", [this](const testkit::RecordedRequest&) {
      own_gate.wait();
      return testkit::json_reply(nlohmann::json{{"data", {{{"id", "gpt-4.1"}}, {{"id", "gpt-own-only"}}}}});
    });
    openrouter.on("GET", testkit::kOpenRouterModelsPath, [this](const testkit::RecordedRequest&) {
      catalogue_gate.wait();
      return testkit::openrouter_models_reply({testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1000, 7)});
    });
    llm_client::ModelConfig cfg;
    cfg.local_enabled = false;
    cfg.paid_enabled = true;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.api_keys = {{"openai", "sk-own"}};
    cfg.paid_api_key = "sk-own";
    state->llm.client.set_config(cfg);
  }
  // The gates open before the wait, since a read still held by a stub could not finish. Only once
  // the reads are done does the base class take the state away.
  void TearDown() override {
    release(own_release);
    release(catalogue_release);
    EXPECT_TRUE(proxy::wait_for_catalogues(state->llm.client, std::chrono::seconds(60)));
    ProviderCommands::TearDown();
  }
  // Opening a gate a second time throws future_error, which is swallowed here. That lets TearDown
  // open both gates whether or not the test already did.
  static void release(std::promise<void>& gate) {
    try {
      gate.set_value();
    } catch (const std::future_error&) {
    }
  }
  // The paid entries of the menu ("3:<id>") and of the AI tab's list, each with its entry.
  std::map<std::string, Value> menu_paid() {
    std::map<std::string, Value> out;
    // Kept in a variable because the loop runs over a part of it; looping over a member of the
    // temporary answer could outlive the answer itself.
    const Value answer = ok("chat_models");
    for (const auto& m : answer["models"])
      if (m["tier"] == 3) out[m["id"]] = m;
    return out;
  }
  std::map<std::string, Value> tab_paid() {
    std::map<std::string, Value> out;
    const Value answer = ok("list_paid_models", {{"provider", "openai"}});
    for (const auto& m : answer) out[m["id"]] = m;
    return out;
  }
  std::size_t list_events() {
    std::lock_guard lock(seen_mutex);
    return static_cast<std::size_t>(std::count(seen_kinds.begin(), seen_kinds.end(), "model_lists"));
  }

  testkit::StubServer openai;
  net::endpoints::ScopedOverride openai_route{"openai", openai.base_url()};
  std::promise<void> own_release, catalogue_release;
  // A promise gives out its future once, while the handler may wait for several requests. The
  // shared future allows repeated waits and stays open once released. It is made from the promise
  // above, so the order of these members matters.
  std::shared_future<void> own_gate = own_release.get_future().share();
  std::shared_future<void> catalogue_gate = catalogue_release.get_future().share();
  std::mutex seen_mutex;
  std::vector<std::string> seen_kinds;
};

TEST_F(PaidModelMenus, MenusAnswerAtOnceAndKeepWhatEitherListNames) {
  // Ten menus open at once while neither list answers. Each answers from what is known (the
  // built-in list), before the lists are let go; a menu that waited for a list is let go after
  // 10 s (less than the 15 s a read of the list may take), so it fails here instead of hanging.
  constexpr int kMenus = 10;
  std::atomic<bool> released{false};
  std::atomic<int> answered{0};
  std::vector<std::chrono::duration<double, std::milli>> took(kMenus);
  std::vector<std::map<std::string, Value>> menus(kMenus);
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as all ten menus have answered, so the ten seconds are spent only when one of
    // them is stuck.
    while (answered.load() < kMenus && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Set before the gates open, so a menu that could go on only after the release is sure to find
    // the flag true.
    released = true;
    release(own_release);
    release(catalogue_release);
  });
  std::vector<std::thread> openers;
  std::vector<bool> before_release(kMenus, false);
  for (int i = 0; i < kMenus; ++i)
    openers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      menus[i] = menu_paid();
      took[i] = std::chrono::steady_clock::now() - start;
      // Has to be read before the count goes up. After the tenth count the releaser may set the
      // flag at once, and a menu that answered in time would look late.
      before_release[i] = !released.load();
      ++answered;
    });
  // Results are read only after every thread has been joined, which also makes their writes
  // visible here.
  for (auto& t : openers) t.join();
  releaser.join();
  double slowest = 0;
  for (int i = 0; i < kMenus; ++i) {
    EXPECT_TRUE(before_release[i]) << "menu " << i << " waited " << took[i].count() << " ms for a list";
    EXPECT_TRUE(menus[i].contains("3:openai/gpt-4.1")) << "the built-in list while none answers";
    slowest = std::max(slowest, took[i].count());
  }
  std::printf("%d menus at once, neither list answering: slowest answer %.1f ms\n", kMenus, slowest);
  // The read the menus began may reach the stub after they answered, on a busy machine: counted
  // once the lists are in.
  ASSERT_TRUE(proxy::wait_for_catalogues(state->llm.client, std::chrono::seconds(60)));
  EXPECT_EQ(openai.requests_to("/v1/models").size(), 1u) << "one read of the provider's list for all the menus";
  EXPECT_GE(list_events(), 1u) << "the window is told the lists changed";

  // Both lists have answered: the model only the provider names stays in both, once each, with
  // its price marked as assumed; OpenRouter's model keeps OpenRouter's price.
  const auto menu = menu_paid();
  const auto tab = tab_paid();
  ASSERT_TRUE(menu.contains("3:openai/gpt-own-only")) << ok("chat_models").dump();
  ASSERT_TRUE(tab.contains("openai/gpt-own-only")) << ok("list_paid_models", {{"provider", "openai"}}).dump();
  // A missing member counts as false here, so this passes only if the mark is present and true.
  // For gpt-4.1 below, the mark has to be absent altogether.
  EXPECT_EQ(menu.at("3:openai/gpt-own-only").value("price_assumed", false), true);
  EXPECT_EQ(tab.at("openai/gpt-own-only").value("price_assumed", false), true);
  EXPECT_EQ(menu.at("3:openai/gpt-4.1").contains("price_assumed"), false);
  EXPECT_EQ(tab.at("openai/gpt-4.1").contains("price_assumed"), false);
  // OpenRouter's 0.000008 dollars per token times 1,000,000 is 8.0.
  EXPECT_DOUBLE_EQ(tab.at("openai/gpt-4.1")["completion_usd_per_m"].get<double>(), 8.0);
  // Reading the menu and the tab again after loading must not have caused a second request.
  EXPECT_EQ(openai.requests_to("/v1/models").size(), 1u) << "a list read stays an hour";
}

}  // namespace
}  // namespace velk::commands
