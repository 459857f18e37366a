// The list a program saves beside the index, across starts: each ChatStore here is one program's
// store over the folder. A saved list is sent only when every chat file is as the index holds it;
// one that is stale, damaged or of another folder is never sent, and is saved anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "chats/chat_files_testing.hpp"
#include "chats/list_index.hpp"
#include "chats/saved_list.hpp"
#include "chats/store.hpp"
#include "util/test_tempdir.hpp"

namespace velk::chats {
namespace {
namespace fs = std::filesystem;

using namespace velk::chats::testing;

std::string chat(const std::string& id, const std::string& title, int updated) {
  return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"updated\":" + std::to_string(updated) + "}";
}

// The key a saved list's bytes name (behind the magic line: folder, index checksum, order).
std::optional<SavedListKey> key_of(const std::string& bytes) {
  const std::size_t at = std::string_view("velk-chats-list-1\n").size();
  if (bytes.size() < at + 40) return std::nullopt;
  std::uint64_t v[4];
  std::memcpy(v, bytes.data() + at, sizeof v);
  return SavedListKey{{v[0], v[1]}, v[2], v[3]};
}

struct SavedListTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path folder() const { return tmp.path() / "chats"; }
  fs::path index() const { return tmp.path() / "chats.index"; }
  fs::path saved() const { return tmp.path() / "chats.list"; }

  // The saved list once it is of the index as it stands and holds `text`.
  bool saved_holds(const std::string& text) const {
    return wait_for([&] {
      const std::string bytes = get(saved());
      auto key = key_of(bytes);
      auto read = read_saved_list(saved());
      return key && read && read->key == *key && key->index_sum == list_index_sum(get(index())) && read->text == text;
    });
  }

  // Three chats listed by a first program, which ends once the list is saved beside the index.
  std::string first_run() {
    ChatStore first(folder(), {}, kQuick);
    put(folder() / "a.json", chat("a", "Apples", 1));
    put(folder() / "b.json", chat("b", "Bread", 5));
    put(folder() / "c.json", chat("c", "Cheese", 3));
    const std::string listed = text_of(first.list_json());
    EXPECT_EQ(listed, "[" + chat("b", "Bread", 5) + "," + chat("c", "Cheese", 3) + "," + chat("a", "Apples", 1) + "]");
    EXPECT_TRUE(saved_holds(listed)) << "the list is saved once the index holds every chat";
    return listed;
  }

  // Puts a saved list that says `marker` under the key of the one there: a start that sends it
  // shows the marker.
  void forge(const std::string& marker) {
    auto key = key_of(get(saved()));
    ASSERT_TRUE(key);
    put(saved(), saved_list_bytes(*key, marker));
  }
};

constexpr std::string_view kMarker = R"([{"id":"saved","title":"From the saved list","updated":7}])";

TEST_F(SavedListTest, AListOfManyPiecesReadsWholeAndNoChangedByteGoesUnseen) {
  // Longer than two of the pieces the reader's threads take, its last one short.
  std::string text(5'500'000, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  const SavedListKey key{{3, 4}, 5, 6};
  fs::create_directories(tmp.path());
  ASSERT_TRUE(write_saved_list(saved(), key, text));
  auto read = read_saved_list(saved());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key, key);
  EXPECT_TRUE(read->text == text);
  EXPECT_EQ(get(saved()), saved_list_bytes(key, text));
  SavedListRead behind(saved());
  auto taken = behind.take();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->text == text);

  const std::string whole = get(saved());
  const std::size_t head = whole.size() - text.size() - 8;
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"a byte of the first piece", [&] { std::string b = whole; b[head + 10] ^= 0x01; return b; }()},
      {"a byte of the third piece", [&] { std::string b = whole; b[head + (2u << 20) + 77] ^= 0x40; return b; }()},
      {"the text's last byte", [&] { std::string b = whole; b[head + text.size() - 1] ^= 0x02; return b; }()},
      {"two pieces traded", [&] {
         std::string b = whole;
         std::swap_ranges(b.begin() + head, b.begin() + head + (1u << 20), b.begin() + head + (1u << 20));
         return b;
       }()},
      {"a byte of the key", [&] { std::string b = whole; b[20] ^= 0x01; return b; }()},
      {"the checksum", [&] { std::string b = whole; b.back() ^= 0x01; return b; }()},
      {"cut short", whole.substr(0, whole.size() - 1)},
      {"a byte more", whole + " "},
      {"the head alone", whole.substr(0, head)},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : damaged) {
    SCOPED_TRACE(what);
    put(saved(), bytes);
    EXPECT_FALSE(read_saved_list(saved()));
  }
  fs::remove(saved());
  EXPECT_FALSE(read_saved_list(saved()));
}

TEST_F(SavedListTest, ALaterStartSendsTheSavedListWhileEveryChatIsAsIndexed) {
  const std::string listed = first_run();
  EXPECT_FALSE(fs::exists(folder() / "chats.list")) << "the saved list stays out of the synced folder";
  EXPECT_EQ(stat_of(saved()).st_mode & 0777, 0600u) << "the user's alone";
  // The next start's first listing is the saved file's text: one made to say otherwise, whole and
  // of this index, is what it shows.
  forge(std::string(kMarker));
  {
    ChatStore next(folder(), {}, kQuick);
    EXPECT_EQ(text_of(next.list_json()), kMarker);
  }
  // A saved list made in another order of the same chats is not theirs.
  auto key = key_of(get(saved()));
  ASSERT_TRUE(key);
  key->order ^= 1;
  put(saved(), saved_list_bytes(*key, kMarker));
  ChatStore again(folder(), {}, kQuick);
  EXPECT_EQ(text_of(again.list_json()), listed);
  EXPECT_TRUE(saved_holds(listed)) << "saved anew";
}

TEST_F(SavedListTest, AStaleOrDamagedSavedListIsNeverSent) {
  struct Case {
    std::string what;
    std::function<void(SavedListTest&)> change;
    std::string expect;  // the list the next start must show
  };
  const std::string b = chat("b", "Bread", 5), c = chat("c", "Cheese", 3), a = chat("a", "Apples", 1);
  const std::vector<Case> cases = {
      {"a chat changed in place, its size kept and its time set back",
       [](SavedListTest& t) {
         const fs::path p = t.folder() / "a.json";
         const struct timespec old = stat_of(p).st_mtim;
         put(p, chat("a", "Almond", 9));
         set_mtime(p, old);
       },
       "[" + chat("a", "Almond", 9) + "," + b + "," + c + "]"},
      {"a chat removed", [](SavedListTest& t) { fs::remove(t.folder() / "c.json"); }, "[" + b + "," + a + "]"},
      {"a chat added",
       [](SavedListTest& t) { put(t.folder() / "d.json", chat("d", "Dates", 4)); },
       "[" + b + "," + chat("d", "Dates", 4) + "," + c + "," + a + "]"},
      {"the saved file cut short",
       [](SavedListTest& t) {
         const std::string bytes = get(t.saved());
         put(t.saved(), bytes.substr(0, bytes.size() - 12));
       },
       "[" + b + "," + c + "," + a + "]"},
      {"the saved file cut to its head",
       [](SavedListTest& t) { put(t.saved(), get(t.saved()).substr(0, 40)); }, "[" + b + "," + c + "," + a + "]"},
      {"a byte of the saved text changed",
       [](SavedListTest& t) {
         std::string bytes = get(t.saved());
         const std::size_t at = bytes.find("From the saved list");
         ASSERT_NE(at, std::string::npos);
         bytes[at] = 'f';
         put(t.saved(), bytes);
       },
       "[" + b + "," + c + "," + a + "]"},
      {"the saved file of another folder",
       [](SavedListTest& t) {
         auto key = key_of(get(t.saved()));
         ASSERT_TRUE(key);
         key->folder.ino += 1;
         put(t.saved(), saved_list_bytes(*key, kMarker));
       },
       "[" + b + "," + c + "," + a + "]"},
      {"the saved file of another index",
       [](SavedListTest& t) {
         auto key = key_of(get(t.saved()));
         ASSERT_TRUE(key);
         key->index_sum += 1;
         put(t.saved(), saved_list_bytes(*key, kMarker));
       },
       "[" + b + "," + c + "," + a + "]"},
      {"the folder made anew with the same chats",
       [](SavedListTest& t) {
         const fs::path moved = t.tmp.path() / "old-chats";
         fs::rename(t.folder(), moved);
         fs::create_directories(t.folder());
         for (const char* n : {"a.json", "b.json", "c.json"}) fs::copy_file(moved / n, t.folder() / n);
       },
       "[" + b + "," + c + "," + a + "]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    (void)first_run();
    forge(std::string(kMarker));
    ASSERT_NO_FATAL_FAILURE(k.change(*this));
    {
      ChatStore next(folder(), {}, kQuick);
      EXPECT_EQ(text_of(next.list_json()), k.expect);
      // And what it shows is saved for the start after, which sends it.
      EXPECT_TRUE(saved_holds(k.expect));
    }
    ChatStore later(folder(), {}, kQuick);
    EXPECT_EQ(text_of(later.list_json()), k.expect);
  }
}

TEST_F(SavedListTest, NoListIsSavedWhileAFileIsNoChatOrNotAsStored) {
  std::vector<events::DamagedFile> told;
  auto report = [&](const events::DamagedFile& d) { told.push_back(d); };
  (void)first_run();
  ASSERT_TRUE(fs::exists(saved()));
  put(folder() / "cut.json", "{\"id\":\"cut\",\"turns\":[");
  put(folder() / "unsorted.json", R"({"updated":0,"id":"unsorted"})");
  std::string with_both;
  {
    ChatStore next(folder(), report, kQuick);
    with_both = text_of(next.list_json());
    EXPECT_EQ(told.size(), 1u);
    // The files the index cannot hold are read at every start: no saved list stands for them.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(saved()); })) << "the stale list goes";
  }
  ChatStore later(folder(), report, kQuick);
  EXPECT_EQ(text_of(later.list_json()), with_both);
  EXPECT_EQ(told.size(), 2u) << "the damaged chat is told at each start, as before";
}

}  // namespace
}  // namespace velk::chats
