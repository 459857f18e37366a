// The sync engine against the stub cloud's store: two folders stand for two devices.
#include "sync/engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <utility>

#include "sync/chunks.hpp"
#include "sync/engine_test_fixture.hpp"
#include "sync/parts.hpp"
#include "sync/reasons.hpp"

namespace velk::sync {
namespace {

// The devices share no state but the stub cloud, so the order of runs is the scenario: A has to
// run before B can see anything. Each device keeps its own bases folder, from which its next run
// tells a deletion from a file it never had.
TEST_F(SyncEngine, ANoteMadeOnOneDeviceArrivesOnTheOtherAndADeletionFollows) {
  const auto a = device("a"), b = device("b");
  write(a.folder / "n/one.md", "first note", 1000);
  write(a.folder / "two words.md", "second", 1001);
  auto up = run(a);
  // The message after << is evaluated only when the assertion fails. That matters because error()
  // may not be called on a std::expected that holds a value.
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->uploaded, 2u);
  EXPECT_EQ(cloud()["n/one.md"].bytes, "first note");
  EXPECT_TRUE(fs::exists(a.bases / "notes.json"));

  auto down = run(b);
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->downloaded, 2u);
  EXPECT_EQ(read(b.folder / "n/one.md"), "first note");
  // B's file must carry the cloud's time, not the time of the download. Entries are compared by
  // size and time, so a fresh time here would look like an edit on B and spoil the idle run below.
  EXPECT_EQ(fs::last_write_time(b.folder / "n/one.md"), fs::last_write_time(a.folder / "n/one.md"));

  // Nothing changed: one manifest request and nothing else.
  const auto manifests = requests("/api/sync/manifest"), total = stub_.requests().size();
  auto idle = run(b);
  ASSERT_TRUE(idle);
  EXPECT_EQ(requests("/api/sync/manifest"), manifests + 1);
  EXPECT_EQ(stub_.requests().size(), total + 1);

  // Deleted on A: gone from the cloud, then from B with its emptied folder.
  fs::remove(a.folder / "n/one.md");
  auto removed = run(a);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(cloud().contains("n/one.md"));
  // B still has n/one.md in its base while the cloud no longer lists it, which reads as a
  // deletion. "two words.md" has to stay in the cloud for this: a root of which the cloud lists
  // nothing is not taken for deletions.
  auto follow = run(b);
  ASSERT_TRUE(follow) << follow.error();
  EXPECT_EQ(follow->deleted, 1u);
  EXPECT_FALSE(fs::exists(b.folder / "n"));
  EXPECT_TRUE(fs::exists(b.folder / "two words.md"));
}

TEST_F(SyncEngine, EditsOnBothSidesKeepBothVersions) {
  const auto a = device("a"), b = device("b");
  write(a.folder / "notes/a.md", "base", 1000);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  write(a.folder / "notes/a.md", "edited on a", 2000);
  write(b.folder / "notes/a.md", "edited on b!", 2001);
  // A goes first, so its edit is already in the cloud when B runs. B then finds both sides
  // different from its base, and the conflict is settled on B alone.
  ASSERT_TRUE(run(a));
  auto both = run(b);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->conflicts, 1u);
  // One upload is B's own version at the old path, the other is the copy holding A's version.
  // Sending both lets A receive the pair without meeting a conflict of its own.
  EXPECT_EQ(both->uploaded, 2u);
  EXPECT_EQ(both->conflict_copies, (std::vector<ConflictCopy>{{"notes/a (Cloud).md", "notes/a.md", false}}));
  EXPECT_EQ(read(b.folder / "notes/a.md"), "edited on b!");
  EXPECT_EQ(read(b.folder / "notes/a (Cloud).md"), "edited on a");
  EXPECT_EQ(cloud()["notes/a (Cloud).md"].bytes, "edited on a");
  EXPECT_EQ(cloud()["notes/a.md"].bytes, "edited on b!");
  // A second conflict of the same file does not overwrite the first copy.
  ASSERT_TRUE(run(a));
  write(a.folder / "notes/a.md", "again on a", 3000);
  write(b.folder / "notes/a.md", "again on b", 3001);
  ASSERT_TRUE(run(a));
  auto again = run(b);
  ASSERT_TRUE(again);
  // "notes/a (Cloud).md" is taken by the first conflict, so the next free name is "(Cloud 2)". The
  // false in the third field says that the copy holds the cloud's version, not the local one.
  EXPECT_EQ(again->conflict_copies, (std::vector<ConflictCopy>{{"notes/a (Cloud 2).md", "notes/a.md", false}}));
  EXPECT_EQ(read(b.folder / "notes/a (Cloud).md"), "edited on a");
}

TEST_F(SyncEngine, AFirstRunWithoutABaseNeverOverwritesTheCloud) {
  stub_.with_sync([](auto& s) { s.roots["notes"]["x.txt"] = {"cloud text", 500, false}; });
  const auto fresh = device("fresh");
  write(fresh.folder / "x.txt", "local text", 600);
  // Without a base nothing tells which text is the later edit. LocalWins therefore has to leave a
  // copy of the cloud's text here just as CloudCopy does.
  for (auto rule : {ConflictRule::CloudCopy, ConflictRule::LocalWins}) {
    // Each pass must begin as a first run. The bases are removed, x.txt is put back in the cloud
    // because the local version goes up over it, and the local copy of the pass before is cleared.
    fs::remove_all(fresh.bases);
    stub_.with_sync([](auto& s) { s.roots["notes"]["x.txt"] = {"cloud text", 500, false}; });
    fs::remove(fresh.folder / "x (Cloud).txt");
    auto r = run(fresh, rule);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(fresh.folder / "x (Cloud).txt"), "cloud text");
    EXPECT_EQ(cloud()["x (Cloud).txt"].bytes, "cloud text");
  }
}

TEST_F(SyncEngine, TheSameFileMadeOnTwoDevicesNeedsNoCopy) {
  stub_.with_sync([](auto& s) { s.roots["notes"]["seed.md"] = {"same text", 500, false}; });
  const auto fresh = device("fresh");
  write(fresh.folder / "seed.md", "same text", 900);
  auto r = run(fresh);
  ASSERT_TRUE(r) << r.error();
  // The times differ (500 in the cloud, 900 here) but the nine bytes are the same, so the contents
  // settle it and nothing is sent. The second run below can stay idle only if this one put the
  // file on record as agreed.
  EXPECT_EQ(r->uploaded, 0u);
  EXPECT_TRUE(r->conflict_copies.empty());
  EXPECT_FALSE(fs::exists(fresh.folder / "seed (Cloud).md"));
  const auto before = stub_.requests().size();
  ASSERT_TRUE(run(fresh));
  EXPECT_EQ(stub_.requests().size(), before + 1) << "agreed: only the manifest";
}

TEST_F(SyncEngine, NewerWinsAndTheMergeRules) {
  const auto a = device("a");
  stub_.with_sync([](auto& s) {
    s.roots["notes"]["older.txt"] = {"cloud", 100, false};
    s.roots["notes"]["newer.txt"] = {"cloud", 300, false};
    // The tie is in time only: both versions are from 200, but "cloud!" has six bytes and "local"
    // five, so the entries still differ and the path counts as a conflict.
    s.roots["notes"]["tie.txt"] = {"cloud!", 200, false};
  });
  write(a.folder / "older.txt", "local", 200);
  write(a.folder / "newer.txt", "local", 200);
  write(a.folder / "tie.txt", "local", 200);
  auto r = run(a, ConflictRule::NewerWins);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->conflicts, 3u);
  EXPECT_EQ(read(a.folder / "newer.txt"), "cloud");
  EXPECT_EQ(cloud()["older.txt"].bytes, "local");
  // With equal times the local version wins. The cloud's version has to be strictly later to
  // replace it, as newer.txt shows with 300 against 200.
  EXPECT_EQ(cloud()["tie.txt"].bytes, "local");

  // Chats: a turn added on each side ends up in both.
  const auto chats = device("chats");
  // The nested braces are needed: nlohmann::json turns a list of string-and-value pairs into an
  // object, and the additional pair of braces makes "turns" an array holding that one object.
  const nlohmann::json base = {{"turns", {{{"id", "t1"}, {"status", "completed"}}}}};
  nlohmann::json local = base, theirs = base;
  local["turns"].push_back({{"id", "t2"}});
  theirs["turns"].push_back({{"id", "t3"}});
  stub_.with_sync([&](auto& s) { s.roots["notes"]["c.json"] = {theirs.dump(), 900, false}; });
  // The local chat is older (800 against 900), so a rule that took the newer side whole would lose
  // t2. The merge keeps t1 once, then the local t2, then the cloud's t3, which is why t3 is
  // expected at index 2.
  write(chats.folder / "c.json", local.dump(), 800);
  auto merged = run(chats, ConflictRule::MergeChats);
  ASSERT_TRUE(merged) << merged.error();
  const auto turns = nlohmann::json::parse(cloud()["c.json"].bytes)["turns"];
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[2]["id"], "t3");
  EXPECT_EQ(nlohmann::json::parse(read(chats.folder / "c.json"))["turns"], turns);
}

TEST_F(SyncEngine, BigFilesTravelInParts) {
  const auto a = device("a"), b = device("b");
  std::string big(kMaxReadChunk + 1, 'b');
  // The single byte beyond the limit is a letter of its own, so a second part that is missing,
  // repeated or written at the wrong offset shows in the comparison.
  big[kMaxReadChunk] = 'E';
  write(a.folder / "big.bin", big, 4000);
  ::chmod((a.folder / "big.bin").c_str(), 0755);
  // This file sits exactly on the limit and still travels whole. Both part requests counted below
  // belong to big.bin: one of kMaxReadChunk bytes and one of a single byte.
  write(a.folder / "exact.bin", std::string(kMaxReadChunk, 'x'), 4000);
  auto up = run(a);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->uploaded, 2u);
  const auto parts = stub_.requests_to("/api/sync/part");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].body.size(), kMaxReadChunk);
  EXPECT_EQ(parts[1].body, "E");
  EXPECT_EQ(parts[1].param("offset"), std::to_string(kMaxReadChunk));
  EXPECT_EQ(parts[1].param("exec"), "true");
  EXPECT_EQ(cloud()["big.bin"].bytes, big);
  EXPECT_EQ(cloud()["exact.bin"].bytes.size(), kMaxReadChunk);

  auto down = run(b);
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(read(b.folder / "big.bin"), big);
  EXPECT_TRUE(is_executable(SyncRoot{b.folder}, "big.bin"));
  // The stub's record runs on across both devices: two parts sent by A and two fetched by B.
  // exact.bin adds none in either direction.
  EXPECT_EQ(stub_.requests_to("/api/sync/part").size(), 4u);
}

TEST_F(SyncEngine, AShortPartAnswerFailsTheRunAndKeepsTheBase) {
  const auto a = device("a");
  stub_.with_sync([](auto& s) { s.roots["notes"]["big.bin"] = {std::string(kMaxReadChunk + 10, 'q'), 10, false}; });
  stub_.on("GET", "/api/sync/part", [](const testkit::RecordedRequest& r) {
    testkit::Reply reply;
    reply.content_type = "application/octet-stream";
    // The listing promises kMaxReadChunk + 10 bytes. The part at offset 0 comes complete, the next
    // one is empty although ten bytes are still due, and the reply itself reports no failure, so
    // only the length gives it away.
    reply.chunks = {r.param("offset") == "0" ? std::string(kMaxReadChunk, 'q') : std::string()};
    return reply;
  });
  auto r = run(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "big.bin: unvollständig");
  // A base that named big.bin while the folder lacks it would make the next run read a deletion
  // here and carry it to the cloud. A failed run must therefore not record the file.
  EXPECT_FALSE(fs::exists(a.bases / "notes.json"));
  EXPECT_FALSE(fs::exists(a.folder / "big.bin"));
  // The next complete run finishes it and leaves no part file behind.
  stub_.serve_sync();
  auto again = run(a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::file_size(a.folder / "big.bin"), kMaxReadChunk + 10);
  EXPECT_EQ(names(a.folder), std::vector<std::string>{"big.bin"});
}

TEST_F(SyncEngine, AnOutdatedEpochWaitsAndALaterRetrySucceeds) {
  const auto a = device("a");
  write(a.folder / "x.md", "x", 10);
  epoch_ = 3;
  stub_.with_sync([](auto& s) { s.epoch = 4; });
  auto stale = run(a);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "stale_epoch");
  EXPECT_EQ(stub_.requests_to("/api/sync/manifest").back().header("x-velk-epoch"), "3");
  // The stub refuses once and then serves again, as the run after the busy one succeeds without
  // the setting being taken back.
  stub_.with_sync([](auto& s) { s.busy = 1; });
  epoch_ = 4;
  auto busy = run(a);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "cloud_busy");
  // Neither the stale epoch nor the busy cloud may leave a base behind. The last run still finds
  // x.md as a new file and sends it.
  EXPECT_FALSE(fs::exists(a.bases / "notes.json"));
  auto ok = run(a);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(cloud()["x.md"].bytes, "x");
}

TEST_F(SyncEngine, AMissingFolderDeletesNothingInTheCloud) {
  const auto a = device("a");
  write(a.folder / "keep.md", "k", 10);
  ASSERT_TRUE(run(a));
  // The base still lists keep.md, so a folder that is gone, for example an unmounted disk, would
  // look just like a folder whose files were all deleted. The run has to stop before it plans
  // anything from that.
  fs::rename(a.folder, dir_.path() / "unmounted");
  auto r = run(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "folder missing: " + a.folder.string());
  EXPECT_EQ(requests("/api/sync/delete"), 0u);
  EXPECT_TRUE(cloud().contains("keep.md"));
}

TEST_F(SyncEngine, TheTokenNeverTravelsInTheClear) {
  const auto a = device("a");
  write(a.folder / "note.md", "n", 10);
  remote_.access.base = "http://sync.example";  // plain http to another computer
  auto r = run(a);
  ASSERT_FALSE(r);
  // The exact text matters: it shows that the run ended on the scheme of the address and not on a
  // connection that failed.
  EXPECT_EQ(r.error(), "not https: http://sync.example");
}

TEST_F(SyncEngine, FilesMadeDuringARunGoUpNextRunAndOnlyTheSyncsOwnLeftoversAreCleared) {
  const auto a = device("a");
  write(a.folder / "same.md", "v1", 10);
  write(a.folder / "new.md", "n", 10);
  ASSERT_TRUE(run(a));
  write(a.folder / "new2.md", "n2", 20);
  // A part file and a temporary of a killed run on record, one of a run that is not, and the
  // user's own files named like part files.
  ASSERT_TRUE(save_part_tags(a.bases, "notes", {"aaaaaaaaaaaaaaaa"}));
  write(a.folder / "sub/.velk-aaaaaaaaaaaaaaaa-7.velk-part", "half", 5);
  write(a.folder / ".velk-aaaaaaaaaaaaaaaa-8.velk-part", "half", 5);
  write(a.folder / ".velk-bbbbbbbbbbbbbbbb-1.velk-part", "not on record", 5);
  write(a.folder / "mine.velk-part", "the user's", 5);
  write(a.folder / "sub/old.bin.velk-part", "the user's too", 5);
  bool touched = false;
  auto r = run(a, ConflictRule::CloudCopy, [&](std::uint64_t, std::uint64_t) {
    // Progress is reported more than once in a run, so the flag limits the edits to the first
    // call.
    if (touched) return;
    touched = true;
    write(a.folder / "late.md", "made while syncing", 30);
    // This run has already scanned same.md as two bytes from time 10. If that entry goes into the
    // base, the next run finds 16 bytes from time 31 and sends them; recording the state at the
    // end of the run instead would hide the edit.
    write(a.folder / "same.md", "v2 while syncing", 31);
  });
  ASSERT_TRUE(r) << r.error();
  // Clearing needs a tag on record as well as the right form of name, and it reaches into
  // subfolders. The file tagged with b's stays because that tag is not on record, and the last two
  // carry no tag at all.
  EXPECT_FALSE(fs::exists(a.folder / "sub/.velk-aaaaaaaaaaaaaaaa-7.velk-part"));
  EXPECT_FALSE(fs::exists(a.folder / ".velk-aaaaaaaaaaaaaaaa-8.velk-part"));
  EXPECT_EQ(read(a.folder / ".velk-bbbbbbbbbbbbbbbb-1.velk-part"), "not on record");
  EXPECT_EQ(read(a.folder / "mine.velk-part"), "the user's");
  EXPECT_EQ(read(a.folder / "sub/old.bin.velk-part"), "the user's too");
  EXPECT_TRUE(load_part_tags(a.bases, "notes").empty()) << "a run that left nothing takes its tag off the record";
  // Nothing that appeared or changed during the run is taken as known to the cloud.
  auto next = run(a);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(cloud()["late.md"].bytes, "made while syncing");
  EXPECT_EQ(cloud()["same.md"].bytes, "v2 while syncing");
  EXPECT_TRUE(fs::exists(a.folder / "late.md"));
}

TEST_F(SyncEngine, AnEditMadeWhileTheRunDownloadsIsNeverOverwritten) {
  const auto a = device("a"), b = device("b");
  write(a.folder / "n.md", "first", 1000);
  write(a.folder / "big.bin", std::string(kMaxReadChunk + 1, 'a'), 1000);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  write(a.folder / "n.md", "from a", 2000);
  write(a.folder / "big.bin", std::string(kMaxReadChunk + 1, 'A'), 2000);
  ASSERT_TRUE(run(a));
  // B's user edits both files after B's run has planned to download them.
  bool edited = false;
  auto r = run(b, ConflictRule::CloudCopy, [&](std::uint64_t, std::uint64_t) {
    // std::exchange returns the old value while setting the flag, so the first call goes on to
    // edit and later ones return at once. The flag is captured by reference and reset before each
    // further scenario.
    if (std::exchange(edited, true)) return;
    std::ofstream(b.folder / "n.md", std::ios::binary) << "from b's user";
    std::ofstream(b.folder / "big.bin", std::ios::binary) << "small now";
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(b.folder / "n.md"), "from b's user");
  EXPECT_EQ(read(b.folder / "n (Cloud).md"), "from a");
  EXPECT_EQ(read(b.folder / "big.bin"), "small now");
  EXPECT_EQ(fs::file_size(b.folder / "big (Cloud).bin"), kMaxReadChunk + 1);
  // The plan saw two plain downloads and no conflict. Both are counted when the check before
  // placing finds another file than the scan saw and the cloud's version goes into a copy.
  EXPECT_EQ(r->conflicts, 2u);
  // Both versions went up in the same run.
  EXPECT_EQ(cloud()["n.md"].bytes, "from b's user");
  EXPECT_EQ(cloud()["n (Cloud).md"].bytes, "from a");
  EXPECT_EQ(cloud()["big.bin"].bytes, "small now");

  // A root that merges leaves such a file to its next run's rule instead of writing a copy.
  const auto c = device("c");
  write(c.folder / "chat.json", R"({"turns":[]})", 1000);
  ASSERT_TRUE(run(c, ConflictRule::MergeChats));
  stub_.with_sync([](auto& s) { s.roots["notes"]["chat.json"] = {R"({"turns":[{"id":"t1"}]})", 3000, false}; });
  edited = false;
  auto merged = run(c, ConflictRule::MergeChats, [&](std::uint64_t, std::uint64_t) {
    if (!std::exchange(edited, true)) write(c.folder / "chat.json", R"({"turns":[{"id":"t2"}]})", 4000);
  });
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->skipped.size(), 1u);
  EXPECT_EQ(merged->skipped[0].first, "chat.json");
  EXPECT_EQ(read(c.folder / "chat.json"), R"({"turns":[{"id":"t2"}]})");
  ASSERT_TRUE(run(c, ConflictRule::MergeChats));
  // The run before left the path out and kept what the base knew of it, an empty list of turns.
  // Against that, t1 from the cloud and t2 from here are both additions, so the merge ends with
  // two.
  EXPECT_EQ(nlohmann::json::parse(read(c.folder / "chat.json"))["turns"].size(), 2u) << read(c.folder / "chat.json");

  // A deletion from the cloud spares a file saved anew meanwhile, even one of the same size and
  // second (an editor's save as a new file).
  const auto d = device("d");
  write(d.folder / "gone.md", "xxxx", 1000);
  ASSERT_TRUE(run(d));
  stub_.with_sync([](auto& s) { s.roots["notes"].erase("gone.md"); });
  edited = false;
  auto spared = run(d, ConflictRule::CloudCopy, [&](std::uint64_t, std::uint64_t) {
    if (std::exchange(edited, true)) return;
    write(d.folder / "gone.md.new", "yyyy", 1000);
    // The new file has four bytes and time 1000, just like the one it replaces. A check before the
    // deletion that compared only size and time would remove the user's new text.
    fs::rename(d.folder / "gone.md.new", d.folder / "gone.md");
  });
  ASSERT_TRUE(spared) << spared.error();
  EXPECT_EQ(spared->deleted, 0u);
  EXPECT_EQ(read(d.folder / "gone.md"), "yyyy");
  // The user's edit beats the other device's deletion: it goes up in the same run, and says so.
  EXPECT_EQ(cloud()["gone.md"].bytes, "yyyy");
  EXPECT_EQ(spared->skipped, (std::vector<std::pair<std::string, std::string>>{{"gone.md", std::string(reason::kept_over_delete)}}));
}

// A program keeps a file open that another device deleted, and writes to it after the run has
// moved it aside and settled it: the run's last look finds the write, keeps the file at its path
// and names it; the next run sends it.
TEST_F(SyncEngine, AWriteIntoAVersionTheRunSetAsideIsKeptAndNamed) {
  const auto a = device("a"), b = device("b");
  write(a.folder / "log.md", "first", 1000);
  // (A root the cloud lists nothing of is never taken for deletions: another file stays.)
  write(a.folder / "other.md", "stays", 1000);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  fs::remove(a.folder / "log.md");
  ASSERT_TRUE(run(a));
  // The descriptor is opened before the run because it belongs to the file, not to its name: a
  // write through it still reaches the file after the run has moved it aside.
  const int held_open = ::open((b.folder / "log.md").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held_open, 0);
  const std::string late = "written after the removal's look";
  bool wrote = false;
  auto r = run(b, ConflictRule::CloudCopy, [&](std::uint64_t done, std::uint64_t) {
    // A call with nothing done yet comes too early, as the file may still be at its path. The
    // write waits for the first progress above zero.
    if (done == 0 || std::exchange(wrote, true)) return;
    // The late text is longer than "first", so writing from offset 0 leaves nothing of the old
    // contents. A failed assertion returns from the callback only, which is why the test checks
    // the flag again after the run.
    ASSERT_EQ(::pwrite(held_open, late.data(), late.size(), 0), static_cast<ssize_t>(late.size()));
  });
  ::close(held_open);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(wrote);
  EXPECT_EQ(r->deleted, 1u);
  ASSERT_EQ(r->late_writes.size(), 1u);
  EXPECT_EQ(r->late_writes[0].path, "log.md");
  // An empty kept_as means that the file is back at its own path and not under another name. The
  // deletion still counts as done above, because the write was found only afterwards.
  EXPECT_EQ(r->late_writes[0].kept_as, "");
  EXPECT_EQ(read(b.folder / "log.md"), late);
  EXPECT_EQ(names(b.folder), (std::vector<std::string>{"log.md", "other.md"})) << "nothing of the run's own left";
  ASSERT_TRUE(run(b));
  EXPECT_EQ(cloud()["log.md"].bytes, late);
}

// A run that wrote a conflict copy and then stopped (a kill, a cloud that stopped answering)
// leaves the copy; the next run finds that copy and makes no second one.
TEST_F(SyncEngine, AConflictCopyIsMadeOnceWhenARunStopsAfterWritingIt) {
  const auto a = device("a"), b = device("b");
  write(a.folder / "x.md", "base", 1000);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  write(a.folder / "x.md", "from a", 2000);
  ASSERT_TRUE(run(a));
  write(b.folder / "x.md", "from b", 3000);
  stub_.on("POST", "/api/sync/upload", [](const testkit::RecordedRequest&) { return testkit::json_reply({{"error", "down"}}, 503); });
  ASSERT_FALSE(run(b));
  // The copy is on disk although no upload got through. The cloud's version has to be stored here
  // before the local one is sent over it, or a stop between the two could lose it.
  EXPECT_EQ(read(b.folder / "x (Cloud).md"), "from a");
  stub_.serve_sync();
  auto again = run(b);
  ASSERT_TRUE(again) << again.error();
  // No base was agreed for x.md, so the second run meets the same conflict again. It must
  // recognise its earlier copy, as merely looking for a free name would give "x (Cloud 2).md".
  EXPECT_EQ(names(b.folder), (std::vector<std::string>{"x (Cloud).md", "x.md"}));
  EXPECT_EQ(again->conflict_copies, (std::vector<ConflictCopy>{{"x (Cloud).md", "x.md", false}}));
  EXPECT_EQ(cloud()["x (Cloud).md"].bytes, "from a");
  EXPECT_EQ(cloud()["x.md"].bytes, "from b");
}

TEST_F(SyncEngine, EditsOfTheSameSizeInTheSameSecondAreSeen) {
  const auto a = device("a"), b = device("b");
  // Times ahead of the clock stand for "written within the run's second".
  const std::int64_t soon = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() + 1000;
  write(a.folder / "n.md", "AAAA", soon);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  EXPECT_EQ(read(b.folder / "n.md"), "AAAA");
  // A second edit on A: same size, same second.
  write(a.folder / "n.md", "BBBB", soon);
  auto again = run(a);
  ASSERT_TRUE(again) << again.error();
  // Size and time equal those in the base, so only the digest kept there reveals the edit: the
  // file is read again and its contents differ.
  EXPECT_EQ(again->uploaded, 1u);
  EXPECT_EQ(cloud()["n.md"].bytes, "BBBB");
  // B's base also holds four bytes at that time. B notices BBBB only because a version sent over
  // one of the same size and time first gets a later time.
  auto follow = run(b);
  ASSERT_TRUE(follow) << follow.error();
  EXPECT_EQ(read(b.folder / "n.md"), "BBBB");

  // Both devices edit in the same second to the same size: two edits, both kept.
  write(a.folder / "n.md", "CCCC", soon + 1);
  // CCCC and DDDD are written with the same size and time, so a comparison by those two values
  // alone could take them for one edit and drop a version.
  write(b.folder / "n.md", "DDDD", soon + 1);
  ASSERT_TRUE(run(a));
  auto both = run(b);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->conflicts, 1u);
  EXPECT_EQ(read(b.folder / "n.md"), "DDDD");
  EXPECT_EQ(read(b.folder / "n (Cloud).md"), "CCCC");
  ASSERT_TRUE(run(a));
  EXPECT_EQ(read(a.folder / "n.md"), "DDDD");
  EXPECT_EQ(read(a.folder / "n (Cloud).md"), "CCCC");
  // Files written long before their run carry no digest and cost no reading.
  write(a.folder / "old.md", "old", 1000);
  ASSERT_TRUE(run(a));
  EXPECT_EQ(load_base(a.bases, "notes").at("old.md").sha256, "");
  // n.md still has a time ahead of the clock, so its entry keeps the digest: SHA-256 written as 64
  // hex digits. old.md, from time 1000, can no longer change within its recorded second and has
  // none.
  EXPECT_EQ(load_base(a.bases, "notes").at("n.md").sha256.size(), 64u);
}

TEST_F(SyncEngine, ABadCloudEntryIsSkippedAndTheRestGoesOn) {
  const auto a = device("a");
  stub_.with_sync([](auto& s) {
    s.roots["notes"]["good.md"] = {"good", 100, false};
    s.roots["notes"]["clash"] = {"a file where a folder is here", 100, false};
  });
  write(a.folder / "mine.md", "up", 100);
  write(a.folder / "clash/inner.md", "in a folder", 100);
  write(a.folder / "kept.md", "kept", 100);
  // The manifest names paths this computer cannot use and a size of the wrong kind.
  stub_.on("GET", "/api/sync/manifest", [this](const testkit::RecordedRequest&) {
    nlohmann::json files = nlohmann::json::object();
    auto store = stub_.sync_store();
    for (const auto& [path, f] : store.roots["notes"]) files[path] = {{"size", f.bytes.size()}, {"mtime", f.mtime}};
    files["../escape.md"] = {{"size", 1}, {"mtime", 1}};
    // The cloud does not really hold kept.md. If the bad entry were simply dropped, the file would
    // look new and go up; the path has to be set aside on both sides instead.
    files["kept.md"] = {{"size", -1}, {"mtime", 1}};
    return testkit::json_reply({{"files", files}});
  });
  auto r = run(a);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> skipped;
  for (const auto& [path, why] : r->skipped) skipped.push_back(path);
  // The order in which paths are skipped is not part of what is tested, so the names are sorted
  // before the comparison.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"../escape.md", "clash", "kept.md"}));
  EXPECT_EQ(read(a.folder / "good.md"), "good");
  EXPECT_EQ(cloud()["mine.md"].bytes, "up");
  // The cloud's file "clash" cannot be placed where a folder stands here. Only that path is
  // skipped; the file inside the folder still goes up.
  EXPECT_EQ(cloud()["clash/inner.md"].bytes, "in a folder");
  EXPECT_FALSE(cloud().contains("kept.md")) << "a path the cloud lists wrongly is left alone";
  EXPECT_EQ(read(a.folder / "kept.md"), "kept");
  EXPECT_FALSE(fs::exists(dir_.path() / "a" / "escape.md"));
}

TEST(SyncEngineNames, UrlEncodingAndBaseKeys) {
  EXPECT_EQ(url_encode("memory:x"), "memory%3Ax");
  // The slash is encoded too, so a path stays a single value in a query. "ä" becomes its two UTF-8
  // bytes, C3 and A4, while the unreserved characters ~._- pass unchanged.
  EXPECT_EQ(url_encode("a b/ä~._-"), "a%20b%2F%C3%A4~._-");
  EXPECT_EQ(base_key("memory:default"), "memory_default");
  // The two bytes of "ä" give one underscore, not two, and the hyphen stays.
  EXPECT_EQ(base_key("ä-b"), "_-b");
}

TEST(SyncEngineNames, ADamagedBaseIsEmpty) {
  util::testing::TempDir dir;
  EXPECT_TRUE(load_base(dir.path(), "x").empty());
  // The folder "deep" does not exist yet, so save_base has to create it.
  ASSERT_TRUE(save_base(dir.path() / "deep", "x", FileMap{{"a", {1, 2}}}));
  EXPECT_EQ(load_base(dir.path() / "deep", "x"), (FileMap{{"a", {1, 2}}}));
  // The object is complete and only the trailing x is wrong. The whole file must still count as
  // unreadable, not be accepted up to the error. The temporary stream closes at the end of this
  // statement, so the text is on disk before the load.
  std::ofstream(dir.path() / "deep" / "x.json") << R"({"a":{"size":1,"mtime":2}} x)";
  EXPECT_TRUE(load_base(dir.path() / "deep", "x").empty());
}

}  // namespace
}  // namespace velk::sync
