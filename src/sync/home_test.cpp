/*
 * Checks the home's sync at two levels: the text it produces and parses, and what its scripts do
 * to real files. The first tests need no sandbox; they feed made-up find output to the listing
 * parser and search the generated shell for the lines that protect a file. The fixture tests drive
 * the side in the order of a run: scan, then remove, unpack or download, then finish, or
 * clean_parts where a run stopped early. Stamps come from the scan, so an edit made between the
 * scan and a later step is what makes a file count as changed. Late writes are staged through
 * descriptors opened beforehand on the host's view of the same folder.
 */
#include "sync/home.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>

#include "sandbox_channel/test_sandbox.hpp"
#include "sync/parts.hpp"
#include "sync/tar.hpp"

namespace velk::sync {
namespace {

namespace fs = std::filesystem;

// A fixed clock handed to the parser, so the 30-day limit falls at the same second on every run:
// 1'800'000'000 - 30 * 86'400 = 1'797'408'000.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

// Builds one file record without the inode field, which the parser also accepts. The fractions are
// constant, because the parser wants a fraction on both times and drops whole-second ones (the "no
// fraction" row below).
std::string line_f(const std::string& path, std::uint64_t size, std::int64_t mtime, std::int64_t atime) {
  return "F\t" + path + "\t" + std::to_string(size) + "\t" + std::to_string(mtime) + ".5000000000\t" +
         std::to_string(atime) + ".2500000000\n";
}

// Each row gives raw output, the files that must be listed and the folders that must be held. Held
// folders end in a slash, and their files are missing from the listing altogether. A recent read
// is enough to list a folder whose files were last changed 31 days ago. An X record for the home
// itself does not hold it, so "top" stays listed. The last row mixes malformed records with good
// ones, to show that a bad record costs only itself.
TEST(HomeListing, HoldsIdleToolFoldersAndBigProgramFoldersOnly) {
  // One day past the limit: 1'800'000'000 - 31 * 86'400 = 1'797'321'600, which is below
  // 1'797'408'000.
  const std::int64_t old = kNow - 31 * kDay;
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> files;
    std::vector<std::string> held;
  };
  const std::vector<Case> cases = {
      {"idle node_modules is held",
       "D\t\nD\tproj\nD\tproj/node_modules\n" + line_f("proj/a.js", 3, old, old) + line_f("proj/node_modules/x.js", 4, old, old),
       {"proj/a.js"},
       {"proj/node_modules/"}},
      {"a file read again lists the folder",
       "D\tproj/node_modules\n" + line_f("proj/node_modules/x.js", 4, old, kNow - kDay),
       {"proj/node_modules/x.js"},
       {}},
      {"a dormant folder inside a dormant one: only the outer one",
       "D\ttools/bin/venv\nX\t./tools/bin\nX\t.\n" + line_f("tools/bin/run", 2u << 20, old, old) +
           line_f("tools/bin/venv/lib.py", 1, old, old) + line_f("top", 1, kNow, kNow),
       {"top"},
       {"tools/bin/"}},
      {"lines that do not fit are skipped",
       "F\tonly\tfour\tfields\nF\tbad size\t-1\t1.0\t1.0\nF\tno fraction\t1\t1\t1\nF\t../out\t1\t1.0\t1.0\n"
       "Q\tx\n" + line_f("ok name", 7, kNow, kNow) + "F\tplus\t+9\t5.9\t4.0\n",
       {"ok name", "plus"},
       {}},
  };
  // The names are compared as sequences, so a row's files must be written in the order the listing
  // iterates them.
  for (const auto& c : cases) {
    const auto listing = parse_home_listing(c.output, kNow);
    std::vector<std::string> files;
    for (const auto& [p, e] : listing.files) files.push_back(p);
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(listing.held, c.held) << c.name;
  }
  // The inode after the times joins the stamp a removal or placement checks; a bad one drops the line.
  std::map<std::string, std::string, std::less<>> stamps;
  // The stamp is size, change time and inode, in the form the placement script reads back with
  // find's '%s %T@ %i'. The access time 7.0 is left out, so merely reading a file does not make it
  // look edited.
  const auto with_inode = parse_home_listing("F\tn\t2\t7.25\t7.0\t4711\nF\tbad\t2\t7.25\t7.0\tx1\n", kNow, &stamps);
  EXPECT_EQ(with_inode.files.size(), 1u);
  EXPECT_EQ(stamps.at("n"), "2 7.25 4711");
  // A leading plus is accepted as part of the number, and the fraction is cut off, not rounded:
  // 5.9 becomes 5. The entry holds whole seconds, while the stamp above keeps the fraction.
  const auto plus = parse_home_listing("F\tplus\t+9\t5.9\t4.0\nF\tearly\t1\t-3.5\t-3.5\n", kNow);
  EXPECT_EQ(plus.files.at("plus"), (Entry{9, 5}));
  EXPECT_EQ(plus.files.at("early"), (Entry{1, 0})) << "times before 1970 count as 0";
}

// The names have to be quoted in the script: 'Code Cache' would otherwise split into two words,
// and the shell could expand '*.velk-part' before find sees it.
TEST(HomeListing, TheScriptPrunesEveryExcludedNameQuoted) {
  const auto script = home_listing_script();
  EXPECT_TRUE(script.starts_with("cd /home/velk 2>/dev/null || exit 0\nfind . -xdev \\( -name '.cache' -o -name 'Trash'"));
  EXPECT_NE(script.find("-name 'Code Cache'"), std::string::npos);
  // find rounds sizes up to whole KiB and "-n" means fewer than n, so -524289k admits files up to
  // 524288 KiB, which is 512 MiB. The -prune before it keeps find from descending into an excluded
  // folder.
  EXPECT_NE(script.find("-name '*.velk-part' \\) -prune -o -type f -size -524289k"), std::string::npos);
  // Adding or dropping an excluded name means changing this count, and the one in the header's
  // comment, along with it.
  EXPECT_EQ(home_excludes().size(), 34u);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 3);
}

TEST(HomeChunks, ReaderOutputAndWriterLines) {
  auto chunk = parse_home_chunk("X\naGVsbG8=\n");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, "hello");
  EXPECT_TRUE(chunk->executable);
  EXPECT_TRUE(parse_home_chunk("-")->bytes.empty()) << "no line end: an empty chunk";
  // Text that is not base64 is an error and not an empty chunk, so a garbled answer cannot pass
  // for the end of a file.
  EXPECT_FALSE(parse_home_chunk("-\n!!!"));
  const std::string part = part_name(new_part_tag());
  // A first chunk that is not the last only fills the part file. The placement lines are added
  // with the last chunk, so no move may appear here.
  const auto first = home_chunk_writer("a b", part, 0, false, 5, false, {}, {});
  EXPECT_NE(first.find("T=\"$(dirname \"$P\")/" + part + "\"\n"), std::string::npos);
  EXPECT_NE(first.find("dd of=\"$T\" bs=4M status=none || exit 1\n"), std::string::npos);
  EXPECT_EQ(first.find("mv "), std::string::npos);
  const std::string held = part_name(new_part_tag());
  // Offset 7 makes the script compare the part file's size with 7 before it appends, and the
  // negative time is raised to 0 for touch.
  const auto last = home_chunk_writer("a b", part, 7, true, -4, true, Expect{Expect::Kind::file, "5 1.0 9", "a b (Cloud)"},
                                      Held{held, "a b", "5 1.0 9"});
  EXPECT_NE(last.find("= \"7\" ] || { echo 'bad offset' >&2; exit 1; }"), std::string::npos);
  EXPECT_NE(last.find("touch -m -d @0 \"$T\" && chmod 755 \"$T\" || exit 1\n"), std::string::npos);
  // The file is moved aside (never over anything) under the run's hidden name, its note written
  // first, before it is compared; the cloud's version only takes a free name.
  EXPECT_NE(last.find("A=\"$PD/" + held + "\"; M=\"$PD/" + note_name(held) + "\"\n"), std::string::npos);
  // The note is the stamp, then the path in base64 ("a b" is YSBi), then "-" for the empty third
  // field. The cleaning script reads the first two lines in that order, so a change of layout must
  // be made on both sides.
  EXPECT_NE(last.find("printf '%s' '5 1.0 9\nYSBi\n-\n' > \"$M\""), std::string::npos);
  EXPECT_NE(last.find("elif mv -n -T -- \"$P\" \"$A\" 2>/dev/null && "), std::string::npos);
  EXPECT_NE(last.find(" = '5 1.0 9' ]; then st=old; else st=new; fi"), std::string::npos);
  EXPECT_NE(last.find("ln -P -T -- \"$T\" \"$P\""), std::string::npos);
  // The replacing move belongs to Expect::Kind::any alone; with a file expected, a link is used,
  // which fails when the name is taken.
  EXPECT_EQ(last.find("mv -f -T -- \"$T\" \"$P\""), std::string::npos) << "no move that replaces what stands there";
}

// The real sandbox: files written, listed, packed, removed and unpacked again, all through it.
class HomeInSandbox : public ::testing::Test {
 protected:
  sandbox_channel::testing::TestSandbox sandbox_;
  // The same home seen from the host. Tests use it where a shell command will not do, such as
  // holding a descriptor open across several sandbox commands.
  fs::path home() const { return sandbox_.dir() / "sandbox" / "home" / "velk"; }
  // A failed command is recorded as a test failure but does not end the test; the caller then gets
  // whatever was printed, or an empty string if the command could not be run at all.
  std::string run(const std::string& script) {
    auto out = sandbox_channel::run("velk", script, std::chrono::seconds(60));
    EXPECT_TRUE(out && out->code == 0) << (out ? out->stderr_text : out.error());
    return out ? out->stdout_text : std::string();
  }
};

TEST_F(HomeInSandbox, FilesRoundTripThroughTheSandbox) {
  // The last component is 124 characters long, more than the 100 bytes of a tar header's name
  // field, so the round trip also covers names that need tar's long-name form.
  const std::string long_name = "dir with space/" + std::string(120, 'n') + ".txt";
  run("mkdir -p '/home/velk/dir with space' /home/velk/bin /home/velk/.cache\n"
      "printf 'spaced' > '/home/velk/dir with space/a file.txt'\n"
      "printf 'long' > '/home/velk/" + long_name + "'\n"
      "printf '#!/bin/sh\\necho hi\\n' > /home/velk/bin/tool && chmod 755 /home/velk/bin/tool\n"
      "printf 'cached' > /home/velk/.cache/x\n"
      "ln -s /etc/hostname /home/velk/link\n"
      "touch -m -d @1700000000 '/home/velk/dir with space/a file.txt'\n");
  auto side = home_side();
  auto scan = side->scan();
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_FALSE(scan->root_missing);
  std::vector<std::string> listed;
  for (const auto& [p, e] : scan->listing.files) listed.push_back(p);
  EXPECT_EQ(listed, (std::vector<std::string>{"bin/tool", "dir with space/a file.txt", long_name}))
      << "links and excluded folders stay out";
  EXPECT_EQ(scan->listing.files.at("dir with space/a file.txt"), (Entry{6, 1'700'000'000}));

  // A file that never existed and a symbolic link are reported by name, while the three plain
  // files are still packed. One unreadable path does not fail the batch.
  auto packed = side->pack({"bin/tool", "dir with space/a file.txt", long_name, "gone.txt", "link"});
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(packed->unreadable, (std::vector<std::string>{"gone.txt", "link"})) << "what tar could not pack is named";
  EXPECT_EQ(packed->entries.size(), 3u);
  auto contents = read_tar_files(packed->bytes);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->at(long_name), "long");

  // The path outside the home is put in with the real ones: the call must succeed and report just
  // the three files of the home as removed.
  std::vector<Removal> removals = {{"../outside", "1 1.0 1"}};
  for (const auto& path : {"bin/tool", "dir with space/a file.txt", long_name.c_str()})
    removals.push_back({path, side->stamp_of(path, scan->listing.files.at(path))});
  auto removed = side->remove(removals);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->removed.size(), 3u);
  EXPECT_TRUE(side->current({"bin/tool"}).empty());
  auto written = side->unpack(packed->bytes, {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->written.size(), 3u);
  EXPECT_EQ(side->current({"dir with space/a file.txt"}).at("dir with space/a file.txt"), (Entry{6, 1'700'000'000}));
  auto tool = side->read_chunk("bin/tool", 0);
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_TRUE(tool->executable) << "the executable bit travels";
  EXPECT_EQ(tool->bytes, "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(side->read_chunk("dir with space/a file.txt", 0)->executable);
  EXPECT_TRUE(fs::is_symlink(home() / "link"));
  // Nothing wrote to the versions set aside, so the last look has nothing to report and deletes
  // them with their notes. After it the side no longer counts any parts as left.
  EXPECT_TRUE(side->finish().empty());
  EXPECT_FALSE(side->left_parts());
  EXPECT_EQ(run("find /home/velk -name '*.velk-part' | wc -l"), "0\n") << "the removed versions go at the last look";
}

// A removal looks at each file where it moved it: an edit made after the listing stays at its
// path, and a write through a file kept open lands in the version set aside and is kept at the
// last look. A run that ends before its last look (a kill) leaves its versions to the next run,
// which settles them the same way by their notes and leaves nothing of the run's behind.
TEST_F(HomeInSandbox, RemovalsKeepEditsAndTheNextRunSettlesWhatAStoppedRunSetAside) {
  // Five files for five fates: f1 is untouched, f2 is edited before the removal, f3 is written
  // after it, f4 is untouched in a stopped run, and f5 is written to in that stopped run.
  run("mkdir -p /home/velk/d\nfor n in 1 2 3 4 5; do printf 'listed' > /home/velk/d/f$n; done\n");
  auto side = home_side();
  side->set_part_tag(new_part_tag());
  auto scan = side->scan();
  ASSERT_TRUE(scan) << scan.error();
  std::vector<Removal> first, second;
  for (const char* p : {"d/f1", "d/f2", "d/f3"}) first.push_back({p, side->stamp_of(p, scan->listing.files.at(p))});
  for (const char* p : {"d/f4", "d/f5"}) second.push_back({p, side->stamp_of(p, scan->listing.files.at(p))});
  // The size goes from 6 to 24 bytes, so the stamp no longer matches and the removal links the
  // file back to its path. It is reported as kept with an empty copy name.
  run("printf 'edited after the listing' > /home/velk/d/f2\n");
  // A descriptor follows the file and not its name, so it still reaches the file after the rename.
  // Opening without O_TRUNC matters: truncating would change the stamp already, and the removal
  // would treat the file as edited.
  const int open_f3 = ::open((home() / "d" / "f3").c_str(), O_WRONLY | O_CLOEXEC);
  const int open_f5 = ::open((home() / "d" / "f5").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(open_f3, 0);
  ASSERT_GE(open_f5, 0);
  auto removed = side->remove(first);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->removed, (std::vector<std::string>{"d/f1", "d/f3"}));
  EXPECT_EQ(removed->kept, (std::vector<std::pair<std::string, std::string>>{{"d/f2", ""}}));
  EXPECT_EQ(run("cat /home/velk/d/f2"), "edited after the listing");
  const std::string late = "written after the removal";
  ASSERT_EQ(::pwrite(open_f3, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  ::close(open_f3);
  // f3 grew from 6 to 25 bytes after the grace, so its stamp differs from the one in its record.
  // Its path is still free, so it goes back there and not to a "(Local)" name, while the unchanged
  // f1 is deleted.
  auto seen = side->finish();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "d/f3");
  EXPECT_EQ(seen[0].kept_as, "") << "back at its path";
  EXPECT_EQ(run("cat /home/velk/d/f3"), late);
  EXPECT_EQ(run("ls -A /home/velk/d"), "f2\nf3\nf4\nf5\n");

  // A second run is stopped after its removal: f4 and f5 lie aside; f5 is written to meanwhile.
  const std::string tag = new_part_tag();
  // This side never calls finish, which stands for a run that was killed. Its hidden files and
  // notes therefore stay on disk, as left_parts reports below.
  auto stopped = home_side();
  stopped->set_part_tag(tag);
  ASSERT_TRUE(stopped->scan());
  auto aside = stopped->remove(second);
  ASSERT_TRUE(aside) << aside.error();
  EXPECT_EQ(aside->removed, (std::vector<std::string>{"d/f4", "d/f5"}));
  EXPECT_TRUE(stopped->left_parts());
  ASSERT_EQ(::pwrite(open_f5, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  ::close(open_f5);
  // The new side has made no scan and holds no stamps. It gets only the tag, so path and stamp
  // must come from the notes in the folder.
  auto next = home_side();
  auto cleaned = next->clean_parts({tag});
  ASSERT_TRUE(cleaned) << cleaned.error();
  ASSERT_EQ(cleaned->size(), 1u);
  EXPECT_EQ((*cleaned)[0].path, "d/f5");
  EXPECT_EQ(run("cat /home/velk/d/f5"), late);
  EXPECT_EQ(run("ls -A /home/velk/d"), "f2\nf3\nf5\n") << "f4 went, and nothing of the runs' own is left";
}

TEST_F(HomeInSandbox, ChunksArriveInPlaceAndBadInputIsRefused) {
  auto side = home_side();
  side->set_part_tag(new_part_tag());
  auto big = side->begin_download("big/file.bin", 10, {});
  ASSERT_TRUE(big) << big.error();
  ASSERT_TRUE((*big)->write(0, 1'600'000'000, true, "01234"));
  EXPECT_TRUE(side->current({"big/file.bin"}).empty()) << "not in place before the last chunk";
  // The part file holds 5 bytes, so offset 3 is refused before dd writes anything. The download
  // stays usable, and the next write continues at 5.
  auto wrong = (*big)->write(3, 1'600'000'000, true, "xx");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "bad offset");
  // 5 + 5 reaches the announced 10 bytes, which makes this the last chunk: time and mode are set
  // on the part file, and only then is it put in place.
  auto placed = (*big)->write(5, 1'600'000'000, true, "56789");
  ASSERT_TRUE(placed && *placed) << (placed ? "" : placed.error());
  EXPECT_EQ((*placed)->how, Placement::How::replaced);
  EXPECT_EQ(side->current({"big/file.bin"}).at("big/file.bin"), (Entry{10, 1'600'000'000}));
  auto tail = side->read_chunk("big/file.bin", 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->bytes, "89");
  EXPECT_TRUE(tail->executable);
  // Reading past the end gives an empty chunk and no error.
  EXPECT_TRUE(side->read_chunk("big/file.bin", 20)->bytes.empty());
  // The last name stays inside the home but ends like the sync's own hidden files, which the
  // listing leaves out, so it is refused as well.
  for (const char* bad : {"../escape", "/etc/passwd", "a/../../b", "x.velk-part"}) {
    auto refused = side->begin_download(bad, 1, {});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "bad path") << bad;
  }
  // A cloud archive with a member that names a place outside the home writes nothing there.
  std::string evil = single_file_tar("../evil.txt", "no", 0);
  // The call succeeds but writes nothing from the joined archive, fine.txt included. The same
  // member on its own is written just below.
  auto unpacked = side->unpack(evil + single_file_tar("fine.txt", "yes", 0), {});
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_TRUE(unpacked->written.empty());
  EXPECT_FALSE(fs::exists(home().parent_path() / "evil.txt"));
  auto fine = side->unpack(single_file_tar("fine.txt", "yes", 0), {});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->written, (std::vector<std::string>{"fine.txt"}));
  EXPECT_EQ(side->read_chunk("fine.txt", 0)->bytes, "yes");
}

TEST_F(HomeInSandbox, AFileChangedSinceTheListingStaysAndTheRunsOwnFilesGo) {
  // The user's file shares the suffix but not the ".velk-<tag>-" beginning that the cleaning
  // script searches for.
  run("printf 'listed' > /home/velk/n.md\nprintf 'user' > /home/velk/own.velk-part\n");
  auto side = home_side();
  const std::string tag = new_part_tag();
  side->set_part_tag(tag);
  auto scan = side->scan();
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_TRUE(scan->listing.files.contains("n.md"));
  const Expect seen{Expect::Kind::file, side->stamp_of("n.md", scan->listing.files.at("n.md")), "n (Cloud).md"};
  ASSERT_FALSE(seen.stamp.empty());
  // "edited" is as long as "listed", and the redirection keeps the inode, so the change time alone
  // gives the edit away. That is why the stamp keeps find's fraction of a second.
  run("printf 'edited' > /home/velk/n.md\n");
  auto answer = single_file_tar("n.md", "cloud", 5) + single_file_tar("extra.md", "x", 5);
  // Returning nullopt tells unpack that the member was not asked for, so extra.md is left out.
  auto applied = side->unpack(answer, [&](const std::string& p) -> std::optional<Expect> {
    if (p != "n.md") return std::nullopt;
    return seen;
  });
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->written.empty());
  ASSERT_EQ(applied->kept.size(), 1u);
  EXPECT_EQ(applied->kept[0].second, "n (Cloud).md");
  EXPECT_EQ(run("cat /home/velk/n.md"), "edited");
  EXPECT_EQ(run("cat '/home/velk/n (Cloud).md'"), "cloud");
  EXPECT_FALSE(fs::exists(home() / "extra.md")) << "not asked for";
  // A transfer left unfinished by a killed run goes with its recorded tag; the user's own file stays.
  auto half = side->begin_download("half.bin", 10, {});
  ASSERT_TRUE(half && (*half)->write(0, 0, false, "12345"));
  ASSERT_TRUE(side->clean_parts({tag}));
  // grep exits with 1 when nothing matches, and run expects 0; "|| true" lets an empty result show
  // up as a plain mismatch.
  EXPECT_EQ(run("ls -A /home/velk | grep velk-part || true"), "own.velk-part\n");
}

// Files another device changed are put in place while their user writes to each of them through
// a file opened before (an editor's): every write lands in the version swapped out, which is kept
// beside the cloud's as "(Local)" and named as the run's conflict copy, none left for nobody to see.
TEST_F(HomeInSandbox, WritesLandingWhileTheCloudsVersionsArePlacedAreKeptAsLocalCopiesAndNamed) {
  // The shell loop below spells out 0 to 7, so both must change together.
  constexpr int kFiles = 8;
  auto name = [](int i) { return "w" + std::to_string(i) + ".md"; };
  run("mkdir -p /home/velk/d\nfor n in 0 1 2 3 4 5 6 7; do printf 'listed' > /home/velk/d/w$n.md; done\n");
  auto side = home_side();
  side->set_part_tag(new_part_tag());
  auto scan = side->scan();
  ASSERT_TRUE(scan) << scan.error();
  std::map<std::string, Expect> seen;
  std::string answer;
  std::vector<int> open_files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "d/" + name(i);
    seen[path] = Expect{Expect::Kind::file, side->stamp_of(path, scan->listing.files.at(path)),
                        "d/w" + std::to_string(i) + " (Cloud).md"};
    // One archive of all of them: each member without the end blocks of its own archive.
    const std::string one = single_file_tar(path, "cloud " + std::to_string(i), 5);
    // A tar archive ends with two zero blocks of 512 bytes. Left in place, they would end the
    // reading after the first member; they are added once after the loop.
    answer += one.substr(0, one.size() - 1024);
    open_files.push_back(::open((home() / "d" / name(i)).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(open_files.back(), 0);
  }
  answer.append(1024, '\0');
  // Each version the placement swaps out arrives in the folder under the run's hidden name.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // The watch is set before the placement starts, so no rename can be missed. Only renames into
  // the folder count: the placement moves the old version aside with mv, while notes are written
  // and links are created.
  ASSERT_GE(::inotify_add_watch(watch, (home() / "d").c_str(), IN_MOVED_TO), 0);
  // Placement runs on its own thread because the writes below must happen while it is under way.
  // If an assertion leaves the test early, the future's destructor waits for the thread, so the
  // captured locals outlive it.
  auto placing = std::async(std::launch::async, [&] {
    return side->unpack(answer, [&](const std::string& p) -> std::optional<Expect> { return seen.at(p); });
  });
  std::set<std::string> swapped;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  alignas(inotify_event) char buffer[16384];
  // Ends when all eight hidden names have been seen, or at the deadline, so a placement that never
  // swaps fails the test instead of hanging it.
  while (swapped.size() < kFiles && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{watch, POLLIN, 0};
    // The short timeout brings the loop back to its deadline check even when no event arrives.
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::read(watch, buffer, sizeof buffer);
    // One read can return several events of different lengths, so each step adds the header and
    // the padded name length. A failed read gives -1 and the loop body is skipped.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string got = e->len > 0 ? std::string(e->name) : std::string();
      if (got.starts_with(".velk-") && got.ends_with(".velk-part") && !got.ends_with(".note.velk-part")) swapped.insert(got);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_EQ(swapped.size(), static_cast<std::size_t>(kFiles)) << "the placement swapped every file out";
  // The grace is slept once, after the last placement, so writes made as soon as all files are
  // swapped out can still be found by the settling lines.
  for (int i = 0; i < kFiles; ++i) {
    const std::string late = "written during the placement " + std::to_string(i);
    ASSERT_EQ(::pwrite(open_files[i], late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
    ::close(open_files[i]);
  }
  auto applied = placing.get();
  ASSERT_TRUE(applied) << applied.error();
  auto late = side->finish();
  std::set<std::string> named;
  for (const auto& [path, copy] : applied->kept) named.insert(copy);
  for (const auto& l : late) named.insert(l.kept_as);
  // A write that lands before its file is compared keeps the path, the cloud's version going
  // beside it as "(Cloud)"; one that lands after keeps the cloud's version at the path and is
  // itself kept as "(Local)". Either way there is one copy per file, and every copy is named.
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(home() / "d")) {
    const std::string n = e.path().filename().string();
    if (n.find(" (Local") != std::string::npos || n.find(" (Cloud") != std::string::npos) made.insert("d/" + n);
  }
  // How many copies are "(Local)" and how many "(Cloud)" depends on timing, so the number is
  // recorded and not checked.
  RecordProperty("local_copies", static_cast<int>(std::count_if(made.begin(), made.end(), [](const std::string& n) {
                   return n.find(" (Local") != std::string::npos;
                 })));
  EXPECT_EQ(made.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(named, made) << "every copy made is named";
  // Built from unpack's result alone, without what finish reported. Being equal to the copies on
  // disk shows that the run itself named each one, with none first found at the last look.
  std::set<std::string> conflicts;
  for (const auto& [path, copy] : applied->kept) conflicts.insert(copy);
  EXPECT_EQ(conflicts, made) << "written within the run, each is the run's own conflict copy";
  // Even where the cloud's version took the path, a file with a conflict copy is reported as kept
  // and not as written.
  EXPECT_TRUE(applied->written.empty());
  for (int i = 0; i < kFiles; ++i) {
    // Both outcomes are valid. For i = 3, either d/w3.md holds "cloud 3" and "d/w3.md (Local)"
    // holds the late write, or the late write is at d/w3.md itself.
    const std::string at_path = run("cat /home/velk/d/" + name(i));
    const std::string local = "written during the placement " + std::to_string(i), cloud = "cloud " + std::to_string(i);
    if (at_path == cloud)
      EXPECT_EQ(run("cat '/home/velk/d/w" + std::to_string(i) + ".md (Local)'"), local);
    else
      EXPECT_EQ(at_path, local);
  }
  EXPECT_EQ(run("find /home/velk -name '*.velk-part' | wc -l"), "0\n");
}

}  // namespace
}  // namespace velk::sync
