// The code view's Model field in the running program, for a user whose only route is a paid
// OpenAI key (a loopback stub): a session on "Automatic" answers through the key, the field's list
// holds the key's models, and a model typed without its route is matched to it or refused with a
// message that says so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/code/program_fixture.hpp"
#include "testkit/provider_stubs.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class CodeModelChoiceProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    catalogue_.script("GET", testkit::kOpenRouterModelsPath,
                      testkit::openrouter_models_reply(
                          {testkit::openrouter_model("meta-llama/llama-3.3-70b-instruct:free", "0", "0", 131'072),
                           testkit::openrouter_model("openai/gpt-4.1", "0.000002", "0.000008", 1'047'576, 5)}));
    ASSERT_NO_FATAL_FAILURE(start_program("velk-codemodel", {"VELK_ENDPOINT_OPENROUTER=" + catalogue_.base_url()}));
  }
  testkit::OpenRouterStub catalogue_;
};

TEST_F(CodeModelChoiceProcess, AutomaticAnswersThroughThePaidKeyAndATypedModelFindsItsRoute) {
  code("create_folder", {{"name", "app"}, {"git", false}});
  json s = code("new_session", {{"folder", "app"}, {"mode", "ask"}});
  id_ = s["id"];
  ASSERT_FALSE(id_.empty()) << s.dump();
  EXPECT_EQ(s["model"], "");
  // No effort of its own: the code route takes "medium".
  EXPECT_EQ(s["effort"], "");

  // The field's list: "Automatic" first, then the key's model under its route.
  json listed = code("models", json::object());
  ASSERT_FALSE(listed["models"].empty()) << listed.dump();
  EXPECT_EQ(listed["models"][0]["id"], "");
  bool has_paid = false;
  for (const auto& m : listed["models"]) has_paid = has_paid || m["id"] == "3:openai/gpt-4.1";
  EXPECT_TRUE(has_paid) << listed.dump();

  // "Automatic" on the default effort finds the paid route, the only one there is.
  reply("Hello from the code view.");
  code("send", {{"id", id_}, {"prompt", "Say hello"}});
  ASSERT_TRUE(wait_status("idle")) << session().dump();
  json done = session();
  std::string answer, error;
  for (const auto& m : done["messages"]) {
    if (m["kind"] == "assistant") answer = m["text"];
    if (m["kind"] == "error") error = m["text"];
  }
  EXPECT_EQ(answer, "Hello from the code view.") << done["messages"].dump();
  EXPECT_EQ(error, "");
  EXPECT_EQ(model_.chat_requests().size(), 1u);

  // A model typed without its route finds it; one no route serves is refused with the reason.
  code("set_model", {{"id", id_}, {"model", "openai/gpt-4.1"}});
  EXPECT_EQ(session()["model"], "3:openai/gpt-4.1");
  json refused = code("set_model", {{"id", id_}, {"model", "gpt-9"}}, 422);
  EXPECT_NE(refused.dump().find("gpt-9"), std::string::npos) << refused.dump();
  EXPECT_NE(refused.dump().find("Settings → AI"), std::string::npos) << refused.dump();
  EXPECT_EQ(session()["model"], "3:openai/gpt-4.1");
}

}  // namespace
}  // namespace velk::code::agent
