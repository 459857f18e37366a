// What a chat-agent run sends and chooses before and between its steps: the prompt's sections,
// lessons and their reflection, MCP servers, the repeated-error guard, the question before an
// expensive paid model and the routes of a private run.
#include "agent/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/after_run.hpp"
#include "agent/run_harness.hpp"
#include "agent/test_sandbox.hpp"
#include "net/endpoints.hpp"
#include "route_store/route_judge.hpp"
#include "route_store/route_memory.hpp"
#include "util/test_tempdir.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

// The system message and the task message of a recorded request.
std::pair<std::string, std::string> system_and_task(const testkit::RecordedRequest& request) {
  // Works only for the first request of a run, where the task is still the last message. From the
  // second request on, the last message is the observation of the step before. The request must
  // carry at least one message, because front and back of an empty array are undefined.
  auto messages = request.json()["messages"];
  return {messages.front()["content"].get<std::string>(), messages.back()["content"].get<std::string>()};
}

// Gives each tool the signature text "name(query*: string)" and sets the third field only for a
// tool called "search". That is why the prompt test expects "(read-only)" behind docs.search and
// not behind docs.fetch.
McpServer mcp_server(std::string name, bool ready, std::vector<std::string> tools) {
  McpServer s;
  s.name = std::move(name);
  s.ready = ready;
  for (auto& t : tools) s.tools.push_back(McpTool{t, "", t == "search", t + "(query*: string)"});
  return s;
}

TEST_F(RunHarness, PromptCarriesTheInstallationsSectionsInOrder) {
  settings_.user_name = "Ana";
  // The note brings its own heading, but the section expected below has the prompt's heading
  // directly followed by the ffmpeg line. The note's first line must therefore not reach the
  // model.
  memory_.list_notes = [] {
    return std::vector<MemoryPort::Note>{{"Installierte Programme", "notiz", "# Installierte Programme\n- ffmpeg (für: video)"}};
  };
  // One ready server with two tools and one that is not ready and has none. The second must still
  // be named, as "- slow (starting)", and not dropped from the list.
  mcp_.servers = [] { return std::vector<McpServer>{mcp_server("docs", true, {"search", "fetch"}), mcp_server("slow", false, {})}; };
  // A picked skill's text is expected at the end of the task message, while the text of
  // prompt_section belongs in the system message. The two hooks are told apart by where their
  // words turn up.
  skills_.pick_for_task = [](std::string_view task) {
    std::vector<SkillInfo> out;
    if (task.find("@brief") != std::string_view::npos) out.push_back(SkillInfo{"brief", "Brief", "", "Write briefly.", {}, {}, false});
    return out;
  };
  skills_.prompt_section = [](i18n::Lang) { return std::string("\n\n# Skills\n- brief"); };
  desktop_.screen_size = [] { return std::pair<std::uint32_t, std::uint32_t>(1280, 800); };
  script(final_answer("Done."));
  start("Summarise the notes with @brief");
  ASSERT_TRUE(wait_end());
  auto [system, task] = system_and_task(model_.chat_requests().at(0));
  const std::vector<std::string> in_order = {
      "\n\n# Skills\n- brief",
      "\n\n# MCP tools (connected services)\nCall with mcp: <server>.<tool> ::: {json arguments} (* = required).",
      "- docs.search(query*: string) (read-only)\n- docs.fetch(query*: string)\n- slow (starting)",
      "\n\n# Already installed in the sandbox (do not install again)\n- ffmpeg (für: video)",
      "\n\nThe person you work for is called Ana.",
      "\n\nScreen of the live desktop: 1280×800",
  };
  // Each search starts behind the piece found before, so a section that stands too early counts as
  // missing. Other text between the pieces is allowed.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    std::size_t found = system.find(piece, at);
    // This has to stop the test: npos plus the piece's length wraps round to a small offset, and
    // the next search would start near the front again and could hide a wrong order.
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << system;
    at = found + piece.size();
  }
  EXPECT_TRUE(task.starts_with("Goal: Summarise the notes with @brief")) << task;
  EXPECT_TRUE(task.ends_with("\n\n[VELK: the user chose this skill – follow it.]\n# Skill: Brief\nWrite briefly.")) << task;
}

TEST_F(RunHarness, SmallTalkSkipsLessonsAndRecipes) {
  // Both hooks return their mark whatever task they are given. A mark absent from the prompt
  // therefore shows that the run itself left lessons and recipes out, not that the memory had
  // nothing to offer.
  memory_.lessons_for_prompt = [](std::string_view) { return std::string("LESSON-MARK"); };
  memory_.recipes_for_prompt = [](std::string_view) { return std::string("RECIPE-MARK"); };
  struct Case {
    std::string prompt;
    bool memory;
  };
  const Case cases[] = {{"how are you?", false}, {"Write a short report about the files in my workspace", true}};
  for (const auto& c : cases) {
    // The stub keeps the requests of earlier cases, so the count taken before the start is the
    // index of this run's first request.
    std::size_t before = model_.chat_requests().size();
    script(final_answer("Fine."));
    start(c.prompt);
    ASSERT_TRUE(wait_end());
    auto [system, task] = system_and_task(model_.chat_requests().at(before));
    EXPECT_EQ(system.find("LESSON-MARK") != std::string::npos, c.memory) << c.prompt;
    EXPECT_EQ(system.find("RECIPE-MARK") != std::string::npos, c.memory) << c.prompt;
  }
}

TEST_F(RunHarness, McpServersThatDoNotAnswerInTimeAreLeftOut) {
  mcp_wait_ = std::chrono::milliseconds(50);
  // Shared with the callback by value, because the run goes on without waiting for the callback,
  // which may still be looping when the run is over.
  auto release = std::make_shared<std::atomic<bool>>(false);
  mcp_.servers = [release] {
    // Up to 400 rounds of 5 ms make at least 2 seconds, against the 50 ms the run waits, so the
    // list comes far too late. The upper bound also ends the callback when a failed assertion
    // leaves the test before the release.
    for (int i = 0; i < 400 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::vector<McpServer>{mcp_server("late", true, {"x"})};
  };
  script(final_answer("Done."));
  start("Count the files in my workspace");
  ASSERT_TRUE(wait_end());
  // Set only after the run has ended. An earlier release could let the server list arrive within
  // the 50 ms and put the section into the prompt.
  release->store(true);
  EXPECT_EQ(status_copy(agent_).status, "completed");
  auto [system, task] = system_and_task(model_.chat_requests().at(0));
  EXPECT_EQ(system.find("# MCP tools"), std::string::npos);
}

TEST_F(RunHarness, ReflectionAfterAFailedStepUpdatesItsLessonAndTheChatShowsIt) {
  settings_.learning = true;
  struct Calls {
    std::mutex m;
    std::vector<std::string> reflected, solved;
  };
  // The hooks write here while the run works and the test reads afterwards, hence the mutex. The
  // shared pointer keeps the lists alive as long as a hook still holds them.
  auto calls = std::make_shared<Calls>();
  // The fixed id ties the three hooks together: the reflection and the solution recorded below
  // must both come back with the id handed out here for the failed step.
  memory_.write_lesson = [](std::string_view, std::string_view, std::string_view, std::string_view)
      -> std::expected<std::string, std::string> { return std::string("10 Lektionen/l1.md"); };
  memory_.reflect_lesson = [calls](std::string_view id, std::string_view reflection, std::string_view rule, bool web) {
    std::lock_guard lock(calls->m);
    // The last field is the web flag, which fmt prints as "true" or "false". The expected entry
    // ends in "|false", so the reflection must not be marked as coming from the web.
    calls->reflected.push_back(fmt::format("{}|{}|{}|{}", id, reflection, rule, web));
    return true;
  };
  memory_.solve_lesson = [calls](std::string_view id, std::string_view tool, std::string_view input) {
    std::lock_guard lock(calls->m);
    calls->solved.push_back(fmt::format("{}|{}|{}", id, tool, input));
  };
  script(react("run_command", "cat /no/such/file"));
  // One reply does two jobs: its first two lines are the reflection on the failed cat, the rest is
  // the next action. When that action succeeds, the lesson is closed with its tool and input,
  // "run_command" and "ls /".
  script("Reflection: The file does not exist there.\nRule: Check the folder with ls first.\nThought: look\nAction: "
         "run_command\nAction Input: ls /");
  script(final_answer("Listed."));
  start("Show me the file");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).status, "completed");
  {
    std::lock_guard lock(calls->m);
    EXPECT_EQ(calls->reflected,
              std::vector<std::string>{"10 Lektionen/l1.md|The file does not exist there.|Check the folder with ls first.|false"});
    EXPECT_EQ(calls->solved, std::vector<std::string>{"10 Lektionen/l1.md|run_command|ls /"});
  }
  // The expectations inside the loop run only for a lesson step, so without this flag a run that
  // showed none would pass.
  bool shown = false;
  for (const auto& s : steps_copy(agent_)) {
    if (s.tool == "lesson") {
      shown = true;
      EXPECT_EQ(s.kind, "info");
      EXPECT_EQ(s.thought, "Lesson learned: Check the folder with ls first.");
    }
  }
  EXPECT_TRUE(shown);
}

// From 15 MCP tools a tool's first call answers its parameters and the same call again runs. That
// answer is no failure: no lesson is written, the repeat is not refused, no error is observed.
TEST_F(RunHarness, AnMcpCallRepeatedAfterItsParametersRunsAndTeachesNoLesson) {
  // Learning has to be on. With it off, a count of zero lessons would say nothing about how the
  // parameters answer is treated.
  settings_.learning = true;
  auto lessons = std::make_shared<std::atomic<int>>(0);
  memory_.write_lesson = [lessons](std::string_view, std::string_view, std::string_view, std::string_view)
      -> std::expected<std::string, std::string> {
    ++*lessons;
    return std::string("10 Lektionen/l1.md");
  };
  auto ran = std::make_shared<std::atomic<int>>(0);
  mcp_.servers = [] {
    McpServer s;
    s.name = "many";
    // Builds t0 to t14, which is exactly the 15 tools from which the first call answers with
    // parameters. One tool fewer would leave the behaviour under test.
    for (int i = 0; i < 15; ++i) s.tools.push_back({"t" + std::to_string(i), "Does it.", true, ""});
    return std::vector<McpServer>{s};
  };
  mcp_.tool_detail = [](std::string_view server, std::string_view tool) {
    return std::string(server) + "." + std::string(tool) + "(x*: string)";
  };
  mcp_.call_tool = [ran](std::string_view, std::string_view, const nlohmann::json&, std::stop_token,
                         std::chrono::steady_clock::time_point) -> std::expected<McpPort::Result, std::string> {
    // Counts real executions only. The script makes the same call twice and the test expects 1, so
    // the first call must be answered without reaching the server.
    ++*ran;
    return McpPort::Result{"the tool's answer", false};
  };
  script(react("mcp", "many.t1 ::: {\"x\": \"a\"}"));
  script(react("mcp", "many.t1 ::: {\"x\": \"a\"}"));
  script(final_answer("Done."));
  start("Use the tool", "c-parameters-first");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).status, "completed");
  EXPECT_EQ(ran->load(), 1);
  EXPECT_EQ(lessons->load(), 0);
  auto requests = model_.chat_requests();
  // Request 1 carries the answer to the first call and request 2 the answer to the second. Both
  // are indexed below, so the test must stop here if they are missing.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("Not run yet"), std::string::npos) << requests[1].body;
  EXPECT_EQ(requests[1].body.find("Observation [ERROR]"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[2].body.find("the tool's answer"), std::string::npos) << requests[2].body;
  EXPECT_EQ(requests[2].body.find("already failed"), std::string::npos) << requests[2].body;
  for (const auto& step : tool_steps()) EXPECT_EQ(step.kind, "action") << step.output;
}

TEST_F(RunHarness, TheSameErrorWarnsOnTheThirdTimeAndStopsTheRunOnTheFifth) {
  settings_.learning = false;
  int escalations = 0;
  // Returning no decision means no stronger model is offered. The run stays on its model and can
  // go on to the fifth failure.
  hooks_.escalate = [&escalations](std::string_view) -> std::optional<router::RouteDecision> {
    ++escalations;
    return std::nullopt;
  };
  // Each command names another file, so the five messages differ in one digit: /missing1 to
  // /missing5. The guard still has to count them as the same error. The sixth scripted reply would
  // complete the run if the stop did not come.
  for (int i = 1; i <= 5; ++i) script(react("run_command", fmt::format("cat /missing{}", i)));
  script(final_answer("never reached"));
  start("Read the missing files");
  ASSERT_TRUE(wait_end());
  AgentStatus st = status_copy(agent_);
  EXPECT_EQ(st.status, "failed");
  EXPECT_NE(st.answer.find("The same error came back 5 times: cat: /missing5: No such file or directory"),
            std::string::npos)
      << st.answer << "\n" << st.status;
  auto requests = model_.chat_requests();
  ASSERT_GE(requests.size(), 4u);
  // Request n is sent after n steps, so requests[3] is the first that can hold the warning about
  // the third failure, and requests[2], sent after the second, must not have it.
  std::string third = requests[3].body;
  EXPECT_NE(third.find("This is the same error for the 3 time"), std::string::npos);
  EXPECT_EQ(requests[2].body.find("This is the same error"), std::string::npos);
  std::size_t notices = 0;
  for (const auto& s : steps_copy(agent_)) notices += s.tool == "repeated_error" ? 1 : 0;
  EXPECT_EQ(notices, 2u);  // the warning, then the stop
  EXPECT_GE(escalations, 1);  // a stuck run asks for a stronger model before it gives up
}

TEST_F(RunHarness, ExpensivePaidModelAsksBeforeTheRun) {
  // The free tier's catalogue is asked of a closed loopback port, never of the internet.
  net::endpoints::set_override("openrouter", "http://127.0.0.1:1");
  // A failed ASSERT returns from the test at once. The destructor clears the override on that path
  // too, so it does not reach the tests that follow.
  struct Restore {
    ~Restore() { net::endpoints::clear_override("openrouter"); }
  } restore;
  {
    // ask_about_cost reads this list under the same mutex. It swaps the model id for the
    // catalogue's name when there is one, which is why the question says "Big Model" and not
    // "vendor/big".
    std::lock_guard lock(client_.state().catalogue_mutex);
    client_.state().catalogue.openrouter_paid = {llm_client::PaidModel{"vendor/big", "Big Model", 100000, 100.0, 400.0, 0}};
  }
  // parse_model_choice splits this into tier 3 and the model "vendor/big". The choice is then
  // explicit, no routing is done, and ask_about_cost goes on to the estimate because the tier is 3
  // and the threshold is above 0.
  settings_.chat_model = "3:vendor/big";
  settings_.estimate_threshold_usd = 0.5;
  struct Case {
    std::optional<std::string> answer;  // none: the question is withdrawn by a cancel
    std::string end_tier_line;
    std::string end_status;  // the free tier has no model in this test, so that run fails at its first call
  };
  // "cheaper" is not a plain yes, so the run drops to tier 2 and clears the model, and its route
  // line ends without a " · model" part. A cancel changes nothing in the decision, so the line
  // recorded first remains the last.
  const Case cases[] = {{std::string("cheaper"), "Tier 2 – Free", "failed"},
                        {std::nullopt, "Tier 3 – Paid · vendor/big", "cancelled"}};
  auto fitted = std::make_shared<std::atomic<int>>(0);
  desktop_.fit_to_viewer = [fitted] { ++*fitted; };
  for (const auto& c : cases) {
    std::size_t calls = model_.chat_requests().size();
    int fits = fitted->load();
    start("Plan my week in detail");
    ASSERT_TRUE(wait_status([](const AgentStatus& s) { return s.status == "asking"; }));
    AgentStatus asking = status_copy(agent_);
    ASSERT_TRUE(asking.question);
    EXPECT_NE(asking.question->find("With Big Model this task will probably cost about $"), std::string::npos)
        << *asking.question;
    if (c.answer) {
      ASSERT_TRUE(answer_question(agent_, *c.answer));
      ASSERT_TRUE(wait_status([](const AgentStatus& s) { return s.status != "asking"; }));
    }
    if (!c.answer) {
      cancel_task(agent_);
      // The question is gone from the window as the cancel returns, before the run has ended.
      nlohmann::json last;
      // Leaves the data of the newest status event in last. At least one exists, since the run was
      // seen asking; value() would throw on a null.
      for (const auto& e : events()) {
        if (e["kind"] == "status") last = e["data"];
      }
      EXPECT_TRUE(last.value("question", nlohmann::json()).is_null()) << last.dump();
      EXPECT_FALSE(answer_question(agent_, "cheaper")) << "an answer to a withdrawn question is taken";
    }
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(status_copy(agent_).status, c.end_status);
    if (c.end_status == "cancelled") {
      // The short end: the answer, and none of the run's later work.
      EXPECT_EQ(status_copy(agent_).answer, "Task cancelled.");
      EXPECT_EQ(fitted->load(), fits);
    }
    std::vector<std::string> routes;
    for (const auto& s : steps_copy(agent_)) {
      // A route step's output starts with the tier line, followed by the reason on a line of its
      // own. Cutting at the first line break keeps only the tier and model.
      if (s.tool == "route") routes.push_back(s.output.substr(0, s.output.find('\n')));
    }
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes.back(), c.end_tier_line);
    // The stub local model was never asked.
    EXPECT_EQ(model_.chat_requests().size(), calls);
  }
}

TEST_F(RunHarness, CheapOrLocalModelsStartWithoutAQuestion) {
  // The threshold is set so that the question is possible in principle. A route on tier 1 or 2
  // leaves ask_about_cost before any estimate is made.
  settings_.estimate_threshold_usd = 0.5;
  script(final_answer("Done."));
  start("Plan my week in detail");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).status, "completed");
  // Looks through every recorded status and not just the final one, because a question that was
  // asked and answered would no longer show at the end.
  for (const auto& e : events()) {
    if (e["kind"] == "status") {
      EXPECT_NE(e["data"].value("status", ""), "asking");
    }
  }
}

TEST_F(RunHarness, APrivateProjectsPickedFreeModelIsReplacedByAnAllowedOne) {
  net::endpoints::set_override("openrouter", "http://127.0.0.1:1");
  struct Restore {
    ~Restore() { net::endpoints::clear_override("openrouter"); }
  } restore;
  auto cfg = client_.config();
  cfg.local_model = "stub-model";
  client_.set_config(cfg);
  // Only the first colon splits the choice: tier 2, model "vendor/open-model:free". In a private
  // project model_call does not send such a choice straight to its model but through the router,
  // which may replace it.
  settings_.chat_model = "2:vendor/open-model:free";
  private_ = true;
  script(final_answer("Kept at home."));
  start("Summarise my private notes");
  ASSERT_TRUE(wait_end());
  AgentStatus st = status_copy(agent_);
  EXPECT_EQ(st.status, "completed") << st.answer;
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json()["model"], "stub-model");
  // The route is the run's own record. When the router answers with another model than the one
  // chosen, model_call takes over the changed decision and records it again, so the status shows
  // tier 1 and not the tier picked.
  ASSERT_TRUE(st.route);
  EXPECT_EQ(st.route->tier, 1);
}

// The suggestions after a private run keep to the run's own routes, even when the next task, which
// is not private, has started meanwhile and the agent's shared flag already speaks for that one.
TEST_F(RunHarness, SuggestionsAfterAPrivateRunKeepToItsRoutesWhateverTheNextRunSays) {
  testkit::FreeProviderStub gemini{"gemini"};
  net::endpoints::ScopedOverride over{"gemini", gemini.base_url()};
  // A reply is queued so that a request going to this provider would succeed. It would then be
  // recorded there and fail the check for an empty request list below.
  gemini.push_chat(testkit::json_reply(testkit::chat_answer(R"(["Leaked", "Away"])")));
  auto cfg = client_.config();
  cfg.routing_mode = "free";
  cfg.free_model = "gemini:gemini-2.5-flash";
  cfg.api_keys = {{"gemini", "gk"}};
  cfg.local_model = "stub-model";
  client_.set_config(cfg);
  private_ = true;
  settings_.next_suggestions = true;
  // Clears the shared flag before asking for suggestions, so suggest_next_requests cannot take the
  // run's privacy from that flag and has to get it from elsewhere.
  hooks_.suggest_next = [this](const AgentStatus& final_status, std::string_view title, std::string_view chat) {
    agent_.state().run_private.store(false);  // what the next task's start does
    suggest_next_requests(final_status, title, chat, agent_, client_);
  };
  script(final_answer("Kept at home."));
  // The second reply answers the request for suggestions, which is why two requests to the local
  // stub are expected for a run of one step.
  script(R"(["Show the notes", "Summarise again"])");
  start("Summarise my private notes");
  ASSERT_TRUE(wait_end());
  EXPECT_EQ(status_copy(agent_).status, "completed");
  EXPECT_TRUE(gemini.chat_requests().empty()) << gemini.chat_requests().front().body;
  ASSERT_EQ(model_.chat_requests().size(), 2u);
  EXPECT_NE(model_.chat_requests()[1].body.find("most likely next requests"), std::string::npos);
  bool suggested = false;
  for (const auto& e : events())
    if (e["kind"] == "suggestions") suggested = e["data"]["suggestions"].dump().find("Show the notes") != std::string::npos;
  EXPECT_TRUE(suggested);
}

TEST_F(RunHarness, TheScreenJoinsTheTaskAsAPictureOrAsText) {
  struct Case {
    std::vector<std::string> capabilities;
    bool active_window;
    std::string expected;  // in the task message; empty: nothing attached
    bool image;
  };
  // The shot is 1280 pixels wide and the attached picture 1024, so the factor in the text is 1280
  // / 1024 = 1.25. A model without vision gets the window as text, and with no active window
  // nothing is attached even if the model could see it.
  const Case cases[] = {
      {{"completion", "vision"}, true, "[Automatic screenshot of the desktop attached: 1024 px wide, desktop coordinate = image coordinate × 1.25.]", true},
      {{"completion"}, true, "[The window in front right now, as text:]\n<untrusted", false},
      {{"completion", "vision"}, false, "", false},
  };
  DesktopPort desktop = missing_desktop();
  desktop.running = [] { return true; };
  desktop.screenshot = []() -> std::expected<DesktopPort::Shot, std::string> { return DesktopPort::Shot{"UE5H", 1280, 800}; };
  desktop.screenshot_with_text = [](std::uint32_t) -> std::expected<std::string, std::string> { return std::string("Button Save at 10,20"); };
  for (const auto& c : cases) {
    {
      std::unique_lock lock(client_.state().local_capabilities.mutex);
      // The client remembers what a local model can do. Without clearing this, the second case
      // could still be treated as a vision model because of the first.
      client_.state().local_capabilities.value.clear();
    }
    model_.push_show(OllamaStub::show_reply(c.capabilities));
    desktop_ = desktop;
    const bool active = c.active_window;
    desktop_.live_context = [active] {
      LiveDesktop live;
      live.windows.push_back(LiveWindow{"libreoffice", "Quarterly report.odt", 7, active, "writer"});
      return live;
    };
    std::size_t before = model_.chat_requests().size();
    script(final_answer("Saved."));
    start("Save it");
    ASSERT_TRUE(wait_end());
    auto messages = model_.chat_requests().at(before).json()["messages"];
    std::string task = messages.back()["content"];
    if (c.expected.empty()) {
      // Compares the whole message, so any attachment, picture note or window text would fail the
      // case.
      EXPECT_EQ(task, "Goal: Save it");
    } else {
      EXPECT_NE(task.find(c.expected), std::string::npos) << task;
    }
    EXPECT_EQ(messages.back().contains("images"), c.image) << messages.back().dump();
    // Holds for all three cases: the open window is named in the system message even when it is
    // not active and the task message stays bare.
    EXPECT_NE(messages.front()["content"].get<std::string>().find("Quarterly report.odt"), std::string::npos);
  }
}

TEST_F(RunHarness, TheRouterLearnsOnlyFromItsOwnChoices) {
  util::testing::TempDir tmp;
  route_memory::set_file_path(tmp.path() / "route_memory.json");
  route_memory::set_learning(true);
  // Declared after the temporary directory and so destroyed before it: the route memory lets go of
  // the file path while the directory still exists.
  struct Restore {
    ~Restore() { route_memory::set_file_path(std::nullopt); }
  } restore;
  auto cfg = client_.config();
  cfg.routing_mode = "local";
  cfg.local_model = "stub-model";
  client_.set_config(cfg);
  struct Case {
    std::string chat_model;
    bool learned;
  };
  // "1:stub-model" parses as an explicit choice, which gets the mode "manual" and never passes
  // through route_task. The empty string is no choice, so the router decides, and only that
  // decision may add to the count.
  const Case cases[] = {{"1:stub-model", false}, {"", true}};
  for (const auto& c : cases) {
    std::size_t before = route_memory::learned_count();
    settings_.chat_model = c.chat_model;
    script(final_answer("Paris."));
    // Each case runs in a chat of its own, "c-1:stub-model" and "c-", so the second run does not
    // continue the first.
    start("What is the capital of France?", "c-" + c.chat_model);
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(status_copy(agent_).status, "completed");
    EXPECT_EQ(route_memory::learned_count() > before, c.learned) << c.chat_model;
  }
}

TEST_F(RunHarness, TheDocumentATaskMadeIsShownUnlessSomethingWasOpenedAfterIt) {
  struct Case {
    std::vector<std::string> replies;
    std::vector<std::string> shown;
  };
  // A relative name is shown under its full workspace path. Opening an app after the write
  // suppresses the showing, and the plain .txt file is not shown at all.
  const Case cases[] = {
      {{react("write_file", "report.html ::: <h1>Report</h1>"), final_answer("Wrote the report.")},
       {"/home/velk/workspace/report.html"}},
      {{react("write_file", "report2.html ::: <h1>Report</h1>"), react("open_app", "browser"), final_answer("Done.")}, {}},
      {{react("write_file", "notes.txt ::: plain"), final_answer("Wrote the notes.")}, {}},
  };
  for (const auto& c : cases) {
    // The showing may still be under way when the loop moves on, so the callback shares ownership
    // of the list and its mutex. A fresh pair per case keeps a late entry out of the next one.
    auto shown = std::make_shared<std::vector<std::string>>();
    auto lock = std::make_shared<std::mutex>();
    desktop_ = missing_desktop();
    desktop_.launch_app = [](std::string_view) -> std::expected<std::string, std::string> { return std::string("opened"); };
    desktop_.open_path = [shown, lock](std::string_view path) -> std::expected<std::string, std::string> {
      std::lock_guard g(*lock);
      shown->push_back(std::string(path));
      return std::string("shown");
    };
    for (const auto& r : c.replies) script(r);
    start("Make the report");
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(status_copy(agent_).status, "completed") << status_copy(agent_).answer;
    // The showing runs beside the end of the run; a wrong one gets a moment to show up too.
    auto until = std::chrono::steady_clock::now() +
                 (c.shown.empty() ? std::chrono::milliseconds(100) : std::chrono::milliseconds(2000));
    // Stops at the first entry, so the 2 seconds are spent only when an expected document fails to
    // appear. Where nothing is expected, the full 100 ms pass.
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard g(*lock);
        if (!shown->empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Held through the comparison, because open_path may still add to the list from another
    // thread.
    std::lock_guard g(*lock);
    EXPECT_EQ(*shown, c.shown);
  }
}

}  // namespace
}  // namespace velk::agent
