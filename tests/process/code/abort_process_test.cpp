// A code turn's abort in the running program: whatever the turn's shell left running (a loop of
// its own, a child in a session of its own, a double-forked child with a cleared environment)
// ends before the abort answers, and the answer says how many processes it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "process/code/program_fixture.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

class CodeTurnAbort : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-codeabort")); }
  std::size_t lines(const std::string& letter) const {
    const std::string text = app::testing::read_file(in_sandbox("workspace/" + letter + ".txt"));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  app::testing::TaskProcesses loops() const { return app::testing::TaskProcesses(started_.front(), {"velk-turn-loop-"}); }
};

TEST_F(CodeTurnAbort, TheAbortEndsEverythingTheTurnStartedBeforeItAnswers) {
  code("create_folder", {{"name", "app"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("app", "auto"));
  const std::string w = "/home/velk/workspace/";
  // The first command ends in "&", so the turn starts it as a background job; the second runs in the
  // turn's foreground shell, which the abort must end as well (a line of its own: a line that ends
  // in "&" would send the whole command to the background).
  reply("<bash>setsid nohup sh -c 'while :; do echo b >> " + w + "b.txt; sleep 0.5; done' velk-turn-loop-b "
        ">/dev/null 2>&1 &</bash>\n"
        "<bash>sh -c 'env -i sh -c \"while :; do echo c >> " + w + "c.txt; sleep 0.5; done\" velk-turn-loop-c "
        ">/dev/null 2>&1 &'\n"
        "sh -c 'while :; do echo a >> " + w + "a.txt; sleep 0.5; done' velk-turn-loop-a</bash>");
  EXPECT_TRUE(code("send", {{"id", id_}, {"prompt", "keep it running"}}).is_object());
  ASSERT_TRUE(app::testing::wait_until([&] {
    // Whatever the gate asks about the line, the user allows it: the abort is under test here.
    if (status() == "permission") code("respond", {{"id", id_}, {"decision", "allow"}});
    return lines("a") >= 2 && lines("b") >= 2 && lines("c") >= 2;
  }, 120s, 100ms)) << session().dump();
  ASSERT_EQ(loops().count(), 3) << "one process of each loop";
  // Loop "a" is the foreground command of the turn's shell: the turn waits on it.
  EXPECT_EQ(status(), "running") << session().dump();

  const json aborted = code("cancel", {{"id", id_}});
  EXPECT_EQ(aborted["ok"], true);
  EXPECT_GE(aborted.value("processes", 0), 3) << aborted.dump();
  EXPECT_EQ(aborted.value("survivors", -1), 0) << aborted.dump();
  EXPECT_TRUE(loops().none_left()) << loops().count() << " processes of the turn outlived the abort";
  std::map<std::string, std::size_t> sizes = {{"a", lines("a")}, {"b", lines("b")}, {"c", lines("c")}};
  EXPECT_FALSE(app::testing::wait_until([&] {
    return lines("a") > sizes["a"] || lines("b") > sizes["b"] || lines("c") > sizes["c"];
  }, 2s, 50ms)) << "a file grew after the abort";
  EXPECT_TRUE(wait_status("idle")) << session().dump();
}

}  // namespace
}  // namespace velk::code::agent
