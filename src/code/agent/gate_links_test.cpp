// The gate's look at where paths lead, through the real output path: scripts run with the host's
// shell by the program runner, whose decoder drops NUL bytes the way the sandbox's does.
#include "code/agent/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "code/agent/host_shell_sandbox.hpp"
#include "code/mod/sandbox.hpp"
#include "code/tools/tool_call.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "settings/app_settings.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::HostShellSandbox;

class GateLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    project = fs::canonical(tmp.path()).string() + "/app";
    fs::create_directories(project + "/.git/hooks");
    fs::create_directories(project + "/src");
    fs::create_symlink(".git/hooks/pre-commit", project + "/hk");
    AgentEnv env{store, sandbox, [this] { return settings; }, llm_client::ModelClient{}, tmp.path() / "trusted.json", {}};
    session = store.create("app", "auto", "");
    ctx = new_turn_context(env, session.id, project, store.live_run(session.id), std::nullopt);
  }

  // Runs the gate; answers "allow" to a question and tells whether one was asked.
  bool asks(const tools::ToolCall& c) { return outcome(c) == Outcome::asked; }

  enum class Outcome { ran, asked, refused };
  Outcome outcome(const tools::ToolCall& c) {
    GateDecision decision;
    Msg msg;
    msg.id = new_id();
    msg.kind = "tool";
    msg.tool = c.name;
    msg.input = Json::object();
    std::atomic<bool> done{false};
    std::thread gate([&] {
      decision = permission_gate(*ctx, c, msg);
      done = true;
    });
    bool question = false;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < until) {
      if (ctx->live->state() == "permission") {
        if (auto pending = ctx->live->take_pending()) {
          question = true;
          pending->reply.set_value(PendingAnswer{"allow", ""});
          break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    gate.join();
    ctx->live->cancel = false;
    if (question) return Outcome::asked;
    return decision.kind == GateDecision::Kind::deny ? Outcome::refused : Outcome::ran;
  }

  util::testing::TempDir tmp;
  CodeStore store{tmp.path() / "sessions"};
  std::shared_ptr<HostShellSandbox> sandbox = std::make_shared<HostShellSandbox>();
  settings::AppSettings settings;
  CodeSession session;
  std::shared_ptr<TurnContext> ctx;
  std::string project;
};

tools::ToolCall bash(std::string line) {
  tools::ToolCall c;
  c.name = "bash";
  c.body = std::move(line);
  return c;
}

// A write that a link carries into the repository's hooks asks however many other paths the line
// names; plain writes inside the project, one file or several, run in "auto".
TEST_F(GateLinksTest, ALinkIntoTheHooksAsksWhateverElseTheLineNames) {
  ctx->allow = {"bash:*"};
  struct Case {
    const char* line;
    bool asks;
  };
  const Case cases[] = {
      {"echo x > hk", true},
      {"echo x > hk; echo y > other.txt", true},
      {"echo y > other.txt; echo x > hk", true},
      {"echo a > a.txt; echo b > src/b.txt; echo x >> hk", true},
      {"echo a > a.txt", false},
      {"echo a > a.txt; echo b > src/b.txt; echo c > c.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(asks(bash(c.line)), c.asks) << c.line;
}

// However many files a line names, each is followed where it leads: 330 plain ones run in "auto",
// and the same with one more through the link asks why it does.
TEST_F(GateLinksTest, ALineOfManyFilesAsksOnlyWhereOneLeadsIntoTheHooks) {
  ctx->allow = {"bash:*"};
  std::string many = "touch";
  for (int i = 1; i <= 330; ++i) many += " f" + std::to_string(i) + ".txt";
  EXPECT_FALSE(asks(bash(many)));
  EXPECT_TRUE(asks(bash(many + "; echo x > hk")));
  EXPECT_TRUE(asks(bash("echo x > hk; " + many)));
}

// The file tools never change the git settings: a patch through the link into the hooks is refused
// without a question, and a plain three-file patch runs in "auto".
TEST_F(GateLinksTest, AThreeFilePatchRunsInAutoAndOneThroughTheLinkIsRefused) {
  tools::ToolCall patch;
  patch.name = "patch";
  patch.body =
      "*** Begin Patch\n*** Add File: a.txt\n+a\n*** Add File: src/b.txt\n+b\n*** Add File: c.txt\n+c\n*** End Patch";
  EXPECT_EQ(outcome(patch), Outcome::ran);
  patch.body = "*** Begin Patch\n*** Add File: a.txt\n+a\n*** Add File: hk\n+x\n*** End Patch";
  EXPECT_EQ(outcome(patch), Outcome::refused);
}

}  // namespace
}  // namespace velk::code::agent
