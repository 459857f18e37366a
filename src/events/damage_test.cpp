#include "events/damage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/keep_copy.hpp"
#include "util/test_tempdir.hpp"

namespace velk::events {
namespace {
namespace fs = std::filesystem;

DamagedFile chat(const std::string& copy) {
  return {"chat", "/d/chats/a.json", copy, "EOF while parsing"};
}

TEST(NoticeBook, TellsEachDamageOnceAndKeepsItUntilDismissedAcrossRestarts) {
  util::testing::TempDir tmp;
  const fs::path file = tmp.path() / "notices.json";
  std::int64_t clock = 1000;
  {
    NoticeBook book(file, [&] { return clock; });
    EXPECT_TRUE(book.open().empty());
    auto first = book.report(chat("/d/damaged/chats/a.json"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at, 1000);
    // The same file with the same copy again (the next listing, the next start): not again.
    EXPECT_FALSE(book.report(chat("/d/damaged/chats/a.json")));
    // New damage of the same file has a copy of its own, and is told.
    clock = 2000;
    auto second = book.report(chat("/d/damaged/chats/a.json.1"));
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    ASSERT_TRUE(book.report({"settings", "/d/vault.enc", "", "not text"}));
    auto open = book.open();
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].id, first->id);
    EXPECT_EQ(open[0].copy, "/d/damaged/chats/a.json");
    EXPECT_EQ(open[0].error, "EOF while parsing");
    EXPECT_EQ(open[2].store, "settings");
    EXPECT_TRUE(book.dismiss(first->id));
    EXPECT_TRUE(book.dismiss(first->id));
    EXPECT_FALSE(book.dismiss("nope"));
    EXPECT_EQ(book.open().size(), 2u);
  }
  // A later run reads what is open and what was dismissed: a dismissed notice stays away.
  NoticeBook again(file);
  auto open = again.open();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].copy, "/d/damaged/chats/a.json.1");
  EXPECT_FALSE(again.report(chat("/d/damaged/chats/a.json")));
  EXPECT_TRUE(again.find(open[1].id));
  EXPECT_TRUE(again.find(open[1].id)->store == "settings");
}

// A store on its fallback is marked until its good copy is back or the user chooses to send this
// computer's version over the account's; dismissing only hides the notice. The mark outlives a
// restart, a mended notice says it was restored, and the same damage after a mend is marked and
// told again. A book of an older program marks nothing.
TEST(NoticeBook, MarksAFileUntilItIsMendedOrTheUserKeepsThisVersion) {
  util::testing::TempDir tmp;
  const fs::path file = tmp.path() / "notices.json";
  const fs::path chat_file = "/d/chats/a.json";
  std::string told_id;
  {
    NoticeBook book(file);
    auto told = book.report(chat("/d/damaged/chats/a.json"));
    ASSERT_TRUE(told);
    told_id = told->id;
    ASSERT_TRUE(book.report({"settings", "/d/vault.enc", "", "not text"}));
    EXPECT_EQ(book.marked(), (std::vector<fs::path>{chat_file, "/d/vault.enc"}));
  }
  NoticeBook again(file);
  EXPECT_EQ(again.marked().size(), 2u);
  // Dismissed: hidden, and still marked, also after a restart.
  for (const auto& n : again.open()) {
    if (n.store == "chat") {
      EXPECT_TRUE(again.dismiss(n.id));
    }
  }
  EXPECT_EQ(again.open().size(), 1u);
  EXPECT_EQ(NoticeBook(file).marked().size(), 2u);
  EXPECT_TRUE(again.mend(chat_file));
  EXPECT_FALSE(again.mend(chat_file));
  EXPECT_EQ(again.marked(), std::vector<fs::path>{"/d/vault.enc"});
  // Damaged again with the same bytes (the same copy) after its notice was hidden and the file
  // mended: the store is on its fallback again, so the file is marked and the notice shown again.
  auto back = again.report(chat("/d/damaged/chats/a.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, told_id);
  EXPECT_TRUE(back->marked);
  EXPECT_FALSE(back->dismissed);
  EXPECT_EQ(again.marked(), (std::vector<fs::path>{chat_file, "/d/vault.enc"}));
  EXPECT_FALSE(again.report(chat("/d/damaged/chats/a.json"))) << "told once while it stays damaged";
  // This computer's version chosen: no longer marked, and gone; the same damage read again (the
  // next start) leaves the choice as it is.
  for (const auto& n : again.open()) EXPECT_TRUE(again.keep_this_version(n.id));
  EXPECT_TRUE(again.marked().empty());
  EXPECT_TRUE(again.open().empty());
  EXPECT_FALSE(again.report(chat("/d/damaged/chats/a.json")));
  EXPECT_FALSE(again.report({"settings", "/d/vault.enc", "", "not text"}));
  EXPECT_TRUE(again.marked().empty());
  EXPECT_FALSE(again.keep_this_version("nope"));
  // A shown notice whose file was mended says so; damaged again with the same bytes, it is marked
  // and told again.
  const DamagedFile other{"chat", "/d/chats/c.json", "/d/damaged/chats/c.json", "EOF while parsing"};
  ASSERT_TRUE(again.report(other));
  EXPECT_TRUE(again.mend("/d/chats/c.json"));
  auto shown = again.open();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].restored);
  EXPECT_FALSE(shown[0].marked);
  EXPECT_TRUE(again.report(other));
  shown = again.open();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].restored);
  EXPECT_EQ(again.marked(), std::vector<fs::path>{"/d/chats/c.json"});

  const fs::path older = tmp.path() / "older.json";
  std::ofstream(older) << R"({"notices": [{"id": "1", "store": "chat", "file": "/d/chats/b.json", "copy": "", "error": "x", "at": 1, "dismissed": false}]})";
  NoticeBook old_book(older);
  EXPECT_EQ(old_book.open().size(), 1u);
  EXPECT_TRUE(old_book.marked().empty());
}

TEST(NoticeBook, ABookThatDoesNotReadIsKeptAndTold) {
  util::testing::TempDir tmp;
  const fs::path file = tmp.path() / "notices.json";
  std::ofstream(file) << "{\"notices\": [ {\"id\": 1";
  NoticeBook book(file);
  auto open = book.open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].file, file.string());
  EXPECT_EQ(open[0].copy, file.string() + ".unreadable");
  EXPECT_EQ(util::read_file_bytes(file.string() + ".unreadable").value(), "{\"notices\": [ {\"id\": 1");
  // The book is written anew once something changes, and reads again.
  ASSERT_TRUE(book.report(chat("/x")));
  EXPECT_EQ(NoticeBook(file).open().size(), 2u);
}

TEST(NoticeBook, StaysBoundedDroppingDismissedNoticesFirst) {
  util::testing::TempDir tmp;
  NoticeBook book(tmp.path() / "notices.json");
  auto keep = book.report(chat("/keep"));
  for (int i = 0; i < 300; ++i) {
    auto n = book.report(chat("/c" + std::to_string(i)));
    ASSERT_TRUE(n);
    if (i < 250) book.dismiss(n->id);
  }
  auto open = NoticeBook(tmp.path() / "notices.json").open();
  EXPECT_EQ(open.size(), 51u);
  EXPECT_EQ(open.front().id, keep->id);
}

// What VELK moved out of the guard's way in the sandbox's home (a task's entry, settings from
// before the guard), and a damaged file no sync carries, is told, but nothing is held back.
TEST(NoticeBook, EntriesMovedAsideAreToldButNotHeldBack) {
  util::testing::TempDir tmp;
  NoticeBook book(tmp.path() / "notices.json");
  for (const std::string store : {"sandbox_moved_aside", "sandbox_git_settings", "mesh_key", "paid_spend"}) {
    auto told = book.report({store, "/h/sandbox/home/velk/code", "/h/sandbox/home/velk/code.moved-by-velk-1", "moved"});
    ASSERT_TRUE(told) << store;
    EXPECT_FALSE(told->marked) << store;
    EXPECT_FALSE(book.report({store, "/h/sandbox/home/velk/code", "/h/sandbox/home/velk/code.moved-by-velk-1", "moved"}))
        << store << ": told twice";
  }
  EXPECT_TRUE(book.marked().empty());
  // A store's damaged file still is.
  auto held = book.report(chat("/d/damaged/chats/a.json"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->marked);
  EXPECT_EQ(book.marked(), std::vector<fs::path>{"/d/chats/a.json"});
}

}  // namespace
}  // namespace velk::events
