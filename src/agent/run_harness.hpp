/*
 * Runs one agent task on its own thread while the test thread watches it through the shared agent
 * state. A test queues model replies and sets the fields it needs, then calls start, which copies
 * them into the run's inputs; assigning to those fields afterwards does not change that run.
 * Events and activity arrive through callbacks and are collected under one mutex. wait_end waits
 * for the end and joins the thread, and TearDown cancels and joins whatever is left.
 */
#pragma once
// The harness of whole chat-agent runs: the real model client against a scripted model on
// loopback, the sandbox's paths under bubblewrap, the events and activity a run leaves. Test code.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/run.hpp"
#include "agent/test_sandbox.hpp"
#include "testkit/provider_stubs.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {

using testkit::OllamaStub;

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, so a test cannot tell it from an empty file by this alone.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a tool call in the text form: react("t", "x") gives the three lines "Thought: working",
// "Action: t" and "Action Input: x".
inline std::string react(std::string_view tool, std::string_view input, std::string_view thought = "working") {
  return fmt::format("Thought: {}\nAction: {}\nAction Input: {}", thought, tool, input);
}
inline std::string final_answer(std::string_view text) { return fmt::format("Thought: done\nFinal Answer: {}", text); }

// The callbacks hold a pointer to the fixture, so the run's thread must be joined before the
// members are destroyed.
class RunHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    auto cfg = client_.config();
    cfg.ollama_base_url = model_.base_url();
    cfg.local_enabled = true;
    client_.set_config(cfg);
    // May be called from the run's thread, hence the lock around the event list.
    agent_.set_emitter([this](std::string_view kind, const nlohmann::json& data) {
      std::lock_guard lock(mutex_);
      events_.push_back({{"kind", kind}, {"data", data}});
      cv_.notify_all();
    });
    agent_.state().answer_tick = std::chrono::milliseconds(10);
    agent_.state().announce_tick = std::chrono::milliseconds(5);
    settings_.chat_model = "1:stub-model";
    settings_.native_tools = false;
    settings_.notifications = false;
    settings_.announce_secs = 0;
  }
  void TearDown() override {
    // Cancel comes before join, or the join would wait for the run to finish by itself. A thread
    // still joinable at its destruction would terminate the test program.
    cancel_task(agent_);
    if (runner_.joinable()) runner_.join();
  }

  // The paid route on OpenAI's gpt-4.1 with its key (switched on or not), without the question
  // about a dear model and without the local model.
  static void paid_openai(llm_client::ModelConfig& cfg, bool on = true) {
    cfg.paid_enabled = on;
    cfg.paid_provider = "openai";
    cfg.paid_model = "openai/gpt-4.1";
    cfg.paid_api_key = "sk-oa";
    cfg.pricey_usd_per_m = 0;
    cfg.local_enabled = false;
  }

  // Queue a reply before start if the run's first request needs it, because the thread begins work
  // at once.
  void script(const std::string& content) { model_.push_chat(testkit::json_reply(OllamaStub::chat_answer(content))); }

  // Call wait_end before starting a second run: assigning to a thread that is still joinable
  // terminates the program.
  void start(std::string prompt, std::string chat = "c1") {
    auto n = begin_run(agent_, prompt, settings_.max_steps, "default", "Default", chat);
    // A failed assertion leaves this function alone, not the test body; no thread has been started
    // then.
    ASSERT_TRUE(n);
    RunInputs in;
    in.prompt = prompt;
    in.settings = settings_;
    in.project_id = "default";
    in.project_name = "Default";
    in.chat = chat;
    in.run_number = *n;
    in.agent = agent_;
    in.client = client_;
    in.services.sandbox = sandbox_.port();
    in.services.record_activity = [this](std::string_view kind, std::string_view status, std::string_view title,
                                         std::string_view chat, std::string_view, double, bool) {
      std::lock_guard lock(mutex_);
      activity_.push_back(fmt::format("{}|{}|{}|{}", kind, status, title, chat));
    };
    // Success with an empty optional lets a plain-HTTP loopback page with a port through; other
    // addresses get an error, which keeps tests off the network.
    in.services.address_guard = [](std::string_view url) -> std::expected<std::optional<std::string>, std::string> {
      if (url.starts_with("http://127.0.0.1:")) return std::optional<std::string>();  // the test's page
      return std::unexpected(std::string("not in this test"));
    };
    in.services.hooks = hooks_;
    in.services.review_candidates = reviewers_;
    in.project_private = private_;
    in.services.memory = memory_;
    in.services.desktop = desktop_;
    in.services.skills = skills_;
    in.services.mcp = mcp_;
    in.services.prompt = prompt_;
    in.options.mcp_wait = mcp_wait_;
    in.options.second = second_;
    // The polling interval handed to the cancellable waits; short, so a cancelled test ends
    // quickly.
    in.options.poll = std::chrono::milliseconds(5);
    in.options.wait_tick = std::chrono::milliseconds(5);
    in.options.stream_tick = std::chrono::milliseconds(5);
    // The lambda is mutable because its captured inputs are moved on into the runner.
    runner_ = std::thread([in = std::move(in)]() mutable { task_runner(std::move(in)); });
  }

  // Waits until `pred` holds for the status, or 300 s pass: a whole run of eight steps, each a
  // command in the sandbox, takes 5 s alone and passed 60 s on a machine at five times its cores.
  bool wait_status(const std::function<bool(const AgentStatus&)>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
      if (pred(status_copy(agent_))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so a state reached during the final sleep still counts.
    return pred(status_copy(agent_));
  }
  // "idle" is not busy, yet it is no end either, so it is excluded. The join also happens after a
  // timeout and then blocks until the run returns by itself.
  bool wait_end() {
    bool ended = wait_status([](const AgentStatus& s) { return !is_busy_word(s.status) && s.status != "idle"; });
    if (runner_.joinable()) runner_.join();
    return ended;
  }
  // Returns a copy made under the lock, so the caller can loop over it while the run adds more.
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["kind"]);
    return out;
  }
  // Keeps tool calls and errors; steps of other kinds, such as "verify" and "info", are left out.
  std::vector<AgentStep> tool_steps() {
    std::vector<AgentStep> out;
    for (auto& s : steps_copy(agent_)) {
      if (s.kind == "action" || s.kind == "error") out.push_back(s);
    }
    return out;
  }

  OllamaStub model_;
  testing::BwrapSandbox sandbox_;
  AgentShared agent_;
  llm_client::ModelClient client_;
  settings::AppSettings settings_;
  std::thread runner_;
  // Guards events_ and activity_. Read activity_ directly either under this lock or after wait_end
  // has joined the thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> activity_;
  RunHooks hooks_;
  ReviewCandidates reviewers_;
  // The ports start as missing ones; a test that needs one assigns its own before start.
  MemoryPort memory_ = missing_memory();
  SkillsPort skills_ = missing_skills();
  McpPort mcp_ = missing_mcp();
  PromptSources prompt_;
  std::chrono::milliseconds mcp_wait_{8000};
  std::chrono::milliseconds second_{1};  // the unit of the retry waits
  bool private_ = false;
  DesktopPort desktop_ = missing_desktop();
};

}  // namespace velk::agent
