// The listing's index across starts: each ChatStore here is one program's store over the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "chats/chat_files_testing.hpp"
#include "chats/list_index.hpp"
#include "chats/store.hpp"
#include "util/test_tempdir.hpp"

namespace velk::chats {
namespace {
namespace fs = std::filesystem;

using namespace velk::chats::testing;

struct ChatIndexTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path folder() const { return tmp.path() / "chats"; }
  fs::path index() const { return tmp.path() / "chats.index"; }
  IndexedFolder folder_id() const {
    const struct stat st = stat_of(folder());
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  std::optional<std::vector<IndexedChat>> indexed() const { return parse_list_index(get(index()), folder_id()); }
  // The index as it stands once it holds `names`, in order.
  bool index_holds(const std::vector<std::string>& names) const {
    return wait_for([&] {
      auto records = indexed();
      if (!records || records->size() != names.size()) return false;
      for (std::size_t i = 0; i < names.size(); ++i)
        if ((*records)[i].name != names[i]) return false;
      return true;
    });
  }
};

std::string chat(const std::string& id, const std::string& title, int updated) {
  return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"updated\":" + std::to_string(updated) + "}";
}

TEST_F(ChatIndexTest, TheNextStartTakesUnchangedFilesFromTheIndex) {
  {
    ChatStore first(folder(), {}, kQuick);
    put(folder() / "a.json", chat("a", "A", 1));
    put(folder() / "b.json", chat("b", "B", 2));
    EXPECT_EQ(text_of(first.list_json()), "[" + chat("b", "B", 2) + "," + chat("a", "A", 1) + "]");
    // Read as soon as written, each is kept once its change is settled.
    ASSERT_TRUE(index_holds({"a.json", "b.json"}));
  }
  EXPECT_FALSE(fs::exists(folder() / "chats.index")) << "the index stays out of the synced folder";
  // What the next start takes for each file still as it was is the index's word, not a new read:
  // an index that says otherwise of a's key (whole, of this folder) orders the list.
  auto records = indexed();
  ASSERT_TRUE(records);
  (*records)[0].key = 3;
  put(index(), list_index_bytes(folder_id(), *records));
  ChatStore next(folder(), {}, kQuick);
  EXPECT_EQ(text_of(next.list_json()), "[" + chat("a", "A", 1) + "," + chat("b", "B", 2) + "]");
}

TEST_F(ChatIndexTest, AFileChangedBehindTheIndexsBackIsReadAgain) {
  std::vector<events::DamagedFile> told;
  auto report = [&](const events::DamagedFile& d) { told.push_back(d); };
  // Each change keeps the file's size; the new text has another title and key.
  struct Case {
    std::string what;
    std::function<void(const fs::path&, const std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"written in place, a new modification time",
       [](const fs::path& p, const std::string& text) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
       }},
      {"written in place, the old modification time set again",
       [](const fs::path& p, const std::string& text) {
         const struct timespec old = stat_of(p).st_mtim;
         std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
         set_mtime(p, old);
       }},
      {"replaced by a sync that keeps the other device's time",
       [](const fs::path& p, const std::string& text) {
         const struct timespec old = stat_of(p).st_mtim;
         const fs::path part = p.parent_path() / ".sync-part";
         put(part, text);
         set_mtime(part, old);
         fs::rename(part, p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    {
      ChatStore first(folder(), report, kQuick);
      put(folder() / "a.json", chat("a", "Old", 1));
      put(folder() / "b.json", chat("b", "Bbb", 5));
      put(folder() / "c.json", chat("c", "Ccc", 3));
      ASSERT_EQ(text_of(first.list_json()), "[" + chat("b", "Bbb", 5) + "," + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "]");
      ASSERT_TRUE(index_holds({"a.json", "b.json", "c.json"}));
    }
    const auto before = stat_of(folder() / "a.json");
    c.change(folder() / "a.json", chat("a", "New", 9));
    const auto after = stat_of(folder() / "a.json");
    ASSERT_EQ(after.st_size, before.st_size);
    ChatStore next(folder(), report, kQuick);
    EXPECT_EQ(text_of(next.list_json()), "[" + chat("a", "New", 9) + "," + chat("b", "Bbb", 5) + "," + chat("c", "Ccc", 3) + "]");
    // And the index learns it: the next start after that has it from there.
    ASSERT_TRUE(wait_for([&] {
      auto records = indexed();
      return records && records->size() == 3 && (*records)[0].key == 9 && (*records)[0].ctime_ns ==
             static_cast<std::int64_t>(after.st_ctim.tv_sec) * 1'000'000'000 + after.st_ctim.tv_nsec;
    }));
  }
  EXPECT_TRUE(told.empty());

  // A file that stopped reading as a chat, its size and time as they were, is told and left out as
  // on a start without an index; it stays out of the index, so every start tells it again.
  const struct timespec old = stat_of(folder() / "b.json").st_mtim;
  const std::string cut = "{\"id\":\"b\",\"title\":\"Bbb\",\"updated\":5" + std::string(" ");
  ASSERT_EQ(cut.size(), chat("b", "Bbb", 5).size());
  std::ofstream(folder() / "b.json", std::ios::binary | std::ios::trunc) << cut;
  set_mtime(folder() / "b.json", old);
  for (int start = 0; start < 2; ++start) {
    ChatStore later(folder(), report, kQuick);
    EXPECT_EQ(text_of(later.list_json()), "[" + chat("a", "New", 9) + "," + chat("c", "Ccc", 3) + "]");
    ASSERT_EQ(told.size(), static_cast<std::size_t>(start + 1));
    EXPECT_EQ(told.back().file, folder() / "b.json");
    ASSERT_TRUE(index_holds({"a.json", "c.json"}));
  }
}

TEST_F(ChatIndexTest, ADamagedOrMissingIndexIsRebuiltWithTheSameList) {
  std::vector<events::DamagedFile> told;
  auto report = [&](const events::DamagedFile& d) { told.push_back(d); };
  std::string listed;
  std::string whole_index;
  {
    ChatStore first(folder(), report, kQuick);
    for (int i = 0; i < 40; ++i) put(folder() / ("c" + std::to_string(i) + ".json"), chat("c" + std::to_string(i), "T", i % 6));
    put(folder() / "unsorted.json", R"({"updated":4,"id":"unsorted"})");  // listed rebuilt
    put(folder() / "cut.json", R"({"id":"cut","turns":[)");             // damaged
    listed = text_of(first.list_json());
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(wait_for([&] { auto r = indexed(); return r && r->size() == 40; }));
    whole_index = get(index());
  }
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"missing", ""},
      {"empty", "-"},
      {"cut short", whole_index.substr(0, whole_index.size() / 2)},
      {"a byte changed", [&] { std::string s = whole_index; s[s.size() / 3] ^= 0x01; return s; }()},
      {"not an index", "{\"c1.json\":{\"key\":99}}"},
  };
  for (const auto& [what, bytes] : damage) {
    SCOPED_TRACE(what);
    told.clear();
    if (bytes.empty()) {
      fs::remove(index());
    } else {
      put(index(), bytes == "-" ? std::string() : bytes);
    }
    ChatStore next(folder(), report, kQuick);
    EXPECT_EQ(text_of(next.list_json()), listed);
    // Only the damaged chat is told, as at every start; the index is no file of the user's.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, folder() / "cut.json");
    ASSERT_TRUE(wait_for([&] { return get(index()) == whole_index; })) << "written anew, the same as before";
  }
  // Another folder under the same name (removed and made again, the same files): its own index.
  fs::rename(folder(), tmp.path() / "old");
  fs::create_directories(folder());
  for (const auto& e : fs::directory_iterator(tmp.path() / "old")) fs::copy_file(e.path(), folder() / e.path().filename());
  told.clear();
  ChatStore moved(folder(), report, kQuick);
  EXPECT_EQ(text_of(moved.list_json()), listed);
  EXPECT_EQ(told.size(), 1u);
  ASSERT_TRUE(wait_for([&] { auto r = indexed(); return r && r->size() == 40; }));
}

TEST_F(ChatIndexTest, FilesGoneOrJustWrittenAreNotKept) {
  {
    ChatStore first(folder(), {}, kQuick);
    put(folder() / "a.json", chat("a", "A", 1));
    put(folder() / "b.json", chat("b", "B", 2));
    first.list_json();
    ASSERT_TRUE(index_holds({"a.json", "b.json"}));
    fs::remove(folder() / "a.json");
    EXPECT_EQ(text_of(first.list_json()), "[" + chat("b", "B", 2) + "]");
    ASSERT_TRUE(index_holds({"b.json"})) << "a removed file leaves the index";
  }
  // Files whose last change is recent are not kept while the change can still hide in their stamp.
  ChatStore next(folder(), {}, IndexTimes{std::chrono::milliseconds(0), std::chrono::hours(1)});
  put(folder() / "c.json", chat("c", "C", 3));
  fs::remove(folder() / "b.json");
  EXPECT_EQ(text_of(next.list_json()), "[" + chat("c", "C", 3) + "]");
  ASSERT_TRUE(index_holds({})) << "b is gone and c too new";
}

}  // namespace
}  // namespace velk::chats
