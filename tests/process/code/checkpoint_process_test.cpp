// A code session's checkpoints in the running program: build/velk headless in a home of its own,
// a scripted model on loopback, the real sandbox. The turns' diffs and the rewinds put back and
// compare exactly what changed, also what changed between the turns (a file changed with its size
// and time kept, a deleted file, a new folder, a mode change).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "process/code/program_fixture.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
namespace fs = std::filesystem;

class CheckpointProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-checkpoint")); }

  void run_turn(const std::string& prompt) {
    code("send", {{"id", id_}, {"prompt", prompt}});
    ASSERT_TRUE(app::testing::wait_until([&] { return status() == "idle"; }, 120s, 20ms)) << session().dump();
  }
  fs::path file(const std::string& rel) { return in_sandbox("code/ck/" + rel); }
  std::string text(const std::string& rel) { return app::testing::read_file(file(rel)); }
  bool executable(const std::string& rel) {
    return (fs::status(file(rel)).permissions() & fs::perms::owner_exec) != fs::perms::none;
  }
  std::string diff(const json& checkpoint) {
    return code("turn_diff", {{"id", id_}, {"checkpoint", checkpoint["id"]}}).value("diff", "");
  }
};

TEST_F(CheckpointProcess, RewindsAndDiffsFollowEveryChange) {
  code("create_folder", {{"name", "ck"}, {"git", false}});
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}, {"gone.txt", "gone\n"}, {"tool.sh", "echo tool\n"}})
    code("save_text", {{"folder", "ck"}, {"path", path}, {"content", content}});
  ASSERT_NO_FATAL_FAILURE(open_session("ck", "edits"));

  // Turn 1: the agent edits one file and writes one in new folders.
  reply("<read path=\"a.txt\"/>");
  reply("<edit path=\"a.txt\"><old>alpha</old><new>ALPHA</new></edit>");
  reply("<write path=\"new/deep/n.txt\">fresh</write>");
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Change a"));
  json s = session();
  ASSERT_EQ(s["checkpoints"].size(), 1u) << s.dump();
  const json first = s["checkpoints"][0];
  const std::string one = diff(first);
  EXPECT_NE(one.find("+ALPHA"), std::string::npos) << one;
  EXPECT_NE(one.find("new/deep/n.txt"), std::string::npos) << one;
  EXPECT_EQ(one.find("b.txt"), std::string::npos) << one;

  // Between the turns the user changes the folder: the same size and time, a deletion, a mode,
  // a new folder.
  const fs::path b = file("b.txt");
  struct stat before {};
  ASSERT_EQ(::stat(b.c_str(), &before), 0);
  std::ofstream(b, std::ios::binary | std::ios::in) << "BRAVO\n";
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(b.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  fs::remove(file("gone.txt"));
  fs::permissions(file("tool.sh"), fs::perms::owner_exec, fs::perm_options::add);
  code("save_text", {{"folder", "ck"}, {"path", "made/x.txt"}, {"content", "x\n"}});

  // Turn 2 changes nothing; turn 3 edits a.txt once more.
  reply("Nothing to do.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Look"));
  reply("<read path=\"a.txt\"/>");
  reply("<edit path=\"a.txt\"><old>ALPHA</old><new>omega</new></edit>");
  reply("Done.");
  ASSERT_NO_FATAL_FAILURE(run_turn("Change a again"));
  s = session();
  ASSERT_EQ(s["checkpoints"].size(), 3u) << s.dump();
  EXPECT_EQ(diff(s["checkpoints"][1]), "") << "the second turn changed nothing";
  const std::string three = diff(s["checkpoints"][2]);
  EXPECT_NE(three.find("+omega"), std::string::npos) << three;
  EXPECT_EQ(three.find("b.txt"), std::string::npos) << three;

  // Back to the second turn's start: the user's changes are there, the third turn's edit is not.
  json rewound = code("rewind", {{"id", id_}, {"checkpoint", s["checkpoints"][1]["id"]}});
  ASSERT_TRUE(rewound.is_object()) << rewound.dump();
  EXPECT_EQ(text("a.txt"), "ALPHA\n");
  EXPECT_EQ(text("b.txt"), "BRAVO\n");
  EXPECT_FALSE(fs::exists(file("gone.txt")));
  EXPECT_TRUE(executable("tool.sh"));
  EXPECT_EQ(text("made/x.txt"), "x\n");

  // Back to the first turn's start: the folder as it was made.
  rewound = code("rewind", {{"id", id_}, {"checkpoint", first["id"]}});
  ASSERT_TRUE(rewound.is_object()) << rewound.dump();
  EXPECT_EQ(text("a.txt"), "alpha\n");
  EXPECT_EQ(text("b.txt"), "bravo\n");
  EXPECT_EQ(text("gone.txt"), "gone\n");
  EXPECT_FALSE(executable("tool.sh"));
  EXPECT_FALSE(fs::exists(file("new")));
  EXPECT_FALSE(fs::exists(file("made")));

  // The last rewind undone: as it was before it.
  json undone = code("undo_rewind", {{"id", id_}});
  ASSERT_TRUE(undone.is_object()) << undone.dump();
  EXPECT_EQ(text("a.txt"), "ALPHA\n");
  EXPECT_EQ(text("b.txt"), "BRAVO\n");
  EXPECT_FALSE(fs::exists(file("gone.txt")));
  EXPECT_TRUE(executable("tool.sh"));
  EXPECT_EQ(text("made/x.txt"), "x\n");
  EXPECT_EQ(text("new/deep/n.txt"), "fresh");
}

}  // namespace
}  // namespace velk::code::agent
