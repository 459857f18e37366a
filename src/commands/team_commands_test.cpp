// The `delegate` tool as the chat agent reaches it: through the tool dispatcher to the program's
// helper tools, each helper asking a scripted model on loopback.
#include "commands/team_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"
#include "llm_client/texts.hpp"
#include "testkit/stub_server.hpp"

namespace velk::commands {
namespace {

// Covers the whole path from the tool's text input to the joined answer, with only the model
// replaced by a stub.
TEST(DelegateTool, HelpersGetTheirPartsWithoutBulletsOrNumbers) {
  i18n::set_current_language(i18n::Lang::en);
  llm_client::set_ui_language("en");
  testkit::OllamaStub model;
  std::mutex mutex;
  std::vector<std::string> parts;  // what each helper was given as its part
  model.on("POST", "/api/chat", [&](const testkit::RecordedRequest& r) {
    const std::string first = r.json()["messages"][1]["content"];
    const std::string mark = "\n\nYour part: ";
    // Without the mark the whole message is kept, so a changed prompt shows up in the comparison
    // below.
    const auto at = first.find(mark);
    {
      // Requests may arrive at the same time, so the shared list needs the lock.
      std::lock_guard lock(mutex);
      parts.push_back(at == std::string::npos ? first : first.substr(at + mark.size()));
    }
    return testkit::json_reply(testkit::OllamaStub::chat_answer("Final Answer: found it"));
  });
  llm_client::ModelClient client;
  auto cfg = client.config();
  cfg.ollama_base_url = model.base_url();
  cfg.local_model = "stub-model";
  cfg.local_enabled = true;
  client.set_config(cfg);

  agent::TaskContext ctx;
  ctx.announce_seconds = 0;
  ctx.helper_limit = 2;
  // The test sets no helper model, so the chat's choice serves the helpers; the headings below
  // show its name without the "1:".
  ctx.task_settings.chat_model = "1:stub-model";
  ctx.helpers = helper_tools(client);

  const agent::ToolOutcome out =
      agent::run_tool("delegate", "- 1. Prices of shop A\n* 2. Prices of shop B\n\xE2\x80\xA2 3. ok", ctx);
  EXPECT_TRUE(out.ok) << out.text;
  // Helpers may ask in either order; sorting makes the comparison independent of that.
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"Prices of shop A", "Prices of shop B"}));
  // The answer numbers helpers in input order and drops the "Final Answer:" prefix.
  EXPECT_NE(out.text.find("## Helper 1 – Prices of shop A (stub-model)\nfound it"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("## Helper 2 – Prices of shop B (stub-model)\nfound it"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace velk::commands
