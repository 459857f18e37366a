/*
 * Exercises version upgrades, display names, whole catalogue checks and the watch loop against
 * scripted provider replies and a clock the tests control. The fixture sets up keys for gemini and
 * openrouter with openai/gpt-4.1 as the paid model, and puts recording lambdas in place of the
 * switch and notification callbacks. A test sets the catalogues, runs a check, then compares the
 * state loaded through model_watch with what the lambdas recorded. The tests that change env pass
 * it to set_environment again before the next run.
 */
#include "router/catalogue_check.hpp"

#include "llm_client/test_support.hpp"
#include "route_store/model_watch.hpp"
#include "router/router_test_support.hpp"

namespace velk::router {
namespace {

using nlohmann::json;
using testing::RouterTest;
using testkit::openrouter_model;

TEST(CatalogueCheck, UpgradeTargets) {
  // With gpt-4.1 at 8 the price rule allows up to 16. gpt-4.5 at 30 breaks it, and the answer is
  // then no upgrade at all, although gpt-4.2 at 12 would fit: the newest member is picked first
  // and its price tested afterwards.
  std::vector<std::pair<std::string, double>> list = {{"openai/gpt-4.1", 8},        {"openai/gpt-4.5", 30},
                                                      {"openai/gpt-4.2", 12},       {"openai/gpt-4.2-long", 12},
                                                      {"openai/gpt-4.3-preview", 9}, {"openai/gpt-4.3:free", 0}};
  EXPECT_EQ(gui::upgrade_target("openai/gpt-4.1", list, false), "openai/gpt-4.5");
  // With the price rule the newest line member may cost at most twice as much.
  EXPECT_EQ(gui::upgrade_target("openai/gpt-4.1", list, true), std::nullopt);
  // Exactly twice the price, 16 against 8, still passes, so the limit is inclusive.
  list[1].second = 16;
  EXPECT_EQ(gui::upgrade_target("openai/gpt-4.1", list, true), "openai/gpt-4.5");
  // Equal versions: the shorter id wins.
  EXPECT_EQ(gui::upgrade_target("openai/gpt-4.1", {{"openai/gpt-4.2-long", 1}, {"openai/gpt-4.2", 1}}, false),
            "openai/gpt-4.2");
  // Both candidates carry a higher version than 4.1, yet preview and free variants are no upgrade
  // targets.
  EXPECT_EQ(gui::upgrade_target("openai/gpt-4.1", {{"openai/gpt-4.3-preview", 1}, {"x/gpt-4.3:free", 1}}, false),
            std::nullopt);
  // An id without a version gives nothing to compare, so the result is empty rather than a guess.
  EXPECT_EQ(gui::upgrade_target("mystery-model", list, false), std::nullopt);
  // The vendor part up to the slash and the ":free" suffix are both dropped.
  EXPECT_EQ(gui::display_model_name("meta-llama/llama-3.3-70b-instruct:free"), "llama-3.3-70b-instruct");
  // Here the colon ends a provider prefix instead of starting a suffix, and the part after it is
  // kept.
  EXPECT_EQ(gui::display_model_name("gemini:gemini-2.5-flash"), "gemini-2.5-flash");
}

class CatalogueCheckTest : public RouterTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because the configuration and env callbacks set below
    // replace its own.
    RouterTest::SetUp();
    llm_client::ModelConfig c;
    c.api_keys = {{"gemini", "gk"}, {"openrouter", "sk-or"}};
    c.openrouter_key = "sk-or";
    c.paid_enabled = true;
    c.paid_provider = "openrouter";
    c.paid_model = "openai/gpt-4.1";
    configure(c);
    // auto_model_updates is left at its default, which is on: the switch expected in the first
    // test depends on it.
    env.read_model_settings = [] {
      ModelSettings s;
      s.paid_enabled = true;
      s.paid_provider = "openrouter";
      s.paid_model = "openai/gpt-4.1";
      s.free_model = "auto";
      return s;
    };
    // Records the request and reports success without changing anything, so the settings above go
    // on naming gpt-4.1 in later checks.
    env.switch_models = [this](std::optional<std::string> paid, std::optional<std::string> free)
        -> std::expected<void, std::string> {
      switched.emplace_back(paid, free);
      return {};
    };
    env.notify = [this](const std::string& title, const std::string& body) { notes.emplace_back(title, body); };
    set_environment(env);
  }
  // Sets what both providers list for the next check. The gemini ids are sent with a "models/"
  // prefix, while the known lists are expected to hold them without it.
  void catalogue(std::vector<json> models, std::vector<std::string> gemini_models) {
    openrouter_models(models);
    gemini.push_models(testkit::json_reply(testing::model_list(gemini_models, "models/")));
  }
  // Each pair is the paid and the free model as passed to switch_models; an empty side means no
  // switch was asked for that kind.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> switched;
  std::vector<std::pair<std::string, std::string>> notes;
};

// Without a stored list every model would look new, so the first check must store the lists and
// announce nothing.
TEST_F(CatalogueCheckTest, FirstCheckRecordsTheBaselineThenNewModelsAreAnnounced) {
  llm_client::testing::EventLog events;
  // Prices are in dollars per token, input before output: 0.000008 is 8 per million output tokens.
  catalogue({openrouter_model("a/one:free", "0", "0"), openrouter_model("openai/gpt-4.1", "0.000002", "0.000008")},
            {"gemini-2.5-flash"});
  gui::model_catalog_task(client, false);
  auto state = model_watch::load();
  EXPECT_TRUE(state.found.empty());
  // One openrouter listing is split over two known lists, the free models here and the paid ones
  // under "openrouter-paid".
  EXPECT_EQ(state.known.at("openrouter"), (std::vector<std::string>{"a/one:free"}));
  EXPECT_EQ(state.known.at("openrouter-paid"), (std::vector<std::string>{"openai/gpt-4.1"}));
  EXPECT_EQ(state.known.at("gemini"), (std::vector<std::string>{"gemini-2.5-flash"}));
  EXPECT_EQ(state.last_check, "2025-10-06T09:00:00+00:00");
  // This check was not silent, so the missing notification is due to there being no news.
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(events.llm("models").size(), 1u);

  // gpt-4.2 costs 10 per million output tokens against 8 for gpt-4.1, well inside the limit of 16.
  catalogue({openrouter_model("a/one:free", "0", "0"), openrouter_model("a/two:free", "0", "0"),
             openrouter_model("openai/gpt-4.1", "0.000002", "0.000008"),
             openrouter_model("openai/gpt-4.2", "0.000002", "0.00001")},
            {"gemini-2.5-flash", "gemini-3-flash"});
  clock.advance(std::chrono::hours(1));
  gui::model_catalog_task(client, false);
  state = model_watch::load();
  // Found models are grouped by catalogue: gemini, then openrouter's free list, then its paid
  // list.
  ASSERT_EQ(state.found.size(), 3u);
  EXPECT_EQ(state.found[0].provider, "gemini");
  EXPECT_EQ(state.found[1].id, "a/two:free");
  EXPECT_EQ(state.found[2].provider, "openrouter");  // the paid list reports as "openrouter"
  EXPECT_EQ(state.found[2].id, "openai/gpt-4.2");
  // The paid model has a newer version within twice the price: switched and announced.
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].first, "openai/gpt-4.2");
  EXPECT_FALSE(switched[0].second);
  ASSERT_EQ(state.upgrades.size(), 1u);
  EXPECT_EQ(state.upgrades[0].kind, "paid");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "New AI models");
  // Replacements come first, then the new models in the order of state.found, all by display name:
  // "a/two:free" reads "two". A model that was switched to is listed in both lines.
  EXPECT_EQ(notes[0].second, "gpt-4.2 now replaces gpt-4.1.\nNow available: gemini-3-flash, two, gpt-4.2");

  // Silent checks tell nothing; a failed fetch leaves that catalogue's known list alone.
  openrouter_models(testkit::text_reply("down", 500));
  gui::model_catalog_task(client, true);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(model_watch::load().known.at("openrouter").size(), 2u);
  // Three checks give three events, so a silent check with a failed fetch is logged as well.
  EXPECT_EQ(events.llm("models").size(), 3u);
}

TEST_F(CatalogueCheckTest, AConfiguredModelThatVanishedIsReplacedByItsNewerVersion) {
  catalogue({openrouter_model("a/one:free", "0", "0"), openrouter_model("openai/gpt-4.1", "0.000002", "0.000008")}, {});
  // This run stores the baseline that still contains gpt-4.1.
  gui::model_catalog_task(client, true);
  // The configured paid model is gone from the catalogue; its line has a newer member (no price
  // limit applies without the old price).
  catalogue({openrouter_model("a/one:free", "0", "0"), openrouter_model("openai/gpt-4.5", "0.00001", "0.00009")}, {});
  gui::model_catalog_task(client, true);
  // gpt-4.5 costs 90 per million output tokens against the former 8, so the price rule would have
  // refused it had the old model still been listed.
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].first, "openai/gpt-4.5");
  auto state = model_watch::load();
  ASSERT_EQ(state.upgrades.size(), 1u);
  EXPECT_EQ(state.upgrades[0].from, "openai/gpt-4.1");
  EXPECT_EQ(state.upgrades[0].to, "openai/gpt-4.5");
  // The known list is replaced by the current listing, not merged with it, so the vanished gpt-4.1
  // is gone from it.
  EXPECT_EQ(state.known.at("openrouter-paid"), (std::vector<std::string>{"openai/gpt-4.5"}));
}

TEST_F(CatalogueCheckTest, NoSwitchWithoutAutomaticUpdates) {
  env.read_model_settings = [] {
    ModelSettings s;
    s.auto_model_updates = false;
    s.paid_model = "openai/gpt-4.1";
    return s;
  };
  set_environment(env);
  // At 10 against 8 the newer model is within the price limit, so price is not what prevents the
  // switch.
  catalogue({openrouter_model("openai/gpt-4.1", "0.000002", "0.000008"), openrouter_model("openai/gpt-4.2", "0.000002", "0.00001")},
            {});
  gui::model_catalog_task(client, true);
  EXPECT_TRUE(switched.empty());
  EXPECT_TRUE(model_watch::load().upgrades.empty());
}

// The local model library is watched like the other catalogues; a newer local model goes to the
// upgrade only when the configured model is installed and automatic updates are on.
TEST_F(CatalogueCheckTest, ANewerLocalModelStartsTheUpgrade) {
  llm_client::ModelConfig c = client.config();
  c.local_enabled = true;
  c.local_model = "qwen3:8b";
  configure(c);
  struct Case {
    bool installed;
    bool automatic;
    bool started;
  };
  // The first case meets both conditions; the other two each turn one of them off.
  for (const auto& k : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "installed " << k.installed << ", automatic " << k.automatic);
    std::vector<std::string> asked;
    std::vector<std::pair<std::string, std::string>> started;
    // The callbacks refer to k, asked and started of the current round, so they are installed anew
    // in every round.
    env.read_model_settings = [&] {
      ModelSettings s;
      s.auto_model_updates = k.automatic;
      // The trailing blank is deliberate: local_model_installed below accepts only the trimmed
      // name, while the upgrade must receive the setting unchanged.
      s.local_model = "qwen3:8b ";
      return s;
    };
    env.library_catalog = [] { return std::optional<LibraryView>(LibraryView{true, {"qwen3:8b", "qwen3.5:9b"}, {}}); };
    env.local_model_installed = [&](const std::string& model) { return k.installed && model == "qwen3:8b"; };
    env.local_upgrade_candidate = [&](const std::string& model, const LibraryView& library) {
      asked.push_back(model);
      EXPECT_EQ(library.tags.size(), 2u);
      return std::optional<std::string>("qwen3.5:9b");
    };
    env.start_local_upgrade = [&](const std::string& tag, const std::string& previous) {
      started.emplace_back(tag, previous);
    };
    set_environment(env);
    catalogue({openrouter_model("a/one:free", "0", "0")}, {});
    gui::model_catalog_task(client, true);
    // The library's tags are recorded in all three cases, whether or not an upgrade may start.
    EXPECT_EQ(model_watch::load().known.at("ollama"), (std::vector<std::string>{"qwen3:8b", "qwen3.5:9b"}));
    // With automatic updates off the candidate is still looked up for an installed model; only the
    // start is withheld.
    EXPECT_EQ(asked.size(), k.installed ? 1u : 0u) << "a model that is not installed has no upgrade";
    if (k.started) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0], (std::pair<std::string, std::string>{"qwen3.5:9b", "qwen3:8b "}))
          << "the previous model exactly as the settings hold it";
    } else {
      EXPECT_TRUE(started.empty());
    }
  }
}

TEST_F(CatalogueCheckTest, TheScheduleChecksAtMostWeekly) {
  catalogue({openrouter_model("a/one:free", "0", "0")}, {});
  // Requests made so far are the base count; the loop may add exactly one to it.
  const std::size_t loaded = openrouter.requests_to(testkit::kOpenRouterModelsPath).size();
  std::stop_source stop;
  int checks = 0;
  env.read_model_settings = [&] {
    // Each wake-up reads the settings; stop after three periods.
    if (++checks > 3) stop.request_stop();
    // Default settings have automatic updates on, without which the loop would skip the due check.
    return ModelSettings{};
  };
  set_environment(env);
  gui::WatchLoopOptions options;
  gui::model_watch_loop(client, stop.get_token(), options);
  // The first wake-up (after 120 s) checks; the next ones (6 and 12 hours later) find it recent.
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), loaded + 1);
  // The start at 9:00 plus the first delay of 120 s gives 9:02. Three periods of 21,600,000 ms, 6
  // hours each, bring the test clock to 3:02 on the next day.
  EXPECT_EQ(clock.now(), llm_client::utc_ms(2025, 10, 6, 9, 2) + 3 * 21'600'000LL);
  // A busy agent postpones a due check.
  model_watch::update([](model_watch::WatchState& s) { s.last_check = "2025-09-01T00:00:00+00:00"; });
  // The stored check is now over a month old and therefore due, so only the busy agent can hold it
  // back.
  env.agent_busy = [] { return true; };
  checks = 0;
  // A stop source cannot be reset once stop was requested, so the second run needs its own.
  std::stop_source again;
  env.read_model_settings = [&] {
    if (++checks > 1) again.request_stop();
    return ModelSettings{};
  };
  set_environment(env);
  gui::model_watch_loop(client, again.get_token(), options);
  EXPECT_EQ(openrouter.requests_to(testkit::kOpenRouterModelsPath).size(), loaded + 1);
}

}  // namespace
}  // namespace velk::router
