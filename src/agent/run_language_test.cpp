// A run in a language other than German and English: what the model is told after a step with a
// name that is no tool and after a step that failed comes in the run's language, with the words
// the parser reads back kept as they are.
#include <gtest/gtest.h>

#include <string>

#include "agent/run.hpp"
#include "agent/run_harness.hpp"
#include "i18n/i18n.hpp"

namespace velk::agent {
namespace {

// The last message of a recorded request: the observation the model reads.
std::string last_message(const testkit::RecordedRequest& request) {
  return request.json()["messages"].back()["content"].get<std::string>();
}

TEST_F(RunHarness, AFrenchOrChineseRunHearsTheUnknownToolAndTheFailedStepInItsLanguage) {
  struct Case {
    i18n::Lang lang;
    std::string unknown;  // how the answer to a name that is no tool begins
    std::string failed;   // a sentence of the failed step's observation
  };
  const Case cases[] = {
      {i18n::Lang::fr, "Outil inconnu 'fly_to_moon'. Disponibles : run_command, install_packages",
       "Cela n’a pas fonctionné – n’abandonnez pas."},
      {i18n::Lang::zh, "未知工具 'fly_to_moon'。可用：run_command, install_packages", "这没有成功——不要放弃。"},
  };
  settings_.learning = false;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(i18n::code(c.lang)));
    i18n::set_current_language(c.lang);
    script(react("fly_to_moon", "ls"));
    script(react("run_command", "echo broken >&2; exit 3"));
    script(final_answer("Fini."));
    start("Liste les fichiers");
    ASSERT_TRUE(wait_end());
    auto requests = model_.chat_requests();
    ASSERT_EQ(requests.size(), seen + 3);
    const std::string unknown = last_message(requests[seen + 1]);
    EXPECT_TRUE(unknown.starts_with(c.unknown)) << unknown;
    const std::string failed = last_message(requests[seen + 2]);
    // The tag, the exit code and the words the model answers with stay as the parser reads them.
    EXPECT_TRUE(failed.starts_with("Observation [ERROR]: ")) << failed;
    EXPECT_NE(failed.find("exit code: 3"), std::string::npos) << failed;
    EXPECT_NE(failed.find(c.failed), std::string::npos) << failed;
    for (const char* word : {"\"Reflection:\"", "\"Rule:\"", "Thought / Action / Action Input"})
      EXPECT_NE(failed.find(word), std::string::npos) << word;
    EXPECT_EQ(failed.find("That did not work"), std::string::npos) << failed;
    seen = requests.size();
  }
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::agent
