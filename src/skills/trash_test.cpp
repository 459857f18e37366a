#include "skills/trash.hpp"

#include <gtest/gtest.h>

#include "skills/test_home.hpp"

namespace velk::skills {
namespace {
namespace fs = std::filesystem;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct TrashTest : ::testing::Test {
  testing::TestHome home;
};

TEST_F(TrashTest, ListingAndPurge) {
  // One reading of the clock: two could fall on both sides of a second and name two folders.
  const std::int64_t at = now();
  const fs::path written = trash_dir() / ("write-report-" + std::to_string(at - 10));
  fs::create_directories(written);
  (void)memory::write_file(written / "SKILL.md", "---\nname: Write\n---\nb");
  fs::create_directories(trash_dir() / ("nameless-" + std::to_string(at - 20)));
  const fs::path old = trash_dir() / ("old-" + std::to_string(at - 31 * 86400));
  fs::create_directories(old);
  fs::create_directories(trash_dir() / "no-number");
  auto list = list_trash();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].slug, "write-report");
  EXPECT_EQ(list[0].name, "Write");
  EXPECT_EQ(list[1].name, "nameless");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(trash_dir() / "no-number"));
}

TEST_F(TrashTest, RestoreRules) {
  for (const char* bad : {"a/b-1", "a\\b-1", "..-1", "nodash", "-1", "Upper-1"}) EXPECT_EQ(restore_from_trash(bad).error(), "bad id") << bad;
  EXPECT_EQ(restore_from_trash("ghost-123").error(), "not in the trash");
}

TEST_F(TrashTest, DeletedSkillComesBackAndTheCurrentOneIsKept) {
  home.skill("notes", "name: Notes v1\n");
  (void)memory::write_file(skills_dir() / "notes" / "extra.txt", "v1 file");
  ASSERT_TRUE(move_to_trash("notes"));
  ASSERT_TRUE(delete_skill("notes"));
  home.skill("notes", "name: Notes v2\n");
  // A second copy in the same second does not mix with the first.
  ASSERT_TRUE(move_to_trash("notes"));
  auto entries = list_trash();
  ASSERT_EQ(entries.size(), 2u);
  std::string v1_id;
  for (const auto& e : entries)
    if (e.name == "Notes v1") v1_id = e.id;
  ASSERT_FALSE(v1_id.empty());
  ASSERT_TRUE(restore_from_trash(v1_id));
  auto restored = read_skill_dir(skills_dir() / "notes");
  EXPECT_EQ(restored->name, "Notes v1");
  EXPECT_EQ(memory::read_file(skills_dir() / "notes" / "extra.txt"), "v1 file");
  entries = list_trash();
  EXPECT_EQ(entries.size(), 2u);  // the copy of v2 and the one pushed aside by the restore
  for (const auto& e : entries) EXPECT_NE(e.id, v1_id);
}

}  // namespace
}  // namespace velk::skills
