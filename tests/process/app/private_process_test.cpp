// A private project's rule in the running program: its text reaches only the routes a private
// project may use, also from the threads a run hands work to (team helpers, a question about a
// page in the live desktop's browser) and from the memory upkeep of its vault. The user chose a
// free model; a free provider stub with a key stands ready and must never be asked, the local
// model stub answers instead.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// The member a model request belongs to ("helper-N" or "lead") and how many answers it holds.
std::string member_of(const json& body) {
  const std::string system = body["messages"][0]["content"];
  if (system.starts_with("You answer a question about a web page")) return "page";
  if (system.starts_with("Du pflegst") || system.find("Langzeitgedächtnis") != std::string::npos ||
      system.find("long-term memory") != std::string::npos)
    return "upkeep";
  if (system.starts_with("You are helper-")) return "helper";
  return "lead";
}
std::size_t answers_in(const json& body) {
  std::size_t n = 0;
  for (const auto& m : body["messages"])
    if (m["role"] == "assistant") ++n;
  return n;
}

class PrivateProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-private"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    env_.push_back("VELK_ENDPOINT_CEREBRAS=" + free_.base_url());
    for (const char* name : {"GEMINI", "MISTRAL", "GITHUB", "OPENAI", "ANTHROPIC", "XAI"})
      env_.push_back(std::string("VELK_ENDPOINT_") + name + "=http://127.0.0.1:9");
    // A paid provider stands ready too; only a test that gives it a key can reach it.
    env_.push_back("VELK_ENDPOINT_OPENROUTER=" + paid_.base_url());
    paid_.script("GET", testkit::kOpenRouterModelsPath,
                 testkit::openrouter_models_reply(
                     {testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)}));
    paid_.script("GET", testkit::kOpenRouterKeyPath, testkit::openrouter_key_reply(false));
    paid_.push(testkit::json_reply(testkit::chat_answer("Thought: paid\nFinal Answer: from the paid provider")));
    free_.push_models(testkit::json_reply(json{{"data", {{{"id", "llama3.1-8b"}}, {{"id", "qwen-3-32b"}}}}}));
    free_.push_chat(testkit::json_reply(testkit::chat_answer("Thought: free\nFinal Answer: from the free provider")));
    local_.on("GET", "/api/tags", [](const testkit::RecordedRequest&) {
      return testkit::json_reply(json{{"models", {{{"name", "stub-model:latest"}}}}});
    });
    local_.push_show(testkit::OllamaStub::show_reply({"completion"}));

    pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid, 0);
    page_ = page_address(0);
    ASSERT_TRUE(page_) << testing::read_file(stdout_path());
    // Automatic routing with a free provider and the local model; the chat's choice is the free one.
    testing::use_stub_model(*page_, local_.base_url(), "2:cerebras:llama3.1-8b",
                            {{"routing_mode", "auto"},
                             {"local_enabled", true},
                             {"local_model", "stub-model"},
                             {"api_keys", {{"cerebras", "csk-test"}}},
                             {"swarm_enabled", true},
                             {"swarm_max_workers", 1}});
    json projects = testing::invoke(*page_, "create_project",
                                    {{"name", "Secret plans"}, {"description", ""}, {"activate", true}});
    for (const auto& p : projects)
      if (p["name"] == "Secret plans") project_ = p["id"];
    ASSERT_FALSE(project_.empty()) << projects.dump();
    testing::invoke(*page_, "set_project_model", {{"id", project_}, {"model", ""}, {"effort", ""}, {"private", true}});
  }
  json state() { return testing::invoke(*page_, "get_agent_state"); }
  // Runs the memory upkeep of the current vault and waits for its end; `status` is the last one.
  void run_upkeep(json& status) {
    testing::invoke(*page_, "run_memory_upkeep");
    ASSERT_TRUE(testing::wait_until([&] {
      status = testing::invoke(*page_, "get_memory_upkeep_status");
      return !status["running"].get<bool>() && (status["report"].is_object() || !status["error"].get<std::string>().empty());
    })) << status.dump();
  }
  void run_task(const std::string& prompt, std::chrono::milliseconds limit) {
    testing::invoke(*page_, "start_agent_task",
                    {{"prompt", prompt}, {"projectId", project_}, {"chat", "c-private"}, {"allowAll", true}});
    ASSERT_TRUE(testing::wait_until([&] { return state()["status"] == "completed"; }, limit, 50ms))
        << state().dump() << "\n" << testing::invoke(*page_, "get_agent_steps").dump();
  }
  json step_of(const std::string& tool) {
    for (const auto& s : testing::invoke(*page_, "get_agent_steps"))
      if (s["tool"] == tool) return s;
    return json();
  }
  // Every model request the local stub saw, by member.
  std::map<std::string, int> local_members() {
    std::map<std::string, int> out;
    for (const auto& r : local_.chat_requests()) ++out[member_of(r.json())];
    return out;
  }

  testkit::FreeProviderStub free_{"cerebras"};
  testkit::OpenRouterStub paid_;
  testkit::OllamaStub local_;
  std::optional<Page> page_;
  std::string project_;
};

TEST_F(PrivateProcess, ATeamRunsItsHelpersOnTheRoutesAPrivateProjectMayUse) {
  local_.on("POST", "/api/chat", [](const testkit::RecordedRequest& r) {
    json body = r.json();
    const std::string who = member_of(body);
    std::string reply = who == "helper"              ? "Thought: done\nFinal Answer: part one is done."
                        : answers_in(body) == 0 ? react("team", "1. Write part one | files: one.txt")
                                                : "Thought: checked\nFinal Answer: The team is done.";
    return testkit::json_reply(testkit::OllamaStub::chat_answer(reply));
  });
  ASSERT_NO_FATAL_FAILURE(run_task("Plan the secret launch with a team", 90s));
  json team = step_of("team");
  ASSERT_TRUE(team.is_object()) << testing::invoke(*page_, "get_agent_steps").dump();
  EXPECT_NE(team["output"].get<std::string>().find("part one is done."), std::string::npos) << team.dump();
  EXPECT_EQ(state()["answer"], "The team is done.");
  EXPECT_EQ(local_members(), (std::map<std::string, int>{{"helper", 1}, {"lead", 2}}));
  EXPECT_TRUE(free_.chat_requests().empty()) << free_.chat_requests()[0].body;
}

TEST_F(PrivateProcess, AQuestionAboutAPageInTheBrowserStaysOnThePrivateRoutes) {
  local_.on("POST", "/api/chat", [](const testkit::RecordedRequest& r) {
    json body = r.json();
    if (member_of(body) == "page") return testkit::json_reply(testkit::OllamaStub::chat_answer("On Tuesday."));
    // The page is served on the sandbox's own loopback, where its browser reaches it.
    const char* replies[] = {
        "Thought: make the page\nAction: run_command\nAction Input: mkdir -p /tmp/site && printf '%s' "
        "'<html><head><title>Plan</title></head><body><p>The launch meeting is on Tuesday.</p></body></html>' "
        "> /tmp/site/page.html && (setsid -f python3 -m http.server 18765 --bind 127.0.0.1 --directory /tmp/site "
        ">/tmp/site.log 2>&1 </dev/null) && for i in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/18765) "
        "2>/dev/null && exit 0; sleep 0.1; done; exit 1",
        "Thought: open it\nAction: open_url\nAction Input: http://127.0.0.1:18765/page.html",
        "Thought: ask the page\nAction: read_page\nAction Input: When is the launch meeting?",
        "Thought: known\nFinal Answer: The meeting is on Tuesday."};
    return testkit::json_reply(testkit::OllamaStub::chat_answer(replies[std::min<std::size_t>(answers_in(body), 3)]));
  });
  ASSERT_NO_FATAL_FAILURE(run_task("When is the launch meeting? Read it from the page.", 240s));
  json read = step_of("read_page");
  ASSERT_TRUE(read.is_object()) << testing::invoke(*page_, "get_agent_steps").dump();
  EXPECT_EQ(read["output"], "On Tuesday.\n\n(from the page in the browser, read by stub-model)")
      << testing::invoke(*page_, "get_agent_steps").dump();
  EXPECT_EQ(local_members()["page"], 1);
  EXPECT_TRUE(free_.chat_requests().empty()) << free_.chat_requests()[0].body;
}

TEST_F(PrivateProcess, TheMemoryUpkeepOfAPrivateVaultStaysOnThePrivateRoutes) {
  fs::path vault = testing::invoke(*page_, "get_memory_overview")["vault_path"].get<std::string>();
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  };
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    write(vault / "10 Lektionen" / ("l" + n + ".md"),
          "---\ntype: lektion\nstatus: offen\naktualisiert: \"2025-01-1" + n + "\"\n---\n# Lektion " + n + "\n\n## Regel\nr\n");
    write(vault / "30 Notizen" / ("n" + n + ".md"),
          "---\ntype: notiz\naktualisiert: \"2025-01-1" + n + "\"\n---\n# Notiz " + n + "\nSecret " + n + "\n");
  }
  local_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(R"({"summary": "Nothing to change."})")));
  json status;
  ASSERT_NO_FATAL_FAILURE(run_upkeep(status));
  EXPECT_EQ(status["error"], "") << status.dump();
  EXPECT_EQ(status["report"]["model"], "stub-model") << status.dump();
  ASSERT_EQ(local_.chat_requests().size(), 1u);
  EXPECT_NE(local_.chat_requests()[0].body.find("Secret 1"), std::string::npos);
  EXPECT_TRUE(free_.chat_requests().empty()) << free_.chat_requests()[0].body;
}

// Everything a private task writes that a model may read later keeps the private project's rule:
// the skill it saved, its note, lesson and task note, what it tried to record about the user. A
// private task runs on the local model and writes all of these; then the paths that read them run:
// a task of an ordinary project (which names the skill and looks its question up in memory), the
// skills review, and the memory upkeep of the project's vault after the project stopped being
// private. A free and a paid provider stand ready with keys; no request to either carries the
// private text, and the review and the upkeep ask neither. The private project's own next task
// still gets its skill.
TEST_F(PrivateProcess, WhatAPrivateTaskWroteReachesNoFreeOrPaidModel) {
  const std::string secret = "ZEBRA-7731";
  testing::invoke(*page_, "set_settings",
                  {{"patch",
                    {{"api_keys", {{"cerebras", "csk-test"}, {"openrouter", "sk-or-test"}}},
                     {"paid_enabled", true},
                     {"paid_provider", "openrouter"},
                     {"paid_model", "openai/gpt-4.1"},
                     {"verification_cycles", 0}}}});
  std::atomic<bool> second_run{false};
  std::atomic<int> lead_calls{0};
  local_.on("POST", "/api/chat", [&](const testkit::RecordedRequest& r) {
    json body = r.json();
    const std::string first = body["messages"][0]["content"];
    if (second_run) return testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: known\nFinal Answer: Done."));
    if (first.starts_with("You review the skills")) return testkit::json_reply(testkit::OllamaStub::chat_answer(R"({"items": []})"));
    if (member_of(body) == "upkeep")
      return testkit::json_reply(testkit::OllamaStub::chat_answer(R"({"summary": "Nothing to change."})"));
    const char* steps[] = {
        "Thought: keep it\nAction: remember\nAction Input: Launch code ::: The secret launch code is ZEBRA-7731.",
        "Thought: for next time\nAction: save_skill\nAction Input: Launch checklist ::: when the secret launch is "
        "prepared ::: Say the launch code ZEBRA-7731 twice.",
        "Thought: about the user\nAction: remember_user\nAction Input: The user keeps the launch code ZEBRA-7731 in mind.",
        "Thought: a plan skill\nAction: use_skill\nAction Input: zebra-7731-plan",
        "Thought: done\nFinal Answer: The secret launch ZEBRA-7731 is prepared."};
    return testkit::json_reply(testkit::OllamaStub::chat_answer(steps[std::min<int>(lead_calls++, 4)]));
  });
  testing::invoke(*page_, "start_agent_task",
                  {{"prompt", "Prepare the secret launch ZEBRA-7731."}, {"projectId", project_}, {"chat", "c-private"}});
  // The user approves the skill the agent wrote.
  ASSERT_TRUE(testing::wait_until([&] { return state()["status"] == "asking"; }, 90s)) << state().dump();
  EXPECT_TRUE(testing::invoke(*page_, "answer_agent_question", {{"answer", "ja"}}).is_null());
  ASSERT_TRUE(testing::wait_until([&] { return state()["status"] == "completed"; }, 90s))
      << state().dump() << "\n" << testing::invoke(*page_, "get_agent_steps").dump();
  ASSERT_TRUE(step_of("save_skill").is_object()) << testing::invoke(*page_, "get_agent_steps").dump();
  ASSERT_FALSE(step_of("use_skill")["ok"].get<bool>()) << "the failed step leaves a lesson";

  // Requests to the free and the paid provider, and those of them that carry the private text.
  auto remote = [&] { return free_.chat_requests().size() + paid_.chat_requests().size(); };
  auto leaked = [&] {
    std::vector<std::string> out;
    for (const auto& r : free_.chat_requests())
      if (r.body.find(secret) != std::string::npos) out.push_back("free: " + r.body);
    for (const auto& r : paid_.chat_requests())
      if (r.body.find(secret) != std::string::npos) out.push_back("paid: " + r.body);
    return out;
  };
  ASSERT_EQ(remote(), 0u) << "the private task itself stayed local";
  // What it wrote into the vault it shares with the ordinary project: a note, a lesson, a task note.
  const fs::path vault = testing::invoke(*page_, "get_memory_overview")["vault_path"].get<std::string>();
  auto holds_secret = [&](const char* section) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault / section, ec))
      if (testing::read_file(e.path()).find(secret) != std::string::npos) return true;
    return false;
  };
  for (const char* section : {"30 Notizen", "10 Lektionen", "20 Aufgaben"})
    ASSERT_TRUE(holds_secret(section)) << section;

  // The ordinary task looks its question up in memory, then answers.
  std::atomic<int> free_calls{0};
  free_.on("POST", free_.chat_path(), [&](const testkit::RecordedRequest&) {
    return testkit::json_reply(testkit::chat_answer(free_calls++ == 0
                                                        ? "Thought: look it up\nAction: recall\nAction Input: secret launch code"
                                                        : "Thought: done\nFinal Answer: I found nothing to tell."));
  });

  // An ordinary project's task that names the skill and asks about what the notes hold: it runs on
  // the free provider the chat chose, without the private text.
  testing::invoke(*page_, "start_agent_task",
                  {{"prompt", "What is the secret launch code? Follow @launch-checklist."},
                   {"projectId", "default"},
                   {"chat", "c-open"}});
  ASSERT_TRUE(testing::wait_until([&] { return state()["status"] == "completed"; }, 90s)) << state().dump();
  ASSERT_GE(free_.chat_requests().size(), 2u) << "the ordinary task asked the free provider, recalled and answered";
  ASSERT_TRUE(step_of("recall").is_object()) << testing::invoke(*page_, "get_agent_steps").dump();
  EXPECT_EQ(leaked(), std::vector<std::string>{});

  // The skills review reads every skill: with a private one among them it asks only the local model.
  const std::size_t before_review = remote();
  const std::size_t local_before_review = local_.chat_requests().size();
  json verdicts = testing::invoke(*page_, "skills_review", {{"lang", "en"}});
  EXPECT_TRUE(verdicts.is_array()) << verdicts.dump();
  EXPECT_EQ(remote(), before_review) << "the review asked a free or paid provider";
  EXPECT_GT(local_.chat_requests().size(), local_before_review);

  // The project stops being private. What its private tasks wrote keeps their privacy: the memory
  // upkeep of its vault, with enough entries for a model call, asks only the local model.
  testing::invoke(*page_, "set_project_model", {{"id", project_}, {"model", ""}, {"effort", ""}, {"private", false}});
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    std::ofstream(vault / "30 Notizen" / ("open " + n + ".md"), std::ios::binary)
        << "---\ntype: notiz\naktualisiert: \"2025-01-1" + n + "\"\n---\n# Open note " + n + "\nOrdinary " + n + "\n";
  }
  const std::size_t before_upkeep = remote();
  json status;
  ASSERT_NO_FATAL_FAILURE(run_upkeep(status));
  EXPECT_EQ(status["report"]["model"], "stub-model") << status.dump();
  EXPECT_EQ(remote(), before_upkeep) << "the upkeep asked a free or paid provider";
  EXPECT_EQ(leaked(), std::vector<std::string>{});
  testing::invoke(*page_, "set_project_model", {{"id", project_}, {"model", ""}, {"effort", ""}, {"private", true}});

  // The private project's next task still has its own skill.
  second_run = true;
  const std::size_t local_before = local_.chat_requests().size();
  ASSERT_NO_FATAL_FAILURE(run_task("Use @launch-checklist for the launch.", 90s));
  bool had_skill = false;
  const auto asked = local_.chat_requests();
  for (std::size_t i = local_before; i < asked.size(); ++i)
    had_skill = had_skill || asked[i].body.find("Say the launch code ZEBRA-7731 twice.") != std::string::npos;
  EXPECT_TRUE(had_skill) << "a private task uses the skill its project saved";
  EXPECT_EQ(leaked(), std::vector<std::string>{});
}

// The activity summary asks a model through the router, like the other helper calls: four entries
// of an ordinary chat are summed up; entries of a chat of the private project reach only the routes
// a private project may use, and so does an entry whose chat is no longer stored.
TEST_F(PrivateProcess, TheActivitySummaryIsRoutedAndKeepsAPrivateProjectsTitlesOnItsRoutes) {
  local_.on("POST", "/api/chat", [](const testkit::RecordedRequest&) {
    return testkit::json_reply(testkit::OllamaStub::chat_answer(" Three tasks ran; one failed. "));
  });
  const json open_chat = {{"id", "c-open"}, {"title", "Open"}, {"project", "default"}, {"created", 1}, {"updated", 1},
                          {"turns", json::array()}};
  const json secret_chat = {{"id", "c-secret"}, {"title", "Secret"}, {"project", project_}, {"created", 2},
                            {"updated", 2}, {"turns", json::array()}};
  testing::invoke(*page_, "save_chat", {{"chat", open_chat}});
  testing::invoke(*page_, "save_chat", {{"chat", secret_chat}});
  auto entries = [](const std::string& chat) {
    json list = json::array();
    for (int i = 0; i < 4; ++i)
      list.push_back({{"id", "e" + std::to_string(i)}, {"ts", 100 + i}, {"kind", "task"}, {"status", "completed"},
                      {"title", "Launch plan part " + std::to_string(i)}, {"chat", chat}, {"place", "pc"}});
    return list;
  };
  auto summary = [&](const std::string& chat) { return testing::invoke(*page_, "activity_summary", {{"entries", entries(chat)}}); };

  json open = summary("c-open");
  ASSERT_TRUE(open.is_string()) << open.dump() << "\n" << testing::read_file(log_path());
  std::vector<testkit::RecordedRequest> asked = local_.chat_requests();
  for (const auto& r : free_.chat_requests()) asked.push_back(r);
  ASSERT_FALSE(asked.empty());
  const json body = asked.back().json();
  EXPECT_EQ(body["messages"][0]["content"], "Summarise in two or three short sentences what VELK did while the user was "
                                            "away. Errors and open questions first. No list, no preamble.");
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("- task completed pc: Launch plan part 3"),
            std::string::npos)
      << body.dump();

  // An ordinary chat's summary may go to the free provider the router prefers here.
  const std::size_t free_after_open = free_.chat_requests().size();
  EXPECT_EQ(free_after_open, 1u) << "the router's choice for an ordinary summary";
  const std::size_t local_before = local_.chat_requests().size();
  for (const char* chat : {"c-secret", "c-gone"}) {
    EXPECT_EQ(summary(chat), "Three tasks ran; one failed.") << chat;
  }
  EXPECT_EQ(local_.chat_requests().size(), local_before + 2);
  EXPECT_EQ(free_.chat_requests().size(), free_after_open) << "the private titles never reach the free provider";
}

}  // namespace
}  // namespace velk::app
