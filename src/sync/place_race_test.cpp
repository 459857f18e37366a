// Placements racing with saves: a file saved while the sync puts the cloud's version in place
// must end at its path or beside it, never be gone. Saves come the two ways programs make them:
// a new file renamed over the old one, and a rewrite in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "sandbox_channel/test_sandbox.hpp"
#include "sync/home.hpp"
#include "sync/local_side.hpp"
#include "sync/parts.hpp"
#include "sync/place.hpp"
#include "sync/tar.hpp"
#include "util/process.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sync {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file's content under `dir`, hidden ones apart: a save stranded under a hidden name is
// as good as lost to its user.
void contents_under(const fs::path& dir, std::set<std::string>& shown, std::set<std::string>& hidden) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    (e.path().filename().string().starts_with(".") ? hidden : shown).insert(read_all(e.path()));
  }
}

// How many rounds of the home races run: a few in every test run (each placement costs a dozen
// programs, about a second on a loaded machine), all of them (over a thousand placements) with
// VELK_TEST_RACE_ROUNDS=all.
int race_rounds(int all, int usual) {
  const char* v = std::getenv("VELK_TEST_RACE_ROUNDS");
  return v && std::string_view(v) == "all" ? all : usual;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The stamp the home's listing gives a file of `size` bytes written at 1600000000: size, time with
// its ten-digit fraction, inode.
std::string listed_stamp(const fs::path& p, std::size_t size) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return std::to_string(size) + " 1600000000.0000000000 " + std::to_string(st.st_ino);
}

TEST(PlaceRace, AFolderPlacementNeverLosesASaveMadeDuringIt) {
  util::testing::TempDir dir;
  const std::string tag = new_part_tag();
  std::mt19937 random(64);
  constexpr int kRounds = 3000;
  int lost = 0, replaced = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A folder of its own per placement, so each look lists one file.
    const fs::path root = dir.path() / std::to_string(i);
    fs::create_directories(root);
    const std::string name = "f";
    char number[16];
    std::snprintf(number, sizeof number, "%06d", i);
    const std::string edit = std::string("edit ") + number;  // the size of the file it replaces
    write_file(root / name, std::string("base ") + number);
    // Mostly written a while before the look, as a listed file is; now and then just before it,
    // within the clock tick a save right after would fall in.
    if (i % 3 != 0) {
      const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root / name).c_str(), old, 0), 0);
    }
    auto side = folder_side(SyncRoot{root});
    side->set_part_tag(tag);
    auto scan = side->scan();
    ASSERT_TRUE(scan) << scan.error();
    const std::string stamp = side->stamp_of(name, scan->listing.files.at(name));
    auto opened = walk_dirs(root, "", false);
    ASSERT_TRUE(opened);
    const std::string temp = part_name(tag);
    write_file(root / temp, std::string("cloud ") + number);
    const bool in_place = random() % 2 == 0;
    const auto delay = std::chrono::microseconds(random() % 120);
    std::atomic<bool> go{false};
    std::thread saver([&] {
      while (!go.load()) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (in_place) {
        write_file(root / name, edit);
      } else {
        write_file(root / ".save", edit);
        fs::rename(root / ".save", root / name);
      }
    });
    go = true;
    const Expect expect{Expect::Kind::file, stamp, name + " (Cloud)"};
    auto placed = place_file(*opened, temp, name, expect);
    saver.join();
    ASSERT_TRUE(placed) << placed.error().message;
    // The sync settles the version that left after its grace, and looks at it a last time at the
    // run's end; here the save has ended by then.
    placed = settle_displaced(*opened, *placed, name, expect);
    ASSERT_TRUE(placed) << placed.error().message;
    if (!placed->displaced.empty()) {
      ASSERT_TRUE(settle_held(*opened, Held{placed->displaced, name, stamp}));
    }
    if (placed->how == Placement::How::replaced) ++replaced;
    std::set<std::string> shown, hidden;
    contents_under(root, shown, hidden);
    if (!shown.contains(edit)) {
      ++lost;
      ADD_FAILURE() << "placement " << i << " lost its save (" << (in_place ? "in place" : "by rename") << ", "
                    << delay.count() << " us after the start, the placement " << static_cast<int>(placed->how) << ")";
    }
  }
  RecordProperty("placements", kRounds);
  RecordProperty("lost", lost);
  EXPECT_EQ(lost, 0) << "of " << kRounds << " saves (" << replaced << " placements replaced the file)";
}

// A program that opened the file before the swap (as a save does between resolving the name and
// truncating it, or an editor keeping its file open) writes after the placement returned: the
// write lands in the version that left, and the settle keeps it beside the cloud's version.
TEST(PlaceRace, AWriteThroughADescriptorOpenedBeforeTheSwapIsKept) {
  util::testing::TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "f", "base 1");
  const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "f").c_str(), old, 0), 0);
  auto side = folder_side(SyncRoot{root});
  const std::string tag = new_part_tag();
  side->set_part_tag(tag);
  auto scan = side->scan();
  ASSERT_TRUE(scan) << scan.error();
  const Expect expect{Expect::Kind::file, side->stamp_of("f", scan->listing.files.at("f")), "f (Cloud)"};
  auto opened = walk_dirs(root, "", false);
  ASSERT_TRUE(opened);
  const std::string temp = part_name(tag);
  write_file(root / temp, "cloud 1");
  const int held = ::open((root / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto placed = place_file(*opened, temp, "f", expect);
  ASSERT_TRUE(placed) << placed.error().message;
  const std::string edit = "edit 1 by the program";
  ASSERT_EQ(::pwrite(held, edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
  ::close(held);
  placed = settle_displaced(*opened, *placed, "f", expect);
  ASSERT_TRUE(placed) << placed.error().message;
  std::set<std::string> shown, hidden;
  contents_under(root, shown, hidden);
  EXPECT_TRUE(shown.contains(edit)) << "the program's write is gone";
  EXPECT_TRUE(shown.contains("cloud 1"));
  EXPECT_EQ(read_all(root / "f"), "cloud 1");
  EXPECT_EQ(placed->how, Placement::How::kept_both);
  EXPECT_EQ(read_all(root / placed->copy), edit);
}

// The same in the home's placement script: the program's descriptor was opened before the script
// ran; it writes once the script has placed the cloud's version and while the script waits out its
// grace (here: until the write is made), and finds its write beside the cloud's version.
TEST(HomeScriptGap, AWriteThroughADescriptorOpenedBeforeTheSwapIsKept) {
  util::testing::TempDir dir;
  const fs::path folder = dir.path() / "home", stage = dir.path() / "stage";
  for (const auto& d : {folder, stage}) fs::create_directories(d);
  write_file(folder / "f", "base 1");
  const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "f").c_str(), old, 0), 0);
  write_file(stage / "f", "cloud 1");
  const Expect expect{Expect::Kind::file, listed_stamp(folder / "f", 6), "f (Cloud)"};
  std::string script = "P='" + (folder / "f").string() + "'\nT='" + (stage / "f").string() + "'\n";
  script += home_placement(expect, "0", Held{part_name(new_part_tag()), "f", expect.stamp});
  // Stands in for the grace: the placement is done, the program writes, then the script goes on
  // (it blocks reading the pipe "go" until the program has written).
  ASSERT_EQ(::mkfifo((dir.path() / "go").c_str(), 0600), 0);
  script += ": > '" + (dir.path() / "placed").string() + "'\nread line < '" + (dir.path() / "go").string() + "'\n" +
            home_after_grace(home_settle(expect, "0"));
  const int held = ::open((folder / "f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::thread program([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!fs::exists(dir.path() / "placed") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string edit = "edit 1 by the program";
    EXPECT_EQ(::pwrite(held, edit.data(), edit.size(), 0), static_cast<ssize_t>(edit.size()));
    ::close(held);
    write_file(dir.path() / "go", "go\n");
  });
  auto out = util::run_with_timeout(util::Command{"/bin/sh", {"-s"}}, script, std::chrono::minutes(5));
  program.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0) << out->stderr_text;
  std::set<std::string> shown, hidden;
  contents_under(folder, shown, hidden);
  EXPECT_TRUE(shown.contains("edit 1 by the program")) << "the program's write is gone";
  EXPECT_EQ(read_all(folder / "f"), "cloud 1");
  EXPECT_EQ(read_all(folder / "f (Local)"), "edit 1 by the program");
  EXPECT_TRUE(hidden.empty()) << "the swapped-out version is settled, not left under its hidden name";
}

// The home's placement script itself, run by the shell on a folder of this computer (it names
// nothing but "$P", "$T" and the folder of "$P"), while a thread saves each file at a random
// moment close to that file's turn.
// Rounds of 100 placements (ten with VELK_TEST_RACE_ROUNDS=all: see race_rounds), each a test of
// its own so that the rounds spread over the binary's shards.
class HomeScriptRace : public ::testing::TestWithParam<int> {};

TEST_P(HomeScriptRace, TheHomePlacementScriptNeverLosesASave) {
  util::testing::TempDir dir;
  const fs::path stage = dir.path() / "stage";
  std::mt19937 random(64 + GetParam());
  constexpr int kFiles = 100;
  int lost = 0, placements = 0;
  {
    const int r = GetParam();
    const fs::path folder = dir.path() / ("round" + std::to_string(r));
    fs::create_directories(folder);
    fs::create_directories(stage);
    std::string script, settles;
    std::vector<std::string> edits;
    const std::string tag = new_part_tag();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(1000 + i);
      const std::string base = "base " + std::to_string(i);
      write_file(folder / name, base);
      const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), old, 0), 0);
      write_file(stage / name, "cloud " + std::to_string(i));
      const Expect expect{Expect::Kind::file, listed_stamp(folder / name, base.size()), name + " (Cloud)"};
      script += "P='" + (folder / name).string() + "'\nT='" + (stage / name).string() + "'\n";
      script += home_placement(expect, std::to_string(i), Held{part_name(tag), name, expect.stamp});
      settles += home_settle(expect, std::to_string(i));
      edits.push_back("edit " + std::to_string(r) + " " + std::to_string(i));
    }
    script += home_after_grace(settles);
    std::atomic<bool> done{false};
    std::thread saver([&] {
      for (int i = 0; i < kFiles; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (i > 0)
          while (!done && fs::exists(stage / ("f" + std::to_string(999 + i))) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));  // a random moment of its turn
        const fs::path target = folder / ("f" + std::to_string(1000 + i));
        if (random() % 2 == 0) {
          write_file(target, edits[i]);
        } else {
          write_file(folder / ".save", edits[i]);
          fs::rename(folder / ".save", target);
        }
      }
    });
    auto out = util::run_with_timeout(util::Command{"/bin/sh", {"-s"}}, script, std::chrono::minutes(8));
    done = true;
    saver.join();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, 0) << out->stderr_text;
    placements += kFiles;
    std::set<std::string> shown, hidden;
    contents_under(folder, shown, hidden);
    for (const auto& e : edits) lost += !shown.contains(e);
    // What waits under a hidden name for the run's last look is an old version or its note.
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".velk-") && !is_note_name(n)) {
        EXPECT_TRUE(read_all(e.path()).starts_with("base ")) << e.path() << " holds " << read_all(e.path());
      }
    }
    fs::remove_all(stage);
  }
  RecordProperty("placements", placements);
  RecordProperty("lost", lost);
  EXPECT_EQ(lost, 0) << "of " << placements << " saves";
}

INSTANTIATE_TEST_SUITE_P(Rounds, HomeScriptRace, ::testing::Range(0, race_rounds(10, 2)));

// The worst moment, every time: a `find` ahead on PATH saves the file right after each look the
// script takes at it (the first of its looks per file), so the save falls between the look and
// whatever the script does next. Random timing rarely hits that gap; this hits it on each file.
TEST(HomeScriptGap, ASaveRightAfterTheScriptLooksIsKept) {
  util::testing::TempDir dir;
  const fs::path folder = dir.path() / "home", stage = dir.path() / "stage", bin = dir.path() / "bin",
                 marks = dir.path() / "marks";
  for (const auto& d : {folder, stage, bin, marks}) fs::create_directories(d);
  const std::string real_find = fs::exists("/usr/bin/find") ? "/usr/bin/find" : "/bin/find";
  write_file(bin / "find",
             "#!/bin/sh\n" + real_find + " \"$@\"\nrc=$?\n"
             "if [ -n \"$P\" ] && [ ! -e \"$MARKS/${P##*/}\" ]; then : > \"$MARKS/${P##*/}\"; "
             "printf 'edit %s' \"${P##*/}\" > \"$P\"; fi\nexit $rc\n");
  fs::permissions(bin / "find", fs::perms::owner_all);
  constexpr int kFiles = 20;
  const std::string tag = new_part_tag();
  std::string script = "PATH='" + bin.string() + "':$PATH\nMARKS='" + marks.string() + "'\nexport MARKS P\n", settles;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "g" + std::to_string(i);
    const std::string base = "base " + std::to_string(i);
    write_file(folder / name, base);
    const struct timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), old, 0), 0);
    write_file(stage / name, "cloud " + std::to_string(i));
    const Expect expect{Expect::Kind::file, listed_stamp(folder / name, base.size()), name + " (Cloud)"};
    script += "P='" + (folder / name).string() + "'\nT='" + (stage / name).string() + "'\n";
    script += home_placement(expect, std::to_string(i), Held{part_name(tag), name, expect.stamp});
    settles += home_settle(expect, std::to_string(i));
  }
  script += home_after_grace(settles);
  auto out = util::run_with_timeout(util::Command{"/bin/sh", {"-s"}}, script, std::chrono::minutes(8));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->code, 0) << out->stderr_text;
  std::set<std::string> shown, hidden;
  contents_under(folder, shown, hidden);
  int saved = 0, lost = 0, cloud = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "g" + std::to_string(i);
    if (!fs::exists(marks / name)) continue;
    ++saved;
    lost += !shown.contains("edit " + name);
    cloud += shown.contains("cloud " + std::to_string(i));
  }
  EXPECT_EQ(saved, kFiles) << "the script looks at every file before it moves it";
  EXPECT_EQ(lost, 0) << "of " << saved << " saves made right after the script looked";
  EXPECT_EQ(cloud, saved) << "the cloud's version stays beside each saved file";
}

// The home: the placement script runs in the sandbox while a program in it saves each file at a
// random moment close to that file's turn.
class HomePlaceRace : public ::testing::Test {
 protected:
  sandbox_channel::testing::TestSandbox sandbox_;
  fs::path home() const { return sandbox_.dir() / "sandbox" / "home" / "velk"; }
  std::string run(const std::string& script) {
    // The saver spins while it waits for its turn: on a loaded machine that takes minutes, and a
    // saver cut short counts its unmade saves as lost.
    auto out = sandbox_channel::run("velk", script, std::chrono::seconds(480));
    EXPECT_TRUE(out && out->code == 0) << (out ? out->stderr_text : out.error());
    return out ? out->stdout_text : std::string();
  }
};

// Rounds of 100 placements in the sandbox (ten with VELK_TEST_RACE_ROUNDS=all), a test each.
class HomeSandboxRace : public HomePlaceRace, public ::testing::WithParamInterface<int> {};

TEST_P(HomeSandboxRace, NoSaveIsLostWhilePlacing) {
  constexpr int kFiles = 100;
  std::mt19937 random(64 + GetParam());
  auto side = home_side();
  side->set_part_tag(new_part_tag());
  int lost = 0, stranded = 0, placements = 0;
  {
    const int r = GetParam();
    const std::string folder = "race" + std::to_string(r);
    auto file = [&](int i) { return folder + "/f" + std::to_string(1000 + i); };
    std::string setup = "mkdir -p /home/velk/" + folder + "\n";
    for (int i = 0; i < kFiles; ++i)
      setup += "printf 'base %d' " + std::to_string(i) + " > /home/velk/" + file(i) + "\n";
    setup += "touch -m -d @1600000000 /home/velk/" + folder + "/*\n";
    run(setup);
    auto scan = side->scan();
    ASSERT_TRUE(scan) << scan.error();
    std::map<std::string, Expect> expect;
    std::string archive;
    for (int i = 0; i < kFiles; ++i) {
      const auto& entry = scan->listing.files.at(file(i));
      expect[file(i)] = Expect{Expect::Kind::file, side->stamp_of(file(i), entry), file(i) + " (Cloud)"};
      auto one = single_file_tar(file(i), "cloud " + std::to_string(i), 1'700'000'000);
      archive += one.substr(0, one.size() - 1024);
    }
    archive.append(1024, '\0');
    // The saver follows the placements: once the staged copy of the file before is gone, it
    // waits a random few milliseconds and saves the next one, by rename or in place.
    std::string saver =
        "cd /home/velk\n"
        "n=0; while [ $n -lt 400000 ]; do for S in /home/velk/.velk-*.velk-part; do :; done; "
        "[ -d \"$S/" + folder + "\" ] && break; n=$((n+1)); done\n";
    for (int i = 0; i < kFiles; ++i) {
      if (i > 0)
        saver += "n=0; while [ $n -lt 200000 ] && [ -e \"$S/" + file(i - 1) + "\" ]; do n=$((n+1)); done\n";
      saver += "sleep 0.00" + std::to_string(random() % 10) + "\n";
      const std::string edit = "edit " + std::to_string(r) + " " + std::to_string(i);
      if (random() % 2 == 0) saver += "printf '" + edit + "' > " + file(i) + "\n";
      else saver += "printf '" + edit + "' > " + folder + "/.s" + std::to_string(i) + " && mv -f " + folder + "/.s" +
                    std::to_string(i) + " " + file(i) + "\n";
    }
    auto saving = std::async(std::launch::async, [&] { return run(saver); });
    auto applied = side->unpack(archive, [&](const std::string& p) -> std::optional<Expect> { return expect.at(p); });
    saving.get();
    ASSERT_TRUE(applied) << applied.error();
    side->finish();  // the run's last look at the versions it swapped out
    std::string skipped;
    for (const auto& [path, why] : applied->skipped) skipped += path + ": " + why + "\n";
    EXPECT_TRUE(applied->skipped.empty()) << skipped;
    placements += kFiles;
    std::set<std::string> shown, hidden;
    contents_under(home() / folder, shown, hidden);
    std::string missing;
    for (int i = 0; i < kFiles; ++i) {
      const std::string edit = "edit " + std::to_string(r) + " " + std::to_string(i);
      if (shown.contains(edit)) continue;
      ++lost;
      missing += file(i) + (hidden.contains(edit) ? " (under a hidden name)" : "") + "\n";
      if (hidden.contains(edit)) ++stranded;
    }
    // What a lost save's folder held, to tell the script's step that lost it.
    if (!missing.empty()) {
      missing += "the folder:\n";
      for (const auto& e : fs::directory_iterator(home() / folder))
        missing += "  " + e.path().filename().string() + " = " + read_all(e.path()) + "\n";
      ADD_FAILURE() << "lost saves:\n" << missing;
    }
  }
  RecordProperty("placements", placements);
  RecordProperty("lost", lost);
  EXPECT_EQ(lost, 0) << "of " << placements << " saves, " << stranded << " of them under a hidden name";
}

INSTANTIATE_TEST_SUITE_P(Rounds, HomeSandboxRace, ::testing::Range(0, race_rounds(10, 3)));

}  // namespace
}  // namespace velk::sync
