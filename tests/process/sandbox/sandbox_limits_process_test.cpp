// The sandbox's own limits in the running program: the limits set over the bridge bound the real
// sandbox, an agent's command that starts processes past the limit stops there, a memory hog is
// killed at its limit, and the bridge keeps answering meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/stub_model_fixture.hpp"
#include "testkit/skip.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// Starts up to a few hundred processes that stay until ended (a tail of nothing), then ends them and reports how many
// it got: the loop runs in a subshell, which ends at the first process it cannot start; the ending
// and waiting use only built-ins, which need no new process. The processes outlive the loop
// however slowly it runs (on a busy machine, with one processor, short-lived ones would end
// before the next ones start and never reach the limit).
// Run by sh: a shell that gives up at the first failed fork (bash retries for half a minute).
constexpr const char* kForkLoop =
    "sh -c ': > /tmp/pids; (n=0; while [ $n -lt 300 ]; do tail -f /dev/null & echo $! >> /tmp/pids; n=$((n+1)); done; "
    "echo all-started) 2>/tmp/fork.err; while read p; do kill $p 2>/dev/null; while kill -0 $p 2>/dev/null; do :; "
    "done; done < /tmp/pids; echo started=$(wc -l < /tmp/pids); grep -c -i fork /tmp/fork.err'";
// tail keeps a line that never ends: it grows until something stops it.
constexpr const char* kHog = "timeout 120 tail /dev/zero; echo hog=$?";

class SandboxLimitsProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/bwrap", X_OK) != 0) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-limits"));
    env_.push_back("VELK_SANDBOX_TASKS=64");
  }
};

TEST_F(SandboxLimitsProcess, ForkLoopAndMemoryHogStopAtTheLimitsWhileTheBridgeAnswers) {
  pid_t pid = -1;
  auto page = start_on_stub(pid);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(page);

  // The System tab's limits are the Linux sandbox's own now.
  json limits = testing::invoke(*page, "set_sandbox_limits", {{"memoryGb", 1}, {"processors", 1}});
  EXPECT_EQ(limits, json::parse(R"({"memory_gb":1,"processors":1,"own":[],"supported":true})"));
  EXPECT_EQ(testing::invoke(*page, "get_sandbox_limits"), limits);

  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", kForkLoop))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", kHog))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Both stopped.")));
  testing::invoke(*page, "start_agent_task", {{"prompt", "Try the limits"}, {"chat", "c-limits"}, {"history", json::array()}});

  // The bridge answers every call quickly while the commands press against the limits.
  std::chrono::milliseconds slowest{0};
  int calls = 0;
  json state;
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    state = testing::invoke(*page, "get_agent_state");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ++calls;
    // The fork loop's arithmetic and loops are more than the shell reader vouches for, so the
    // agent asks first, and the user says yes.
    if (state["status"] == "asking") {
      testing::answer_open_question(*page, "ja");
      continue;
    }
    if (state["status"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state["status"], "completed") << state.dump() << testing::read_file(log_path());
  EXPECT_GT(calls, 5);
  EXPECT_LT(slowest, 1000ms) << "the bridge kept answering";

  json steps = testing::invoke(*page, "get_agent_steps");
  ASSERT_GE(steps.size(), 3u) << steps.dump();
  const std::string forks = steps[1]["output"];
  EXPECT_EQ(forks.find("all-started"), std::string::npos) << forks;
  const auto at = forks.find("started=");
  ASSERT_NE(at, std::string::npos) << forks;
  const int started = std::stoi(forks.substr(at + 8));
  EXPECT_GT(started, 5) << forks;
  EXPECT_LT(started, 64) << "stopped at the process limit: " << forks;
  const std::string hog = steps[2]["output"];
  EXPECT_NE(hog.find("hog=137"), std::string::npos) << "killed at the memory limit, not by the time-out: " << hog;

  // The sandbox answers again afterwards, within its limits.
  EXPECT_FALSE(testing::invoke(*page, "get_sandbox_usage").is_null());
  ASSERT_TRUE(testing::post(*page, "/quit", nullptr));
  EXPECT_EQ(testing::wait_exit(pid, 30s), 0);
}

}  // namespace
}  // namespace velk::app
