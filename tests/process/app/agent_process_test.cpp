// The chat agent in the running program: build/velk headless in a home of its own, a scripted
// model on loopback, tasks started and controlled over the bridge, events read from the stream.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process/stub_model_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class AgentProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-agent")); }

  std::optional<Page> start(pid_t& pid) { return start_on_stub(pid); }

  // The agent events of the stream, in order, as {kind, data}.
  static std::vector<json> agent_events(const std::string& stream) { return testing::stream_events(stream, "agent-event"); }

  static json state(const Page& page) { return testing::invoke(page, "get_agent_state"); }

  // Where the sandbox's /home/velk lies in the test's home.
  std::filesystem::path sandbox_file(const std::string& rel) const {
    return home_ / ".velk" / "sandbox" / "home" / "velk" / rel;
  }

  bool wait_for_status(const Page& page, const std::string& word, std::chrono::milliseconds limit = 30s) {
    return testing::wait_until([&] { return state(page)["status"] == word; }, limit, 20ms);
  }
};

// The recall tool looks at the vault as it is now: a note the same task stored a step before is
// found, though the task read the vault at its start.
TEST_F(AgentProcess, RecallFindsWhatTheSameTaskRememberedMomentsBefore) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  script(react("remember", "Der Drucker im Flur heißt hp-flur-7 und druckt nur schwarz-weiß."));
  script(react("recall", "drucker flur"));
  script("Thought: done\nFinal Answer: The printer is hp-flur-7.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Note the printer's name and look it up"}, {"chat", "c-recall"}});
  ASSERT_TRUE(testing::wait_until([&] {
    if (state(*page)["status"] == "asking") testing::answer_open_question(*page, "ja");
    return state(*page)["status"] == "completed";
  }, 60s)) << state(*page).dump() << testing::invoke(*page, "get_agent_steps").dump();
  json recalled;
  for (const auto& st : testing::invoke(*page, "get_agent_steps"))
    if (st.value("tool", "") == "recall") recalled = st;
  ASSERT_TRUE(recalled.is_object()) << testing::invoke(*page, "get_agent_steps").dump();
  EXPECT_NE(recalled.value("output", "").find("hp-flur-7"), std::string::npos) << recalled.dump();
}

// Beside a failed step's error the agent sees at most three of the lessons that fit it, however
// many the vault holds.
TEST_F(AgentProcess, AFailedStepShowsAtMostThreeFittingLessons) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    testing::invoke(*page, "write_memory_note",
                    {{"id", "10 Lektionen/frobnicate " + n + ".md"},
                     {"content", "---\ntype: lektion\nstatus: offen\n---\n# frobnicate command " + n +
                                     "\n\n## Was ich falsch gemacht habe\nfrobnicate command not found, way " + n +
                                     "\n\n## Regel\nInstall frobnicate first (" + n + ").\n"}});
  }
  script(react("run_command", "frobnicate --now"));
  script("Thought: done\nFinal Answer: It is not installed.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Run the tool"}, {"chat", "c-lessons"}});
  ASSERT_TRUE(testing::wait_until([&] {
    if (state(*page)["status"] == "asking") testing::answer_open_question(*page, "ja");
    return state(*page)["status"] == "completed";
  }, 60s)) << state(*page).dump() << testing::invoke(*page, "get_agent_steps").dump();
  // The request after the failed step: its last message is the step's observation.
  const auto requests = model_.chat_requests();
  ASSERT_GE(requests.size(), 2u);
  std::string observation;
  for (const auto& m : requests[1].json().value("messages", json::array()))
    if (m.value("role", "") == "user" && m["content"].is_string()) observation = m["content"].get<std::string>();
  const auto at = observation.find("From your memory about similar errors:");
  ASSERT_NE(at, std::string::npos) << observation;
  std::size_t shown = 0;
  for (auto p = observation.find("\n  Falsch: ", at); p != std::string::npos; p = observation.find("\n  Falsch: ", p + 1))
    ++shown;
  EXPECT_EQ(shown, 3u) << observation.substr(at);
}

TEST_F(AgentProcess, ATaskRunsItsStepsStreamsEventsInOrderAndIsRecorded) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  script(react("run_command", "printf 'made by velk' > proc.txt"));
  script(react("read_file", "proc.txt"));
  script("Thought: done\nFinal Answer: Wrote **proc.txt**.");
  json started = testing::invoke(*page, "start_agent_task",
                                 {{"prompt", "  Write proc.txt and read it  "}, {"chat", "c-proc"}, {"history", json::array()}});
  EXPECT_TRUE(started.is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  json s = state(*page);
  EXPECT_EQ(s["task"], "Write proc.txt and read it");
  EXPECT_EQ(s["answer"], "Wrote **proc.txt**.");
  EXPECT_EQ(s["chat"], "c-proc");
  EXPECT_EQ(s["model"], "stub-model");

  json steps = testing::invoke(*page, "get_agent_steps");
  std::vector<std::string> tools;
  for (const auto& st : steps) {
    EXPECT_FALSE(st.contains("run"));
    tools.push_back(st["tool"]);
  }
  ASSERT_EQ(tools, (std::vector<std::string>{"route", "run_command", "read_file", "final_answer"}));
  // The shell step ran in the sandbox and the file is in /home/velk.
  EXPECT_TRUE(steps[1]["ok"]) << steps[1].dump();
  EXPECT_EQ(steps[1]["output"], "exit code: 0");
  EXPECT_EQ(steps[2]["output"], "made by velk");
  EXPECT_EQ(testing::read_file(sandbox_file("workspace/proc.txt")), "made by velk");
  EXPECT_EQ(s["undo_files"], 1);

  // The window's stream saw the run in order: status, begin, step, ..., answer, the end status.
  ASSERT_TRUE(testing::wait_until([&] { return events.seen("\"completed\""); }, 10s));
  events.stop();
  std::vector<json> evs = agent_events(events.received());
  std::vector<std::string> kinds;
  for (const auto& e : evs) kinds.push_back(e["kind"]);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "status");
  EXPECT_EQ(evs.front()["data"]["status"], "running");
  auto first = [&](const std::string& k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  EXPECT_LT(first("begin"), first("answer"));
  EXPECT_LT(first("step"), first("answer"));
  EXPECT_EQ(kinds.back(), "status");
  EXPECT_EQ(evs.back()["data"]["status"], "completed");
  for (const auto& e : evs) {
    if (e["kind"] == "step") {
      EXPECT_EQ(e["data"]["run"], s["run"]);
    }
  }

  // The chat as the window stores it, the activity entry and the model's prompt.
  json chat = {{"id", "c-proc"},
               {"title", "Write proc.txt"},
               {"updated", 5},
               {"turns", json::array({{{"prompt", "Write proc.txt and read it"}, {"answer", s["answer"]}}})}};
  testing::invoke(*page, "save_chat", {{"chat", chat}});
  json listed = testing::invoke(*page, "list_chats");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["turns"][0]["answer"], "Wrote **proc.txt**.");
  // The task's wrapper records the activity entry after the run has published its end.
  json activity;
  ASSERT_TRUE(testing::wait_until([&] {
    activity = testing::invoke(*page, "activity_since", {{"since", 0}});
    return activity["entries"].size() >= 1u;
  }, 10s));
  EXPECT_EQ(activity["entries"][0]["kind"], "task");
  EXPECT_EQ(activity["entries"][0]["status"], "completed");
  EXPECT_EQ(activity["entries"][0]["chat"], "c-proc");
  ASSERT_EQ(model_.chat_requests().size(), 3u);
  EXPECT_NE(model_.chat_requests()[0].body.find("Goal: Write proc.txt and read it"), std::string::npos);

  // The task note in the memory vault (the default vault in the home's Documents).
  std::string note_id = s["task_note"];
  ASSERT_TRUE(note_id.starts_with("20 Aufgaben/")) << note_id;
  std::string note = testing::read_file(home_ / "Documents" / "VELK Memory" / note_id);
  EXPECT_NE(note.find("Write proc.txt and read it"), std::string::npos) << note;

  // Undo removes the file the task created; a second undo finds nothing.
  EXPECT_EQ(testing::invoke(*page, "undo_last_task"), 1);
  EXPECT_FALSE(std::filesystem::exists(sandbox_file("workspace/proc.txt")));
  EXPECT_EQ(testing::invoke(*page, "undo_last_task", json::object(), 422)["error"], "There is nothing to undo.");

  // Refusals: an empty prompt, an unknown project, no open question, an empty or untimely note.
  EXPECT_EQ(testing::invoke(*page, "start_agent_task", {{"prompt", "  \n "}}, 422)["error"], "The message is empty.");
  EXPECT_EQ(testing::invoke(*page, "start_agent_task", {{"prompt", "x"}, {"projectId", "nope"}}, 422)["error"],
            "The project was not found.");
  EXPECT_EQ(testing::invoke(*page, "answer_agent_question", {{"answer", "ja"}}, 422)["error"],
            "The AI has no open question right now.");
  EXPECT_EQ(testing::invoke(*page, "steer_task", {{"text", " "}}, 422)["error"], "empty note");
  EXPECT_EQ(testing::invoke(*page, "steer_task", {{"text", "faster"}}, 422)["error"], "No task is running.");
}

TEST_F(AgentProcess, PauseSteerCancelAndTheEmergencyStopMidRun) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  // The model answers slowly, so the run is mid-call when it is controlled.
  testkit::Reply slow = testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "echo step")));
  slow.head_delay = 400ms;
  model_.push_chat(slow);
  testing::invoke(*page, "start_agent_task", {{"prompt", "keep going"}, {"chat", "c-ctl"}});
  ASSERT_TRUE(wait_for_status(*page, "running"));
  testing::invoke(*page, "pause_agent_task");
  EXPECT_EQ(state(*page)["status"], "paused");
  EXPECT_TRUE(testing::invoke(*page, "steer_task", {{"text", "use the short way"}}).is_null());
  std::size_t calls = model_.chat_requests().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(model_.chat_requests().size(), calls + 1);  // at most the call that was under way
  EXPECT_EQ(state(*page)["status"], "paused");
  testing::invoke(*page, "resume_agent_task");
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& r : model_.chat_requests()) {
      if (r.body.find("use the short way") != std::string::npos) return true;
    }
    return false;
  }, 20s));
  testing::invoke(*page, "cancel_agent_task");
  ASSERT_TRUE(wait_for_status(*page, "cancelled"));
  EXPECT_EQ(state(*page)["answer"], "Task cancelled.");

  // The emergency stop mid-run: the run started a process in the sandbox that outlives its step;
  // the stop cancels the task and ends that process.
  script(react("run_command", "nohup sleep 300 >/dev/null 2>&1 & echo $! > sleeper.pid"));
  model_.push_chat(slow);
  testing::invoke(*page, "start_agent_task", {{"prompt", "again"}, {"chat", "c-ctl"}});
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(sandbox_file("workspace/sleeper.pid")); }, 20s));
  ASSERT_EQ(state(*page)["status"], "running");
  json stopped = testing::invoke(*page, "emergency_stop");
  EXPECT_EQ(stopped["task"], true);
  EXPECT_EQ(stopped["code"], 0);
  EXPECT_GE(stopped["processes"].get<int>(), 1) << stopped.dump() << "\n" << read(log_path());
  ASSERT_TRUE(wait_for_status(*page, "cancelled"));
  json idle = testing::invoke(*page, "emergency_stop");
  EXPECT_EQ(idle["task"], false);
  EXPECT_EQ(idle["processes"], 0);  // nothing the agent started is left
}

TEST_F(AgentProcess, ADestructiveCommandAtCarefulWaitsForAYesAndANoRefusesIt) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"autonomy", "careful"}}}});
  script(react("run_command", "mkdir -p keepme && echo made"));
  script(react("run_command", "rm -rf keepme"));
  script(react("run_command", "ls -d keepme"));
  script("Thought: done\nFinal Answer: I left keepme alone.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "tidy up"}, {"chat", "c-careful"}});
  ASSERT_TRUE(wait_for_status(*page, "asking")) << state(*page).dump();
  json asking = state(*page);
  EXPECT_EQ(asking["question_kind"], "permission");
  EXPECT_NE(asking["question"].get<std::string>().find("rm -rf keepme"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
  EXPECT_TRUE(testing::invoke(*page, "answer_agent_question", {{"answer", " nein "}}).is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
  json steps = testing::invoke(*page, "get_agent_steps");
  ASSERT_GE(steps.size(), 4u);
  EXPECT_FALSE(steps[2]["ok"]);
  EXPECT_NE(steps[2]["output"].get<std::string>().find("The user declined this step"), std::string::npos);
  EXPECT_TRUE(steps[3]["ok"]);  // the run went on
}

// The confirmation rules of the running program read a line as bash runs it and judge its paths
// against the sandbox's files: cleaning a project's build folder runs unasked at "balanced", a
// line that deletes the workspace from a computed folder asks, and a "no" leaves it in place.
TEST_F(AgentProcess, DeletingTheWorkspaceFromAComputedFolderAsksAtBalanced) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"autonomy", "balanced"}}}});
  script(react("run_command", "mkdir -p proj/build keepme && touch proj/build/app.o && echo made"));
  script(react("run_command", "cd proj && rm -rf build/"));
  script(react("run_command", "cd \"$(dirname \"$PWD\")\" && rm -rf workspace"));
  script("Thought: done\nFinal Answer: I left the workspace alone.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "tidy up"}, {"chat", "c-balanced"}});
  ASSERT_TRUE(wait_for_status(*page, "asking")) << state(*page).dump();
  json asking = state(*page);
  EXPECT_NE(asking["question"].get<std::string>().find("rm -rf workspace"), std::string::npos) << asking.dump();
  EXPECT_FALSE(std::filesystem::exists(sandbox_file("workspace/proj/build"))) << "the build folder went unasked";
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
  EXPECT_TRUE(testing::invoke(*page, "answer_agent_question", {{"answer", "no"}}).is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
  json steps = testing::invoke(*page, "get_agent_steps");
  ASSERT_GE(steps.size(), 4u);  // the route's note first
  EXPECT_TRUE(steps[2]["ok"]) << steps.dump();
  EXPECT_FALSE(steps[3]["ok"]) << steps.dump();
}

// At "free" the running program asks before a line its reader does not fully understand, where
// the line does more than read: an eval whose cd moves the line out of the workspace.
TEST_F(AgentProcess, ALineTheReaderDoesNotUnderstandAsksAtFree) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"autonomy", "free"}}}});
  script(react("run_command", "mkdir -p keepme && echo made"));
  script(react("run_command", "eval 'cd ..' && rm -rf workspace/keepme"));
  script("Thought: done\nFinal Answer: I left keepme alone.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "tidy up"}, {"chat", "c-free"}});
  ASSERT_TRUE(testing::wait_until([&] {
    const json status = state(*page)["status"];
    return status == "asking" || status == "completed";
  }, 30s, 20ms)) << state(*page).dump();
  json asking = state(*page);
  ASSERT_EQ(asking["status"], "asking") << "the line ran unasked: " << asking.dump();
  EXPECT_NE(asking["question"].get<std::string>().find("rm -rf workspace/keepme"), std::string::npos) << asking.dump();
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
  EXPECT_TRUE(testing::invoke(*page, "answer_agent_question", {{"answer", "no"}}).is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  EXPECT_TRUE(std::filesystem::exists(sandbox_file("workspace/keepme")));
}

// The answer checks in the running program: a side question answers while the run goes on, the
// verification cycle takes stock with velk_check in the sandbox and sends the broken file back,
// and the suggestions event follows the run.
TEST_F(AgentProcess, SideQuestionVerificationCycleAndSuggestions) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings",
                  {{"patch", {{"verification_cycles", 1}, {"next_suggestions", true}, {"local_model", "stub-model"}, {"routing_mode", "local"}}}});
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  testkit::Reply slow = testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "printf 'x = (\\n' > bad.py")));
  slow.head_delay = 1500ms;
  model_.push_chat(slow);
  script("Thought: the user asks\nFinal Answer: I am writing bad.py first.");
  script(react("run_command", "ls"));
  script(react("run_command", "echo ready"));
  script("Thought: done\nFinal Answer: ~/workspace/bad.py is written.");
  script(react("run_command", "printf 'x = 1\\n' > bad.py"));
  script(react("run_command", "python3 bad.py"));
  script("Thought: tested\nVerification: PASSED – python3 bad.py ran without error\nFinal Answer: Done, bad.py runs.");
  script(R"(["Run it again", "Explain the fix"])");

  testing::invoke(*page, "start_agent_task", {{"prompt", "Write bad.py with x = 1"}, {"chat", "c-checks"}});
  ASSERT_TRUE(testing::wait_until([&] { return model_.chat_requests().size() == 1; }, 20s));
  json side = testing::invoke(*page, "side_question", {{"text", " what are you doing? "}});
  EXPECT_EQ(side, "I am writing bad.py first.");
  EXPECT_TRUE(state(*page)["status"] == "running");  // the run went on meanwhile
  EXPECT_EQ(testing::invoke(*page, "side_question", {{"text", "  "}}, 422)["error"], "empty question");

  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  json s = state(*page);
  EXPECT_EQ(s["answer"], "Done, bad.py runs.");
  EXPECT_EQ(s["verification"]["state"], "passed");
  auto requests = model_.chat_requests();
  ASSERT_GE(requests.size(), 8u);
  EXPECT_EQ(requests[1].body.find("Goal: Write bad.py") != std::string::npos, true);  // the side question saw the run
  EXPECT_NE(requests[5].body.find("bad.py: syntax error"), std::string::npos) << requests[5].body;
  // The side question never entered the run's conversation.
  EXPECT_EQ(requests[5].body.find("what are you doing?"), std::string::npos);

  json steps = testing::invoke(*page, "get_agent_steps");
  bool stocktaken = false;
  for (const auto& st : steps) stocktaken = stocktaken || (st["tool"] == "auto_check" && st["ok"] == false);
  EXPECT_TRUE(stocktaken) << steps.dump();

  ASSERT_TRUE(testing::wait_until([&] { return events.seen("\"suggestions\""); }, 20s));
  events.stop();
  json suggestions;
  for (const auto& e : agent_events(events.received())) {
    if (e["kind"] == "suggestions") suggestions = e["data"];
  }
  EXPECT_EQ(suggestions["chat"], "c-checks");
  EXPECT_EQ(suggestions["run"], s["run"]);
  EXPECT_EQ(suggestions["suggestions"], json::array({"Show me the changes", "Run it again", "Explain the fix"}))
      << testing::read_file(log_path());
}

// The step limit while a final answer is being checked: the user still gets that answer, with the
// limit quoted below it, and the check is left unconfirmed with its reason, in the status and in
// the task's note in the memory vault.
TEST_F(AgentProcess, TheStepLimitDuringACheckKeepsTheAnswerAndLeavesTheCheckUnconfirmed) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"verification_cycles", 1}, {"max_steps", 4}, {"local_model", "stub-model"},
                                                     {"routing_mode", "local"}}}});
  script(react("run_command", "echo one"));
  script(react("run_command", "echo two"));
  script(react("run_command", "echo three"));
  script("Thought: done\nFinal Answer: Three echoes ran.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Echo three words"}, {"chat", "c-limit"}});
  ASSERT_TRUE(wait_for_status(*page, "failed")) << state(*page).dump();
  json s = state(*page);
  const std::string answer = s["answer"];
  EXPECT_TRUE(answer.starts_with("Three echoes ran.\n\n> I reached the step limit of 4 before the goal was fully "
                                 "completed.\n> \n> Last state: "))
      << answer;
  EXPECT_NE(answer.find("\n> You can raise the limit under Settings → Agent"), std::string::npos) << answer;
  EXPECT_EQ(s["verification"]["state"], "unconfirmed") << s.dump();
  EXPECT_EQ(s["verification"]["note"], "The step limit was reached before the check was finished.");
  EXPECT_EQ(s["verification"]["cycle"], 1);
  // The task note's check line names the cycle and the limit.
  std::string note_id = s["task_note"];
  std::string note;
  ASSERT_TRUE(testing::wait_until([&] {
    note = testing::read_file(home_ / "Documents" / "VELK Memory" / note_id);
    return note.find("Not confirmed (check 1): I reached the step limit of 4") != std::string::npos;
  }, 10s)) << note;
}

// A model that keeps answering with a tool that does not exist: without a stronger model the run
// fails, and the user reads what the model last wrote as prose, without its think block and its
// tool lines.
TEST_F(AgentProcess, AModelThatKeepsBreakingTheFormatFailsWithItsLastWordsAsProse) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"local_model", "stub-model"}, {"routing_mode", "local"}}}});
  for (int i = 0; i < 4; ++i) {
    script("<think>which tool was it again</think>Thought: I will weigh the parcel.\nAction: parcel_scale\nAction Input: "
           "box " + std::to_string(i));
  }
  testing::invoke(*page, "start_agent_task", {{"prompt", "Weigh the parcel"}, {"chat", "c-format"}});
  ASSERT_TRUE(wait_for_status(*page, "failed")) << state(*page).dump();
  EXPECT_EQ(state(*page)["answer"], "The model did not answer in the expected format.\n\nI will weigh the parcel.");
  EXPECT_EQ(model_.chat_requests().size(), 4u);
}

// A picture of one pixel, as the window hands one over (a data address of a PNG).
constexpr const char* kPixelPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The user message that last reached the model in `body`.
json last_user_message(const std::string& body) {
  json messages = json::parse(body).value("messages", json::array());
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->value("role", "") == "user") return *it;
  }
  return json::object();
}

// A picture the user put into the message goes with the task to a model that sees pictures, and
// the model is told that it is the user's.
TEST_F(AgentProcess, APictureInTheMessageReachesAModelThatSeesIt) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  model_.push_show(testkit::OllamaStub::show_reply({"completion", "vision"}));
  script("Thought: I see it\nFinal Answer: A single pixel.");
  EXPECT_TRUE(testing::invoke(*page, "start_agent_task",
                              {{"prompt", "What is in this picture?"},
                               {"chat", "c-picture"},
                               {"image", std::string("data:image/png;base64,") + kPixelPng}})
                  .is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  EXPECT_EQ(state(*page)["answer"], "A single pixel.");
  ASSERT_EQ(model_.chat_requests().size(), 1u);
  json task = last_user_message(model_.chat_requests()[0].body);
  EXPECT_NE(task.value("content", "").find("Goal: What is in this picture?\n\n[The user attached a picture to this "
                                            "message.]"),
            std::string::npos)
      << task.dump();
  EXPECT_EQ(task["images"], json::array({kPixelPng})) << task.dump();
  // Nothing in the steps says the picture stayed behind.
  for (const auto& st : testing::invoke(*page, "get_agent_steps")) EXPECT_NE(st["tool"], "picture_dropped") << st.dump();
}

// A model that does not see pictures never gets the picture nor a word about it, and the chat
// says which model did not see it; a text that is no picture is refused before anything starts.
TEST_F(AgentProcess, APictureAModelCannotSeeStaysBehindAndAnUnreadableOneIsRefused) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  model_.push_show(testkit::OllamaStub::show_reply({"completion"}));
  EXPECT_EQ(testing::invoke(*page, "start_agent_task",
                            {{"prompt", "What is in this picture?"}, {"chat", "c-picture"}, {"image", "data:image/png;base64,bm90IGEgcGljdHVyZQ=="}},
                            422)["error"],
            "The picture cannot be read (PNG, JPEG, WebP or GIF).");
  EXPECT_EQ(state(*page)["status"], "idle");
  EXPECT_TRUE(model_.chat_requests().empty());

  script("Thought: no picture\nFinal Answer: I cannot see any picture.");
  EXPECT_TRUE(testing::invoke(*page, "start_agent_task",
                              {{"prompt", "What is in this picture?"}, {"chat", "c-picture"}, {"image", kPixelPng}})
                  .is_null());
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  ASSERT_EQ(model_.chat_requests().size(), 1u);
  json task = last_user_message(model_.chat_requests()[0].body);
  EXPECT_FALSE(task.contains("images")) << task.dump();
  EXPECT_EQ(task.value("content", "").find("attached a picture"), std::string::npos) << task.dump();
  json dropped;
  for (const auto& st : testing::invoke(*page, "get_agent_steps")) {
    if (st["tool"] == "picture_dropped") dropped = st;
  }
  ASSERT_TRUE(dropped.is_object());
  EXPECT_EQ(dropped["kind"], "info");
  EXPECT_EQ(dropped["ok"], false);
  EXPECT_EQ(dropped["output"], "The picture was not sent: stub-model does not see pictures.");
}

// The project's own check recipes (the note the window's "verify_setup" creates in the project's
// vault) run in the sandbox when a verification cycle begins; a red one has to be explained.
TEST_F(AgentProcess, TheVerificationRunsTheProjectsCheckRecipes) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  testing::invoke(*page, "set_settings", {{"patch", {{"verification_cycles", 1}}}});
  json note = testing::invoke(*page, "verify_setup", {{"id", "default"}});
  ASSERT_TRUE(note.is_object()) << note.dump();
  EXPECT_EQ(note["recipes"], 0);
  {
    std::ofstream out(note["path"].get<std::string>(), std::ios::app);
    out << "| marker | test -f /home/velk/workspace/marker.txt | | | exit0 | 30 |\n";
  }
  EXPECT_EQ(testing::invoke(*page, "verify_setup", {{"id", "default"}})["recipes"], 1);

  script(react("run_command", "rm -f marker.txt"));
  script(react("run_command", "echo two"));
  script(react("run_command", "echo three"));
  script("Thought: done\nFinal Answer: done");
  script(react("run_command", "echo tested"));
  script("Verification: PASSED – exception: marker does not apply because the deploy step writes it later\nFinal Answer: done");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Prepare the deploy"}, {"chat", "c-recipes"}});
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  EXPECT_EQ(state(*page)["verification"]["state"], "passed");

  json checks = json::array();
  for (const auto& st : testing::invoke(*page, "get_agent_steps"))
    if (st["tool"] == "verify_recipes") checks.push_back(st);
  ASSERT_EQ(checks.size(), 1u) << testing::invoke(*page, "get_agent_steps").dump();
  EXPECT_EQ(checks[0]["ok"], false);
  EXPECT_EQ(checks[0]["input"], "marker");
  EXPECT_EQ(checks[0]["output"].get<std::string>().rfind("✗ marker", 0), 0u) << checks[0].dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_NE(requests[4].body.find("# Verify recipes of the project (00 Kern/Prüfung.md, run by VELK just now)"),
            std::string::npos)
      << requests[4].body;
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// A failed step's lesson takes the model's reflection and rule in the project's vault, the window
// hears of it as a notice step, and the next task's prompt lists the lesson.
TEST_F(AgentProcess, AReflectionAfterAFailedStepImprovesTheLessonAndTheWindowSeesIt) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  EventReader events(*page, {{"X-Velk-Token", page->token}});
  ASSERT_TRUE(testing::wait_until([&] { return events.seen(": connected\n\n"); }));

  script(react("run_command", "cat /no/such/notes.txt"));
  script("Reflection: The notes are not in the root folder.\nRule: Look for notes in ~/Uploads before reading "
         "them.\nThought: answer\nFinal Answer: The notes file does not exist.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Read my notes file"}, {"chat", "c-lesson"}});
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();

  json lesson_step;
  for (const auto& st : testing::invoke(*page, "get_agent_steps")) {
    if (st["tool"] == "lesson") lesson_step = st;
  }
  ASSERT_FALSE(lesson_step.is_null());
  EXPECT_EQ(lesson_step["kind"], "info");
  EXPECT_EQ(lesson_step["thought"], "Lesson learned: Look for notes in ~/Uploads before reading them.");
  ASSERT_TRUE(testing::wait_until([&] { return events.seen("Lesson learned: Look for notes"); }, 10s));

  // The lesson note in the vault carries the reflection as its title and the rule.
  std::filesystem::path lessons = home_ / "Documents" / "VELK Memory" / "10 Lektionen";
  std::string note;
  for (const auto& f : std::filesystem::directory_iterator(lessons)) note = testing::read_file(f.path());
  EXPECT_NE(note.find("# The notes are not in the root folder."), std::string::npos) << note;
  EXPECT_NE(note.find("## Regel\nLook for notes in ~/Uploads before reading them."), std::string::npos) << note;

  // The next task that fits gets the lesson in its prompt.
  script("Thought: done\nFinal Answer: ok");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Read the notes file from my uploads"}, {"chat", "c-lesson2"}});
  ASSERT_TRUE(wait_for_status(*page, "completed")) << state(*page).dump();
  auto requests = model_.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("Look for notes in ~/Uploads before reading them."), std::string::npos);
  events.stop();
}

// The agent's zorv_install reaches the tool-set installer of the running program and waits for
// its outcome: here the real installer refuses a release whose digest nobody recorded, and the
// agent hears that reason, not that creative apps are missing from the build.
TEST_F(AgentProcess, TheAgentsAppInstallWaitsForTheToolSetInstaller) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page);
  script(react("zorv_install", "pixelzorv"));
  script("Thought: done\nFinal Answer: Tried.");
  testing::invoke(*page, "start_agent_task", {{"prompt", "Install the photo editor"}, {"chat", "c-zorv"}});
  ASSERT_TRUE(wait_for_status(*page, "completed", 120s)) << state(*page).dump();
  json install;
  for (const auto& st : testing::invoke(*page, "get_agent_steps")) {
    if (st["tool"] == "zorv_install") install = st;
  }
  ASSERT_FALSE(install.is_null()) << testing::invoke(*page, "get_agent_steps").dump();
  EXPECT_EQ(install["ok"], false);
  const std::string output = install.value("output", "");
  EXPECT_EQ(output.find("not available"), std::string::npos) << output;
  EXPECT_NE(output.find("zorv-photo: no verified package digest"), std::string::npos) << output;
  json tools = testing::invoke(*page, "get_tools_status");
  bool failed = false;
  for (const auto& item : tools["items"]) {
    if (item["id"] == "zorv-photo") failed = item["state"] != "installed" && !item["error"].get<std::string>().empty();
  }
  EXPECT_TRUE(failed) << tools.dump();
}

}  // namespace
}  // namespace velk::app
