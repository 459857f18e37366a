// Chunks, removal, the folder scan and tar batches on real folders.
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "sync/chunks.hpp"
#include "sync/parts.hpp"
#include "sync/reasons.hpp"
#include "sync/scan.hpp"
#include "sync/tar.hpp"
#include "testkit/cloud_stub.hpp"
#include "util/test_tempdir.hpp"

namespace velk::sync {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory with the sync root one level down, so that a test can also
// look at what lies beside the root. The root folder does not exist until something is written to
// it, and the tests for a missing root and for refused downloads rely on that.
class SyncFiles : public ::testing::Test {
 protected:
  fs::path at(const fs::path& rel) const { return dir_.path() / "root" / rel; }
  void write(const fs::path& rel, const std::string& text, std::int64_t mtime = 1'700'000'000) {
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
    // The access time is set too, because the scan for idle heavy folders counts a recent read as
    // use.
    set_times(rel, mtime, mtime);
  }
  void set_times(const fs::path& rel, std::int64_t mtime, std::int64_t atime) {
    struct timespec t[2] = {{atime, 0}, {mtime, 0}};
    // A failed ASSERT leaves only this helper, not the test that called it, though the test is
    // still marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string read(const fs::path& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::int64_t mtime_of(const fs::path& rel) const {
    struct stat st{};
    ::stat(at(rel).c_str(), &st);
    return st.st_mtim.tv_sec;
  }
  // Every name directly in a folder of the root, sorted.
  std::vector<std::string> names_in(const fs::path& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(at(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  util::testing::TempDir dir_;
  SyncRoot root_{dir_.path() / "root"};
  // One tag for the transfers of a test, as if they belonged to one run. Another run is played by
  // a fresh new_part_tag().
  const std::string tag_ = new_part_tag();
};

TEST_F(SyncFiles, ChunksCollectInAPartFileOfTheRunAndReplaceTheTargetAtTheEnd) {
  auto one = Download::begin(root_, "notes.md", 5, tag_, {});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(part_tag_of(one->part()), tag_);
  auto placed = one->write(0, 1234, false, "hello");
  // Two levels are checked: the outer one says that the write worked, the inner one that this
  // piece completed the file and placed it.
  ASSERT_TRUE(placed && *placed);
  EXPECT_EQ((*placed)->how, Placement::How::replaced);
  EXPECT_EQ(read("notes.md"), "hello");
  EXPECT_EQ(mtime_of("notes.md"), 1234);
  EXPECT_EQ(names_in(""), std::vector<std::string>{"notes.md"});

  auto three = Download::begin(root_, "d/f.bin", 25, tag_, {});
  ASSERT_TRUE(three);
  // value() throws if the write failed, so a plain false means the piece was taken but the file is
  // not complete: 10 of 25 bytes, then 20.
  EXPECT_FALSE(three->write(0, 7, true, "0123456789").value());
  EXPECT_FALSE(three->write(10, 7, true, "abcdefghij").value());
  EXPECT_EQ(names_in("d"), std::vector<std::string>{three->part()});
  EXPECT_EQ(fs::file_size(at("d") / three->part()), 20u);
  // A piece that does not start at the part's length is refused and changes nothing.
  auto gap = three->write(12, 7, true, "xyz");
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "bad offset");
  // 20 bytes are there and 6 more would make 26, one over the announced 25. The part is left as it
  // was, so the right 5 bytes still fit afterwards.
  auto over = three->write(20, 7, true, "KLMNOP");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "bad size");
  EXPECT_EQ(fs::file_size(at("d") / three->part()), 20u);
  ASSERT_TRUE(three->write(20, 7, true, "KLMNO").value());
  EXPECT_EQ(read("d/f.bin"), "0123456789abcdefghijKLMNO");
  EXPECT_TRUE(is_executable(root_, "d/f.bin"));
  EXPECT_FALSE(is_executable(root_, "notes.md"));
  EXPECT_EQ(names_in("d"), std::vector<std::string>{"f.bin"});

  // A time before 1970 is 0; an empty file needs one call; a transfer dropped unfinished takes its
  // part file with it.
  ASSERT_TRUE(Download::begin(root_, "r.txt", 3, tag_, {})->write(0, -5, false, "abc").value());
  EXPECT_EQ(mtime_of("r.txt"), 0);
  ASSERT_TRUE(Download::begin(root_, "empty", 0, tag_, {})->write(0, 9, false, "").value());
  EXPECT_EQ(fs::file_size(at("empty")), 0u);
  {
    auto dropped = Download::begin(root_, "half.bin", 10, tag_, {});
    ASSERT_TRUE(dropped->write(0, 0, false, "12345"));
  }
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"d", "empty", "notes.md", "r.txt"}));
}

TEST_F(SyncFiles, ChunkWritesRefuseBadSizesAndPathsBeforeTouchingTheDisk) {
  // This root admits just the one named file, so other.json is a bad path here although its name
  // is an ordinary one.
  SyncRoot only = with_only(root_, {"heartbeats.json"});
  struct Case {
    const SyncRoot* root;
    std::string path;
    std::uint64_t total;
    std::string error;
  } cases[] = {
      {&root_, "big", kMaxSyncFileSize + 1, "bad size"}, {&root_, "../x", 1, "bad path"},
      {&root_, "C:x", 1, "bad path"},                    {&only, "other.json", 1, "bad path"},
  };
  for (const auto& c : cases) {
    auto r = Download::begin(*c.root, c.path, c.total, tag_, {});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
  }
  // The root was never created in this test, so its absence shows that a refused download does not
  // even make a folder.
  EXPECT_FALSE(fs::exists(root_.root));
  // The largest size is accepted (the part file only holds what arrived).
  EXPECT_FALSE(Download::begin(root_, "max", kMaxSyncFileSize, tag_, {})->write(0, 0, false, "a").value());
}

TEST_F(SyncFiles, ATransferHoldsItsFolderUntilItEnds) {
  auto first = Download::begin(root_, "f", 6, tag_, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write(0, 0, false, "abc"));
  // A second transfer of the same file, in this process or another, waits for the next run.
  auto second = Download::begin(root_, "f", 6, new_part_tag(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "busy");
  const pid_t child = ::fork();
  // The child asks for g, not f, so a refusal concerns the folder and not the file's name. It
  // reports by exit status, 0 for refused, and leaves through _exit so that the fixture's cleanup
  // does not run in both processes.
  if (child == 0) ::_exit(Download::begin(root_, "g", 1, new_part_tag(), {}) ? 1 : 0);
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another program sharing the folder is kept out too";
  ASSERT_TRUE(first->write(3, 0, false, "def").value());
  EXPECT_EQ(read("f"), "abcdef");
  // first is still in scope here, so the folder is given free by the completed write and not just
  // by the end of the object.
  EXPECT_TRUE(Download::begin(root_, "f", 6, new_part_tag(), {}));
}

TEST_F(SyncFiles, ALocalFileChangedSinceThePlanIsNeverReplaced) {
  write("n.md", "seen");
  struct stat st{};
  ASSERT_EQ(::stat(at("n.md").c_str(), &st), 0);
  const std::string seen = file_stamp(st);
  // What the plan saw: a file with this stamp. The last field is the name for the cloud's version
  // in case the stamp no longer fits.
  Expect copy{Expect::Kind::file, seen, "n (Cloud).md"};
  // Unchanged: replaced; the version that left waits for the run's last look. A program that had
  // the file open writes into it after the grace: the last look keeps that beside the new one.
  const int held_open = ::open(at("n.md").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held_open, 0);
  auto same = Download::begin(root_, "n.md", 5, tag_, copy)->write(0, 1, false, "cloud");
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->how, Placement::How::replaced);
  EXPECT_EQ(read("n.md"), "cloud");
  ASSERT_FALSE((*same)->displaced.empty());
  // The descriptor belongs to the file and not to its name, so these bytes reach the displaced
  // version and leave the new n.md alone. Both "seen" and "late" have four bytes, so the size does
  // not betray the write.
  ASSERT_EQ(::pwrite(held_open, "late", 4, 0), 4);
  ::close(held_open);
  // n.md is taken by the cloud's version by now, so the displaced one, whose stamp has changed,
  // comes back under a second name.
  auto last_look = settle_held_in(root_, Held{(*same)->displaced, "n.md", seen});
  ASSERT_TRUE(last_look && *last_look);
  EXPECT_EQ((*last_look)->kept_as, "n.md (Local)");
  EXPECT_EQ(read("n.md (Local)"), "late");
  fs::remove(at("n.md (Local)"));
  // Edited in place with the same size: kept, the cloud's version beside it.
  ASSERT_EQ(::stat(at("n.md").c_str(), &st), 0);
  // The stamp is taken before the edit. "LOCAL" is as long as "cloud", so more than the size must
  // tell the two apart.
  const std::string before_edit = file_stamp(st);
  { std::ofstream(at("n.md"), std::ios::binary) << "LOCAL"; }
  auto edited = Download::begin(root_, "n.md", 5, tag_, Expect{Expect::Kind::file, before_edit, "n (Cloud).md"})
                    ->write(0, 1, false, "cloud");
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->how, Placement::How::kept_both);
  EXPECT_EQ((*edited)->copy, "n (Cloud).md");
  EXPECT_EQ(read("n.md"), "LOCAL");
  EXPECT_EQ(read("n (Cloud).md"), "cloud");
  // A file that appeared where the plan saw none; a conflict name taken by other bytes gets a
  // number, one that already holds the same bytes is that copy; without a conflict name the
  // cloud's version is not written at all.
  write("new.md", "mine");
  // "n (Cloud).md" still holds "cloud" from the step before. "CLOUD" differs from it, so this copy
  // gets the number 2.
  auto appeared = Download::begin(root_, "new.md", 5, tag_, Expect{Expect::Kind::absent, {}, "n (Cloud).md"})
                      ->write(0, 1, false, "CLOUD");
  ASSERT_TRUE(appeared && *appeared);
  EXPECT_EQ((*appeared)->copy, "n (Cloud 2).md");
  EXPECT_EQ(read("new.md"), "mine");
  auto again = Download::begin(root_, "new.md", 5, tag_, Expect{Expect::Kind::absent, {}, "n (Cloud).md"})
                   ->write(0, 1, false, "CLOUD");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->copy, "n (Cloud 2).md") << "no third copy of the same bytes";
  auto dropped = Download::begin(root_, "new.md", 5, tag_, Expect{Expect::Kind::absent, {}, {}})->write(0, 1, false, "cloud");
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_EQ((*dropped)->how, Placement::How::kept_local);
  EXPECT_EQ(read("new.md"), "mine");
  // The listing includes hidden names, so these four also show that no part file and no displaced
  // version stayed behind.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"n (Cloud 2).md", "n (Cloud).md", "n.md", "new.md"}));
}

TEST_F(SyncFiles, ReadChunksAndRemoveFilesOnlyAsTheyWereSeen) {
  write("five", "12345");
  // From offset 3 the five bytes leave "45", and the limit of 100 MiB does not matter. An offset
  // past the end, as in the next check, gives an empty text and not an error.
  EXPECT_EQ(read_chunk(root_, "five", 3, 100u << 20).value(), "45");
  EXPECT_EQ(read_chunk(root_, "five", 9, 10).value(), "");
  EXPECT_EQ(read_chunk(root_, "../five", 0, 10).error().message, "bad path");

  auto stamp = [&](const std::string& rel) {
    struct stat st{};
    ::stat(at(rel).c_str(), &st);
    return file_stamp(st);
  };
  write("a/b/c.txt", "c");
  write("k/b/c.txt", "c");
  write("k/b/d.txt", "d");
  write("e.txt", "seen");
  write("w.txt", "seen");
  // Six requests with different fates: three files go, and e.txt is kept because its stamp
  // predates the edit below. The missing file and the path that leaves the root appear in none of
  // the result lists.
  const std::vector<Removal> files = {{"a/b/c.txt", stamp("a/b/c.txt")}, {"k/b/c.txt", stamp("k/b/c.txt")},
                                      {"gone/x.txt", "1:1:1"},           {"../five", stamp("five")},
                                      {"e.txt", stamp("e.txt")},         {"w.txt", stamp("w.txt")}};
  write("e.txt", "edited after the look");
  // A program that has w.txt open writes once the removal is over: into the version set aside.
  const int open_w = ::open(at("w.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(open_w, 0);
  auto removed = remove_checked(root_, files, tag_);
  // w.txt counts as removed, since at this moment it still matches its stamp; the write through
  // the open descriptor comes later.
  EXPECT_EQ(removed.removed, (std::vector<std::string>{"a/b/c.txt", "k/b/c.txt", "w.txt"}));
  EXPECT_EQ(removed.kept, (std::vector<std::pair<std::string, std::string>>{{"e.txt", ""}}));
  EXPECT_TRUE(removed.skipped.empty());
  EXPECT_EQ(read("e.txt"), "edited after the look");
  EXPECT_TRUE(fs::exists(at("five")));
  EXPECT_FALSE(fs::exists(at("a/b/c.txt")));
  const std::string late = "written late";
  ASSERT_EQ(::pwrite(open_w, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  ::close(open_w);
  // One held version for each of the three removed files; they stay on disk until settled.
  ASSERT_EQ(removed.held.size(), 3u);
  std::vector<LateWrite> seen;
  for (const auto& h : removed.held) {
    auto settled = settle_held_in(root_, h);
    ASSERT_TRUE(settled) << settled.error().message;
    // An empty result means nothing was written after the removal. Of the three, only w.txt has
    // something to bring back.
    if (*settled) seen.push_back(**settled);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "w.txt");
  EXPECT_EQ(seen[0].kept_as, "") << "back at its path";
  EXPECT_EQ(read("w.txt"), "written late");
  EXPECT_FALSE(fs::exists(at("a"))) << "the folders a removal empties go with its last look";
  // d.txt was not on the list, so its folder is not empty and stays, unlike a/b.
  EXPECT_EQ(names_in("k/b"), (std::vector<std::string>{"d.txt"}));
  EXPECT_EQ(names_in(""), (std::vector<std::string>{"e.txt", "five", "k", "w.txt"})) << "no note or hidden version left";

  fs::create_symlink(at("k"), at("via"));
  // The stamp is the right one for d.txt, so the refusal can only come from the link in the path.
  auto link = remove_checked(root_, {{"via/b/d.txt", stamp("k/b/d.txt")}}, tag_);
  ASSERT_EQ(link.skipped.size(), 1u);
  EXPECT_EQ(link.skipped[0].second, "not a folder");
  EXPECT_TRUE(fs::exists(at("k/b/d.txt")));
}

TEST_F(SyncFiles, ScanListsFilesAndLeavesOutPartsLinksAndHugeFiles) {
  // Nothing has been written yet: a missing root is a successful scan with a flag set, not an
  // error.
  auto none = scan_folder(root_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->root_missing);
  EXPECT_TRUE(none->listing.files.empty());

  write("a.txt", "aaa", 100);
  write("sub/b.txt", "b", 200);
  write("x.velk-part", "p");
  write("y.velk-part/inner.txt", "i");
  const std::string part = part_name(tag_);
  write("sub/" + part, "half");
  // This name has the look of a temporary file, too. The scan neither lists it nor counts it among
  // the parts.
  write(".notes.md.velk12-0123456789abcdef.tmp", "half");
  fs::create_directories(at("../elsewhere"));
  std::ofstream(at("../elsewhere/secret")) << "s";
  fs::create_symlink(at("../elsewhere"), at("linked"));
  { std::ofstream(at("exact")).close(); }
  // resize_file sets the length without writing content, so both sides of the limit can be tried
  // cheaply: a file of exactly kMaxSyncFileSize is listed, one byte more is not.
  fs::resize_file(at("exact"), kMaxSyncFileSize);
  { std::ofstream(at("over")).close(); }
  fs::resize_file(at("over"), kMaxSyncFileSize + 1);
  auto scan = scan_folder(root_);
  ASSERT_TRUE(scan) << scan.error().message;
  EXPECT_FALSE(scan->root_missing);
  std::vector<std::string> keys;
  for (const auto& [k, e] : scan->listing.files) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "exact", "sub/b.txt"}));
  EXPECT_EQ(scan->listing.files["a.txt"], (Entry{3, 100}));
  // Only names of the sync's own form are its parts; a user's "x.velk-part" is neither listed nor one.
  EXPECT_EQ(scan->parts, std::vector<std::string>{"sub/" + part});

  // A root that is itself a file is an error, in contrast to the missing root above.
  SyncRoot file_root{at("a.txt")};
  auto f = scan_folder(file_root);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "no folder");
}

// Runs `fn` in a child process as an unprivileged user (root reads every folder); its text.
std::string as_unprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The group is changed first, because after setuid the process may no longer change it. A test
    // run by an ordinary user skips both, as folder rights already apply to it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto text = fn();
    (void)!::write(p[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buffer[256];
  // The pipe reports its end only because the parent has closed its own write end. Reading comes
  // before waitpid so that a child with a long text cannot block on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(p[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status is not passed on: a child that could not change its user gives an empty text,
  // which fails the callers' prefix checks.
  return out;
}

TEST_F(SyncFiles, AFolderThatCannotBeReadFailsTheScan) {
  write("open/a.txt", "a");
  write("locked/b.txt", "b");
  // The child runs as another user and must be able to pass through this directory, or the scan
  // would fail above the root and not at the locked folder.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(at("locked"), fs::perms::none);
  const auto scan_text = [&](const SyncRoot& root) {
    return as_unprivileged([&] {
      auto scan = scan_folder(root);
      return scan ? std::string("listed ") + std::to_string(scan->listing.files.size()) : "error " + scan.error().message;
    });
  };
  const auto inner = scan_text(root_);
  EXPECT_TRUE(inner.starts_with("error locked")) << inner;
  fs::permissions(root_.root, fs::perms::none);
  const auto top = scan_text(root_);
  EXPECT_TRUE(top.starts_with("error ")) << top;
  // Below a folder that cannot be entered, the root is not "missing" either.
  const auto below = scan_text(SyncRoot{at("deeper")});
  EXPECT_TRUE(below.starts_with("error ")) << below;
  // The root comes first, since without rights on it an ordinary user could not reach locked. Both
  // are opened again so that the temporary directory can be removed.
  fs::permissions(root_.root, fs::perms::owner_all);
  fs::permissions(at("locked"), fs::perms::owner_all);
}

TEST_F(SyncFiles, IdleHeavyFoldersAreHeld) {
  // The scan is given this fixed time, so ages do not depend on the clock: old lies 40 days back,
  // recent one day.
  const std::int64_t now = 1'800'000'000, old = now - 40 * 86400, recent = now - 86400;
  write("proj/node_modules/x/index.js", "x", old);
  write("node_modules/y.js", "y", old);
  write("Node_Modules/z.js", "z", old);
  fs::create_directories(at(".venv"));
  write("build/out.o", "o", old);
  SyncRoot root = root_;
  root.hold_heavy = true;
  root.skip = {"build"};
  auto scan = scan_folder(root, now);
  ASSERT_TRUE(scan);
  // An empty heavy folder such as .venv is held as well, and nested ones are found. Node_Modules
  // is not, as the name must match in case, and build is skipped altogether, so it is neither held
  // nor listed. That leaves one listed file.
  EXPECT_EQ(scan->listing.held, (std::vector<std::string>{".venv/", "node_modules/", "proj/node_modules/"}));
  EXPECT_TRUE(scan->listing.files.contains("Node_Modules/z.js"));
  EXPECT_FALSE(scan->listing.files.contains("build/out.o"));
  EXPECT_EQ(scan->listing.files.size(), 1u);

  // A file read yesterday keeps its folder listed; without hold_heavy nothing is held.
  set_times("proj/node_modules/x/index.js", old, recent);
  scan = scan_folder(root, now);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->listing.files.contains("proj/node_modules/x/index.js"));
  root.hold_heavy = false;
  scan = scan_folder(root, now);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->listing.held.empty());
  EXPECT_TRUE(scan->listing.files.contains("node_modules/y.js"));
}

// Builds the tar with the test kit and not with pack_tar, so a test can put in names and entry
// types of its choice, such as links, folders and paths that leave the root.
std::string foreign_tar(const std::vector<std::tuple<std::string, mode_t, std::string>>& entries) {
  std::vector<testkit::TarEntry> list;
  for (const auto& [name, type, body] : entries) list.push_back({name, type, body});
  return testkit::gnu_tar(list);
}

TEST_F(SyncFiles, PackWritesGnuHeadersAndLongNames) {
  write("a.txt", "hello", 1000);
  write("sub/b.txt", "b", 2000);
  // 140 + 1 + 9 makes 150 characters, more than the 100 bytes of a tar header's name field, so
  // this file needs a long-name entry before its own.
  const std::string long_name = std::string(140, 'n') + "/" + std::string(9, 'f');
  write(long_name, "L", 3000);
  auto packed = pack_tar(root_, {"a.txt", "sub/b.txt", "missing", "../a.txt", long_name});
  ASSERT_TRUE(packed);
  const auto& t = packed->bytes;
  // "missing" is reported, while "../a.txt" is left out without a word.
  EXPECT_EQ(packed->unreadable, std::vector<std::string>{"missing"});
  EXPECT_EQ(t.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(t.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(t.substr(124, 12), std::string("00000000005\0", 12));
  // Numbers in the header are octal: 1750 is 512 + 448 + 40 = 1000, the time given to a.txt.
  EXPECT_EQ(t.substr(136, 12), std::string("00000001750\0", 12));
  EXPECT_EQ(t[156], '0');
  EXPECT_EQ(t.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(t.substr(512, 5), "hello");
  // A small file takes a header of 512 bytes and one padded block of 512, so the second header
  // starts at 1024 and the third at 2048.
  EXPECT_EQ(t.substr(1024, 9), "sub/b.txt");
  EXPECT_EQ(t.substr(2048, 13), "././@LongLink");
  // Octal 227 is 128 + 16 + 7 = 151: the 150 characters of the name and a closing null byte.
  EXPECT_EQ(t.substr(2048 + 124, 12), std::string("00000000227\0", 12));  // 151
  EXPECT_EQ(t[2048 + 156], 'L');
  EXPECT_EQ(t.size() % 512, 0u);
  // Two blocks of zeros close a tar, which is why packing nothing still gives 1024 bytes below.
  EXPECT_EQ(t.substr(t.size() - 1024), std::string(1024, '\0'));
  EXPECT_EQ(packed->entries.size(), 3u);
  EXPECT_EQ(pack_tar(root_, {}).value().bytes, std::string(1024, '\0'));

  // What is packed comes back whole, times to the second.
  util::testing::TempDir other;
  SyncRoot copy{other.path()};
  auto applied = apply_tar(copy, t);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(applied->written, (std::vector<std::string>{"a.txt", "sub/b.txt", long_name}));
  auto back = scan_folder(copy);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->listing.files, packed->entries);
  EXPECT_TRUE(back->parts.empty());
  auto files = read_tar_files(t);
  ASSERT_TRUE(files);
  EXPECT_EQ((*files)[long_name], "L");
}

TEST_F(SyncFiles, ApplyWritesOnlySafeRegularFiles) {
  write("notes.md", "old");
  const auto tar = foreign_tar({{"dir", AE_IFDIR, ""},
                                {"evil-link", AE_IFLNK, "/etc/passwd"},
                                {"../evil", AE_IFREG, "e"},
                                {"C:evil", AE_IFREG, "e"},
                                {"a\\b.txt", AE_IFREG, "ab"},
                                {"notes.md", AE_IFREG, "new"},
                                {"notes.velk-sync-tmp", AE_IFREG, "user's own"}});
  auto applied = apply_tar(root_, tar);
  ASSERT_TRUE(applied) << applied.error().message;
  // Three of the seven entries arrive. The folder, the link and the two paths that are not plain
  // relative ones are dropped without failing the call, and the backslash is read as a separator,
  // so a\b.txt becomes a/b.txt.
  EXPECT_EQ(applied->written, (std::vector<std::string>{"a/b.txt", "notes.md", "notes.velk-sync-tmp"}));
  EXPECT_EQ(read("a/b.txt"), "ab");
  EXPECT_EQ(read("notes.md"), "new");
  EXPECT_EQ(read("notes.velk-sync-tmp"), "user's own");
  EXPECT_FALSE(fs::exists(at("dir")));
  EXPECT_FALSE(fs::exists(at("evil-link")));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
  auto scan = scan_folder(root_);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->parts.empty());

  auto read_back = read_tar_files(tar);
  ASSERT_TRUE(read_back);
  EXPECT_EQ((*read_back)["a/b.txt"], "ab");
  EXPECT_FALSE(read_back->contains("dir"));

  // Only what the run asked for is written; an entry that cannot be written is named and the
  // rest goes on.
  write("mine.md", "mine");
  // A folder with something in it stands where the tar has a file, so that entry cannot be placed.
  fs::create_directories(at("clash/inner"));
  const auto answer = foreign_tar({{"asked.md", AE_IFREG, "a"},
                                   {"extra.md", AE_IFREG, "x"},
                                   {"mine.md", AE_IFREG, "not mine"},
                                   {"clash", AE_IFREG, "a file where a folder is"},
                                   {"later.md", AE_IFREG, "l"}});
  // For each entry the callback decides: nullopt refuses it, an Expect lets it be written.
  auto asked = apply_tar(root_, answer, ApplyOptions{tag_, [](const std::string& p) -> std::optional<Expect> {
                                                       if (p == "extra.md" || p == "mine.md") return std::nullopt;
                                                       return Expect{};
                                                     }});
  ASSERT_TRUE(asked) << asked.error().message;
  // later.md comes after the entry that fails, so its presence shows that one failure does not
  // stop the rest.
  EXPECT_EQ(asked->written, (std::vector<std::string>{"asked.md", "later.md"}));
  ASSERT_EQ(asked->skipped.size(), 3u);
  EXPECT_EQ(asked->skipped[0], (std::pair<std::string, std::string>{"extra.md", "not asked for"}));
  EXPECT_EQ(skip_log_line("notes", asked->skipped[0].first, asked->skipped[0].second),
            "notes: extra.md übersprungen: nicht angefordert");
  EXPECT_EQ(asked->skipped[1].first, "mine.md");
  EXPECT_EQ(asked->skipped[2].first, "clash");
  EXPECT_EQ(read("mine.md"), "mine");
  EXPECT_FALSE(fs::exists(at("extra.md")));
  EXPECT_TRUE(fs::is_directory(at("clash/inner")));
  EXPECT_TRUE(scan_folder(root_)->parts.empty()) << "no temporary stays behind";

  // Cut off inside the second entry's data: the first is applied, then the error.
  const auto two = foreign_tar({{"first", AE_IFREG, "1"}, {"second", AE_IFREG, std::string(3000, 's')}});
  // The first file takes 1024 bytes and the second header ends at 1536, which is 512 * 3. The cut
  // therefore leaves 100 of the second file's 3000 bytes.
  auto cut = apply_tar(root_, two.substr(0, 512 * 3 + 100));
  EXPECT_FALSE(cut);
  // The error does not undo what was written before it, so a caller that gets one may already have
  // new files in the folder.
  EXPECT_EQ(read("first"), "1");
  EXPECT_FALSE(fs::exists(at("second")));
  // Reading into memory gives no partial result: the same cut makes the whole call fail, although
  // the first entry is intact.
  EXPECT_FALSE(read_tar_files(two.substr(0, 512 * 3 + 100)));
  EXPECT_TRUE(read_tar_files(std::string(1024, '\0')).value().empty());
}

}  // namespace
}  // namespace velk::sync
