/*
 * Drives the local model commands through a real dispatcher and vault in a temporary folder, with
 * stub HTTP servers in place of Ollama and the library site. The fixture fixes the date, the
 * hardware and the program search paths, so recommendations and server starts do not depend on the
 * machine. Emitted events are collected in a list the tests read back. Setup commands answer
 * before their task has finished, so tests wait for the progress to become inactive before
 * checking results.
 */
#include "commands/local_model_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/apply_settings.hpp"
#include "core/dispatcher.hpp"
#include "core/local_model_tasks.hpp"
#include "events/events.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/complete.hpp"
#include "ollama/recommend.hpp"
#include "ollama/setup.hpp"
#include "ollama/test_support.hpp"
#include "ollama_library/catalog.hpp"
#include "ollama_library/test_fixture.hpp"
#include "testkit/ollama_server_stub.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Payload;
using core::Value;
using testkit::OllamaServerStub;

std::string library_fixture(const std::string& name) { return ollama_library::testing::library_page(name); }

// Builds a fresh state for a test and takes it down in an order that lets background work end
// first.
class LocalModelCommands : public ::testing::Test {
 protected:
  util::testing::TempDir tmp;
  // Declared after tmp because its initialiser uses the folder's path, and members are initialised
  // in declaration order.
  util::testing::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  OllamaServerStub server;
  testkit::StubServer library;
  std::unique_ptr<core::AppState> state;
  std::unique_ptr<core::Dispatcher> dispatcher;
  // Guards the event list: setup tasks emit from their own thread while the test thread reads.
  std::mutex events_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    fs::create_directories(tmp.path() / "home");
    // The sink captures this, so TearDown has to remove it before the fixture goes away.
    events::set_sink([this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(name, payload);
    });
    vault::OpenOptions o;
    o.data_dir = tmp.path() / "data";
    o.protection.key_dir = tmp.path() / "keys";
    o.protection.user_id = "1000";
    o.protection.machine_id = "machine-a";
    state = std::make_unique<core::AppState>(vault::Vault::open(o));
    ollama::Options options;
    options.timing = ollama::testing::fast_timing();
    options.places.home = tmp.path() / "home";
    // With an empty path list and no system folders, an Ollama installed on the test machine is
    // not picked up from there; a test that wants a program writes one under the temporary home.
    options.places.path_list = "";
    options.places.system_dirs = {};
    options.data_dir = tmp.path() / "data";
    options.library_site = library.base_url();
    // A fixed day keeps date-dependent recommendations the same whenever the tests run.
    options.now = [] { return std::chrono::sys_days{std::chrono::year{2026} / 10 / 10}; };
    // Stands in for real detection: 32 GB of memory and a 12 GB graphics card, the figures the
    // recommendation tests count on.
    options.probe = [] {
      ollama::HardwareInfo h;
      h.ram_total_gb = 32;
      h.vram_gb = 12;
      h.gpu_name = "RTX Test";
      return h;
    };
    state->local_models.models.set_options(options);
    dispatcher = std::make_unique<core::Dispatcher>(*state);
    core::register_builtin_commands(*dispatcher);
    register_local_model_commands(*dispatcher);
    // Runs while the temporary home holds no program, so it stores the switch without starting a
    // server. It also shows that the commands are registered.
    ok("set_local_enabled", {{"enabled", true}});
    settings::AppSettings s = state->vault.read();
    // The "/v1/" suffix is deliberate: the first test expects the status to report the bare server
    // address.
    s.ollama_base_url = server.base_url() + "/v1/";
    ASSERT_TRUE(state->vault.write(s));
    // The vault was written directly, not through a command, so the running state has to be
    // brought up to date by hand.
    core::apply_settings(*state, s);
  }
  void TearDown() override {
    // Ends a server that a test had the code start, before waiting for a setup that may depend on
    // it.
    ollama::stop_started_server(state->local_models.models);
    // A setup task still running holds the state; let it end first.
    wait_for([&] { return !ollama::progress_snapshot(state->local_models.models).active; });
    // The dispatcher was built on a reference to the state, so it goes first.
    dispatcher.reset();
    state.reset();
    events::clear_sink();
  }

  core::Answer call(std::string_view name, const Value& args = Value::object()) {
    return dispatcher->call(name, Payload{args, false});
  }
  // Reports a failure without ending the test and then returns a null value, so a later check on a
  // field may fail as a consequence of this one.
  Value ok(std::string_view name, const Value& args = Value::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a) << name << ": " << (a ? "" : a.error());
    return a ? *a : Value();
  }
  // The counterpart for expected errors: returns the error text, or "" after recording a failure
  // if the command succeeded.
  std::string fails(std::string_view name, const Value& args = Value::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a) << name << " answered " << (a ? a->dump() : "");
    return a ? "" : a.error();
  }
  // Polls every 5 ms until the condition holds or the limit passes, so a fast task costs little
  // time and a hanging one ends as a failed check.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, in case the condition became true during the final sleep.
    return done();
  }
  ollama::LocalSetupProgress progress() { return ollama::progress_snapshot(state->local_models.models); }
  bool setup_ended() { return wait_for([&] { return !progress().active; }); }
  // Copies the matching payloads under the lock, so callers can examine them while a task goes on
  // emitting. The order of arrival is kept.
  std::vector<nlohmann::json> events_named(std::string_view name) {
    std::lock_guard lock(events_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
  // Scripts the library's list page and the tag pages of two models; tests that skip this get no
  // usable catalogue from the stub.
  void serve_library() {
    library.script("GET", "/library", testkit::text_reply(library_fixture("library.html"), 200, "text/html"));
    library.script("GET", "/library/qwen3.5/tags",
                   testkit::text_reply(library_fixture("tags_qwen3.5.html"), 200, "text/html"));
    library.script("GET", "/library/granite4.2/tags",
                   testkit::text_reply(library_fixture("tags_granite4.2.html"), 200, "text/html"));
  }
};

// Follows one model from pull to use: installed, stored as the choice, reported ready, then
// replaced by another whose name reaches the chat request.
TEST_F(LocalModelCommands, SetupPullsTheModelSwitchesToItAndTheLocalRouteAnswersThroughIt) {
  server.set_models({OllamaServerStub::tags_model("llama3:latest")});
  auto status = ok("get_local_status");
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["base_url"], server.base_url()) << "normalised from the setting";
  EXPECT_EQ(status["models"].size(), 1u);
  EXPECT_EQ(status["ready"], false) << "no model chosen";

  // The spaces and the tab are trimmed, and the answer is the cleaned name. It arrives before the
  // pull is done, hence the wait below.
  EXPECT_EQ(ok("setup_local_model", {{"model", "  qwen3:8b \t"}}), "qwen3:8b");
  ASSERT_TRUE(setup_ended());
  EXPECT_EQ(progress().phase, "done");
  EXPECT_EQ(progress().message, "qwen3:8b is installed and active as the local model.");
  EXPECT_EQ(server.pull_requests().at(0).body, R"({"model":"qwen3:8b","stream":true})");
  EXPECT_EQ(state->vault.read().local_model, "qwen3:8b");
  status = ok("get_local_status");
  EXPECT_EQ(status["active_model"], "qwen3:8b");
  EXPECT_EQ(status["active_model_installed"], true);
  EXPECT_EQ(status["ready"], true);
  EXPECT_TRUE(state->local_models.models.ready());
  auto pulls = events_named("ollama-event");
  // A lower bound, since the number of progress events depends on how the pull is reported; only
  // the last one is fixed, as "done".
  ASSERT_GE(pulls.size(), 4u);
  EXPECT_EQ(pulls.back()["phase"], "done");

  // A switch to another installed model; the local route then asks for it.
  auto switched = ok("set_local_model", {{"model", " llama3 "}});
  EXPECT_EQ(switched["local_model"], "llama3");
  EXPECT_EQ(switched["local_enabled"], true);
  EXPECT_EQ(ok("get_local_status")["active_model"], "llama3");
  // Both replies are queued before the request, because complete_local runs to its end within the
  // call.
  server.push_chat(testkit::json_reply(OllamaServerStub::chat_answer("hello from llama3")));
  server.push_show(OllamaServerStub::show_reply({"completion"}));
  llm_client::ChatCompletionRequest request;
  llm_client::ChatMessage hi;
  hi.role = "user";
  hi.content = "hi";
  request.messages.push_back(hi);
  auto answer = llm_client::complete_local(state->llm.client, state->llm.client.config(), request, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->text, "hello from llama3");
  // The request carries the name as it was stored, "llama3", although the server lists the model
  // as "llama3:latest".
  EXPECT_EQ(server.chat_requests().back().json()["model"], "llama3");
}

// No argument and no installed choice: the name comes from the scripted pages and the fixture's
// hardware.
TEST_F(LocalModelCommands, WithoutAModelTheSetupTakesTheRecommendationFromTheLibraryPages) {
  serve_library();
  EXPECT_EQ(ok("setup_local_model"), "qwen3.5:9b") << "the newest model that fits 12 GB of graphics memory";
  ASSERT_TRUE(setup_ended());
  EXPECT_EQ(state->vault.read().local_model, "qwen3.5:9b");
  auto recs = ok("get_local_recommendations");
  EXPECT_EQ(recs["catalog_source"], "live");
  EXPECT_EQ(recs["recommended"], "qwen3.5:9b");
}

// Covers both fallbacks: a failing library site leads to the built-in list, and a catalogue
// without entries leads to an error.
TEST_F(LocalModelCommands, WhenThePagesFailTheBuiltInListRecommends) {
  library.script("GET", "/library", testkit::text_reply("maintenance", 503));
  auto builtin = ollama_library::builtin();
  ollama::HardwareInfo h = state->local_models.models.options().probe();
  // Computes the expected name with the same hardware and day as the fixture, so the test need not
  // be edited when the built-in list changes.
  auto want = ollama::recommend(h, {}, builtin, std::chrono::sys_days{std::chrono::year{2026} / 10 / 10}, "x");
  ASSERT_FALSE(want.recommended.empty());
  // An explicit null counts the same as leaving the argument out.
  EXPECT_EQ(ok("setup_local_model", {{"model", nullptr}}), want.recommended);
  ASSERT_TRUE(setup_ended());
  EXPECT_EQ(ok("get_local_recommendations")["catalog_source"], "builtin");

  // A catalogue with nothing to recommend is an error, not a pull of "".
  {
    // Replaces the cached catalogue under its own lock, as other threads may read it. The inner
    // block releases the lock before the command below needs the catalogue.
    std::unique_lock lock(state->local_models.models.shared->catalog.lock);
    ollama_library::LibraryCatalog empty;
    empty.source = "live";
    // Dated on the fixture's fixed day.
    empty.fetched_at = "2026-10-10T00:00:00+00:00";
    state->local_models.models.shared->catalog.value = empty;
  }
  EXPECT_EQ(fails("setup_local_model", {{"model", "   "}}), "No local model was chosen, and none could be recommended.");
}

// A pull that never finishes by itself keeps the setup active, so the refusals and the cancel can
// be checked without a race.
TEST_F(LocalModelCommands, OneSetupAtATimeAndCancelEndsIt) {
  OllamaServerStub::Pull stalled;
  stalled.lines = {{{"status", "pulling manifest"}}};
  stalled.stall = true;
  server.set_pull(stalled);
  EXPECT_EQ(ok("setup_local_model", {{"model", "big:70b"}}), "big:70b");
  // Both commands are refused by the same claim: a server start counts as a setup too.
  EXPECT_EQ(fails("start_ollama"), "An installation is already running.");
  EXPECT_EQ(fails("setup_local_model", {{"model", "other"}}), "An installation is already running.");
  // The setup command returns before its task has contacted the server; waiting for the request
  // makes sure the cancel meets a pull in progress.
  ASSERT_TRUE(wait_for([&] { return !server.pull_requests().empty(); }));
  EXPECT_EQ(ok("cancel_local_setup"), Value());
  ASSERT_TRUE(setup_ended());
  EXPECT_EQ(progress().phase, "cancelled");
  EXPECT_EQ(progress().message, "Cancelled.");
  // The choice is stored only after a successful pull, so the setting is still empty.
  EXPECT_EQ(state->vault.read().local_model, "") << "nothing stored after a cancelled pull";

  // start_ollama with a server that answers: two events and null.
  std::size_t before = events_named("ollama-event").size();
  EXPECT_EQ(ok("start_ollama"), Value());
  auto seen = events_named("ollama-event");
  // Counted from the earlier total, because the cancelled setup left its own events in the list.
  // An exact count shows that a server already answering causes no extra steps.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before]["message"], "Preparing …");
  EXPECT_EQ(seen[before + 1]["message"], "Ollama is running.");
  EXPECT_EQ(seen[before + 1]["completed"], 1);
  EXPECT_EQ(seen[before + 1]["percent"], 100);
}

// Goes through the switch's three awkward cases in turn: a foreign server that cannot be stopped,
// no program to start, and a program that exits.
TEST_F(LocalModelCommands, TheSwitchStartsOurServerAndReportsWhatItCannotDo) {
  // Switching off while a server we did not start keeps answering: reported, the setting stays off.
  std::size_t llm_before = events_named("llm-event").size();
  // The stub was not started by this code, so it keeps answering and the command fails after the
  // setting has been written.
  auto off = fails("set_local_enabled", {{"enabled", false}});
  EXPECT_TRUE(off.find("still answers at " + server.base_url()) != std::string::npos) << off;
  EXPECT_FALSE(state->vault.read().local_enabled);
  // The failed stop returns ahead of the event, so the count has not moved.
  EXPECT_EQ(events_named("llm-event").size(), llm_before);

  // No program installed: switched on, nothing started, one event.
  auto on = ok("set_local_enabled", {{"enabled", true}});
  EXPECT_EQ(on["local_enabled"], true);
  EXPECT_EQ(events_named("llm-event").back(), nlohmann::json({{"kind", "local"}}));

  // A program that cannot start: the command says so; the switch stays on.
  server.stop();
  // The script exits at once with code 4, and the stub is already stopped, so nothing answers at
  // the address and the start has to fail.
  ollama::testing::LocalFixture::write_program(tmp.path() / "home" / ".local" / "bin", "exit 4");
  auto failed = fails("set_local_enabled", {{"enabled", true}});
  EXPECT_TRUE(failed.starts_with("Ollama was started but does not respond at ")) << failed;
  EXPECT_TRUE(state->vault.read().local_enabled);
  // The failure also reaches the setup progress, because the start result is passed to
  // finish_setup.
  EXPECT_EQ(progress().phase, "error");
}

// Only deleting the chosen model may clear the choice; deleting another one leaves it.
TEST_F(LocalModelCommands, DeletingTheChosenModelClearsTheChoice) {
  server.set_models({OllamaServerStub::tags_model("llama3:latest"), OllamaServerStub::tags_model("qwen3:8b")});
  ok("set_local_model", {{"model", "llama3:latest"}});
  auto kept = ok("delete_local_model", {{"model", "qwen3:8b"}});
  EXPECT_EQ(kept["local_model"], "llama3:latest");
  // Named without its tag, yet it matches the stored "llama3:latest", so the choice becomes empty.
  auto cleared = ok("delete_local_model", {{"model", "llama3"}});
  EXPECT_EQ(cleared["local_model"], "");
  EXPECT_EQ(cleared["local_enabled"], true) << "the switch is left as it was";
  // The model is gone by now, so a second deletion passes on the server's 404.
  auto missing = fails("delete_local_model", {{"model", "llama3"}});
  EXPECT_TRUE(missing.starts_with("Deleting failed (HTTP 404 Not Found): ")) << missing;
}

TEST_F(LocalModelCommands, HardwareIsCachedUntilARefreshAndRecommendationsFollowIt) {
  int probes = 0;
  auto options = state->local_models.models.options();
  options.probe = [&probes] {
    ollama::HardwareInfo h;
    // The reading rises with the number of probes: the first gives 8.0, the second 9.0, so the
    // value tells which probe an answer came from.
    h.ram_total_gb = 8.0 + probes++;
    return h;
  };
  state->local_models.models.set_options(options);
  EXPECT_EQ(ok("get_hardware_info")["ram_total_gb"], 8.0);
  EXPECT_EQ(ok("get_hardware_info", {{"refresh", nullptr}})["ram_total_gb"], 8.0);
  // A refresh asked for through the recommendations probes again and replaces the reading that
  // get_hardware_info shares.
  EXPECT_EQ(ok("get_local_recommendations", {{"refresh", true}})["hardware"]["ram_total_gb"], 9.0);
  EXPECT_EQ(ok("get_hardware_info")["ram_total_gb"], 9.0) << "the refresh reaches later callers";
  // Four commands, two probes: the first call and the refresh.
  EXPECT_EQ(probes, 2);
}

// Calls the upgrade task directly, so it has ended when the call returns and no waiting is needed.
TEST_F(LocalModelCommands, TheUpgradeSwitchesRecordsAndTellsOrDoesNothing) {
  ok("set_local_model", {{"model", "qwen3:8b"}});
  std::vector<model_watch::Upgrade> recorded;
  std::vector<std::pair<std::string, std::string>> shown;
  // The hooks append to local lists by reference, so the lists must outlive the calls that use
  // them.
  core::UpgradeHooks hooks{[&](const model_watch::Upgrade& u) { recorded.push_back(u); },
                     [&](const std::string& t, const std::string& b) { shown.emplace_back(t, b); }};
  core::local_upgrade_task(*state, "qwen3.5:9b", "qwen3:8b", hooks, {});
  EXPECT_EQ(state->vault.read().local_model, "qwen3.5:9b");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "local");
  EXPECT_EQ(recorded[0].from, "qwen3:8b");
  EXPECT_EQ(recorded[0].to, "qwen3.5:9b");
  EXPECT_TRUE(recorded[0].at.ends_with("+00:00")) << recorded[0].at;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "New AI models");
  EXPECT_EQ(shown[0].second, "qwen3.5:9b is installed and replaces qwen3:8b as the local model.");
  EXPECT_EQ(events_named("llm-event").back(), nlohmann::json({{"kind", "models"}}));

  // Another setup runs: nothing at all.
  auto running = ollama::begin_setup(state->local_models.models, "manual");
  ASSERT_TRUE(running);
  // Taken while the manual setup holds the claim; an unchanged count afterwards shows the upgrade
  // gave up before asking for a pull.
  std::size_t pulls = server.pull_requests().size();
  core::local_upgrade_task(*state, "qwen3.6:27b", "qwen3.5:9b", hooks, {});
  EXPECT_EQ(server.pull_requests().size(), pulls);
  EXPECT_EQ(recorded.size(), 1u);
  // Gives the claim back; otherwise the next upgrade would be turned away too and never reach the
  // failing pull.
  ollama::finish_setup(state->local_models.models, *running, {}, "ok");

  // A failed pull: the setup ends in error, nothing changes.
  OllamaServerStub::Pull refused;
  refused.status = 500;
  refused.error_body = R"({"error":"disk full"})";
  server.set_pull(refused);
  core::local_upgrade_task(*state, "qwen3.6:27b", "qwen3.5:9b", hooks, {});
  EXPECT_EQ(progress().phase, "error");
  // The model from the first upgrade stays chosen, and neither hook has been called again.
  EXPECT_EQ(state->vault.read().local_model, "qwen3.5:9b");
  EXPECT_EQ(recorded.size(), 1u);
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace velk::commands
