// The list the store keeps between listings: whatever changes a chat file behind the store's back
// (another program's write in place, a sync's rename, a removal, the folder replaced) is in the
// next listing, as it is when the store itself writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "chats/store.hpp"
#include "util/test_tempdir.hpp"

namespace velk::chats {
namespace {
namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed and its bytes are written out by the end of the
// statement; an existing file is truncated first. A failed open goes unreported here.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Built by hand, so a listing can be compared byte for byte. The length depends only on the
// lengths of the arguments: chat("a", "Old", 1) and chat("a", "New", 9) are equally long, which
// the writes in place rely on.
std::string chat(const std::string& id, const std::string& title, int updated) {
  return "{\"id\":\"" + id + "\",\"title\":\"" + title + "\",\"updated\":" + std::to_string(updated) + "}";
}

// A failed stat marks the test as failed but still returns, with a zero time: ASSERT_EQ can't be
// used in a function that returns a value.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim;
}

void set_mtime(const fs::path& p, const struct timespec& mtime) {
  // UTIME_OMIT leaves the access time alone. The inode's change time can't be set this way and
  // still moves on.
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Writes `text` over the file's first bytes through an open descriptor, without truncating: the
// same inode and size, at once after the listing (within the same tick of the file system's
// clock), its modification time set back.
void overwrite_in_place(const fs::path& p, const std::string& text) {
  // Taken before the write, which moves the time on.
  const struct timespec old = mtime_of(p);
  // Without O_TRUNC a text shorter than the file would leave the old tail behind it, so callers
  // pass one of equal length.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  set_mtime(p, old);
}

// The store's folder lies one level below the temporary one, which leaves room beside it, on the
// same file system, for the renames and the hard link.
struct ChatHeldListTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path folder() const { return tmp.path() / "chats"; }
};

TEST_F(ChatHeldListTest, AnUnchangedFolderGivesTheKeptListAndAChangeANewOne) {
  ChatStore store(folder());
  put(folder() / "a.json", chat("a", "Aaa", 1));
  put(folder() / "b.json", chat("b", "Bbb", 2));
  store.read_ahead();
  const ChatStore::Text first = store.list_text();
  EXPECT_EQ(*first, "[" + chat("b", "Bbb", 2) + "," + chat("a", "Aaa", 1) + "]");
  // `first` still holds its buffer, so no new list could have been allocated at that address:
  // equal pointers do mean the same list.
  EXPECT_EQ(store.list_text().get(), first.get()) << "nothing changed: the kept buffer, not a copy";
  // A file that is no chat file is no change.
  put(folder() / "notes.txt", "x");
  // Were this taken for a chat, its 9 would put it at the head of the list.
  put(folder() / "a.json.part", chat("z", "Zzz", 9));
  EXPECT_EQ(store.list_text().get(), first.get());
  // The store's own writes are.
  ASSERT_TRUE(store.save_text(chat("c", "Ccc", 3)));
  const ChatStore::Text saved = store.list_text();
  EXPECT_EQ(*saved, "[" + chat("c", "Ccc", 3) + "," + chat("b", "Bbb", 2) + "," + chat("a", "Aaa", 1) + "]");
  EXPECT_EQ(*first, "[" + chat("b", "Bbb", 2) + "," + chat("a", "Aaa", 1) + "]") << "a list handed out stays as it was";
  ASSERT_TRUE(store.remove("b"));
  EXPECT_EQ(*store.list_text(), "[" + chat("c", "Ccc", 3) + "," + chat("a", "Aaa", 1) + "]");
  // The callback ignores the chat it is handed and returns a whole new one; 7 against c's 3 moves
  // a to the front.
  ASSERT_TRUE(store.update("a", [](std::optional<nlohmann::json>) -> std::expected<nlohmann::json, std::string> {
    return nlohmann::json::parse(chat("a", "Aaa", 7));
  }));
  EXPECT_EQ(*store.list_text(), "[" + chat("a", "Aaa", 7) + "," + chat("c", "Ccc", 3) + "]");
}

TEST_F(ChatHeldListTest, EveryChangeBehindTheStoresBackIsInTheNextListing) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> change;
    // Worked out from a=1, b=5, c=3, newest first: a rewritten with 9 gives a, b, c, while b
    // replaced with 0 gives c, a, b.
    std::string listed;  // the next listing
  };
  const std::string outside = tmp.path().string() + "/outside";
  const std::vector<Case> cases = {
      {"a chat written in place, its size kept and its time set back",
       [](const fs::path& f) { overwrite_in_place(f / "a.json", chat("a", "New", 9)); },
       "[" + chat("a", "New", 9) + "," + chat("b", "Bbb", 5) + "," + chat("c", "Ccc", 3) + "]"},
      {"a chat truncated and written again by an editor, its time set back",
       [](const fs::path& f) {
         const struct timespec old = mtime_of(f / "c.json");
         // The stream must be closed before the time is set back, or its last flush would move the
         // time on again.
         std::ofstream(f / "c.json", std::ios::binary | std::ios::trunc) << chat("c", "Cxx", 4);
         set_mtime(f / "c.json", old);
       },
       "[" + chat("b", "Bbb", 5) + "," + chat("c", "Cxx", 4) + "," + chat("a", "Old", 1) + "]"},
      {"a chat replaced by a sync's rename that keeps the other device's time",
       [](const fs::path& f) {
         const struct timespec old = mtime_of(f / "b.json");
         put(f / ".b.part", chat("b", "Bxx", 0));
         // Set before the rename, so that the file never stands under its chat name with a newer
         // time.
         set_mtime(f / ".b.part", old);
         fs::rename(f / ".b.part", f / "b.json");
       },
       "[" + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "," + chat("b", "Bxx", 0) + "]"},
      {"a new chat renamed into the folder from outside it",
       [outside](const fs::path& f) {
         put(outside, chat("d", "Ddd", 4));
         fs::rename(outside, f / "d.json");
       },
       "[" + chat("b", "Bbb", 5) + "," + chat("d", "Ddd", 4) + "," + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "]"},
      {"a chat removed", [](const fs::path& f) { fs::remove(f / "b.json"); },
       "[" + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "]"},
      {"a chat moved out of the folder", [outside](const fs::path& f) { fs::rename(f / "c.json", outside); },
       "[" + chat("b", "Bbb", 5) + "," + chat("a", "Old", 1) + "]"},
      {"a chat that stopped reading as one, its size and time kept",
       [](const fs::path& f) { overwrite_in_place(f / "b.json", "[" + chat("b", "Bbb", 5).substr(1)); },
       "[" + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "]"},
      {"the folder replaced by another one under its name",
       [](const fs::path& f) {
         // The old folder lives on with a, b and c under another name; a store still following it
         // would list those instead of e.
         fs::rename(f, f.string() + ".old");
         fs::create_directories(f);
         put(f / "e.json", chat("e", "Eee", 1));
       },
       "[" + chat("e", "Eee", 1) + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path());
    fs::create_directories(folder());
    // Made anew for each case and gone before the next one clears the directory. The empty
    // callback takes the report of the chat that stops reading as one, which would otherwise go to
    // events::report_damaged.
    ChatStore store(folder(), [](const events::DamagedFile&) {});
    put(folder() / "a.json", chat("a", "Old", 1));
    put(folder() / "b.json", chat("b", "Bbb", 5));
    put(folder() / "c.json", chat("c", "Ccc", 3));
    store.read_ahead();
    const std::string before = "[" + chat("b", "Bbb", 5) + "," + chat("c", "Ccc", 3) + "," + chat("a", "Old", 1) + "]";
    ASSERT_EQ(*store.list_text(), before);
    // Asked a second time so that the change meets a list already handed out unchanged.
    ASSERT_EQ(*store.list_text(), before);
    c.change(folder());
    EXPECT_EQ(text_of(store.list_json()), c.listed);
    EXPECT_EQ(*store.list_text(), c.listed) << "and kept so";
  }
}

// A chat file with a second name elsewhere can be written through that name without the folder's
// watch hearing of it: such a folder's list is read anew each time.
TEST_F(ChatHeldListTest, AChatWithASecondNameIsReadEachTime) {
  ChatStore store(folder());
  put(folder() / "a.json", chat("a", "Old", 1));
  put(folder() / "b.json", chat("b", "Bbb", 5));
  const fs::path other = tmp.path() / "elsewhere.json";
  // Linked before the first listing, so the store meets a.json with two names from the start.
  fs::create_hard_link(folder() / "a.json", other);
  ASSERT_EQ(*store.list_text(), "[" + chat("b", "Bbb", 5) + "," + chat("a", "Old", 1) + "]");
  // Both names share one inode: a.json has the new bytes though nothing was opened through the
  // folder, and 9 now puts it ahead of b's 5.
  overwrite_in_place(other, chat("a", "New", 9));
  EXPECT_EQ(*store.list_text(), "[" + chat("a", "New", 9) + "," + chat("b", "Bbb", 5) + "]");
}

}  // namespace
}  // namespace velk::chats
