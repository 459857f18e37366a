// A file the chat agent writes holds the bytes the model sent, its final line break and other
// trailing white space included, whichever way the model called the tool.
#include <gtest/gtest.h>

#include <string>

#include "agent/run.hpp"
#include "agent/run_harness.hpp"
#include "net/endpoints.hpp"
#include "testkit/stub_server.hpp"

namespace velk::agent {
namespace {

TEST_F(RunHarness, WriteFileKeepsTheContentsBytesOnEveryToolPath) {
  struct Case {
    const char* name;
    bool native;
    std::string content;
    bool ends_reply = false;  // the write is the last thing in the model's reply
  } cases[] = {
      {"native call", true, "# Report\n\n6*7 = 42\n"},
      {"native call, trailing blanks", true, "a\n  \n\n"},
      // The text form's content ends where the reply's next line begins ("Observation:" here)...
      {"text form", false, "# Report\n\n6*7 = 42\n"},
      {"text form, trailing blanks", false, "a\n  \n\n"},
      // ... or where the reply itself ends.
      {"text form at the reply's end", false, "# Report\n\n6*7 = 42\n", true},
      {"text form at the reply's end, trailing blanks", false, "a\n  \n\n", true},
  };
  testkit::OpenAiStub openai;
  net::endpoints::ScopedOverride route{"openai", openai.base_url()};
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "report-" + std::to_string(++n) + ".md";
    if (c.native) {
      auto cfg = client_.config();
      cfg.api_keys = {{"openai", "sk-oa"}};
      paid_openai(cfg);
      client_.set_config(cfg);
      settings_.native_tools = true;
      settings_.chat_model = "3:openai/gpt-4.1";
      openai.push(testkit::sse_reply(
          {testkit::tool_call_delta(0, "write_file", nlohmann::json{{"path", file}, {"content", c.content}}.dump())}));
      openai.push(testkit::sse_reply({testkit::content_delta("Written.")}));
    } else {
      settings_.native_tools = false;
      settings_.chat_model = "1:stub-model";
      auto cfg = client_.config();
      cfg.paid_enabled = false;
      cfg.local_enabled = true;
      client_.set_config(cfg);
      script(react("write_file", file + " ::: " + c.content) + (c.ends_reply ? "" : "\nObservation: (the file is written)"));
      script(final_answer("Written."));
    }
    start("Write the report");
    ASSERT_TRUE(wait_end()) << c.name;
    EXPECT_EQ(status_copy(agent_).status, "completed") << c.name;
    const std::string written = read_all(sandbox_.file("/home/velk/workspace/" + file));
    EXPECT_EQ(written, c.content) << c.name << ": " << written.size() << " of " << c.content.size() << " bytes";
  }
}

}  // namespace
}  // namespace velk::agent
