/*
 * Exercises the store on real files in a temporary folder: start-up with a missing, sparse or
 * unreadable projects.json, failed and successful saves, the fallback of the active project, the
 * window's list and the time text. Tests built on StoreTest load through options(), which pins
 * language and clock so that whole files can be compared, and collects damage reports. Some load
 * the same path again to see what reached the disk.
 */
#include "projects/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "util/test_failing_writes.hpp"
#include "util/test_tempdir.hpp"

namespace velk::projects {
namespace {
namespace fs = std::filesystem;

using util::testing::read_file;
using util::testing::write_file;

struct StoreTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path file() const { return tmp.path() / "projects.json"; }
  // The report callback holds its own shared pointer to this list, so it stays usable wherever the
  // options are copied, and the const options() can still hand out something that appends.
  std::shared_ptr<std::vector<events::DamagedFile>> reports = std::make_shared<std::vector<events::DamagedFile>>();
  LoadOptions options() const {
    return LoadOptions{i18n::Lang::en, [] { return std::string("2026-03-01T09:15:02+00:00"); },
                       [r = reports](const events::DamagedFile& d) { r->push_back(d); }};
  }
};

TEST_F(StoreTest, MissingFileStartsWithDefaultProjectAndWritesIt) {
  auto st = ProjectStore::load(file(), options());
  EXPECT_EQ(read_file(file()),
            "{\n  \"active\": \"default\",\n  \"projects\": [\n    {\n      \"id\": \"default\",\n      \"name\": "
            "\"General\",\n      \"description\": \"\",\n      \"vault_path\": \"\",\n      \"created\": "
            "\"2026-03-01T09:15:02+00:00\",\n      \"model\": \"\",\n      \"effort\": \"\",\n      \"private\": "
            "false\n    }\n  ]\n}");
  EXPECT_EQ(st->active().id, "default");
  EXPECT_TRUE(st->load_problem().empty());
  EXPECT_TRUE(reports->empty());
}

// `a` gives only id and name, so its other members take their defaults. It lands at index 1
// because the default project is inserted before it, and `zzz` matches neither id, so `default`
// becomes active.
TEST_F(StoreTest, MinimalProjectsGetDefaultsAndUnknownActiveFallsBack) {
  write_file(file(), R"({"active":"zzz","extra":1,"projects":[{"id":"a","name":"Ä","more":true}]})");
  auto st = ProjectStore::load(file(), options());
  auto copy = st->copy();
  ASSERT_EQ(copy.projects.size(), 2u);
  EXPECT_EQ(copy.projects[0].id, "default");
  EXPECT_EQ(copy.projects[1], (Project{"a", "Ä", "", "", "", "", "", false}));
  EXPECT_EQ(copy.active, "default");
  EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);
  EXPECT_NE(read_file(file()).find("\"name\": \"Ä\""), std::string::npos);  // UTF-8, not escaped
}

// The active id is judged after the default project has been added: `a` stays active although the
// file lists no default, while an empty id matches nothing and falls back.
TEST_F(StoreTest, ExistingActiveIsKept) {
  write_file(file(), R"({"active":"a","projects":[{"id":"a","name":"A"}]})");
  EXPECT_EQ(ProjectStore::load(file(), options())->active().id, "a");
  write_file(file(), R"({"active":"","projects":[{"id":"a","name":"A"}]})");
  EXPECT_EQ(ProjectStore::load(file(), options())->active().id, "default");
}

TEST_F(StoreTest, UnreadableFileIsKeptAsideNotSilentlyReplaced) {
  // In turn: no name, a string for a boolean, null for a string, a repeated key, no active member,
  // text after the object.
  const std::string bad[] = {
      R"({"active":"a","projects":[{"id":"a"}]})",
      R"({"active":"a","projects":[{"id":"a","name":"A","private":"yes"}]})",
      R"({"active":"a","projects":[{"id":"a","name":"A","model":null}]})",
      R"({"active":"a","projects":[{"id":"a","name":"A","name":"B"}]})",
      R"({"projects":[]})",
      R"({"active":"a","projects":[]} x)",
  };
  int n = 0;
  for (const auto& text : bad) {
    write_file(file(), text);
    auto st = ProjectStore::load(file(), options());
    EXPECT_EQ(st->copy().projects.size(), 1u) << text;
    // The numbers go up because earlier copies stay: round 0 takes `.unreadable`, round 1
    // `.unreadable.1`, round 5 `.unreadable.5`.
    fs::path aside = n == 0 ? fs::path(file().string() + ".unreadable")
                            : fs::path(file().string() + ".unreadable." + std::to_string(n));
    EXPECT_EQ(read_file(aside), text);
    EXPECT_FALSE(st->load_problem().empty());
    EXPECT_NE(read_file(file()).find("\"General\""), std::string::npos);
    // The window is told what could not be read and where the file went.
    ASSERT_EQ(reports->size(), static_cast<std::size_t>(n + 1)) << text;
    EXPECT_EQ(reports->back().store, "projects");
    EXPECT_EQ(reports->back().file, file());
    EXPECT_EQ(reports->back().copy, aside);
    EXPECT_FALSE(reports->back().error.empty());
    ++n;
  }
}

TEST_F(StoreTest, SaveFailureKeepsMemoryAndFile) {
  auto st = ProjectStore::load(file(), options());
  // save_locked() words its error in the current language, not the one in LoadOptions, so that has
  // to be set too.
  i18n::set_current_language(i18n::Lang::en);
  auto next = st->copy();
  next.projects[0].name = "Renamed";
  auto r = [&] {
    // Lives only inside the lambda; the same `next` is saved again below once writes work.
    util::testing::FailingWrites full_disk;
    return st->save_locked(next);
  }();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Projects could not be saved: ")) << r.error();
  EXPECT_EQ(st->get("default")->name, "General");
  EXPECT_NE(read_file(file()).find("\"General\""), std::string::npos);
  ASSERT_TRUE(st->save_locked(next));
  EXPECT_EQ(st->get("default")->name, "Renamed");
  EXPECT_EQ(ProjectStore::load(file(), options())->get("default")->name, "Renamed");
}

TEST_F(StoreTest, ActiveFallsBackToFirstProject) {
  auto st = ProjectStore::load(file(), options());
  auto next = st->copy();
  next.projects.push_back(Project{"b", "B", "", "", "", "", "", false});
  next.active = "gone";
  ASSERT_TRUE(st->save_locked(next));
  EXPECT_EQ(st->active().id, "default");
  EXPECT_FALSE(st->get("nope"));
}

TEST_F(StoreTest, CountNotesAndListView) {
  fs::path vault = tmp.path() / "vault";
  for (auto f : {"00 Kern/Projekt.md", "10 Lektionen/a.md", "10 Lektionen/b.MD", "30 Notizen/.md", "05 Handgriffe/x.md"}) {
    fs::create_directories((vault / f).parent_path());
    write_file(vault / f, "x");
  }
  // Projekt.md and a.md count. b.MD differs in case, .md has nothing before the dot, and 05
  // Handgriffe is not a counted section.
  EXPECT_EQ(count_notes(vault), 2u);
  EXPECT_EQ(count_notes(tmp.path() / "none"), 0u);

  auto st = ProjectStore::load(file(), options());
  auto next = st->copy();
  // Blank and padded paths: this one resolves to the base folder, the next to the vault without
  // its outer spaces.
  next.projects.push_back(Project{"blank", "Blank", "d", "   ", "c", "m", "high", true});
  next.projects.push_back(Project{"own", "Own", "", " " + vault.string() + " ", "", "", "", false});
  next.active = "own";
  ASSERT_TRUE(st->save_locked(next));
  auto json = projects_to_json(st->list_view("/base"));
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0].dump(),
            R"({"id":"default","name":"General","description":"","vault":"/base","created":"2026-03-01T09:15:02+00:00","active":false,"is_default":true,"notes":0,"model":"","effort":"","private":false})");
  EXPECT_EQ(json[1]["vault"], "/base");
  EXPECT_EQ(json[1]["private"], true);
  EXPECT_EQ(json[2]["vault"], vault.string());
  EXPECT_EQ(json[2]["notes"], 2);
  EXPECT_EQ(json[2]["active"], true);
}

// Needs a system_clock that ticks in nanoseconds, as libstdc++'s does, because a finer time point
// does not convert implicitly to a coarser one. The fraction grows in groups of three: 250 ms
// gives `.250`, 1 µs six digits, 5 ns nine.
TEST(Rfc3339, FractionDigits) {
  using namespace std::chrono;
  auto base = sys_days{year{2026} / 3 / 1} + hours{9} + minutes{15} + seconds{2};
  EXPECT_EQ(rfc3339(base), "2026-03-01T09:15:02+00:00");
  EXPECT_EQ(rfc3339(base + milliseconds{250}), "2026-03-01T09:15:02.250+00:00");
  EXPECT_EQ(rfc3339(base + microseconds{1}), "2026-03-01T09:15:02.000001+00:00");
  EXPECT_EQ(rfc3339(base + nanoseconds{5}), "2026-03-01T09:15:02.000000005+00:00");
}

}  // namespace
}  // namespace velk::projects
