// The chat agent's export guard and skills in the running program: what a task writes or hands
// over, and a file the window takes out of the sandbox, wait in the one staging list the window
// shows and are approved into the workspace folder; a skill the agent saves is approved by the
// user and used by the next task. A scripted model on loopback, the real sandbox.
#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <nlohmann/json.hpp>

#include "process/stub_model_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class StagingSkillsProcess : public testing::StubModelProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-staging"));
    pid_t pid = -1;
    page_ = start_on_stub(pid);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(page_) << testing::read_file(stdout_path());
  }
  json state() { return testing::invoke(*page_, "get_agent_state"); }
  bool wait_for(const std::string& word, std::chrono::milliseconds limit = 60s) {
    return testing::wait_until([&] { return state()["status"] == word; }, limit, 20ms);
  }
  // The run's steps of one tool, in order.
  std::vector<json> steps_of(const std::string& tool) {
    std::vector<json> out;
    for (const auto& s : testing::invoke(*page_, "get_agent_steps"))
      if (s["tool"] == tool) out.push_back(s);
    return out;
  }
  std::filesystem::path workspace(const std::string& rel) const { return home_ / "VELK_Workspace" / rel; }

  std::optional<Page> page_;
};

TEST_F(StagingSkillsProcess, WrittenSharedAndFetchedFilesWaitInTheStagingListAndApproveIntoTheWorkspace) {
  script(react("write_file", "notes/plan.md ::: # Plan\nstep one"));
  script(react("run_command", "mkdir -p data && printf 'a,b\\n1,2\\n' > data/table.csv && printf '\\000\\001bin' > ~/blob.dat "
                              "&& printf 'echo hi\\n' > tool.sh"));
  script(react("share_file", "data/table.csv"));
  script(react("share_file", "~/blob.dat"));
  script(react("share_file", "tool.sh"));
  script("Thought: done\nFinal Answer: The plan and the table wait for you.");
  testing::invoke(*page_, "start_agent_task",
                  {{"prompt", "Write the plan and hand me the table"}, {"chat", "c-stage"}, {"allowAll", true}});
  ASSERT_TRUE(wait_for("completed")) << state().dump();

  auto written = steps_of("write_file");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["output"],
            "File written: /home/velk/workspace/notes/plan.md (15 bytes). Staged for the user to take over (Diff-Guard: "
            "plan.md).");
  auto shared = steps_of("share_file");
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[0]["output"], "“table.csv” is ready for the user to take over (Diff-Guard). Once they approve it, they get the file.");
  EXPECT_EQ(shared[1]["output"], "“blob.dat” is ready for the user to take over (Diff-Guard). Once they approve it, they get the file.");
  EXPECT_NE(shared[2]["output"].get<std::string>().find("“tool.sh” is in the Diff-Guard, but the file type .sh is blocked"),
            std::string::npos)
      << shared[2].dump();

  // The window takes a file out of the sandbox itself; it joins the same list, and a file the
  // agent already handed over for that place waits there once.
  EXPECT_TRUE(testing::invoke(*page_, "fetch_from_sandbox", {{"path", " /home/velk/workspace/data/table.csv/ "}}).is_null());

  json list = testing::invoke(*page_, "get_staged_files");
  ASSERT_TRUE(list.is_array()) << list.dump();
  ASSERT_EQ(list.size(), 4u) << list.dump();
  std::multimap<std::string, json> by_path;
  for (const auto& f : list) by_path.emplace(f["relative_path"].get<std::string>(), f);
  ASSERT_EQ(by_path.count("notes/plan.md"), 1u);
  ASSERT_EQ(by_path.count("data/table.csv"), 1u) << "shared by the agent and fetched by the window: listed once";
  ASSERT_EQ(by_path.count("blob.dat"), 1u) << "a file of the home keeps its path below the home";
  ASSERT_EQ(by_path.count("tool.sh"), 1u);
  const json& plan = by_path.find("notes/plan.md")->second;
  EXPECT_EQ(plan["new_content"], "# Plan\nstep one");
  EXPECT_EQ(plan["is_new"], true);
  EXPECT_EQ(plan["lines_added"], 2);
  const json& blob = by_path.find("blob.dat")->second;
  EXPECT_EQ(blob["is_binary"], true);
  EXPECT_EQ(blob["size_bytes"], 5);
  const json& tool = by_path.find("tool.sh")->second;
  EXPECT_EQ(tool["is_blocked"], true);

  // Approval writes each harmless file into the workspace folder and takes it off the list; the
  // blocked one stays, refused with its reason.
  for (const auto& f : list) {
    if (f["is_blocked"] == true) {
      json refused = testing::invoke(*page_, "approve_and_export_file", {{"stagedId", f["id"]}}, 422);
      EXPECT_EQ(refused["error"], f["block_reason"]) << refused.dump();
      continue;
    }
    json done = testing::invoke(*page_, "approve_and_export_file", {{"stagedId", f["id"]}});
    EXPECT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["exported_path"], workspace(f["relative_path"]).string()) << done.dump();
  }
  EXPECT_EQ(testing::read_file(workspace("notes/plan.md")), "# Plan\nstep one");
  EXPECT_EQ(testing::read_file(workspace("data/table.csv")), "a,b\n1,2\n");
  EXPECT_EQ(testing::read_file(workspace("blob.dat")), std::string("\x00\x01" "bin", 5));
  EXPECT_FALSE(std::filesystem::exists(workspace("tool.sh")));
  json left = testing::invoke(*page_, "get_staged_files");
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["relative_path"], "tool.sh");
  json again = testing::invoke(*page_, "approve_and_export_file", {{"stagedId", plan["id"]}}, 422);
  EXPECT_EQ(again["error"], "The file " + plan["id"].get<std::string>() + " is no longer waiting for approval.");
}

// Names Linux holds, however Windows would take them (a colon, a trailing dot, a device name),
// are staged and exported into the workspace folder as they are; the log names the sandbox's
// engine as it runs here.
TEST_F(StagingSkillsProcess, NamesLinuxHoldsAreExportedAsTheyAre) {
  const std::vector<std::string> names = {"notes 12:30.txt", "draft.", "aux.c"};
  for (const auto& name : names) script(react("write_file", name + " ::: kept as " + name));
  script("Thought: done\nFinal Answer: Written.");
  testing::invoke(*page_, "start_agent_task", {{"prompt", "Write the notes"}, {"chat", "c-names"}, {"allowAll", true}});
  ASSERT_TRUE(wait_for("completed")) << state().dump();
  auto written = steps_of("write_file");
  ASSERT_EQ(written.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_NE(written[i]["output"].get<std::string>().find("Staged for the user to take over (Diff-Guard: " + names[i] + ")."),
              std::string::npos)
        << written[i].dump();
  json list = testing::invoke(*page_, "get_staged_files");
  ASSERT_EQ(list.size(), names.size()) << list.dump();
  for (const auto& f : list) {
    json done = testing::invoke(*page_, "approve_and_export_file", {{"stagedId", f["id"]}});
    EXPECT_EQ(done["success"], true) << done.dump();
  }
  for (const auto& name : names) EXPECT_EQ(testing::read_file(workspace(name)), "kept as " + name) << name;
  // The log names the engine that runs the sandbox here, not the Windows build's word for it.
  const std::string log = testing::read_file(log_path());
  EXPECT_NE(log.find("[VELK][SANDBOX] Engine: bubblewrap"), std::string::npos) << log;
  EXPECT_EQ(log.find("Engine: wsl"), std::string::npos);
}

TEST_F(StagingSkillsProcess, ASkillTheAgentSavedIsUsedByTheNextTask) {
  script(react("save_skill",
               "Release notes ::: When the user asks for release notes ::: 1. Read CHANGES.md\n2. Sum it up per version"));
  script("Thought: saved\nFinal Answer: I saved the skill.");
  testing::invoke(*page_, "start_agent_task", {{"prompt", "Remember how to write release notes"}, {"chat", "c-skill"}});
  ASSERT_TRUE(wait_for("asking")) << state().dump();
  json asking = state();
  EXPECT_EQ(asking["question_kind"], "yesno");
  EXPECT_NE(asking["question"].get<std::string>().find("The AI wrote a skill for next time. Use it?\n\nRelease notes\n"),
            std::string::npos)
      << asking.dump();
  EXPECT_TRUE(testing::invoke(*page_, "answer_agent_question", {{"answer", "ja"}}).is_null());
  ASSERT_TRUE(wait_for("completed")) << state().dump();
  auto saved = steps_of("save_skill");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["output"], "Skill \"Release notes\" saved and approved by the user. Next time use_skill release-notes loads it.");

  // The next task sees the skill in its prompt and loads it.
  const std::size_t before = model_.chat_requests().size();
  script(react("use_skill", "release-notes"));
  script("Thought: follow it\nFinal Answer: Notes written.");
  testing::invoke(*page_, "start_agent_task", {{"prompt", "Write the release notes"}, {"chat", "c-skill-2"}});
  ASSERT_TRUE(wait_for("completed")) << state().dump();
  auto requests = model_.chat_requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_NE(requests[before].body.find("- release-notes: When the user asks for release notes"), std::string::npos)
      << requests[before].body;
  auto used = steps_of("use_skill");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_TRUE(used[0]["ok"]) << used[0].dump();
  EXPECT_EQ(used[0]["output"],
            "# Skill: Release notes\nWhen the user asks for release notes\n\n1. Read CHANGES.md\n2. Sum it up per version");
  json usage = json::parse(testing::read_file(home_ / ".velk" / "skills" / ".usage.json"), nullptr, false);
  EXPECT_EQ(usage["release-notes"]["count"], 1) << usage.dump();

  // A skill still waiting for the user's approval is neither loaded nor offered as a choice.
  const auto waiting = home_ / ".velk" / "skills" / "draft";
  std::filesystem::create_directories(waiting);
  std::ofstream(waiting / "SKILL.md") << "---\nname: Draft\ndescription: not yet\npending: yes\n---\nDo not run.\n";
  script(react("use_skill", "draft"));
  script("Thought: no such skill\nFinal Answer: No draft.");
  testing::invoke(*page_, "start_agent_task", {{"prompt", "Use the draft skill"}, {"chat", "c-skill-3"}});
  ASSERT_TRUE(wait_for("completed")) << state().dump();
  used = steps_of("use_skill");
  ASSERT_EQ(used.size(), 1u) << "the steps of the last task";
  EXPECT_EQ(used[0]["ok"], false);
  EXPECT_EQ(used[0]["output"], "Unknown skill 'draft'. Available: Release notes") << used[0].dump();
}

}  // namespace
}  // namespace velk::app
