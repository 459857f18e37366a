// The emergency stop ends what runs and changes no file, in the built program on the tests' Debian
// root with the real desktop, a scripted chat model and a scripted code model: a code turn's fix and
// the new file it wrote, an edit typed in the Code view, a file dropped on the desktop, a chat
// task's file and, during a hold, a document saved in ~/Documents are all where they were left,
// after a stop with nothing running and after a stop during a task; the code turn's diff and
// rewind work after both, and "Undo last task" undoes the last chat task after each.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "process/desktop/desktop_stop_fixture.hpp"
#include "sandbox_channel/channel.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

class StopKeepsFiles : public DesktopTaskStop {
 protected:
  // The code sessions' model, on the paid route.
  void point_code_at_stub() {
    invoke(*page_, "set_settings",
           {{"patch",
             {{"api_keys", {{"openai", "sk-test"}}},
              {"paid_enabled", true},
              {"paid_provider", "openai"},
              {"paid_model", "openai/gpt-4.1"},
              {"pricey_usd_per_m", 0.0}}}});
  }
  json code(const std::string& method, const json& params) {
    return invoke(*page_, "code_call", {{"method", method}, {"params", params}});
  }
  std::string code_status(const std::string& id) {
    for (const auto& s : code("sessions", json::object()))
      if (s.value("id", "") == id) return s.value("status", "");
    return {};
  }
  // The turn runs to its end (the model was asked `asks` times); what it asks is allowed, as a
  // user would.
  bool code_turn_ends(const std::string& id, const testkit::OpenAiStub& model, std::size_t asks) {
    return wait_until([&] {
      const std::string now = code_status(id);
      if (now == "permission") code("respond", {{"id", id}, {"decision", "allow"}});
      return now == "idle" && model.request_count() >= asks;
    }, 240s, 50ms);
  }
  // The chat agent's task ran to its end (its questions answered yes).
  bool chat_task_ends() {
    return wait_until([&] {
      say_yes_to_the_agent();
      return invoke(*page_, "get_agent_state").value("status", "") == "completed";
    }, 240s, 50ms);
  }
  bool desktop_runs() {
    return wait_until([&] { return invoke(*page_, "get_desktop_status").value("state", "") == "running"; }, 400s, 200ms);
  }
  // A file dropped on the desktop, as the window places it: where the pointer is, else ~/Desktop.
  std::string drop(const std::string& name, const std::string& text) {
    const json folder = invoke(*page_, "desktop_drop_target", {{"x", 5}, {"y", 5}, {"fallback", "/home/velk/Desktop"}});
    const std::string dir = folder.is_string() && !folder.get<std::string>().empty() ? folder.get<std::string>()
                                                                                     : "/home/velk/Desktop";
    const auto b64 = sandbox_channel::encode_base64(text);
    invoke(*page_, "upload_to_folder", {{"dir", dir}, {"name", name}, {"dataB64", b64}});
    return dir + "/" + name;
  }
  std::string in_home(const std::string& path) const { return read(in_box("home/velk/" + path)); }
  bool there(const std::string& path) const { return fs::exists(in_box("home/velk/" + path)); }
};

TEST_F(StopKeepsFiles, EveryFileStaysWhereTheUserLeftItAndDiffRewindAndUndoWorkAfterTheStop) {
  use_debian_root();
  testkit::OpenAiStub code_model;
  env_.push_back("VELK_ENDPOINT_OPENAI=" + code_model.base_url());
  ASSERT_NO_FATAL_FAILURE(start());
  point_code_at_stub();

  // A code turn fixes calc.py and adds test_calc.py.
  code("create_folder", {{"name", "calc"}, {"git", false}});
  code("save_text", {{"folder", "calc"}, {"path", "calc.py"}, {"content", "def add(a, b):\n    return a - b\n"}});
  const json session = code("new_session", {{"folder", "calc"}, {"mode", "edits"}, {"model", "3:openai/gpt-4.1"}});
  const std::string id = session.value("id", "");
  ASSERT_FALSE(id.empty()) << session.dump();
  code_model.push(testkit::stream_text({"<read path=\"calc.py\"/>"}));
  code_model.push(testkit::stream_text({"<edit path=\"calc.py\"><old>a - b</old><new>a + b</new></edit>"}));
  code_model.push(testkit::stream_text({"<write path=\"test_calc.py\">from calc import add\nassert add(2, 3) == 5</write>"}));
  code_model.push(testkit::stream_text({"add adds now, and test_calc.py checks it."}));
  code("send", {{"id", id}, {"prompt", "Fix add and add a test"}});
  ASSERT_TRUE(code_turn_ends(id, code_model, 4)) << code("get_session", {{"id", id}}).dump();
  const std::string fixed = "def add(a, b):\n    return a + b\n";
  const std::string test_file = "from calc import add\nassert add(2, 3) == 5";
  ASSERT_EQ(in_home("code/calc/calc.py"), fixed) << code("get_session", {{"id", id}}).dump();
  ASSERT_EQ(in_home("code/calc/test_calc.py"), test_file);
  const json checkpoints = code("get_session", {{"id", id}})["checkpoints"];
  ASSERT_FALSE(checkpoints.empty()) << checkpoints.dump();
  const std::string first = checkpoints[0].value("id", "");

  // The user's own edit in the Code view, with no task running.
  code("create_folder", {{"name", "jot"}, {"git", false}});
  code("save_text", {{"folder", "jot"}, {"path", "todo.md"}, {"content", "- ship it\n"}});
  // A chat task writes a file of its own, and ends.
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("write_file", "velk-plan.md ::: # Plan\nstep one"))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: The plan is written.")));
  invoke(*page_, "start_agent_task", {{"prompt", "Write the plan"}, {"chat", "plan"}});
  ASSERT_TRUE(chat_task_ends()) << invoke(*page_, "get_agent_steps").dump();
  ASSERT_TRUE(there("workspace/velk-plan.md"));
  // A file dropped on the desktop.
  const std::string dropped = drop("dropped.txt", "from the user's computer\n");

  // Each file as the user left it, and the code turn's diff and rewind store usable.
  const auto expect_all_kept = [&](const char* when) {
    EXPECT_EQ(in_home("code/calc/calc.py"), fixed) << when;
    EXPECT_EQ(in_home("code/calc/test_calc.py"), test_file) << when;
    EXPECT_EQ(in_home("code/jot/todo.md"), "- ship it\n") << when;
    EXPECT_EQ(read(in_box(dropped.substr(1))), "from the user's computer\n") << when;
    const json diff = code("turn_diff", {{"id", id}, {"checkpoint", first}});
    const std::string text = diff.value("diff", "");
    EXPECT_NE(text.find("+    return a + b"), std::string::npos) << when << ": " << diff.dump();
    EXPECT_NE(text.find("test_calc.py"), std::string::npos) << when << ": " << diff.dump();
  };

  // The stop with nothing running: it ends the session the tasks held, and changes no file.
  const json idle_stop = stop();
  EXPECT_EQ(idle_stop.value("task", true), false) << idle_stop.dump();
  EXPECT_EQ(idle_stop.value("survivors", -1), 0) << idle_stop.dump();
  EXPECT_FALSE(idle_stop.contains("put_aside")) << idle_stop.dump();
  expect_all_kept("after a stop with nothing running");
  EXPECT_EQ(in_home("workspace/velk-plan.md"), "# Plan\nstep one");
  EXPECT_FALSE(there(".velk-put-aside"));
  // "Undo last task" undoes the chat task's file.
  EXPECT_EQ(invoke(*page_, "undo_last_task"), 1) << "the chat task's undo record did not outlive the stop";
  EXPECT_FALSE(there("workspace/velk-plan.md"));

  // Then a stop during a task: while it holds the desktop, the user saves a document in
  // ~/Documents, drops another file and edits in the Code view.
  ASSERT_TRUE(desktop_runs()) << invoke(*page_, "get_desktop_status").dump() << output();
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("write_file", "velk-notes.md ::: notes"))));
  run_task("sh -c 'while :; do echo x >> /home/velk/workspace/velk-hold.txt; sleep 0.5; done' velk-task-loop-hold",
           "hold");
  ASSERT_TRUE(running("velk-hold.txt")) << invoke(*page_, "get_agent_steps").dump();
  ASSERT_TRUE(there("workspace/velk-notes.md"));
  const fs::path document = in_box("home/velk/Documents/report.txt");
  fs::create_directories(document.parent_path());
  std::ofstream(document) << "the report\n";
  struct stat home {};
  ASSERT_EQ(::stat(in_box("home/velk").c_str(), &home), 0);
  ASSERT_EQ(::chown(document.c_str(), home.st_uid, home.st_gid), 0);
  const std::string dropped_later = drop("later.txt", "dropped during the task\n");
  code("save_text", {{"folder", "jot"}, {"path", "todo.md"}, {"content", "- ship it\n- tell the team\n"}});

  const json busy_stop = stop();
  EXPECT_EQ(busy_stop.value("task", false), true) << busy_stop.dump();
  EXPECT_EQ(busy_stop.value("survivors", -1), 0) << busy_stop.dump();
  EXPECT_EQ(busy_stop.value("session", false), true) << busy_stop.dump();
  EXPECT_FALSE(busy_stop.contains("put_aside")) << busy_stop.dump();
  expect_ended("velk-task-loop-hold", "velk-hold.txt");
  EXPECT_EQ(read(document), "the report\n");
  EXPECT_EQ(read(in_box(dropped_later.substr(1))), "dropped during the task\n");
  EXPECT_EQ(in_home("code/jot/todo.md"), "- ship it\n- tell the team\n");
  EXPECT_EQ(read(in_box(dropped.substr(1))), "from the user's computer\n");
  EXPECT_EQ(in_home("code/calc/calc.py"), fixed);
  EXPECT_EQ(in_home("code/calc/test_calc.py"), test_file);
  EXPECT_EQ(in_home("workspace/velk-notes.md"), "notes");
  EXPECT_FALSE(there(".velk-put-aside"));
  const json diff = code("turn_diff", {{"id", id}, {"checkpoint", first}});
  EXPECT_NE(diff.value("diff", "").find("+    return a + b"), std::string::npos) << diff.dump();
  // The stopped task was the last: its file is undone.
  EXPECT_EQ(invoke(*page_, "undo_last_task"), 1);
  EXPECT_FALSE(there("workspace/velk-notes.md"));
  // Rewinding the code turn puts calc.py back and takes its new file away, as the user asked.
  const json rewound = code("rewind", {{"id", id}, {"checkpoint", first}});
  EXPECT_EQ(rewound.value("prompt", ""), "Fix add and add a test") << rewound.dump();
  EXPECT_EQ(in_home("code/calc/calc.py"), "def add(a, b):\n    return a - b\n");
  EXPECT_FALSE(there("code/calc/test_calc.py"));
}

}  // namespace
}  // namespace velk::desktop
