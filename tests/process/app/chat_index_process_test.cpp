// The chat list across starts of the running program: what a start finds in the index beside the
// chat folder is taken only for files still as they were, so a chat changed on disk between two
// starts (in place, its time set back; or replaced by a sync that keeps the other device's time)
// shows as it is now, and a damaged index gives the same list and is written anew. While the program
// runs, the list it keeps between listings gives way to every change made behind its back. The list
// a program saves beside the index is what a later start sends while every chat is as the index
// holds it, and never when it is stale, damaged or of another folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>

#include "chats/list_index.hpp"
#include "chats/saved_list.hpp"
#include "process/program_harness.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class ChatIndexProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home("velk-chat-index")); }

  fs::path chats() const { return home_ / ".velk" / "chats"; }
  fs::path index() const { return home_ / ".velk" / "chats.index"; }
  fs::path saved() const { return home_ / ".velk" / "chats.list"; }

  // The key the saved list's bytes name (behind its magic line: folder, index checksum, order).
  std::optional<chats::SavedListKey> saved_key() const {
    const std::string bytes = read_file(saved());
    const std::size_t at = std::string_view("velk-chats-list-1\n").size();
    if (bytes.size() < at + 40) return std::nullopt;
    std::uint64_t v[4];
    std::memcpy(v, bytes.data() + at, sizeof v);
    return chats::SavedListKey{{v[0], v[1]}, v[2], v[3]};
  }
  // The saved list's text once it is whole and of the index beside it, whose checksum is not `old`.
  std::optional<std::string> saved_anew(std::uint64_t old) {
    std::optional<std::string> text;
    wait_until([&] {
      const std::uint64_t sum = chats::list_index_sum(read_file(index()));
      auto key = saved_key();
      if (sum == old || !key || key->index_sum != sum) return false;
      auto read = chats::read_saved_list(saved());
      if (!read || !(read->key == *key)) return false;
      text = std::move(read->text);
      return true;
    });
    return text;
  }

  std::optional<Page> start(pid_t& pid) {
    const std::size_t printed = read_file(stdout_path()).size();
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    return page_address(printed);
  }
  int quit(const Page& page, pid_t pid) {
    post(page, "/quit", nullptr);
    return wait_exit(pid);
  }

  // The index's records once it holds `count` of them (it is written behind the listings).
  std::vector<chats::IndexedChat> indexed(std::size_t count) {
    std::vector<chats::IndexedChat> records;
    wait_until([&] {
      struct stat st {};
      if (::stat(chats().c_str(), &st) != 0) return false;
      auto read = chats::parse_list_index(
          read_file(index()), {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
      if (!read || read->size() != count) return false;
      records = std::move(*read);
      return true;
    });
    return records;
  }

  // Titles in the window's order.
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    if (list.is_array())
      for (const auto& c : list) out.push_back(c.value("title", ""));
    return out;
  }

  // Saves three chats as the window does: "Old title" (c-a), "Bread" (c-b), "Cheese" (c-c).
  static void save_three(const Page& page) {
    for (const auto& [id, title, updated] : {std::tuple{"c-a", "Old title", 1}, std::tuple{"c-b", "Bread", 5},
                                             std::tuple{"c-c", "Cheese", 3}})
      invoke(page, "save_chat", {{"chat", {{"id", id}, {"title", title}, {"updated", updated}, {"turns", json::array()}}}});
  }

  // A first run that saves the three chats and ends once the index holds them.
  void first_run() {
    pid_t pid = -1;
    auto page = start(pid);
    ASSERT_TRUE(page) << read_file(stdout_path());
    save_three(*page);
    ASSERT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"Bread", "Cheese", "Old title"}));
    ASSERT_EQ(indexed(3).size(), 3u) << "the index holds the three chats";
    ASSERT_EQ(quit(*page, pid), 0);
  }
};

void set_mtime(const fs::path& p, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST_F(ChatIndexProcess, AChatChangedOnDiskBetweenStartsShowsAsItIsNow) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  // Between the starts, each file changes without changing its size or its modification time.
  const fs::path a = chats() / "c-a.json", b = chats() / "c-b.json";
  const std::string a_text = read_file(a), b_text = read_file(b);
  std::string a_new = a_text, b_new = b_text;
  a_new.replace(a_new.find("Old title"), 9, "New title");
  a_new.replace(a_new.find("\"updated\":1"), 11, "\"updated\":9");
  b_new.replace(b_new.find("Bread"), 5, "Beans");
  b_new.replace(b_new.find("\"updated\":5"), 11, "\"updated\":0");
  // In place (the same inode), its time set back.
  const struct timespec a_time = stat_of(a).st_mtim;
  std::ofstream(a, std::ios::binary | std::ios::trunc) << a_new;
  set_mtime(a, a_time);
  // Replaced by a sync that keeps the other device's time (another inode).
  const struct timespec b_time = stat_of(b).st_mtim;
  std::ofstream(chats() / ".c-b.part", std::ios::binary) << b_new;
  set_mtime(chats() / ".c-b.part", b_time);
  fs::rename(chats() / ".c-b.part", b);
  ASSERT_EQ(fs::file_size(a), a_text.size());
  ASSERT_EQ(fs::file_size(b), b_text.size());

  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Cheese", "Beans"}));
  // The index learns the new keys.
  auto records = indexed(3);
  ASSERT_EQ(records.size(), 3u);
  wait_until([&] {
    records = indexed(3);
    return records.size() == 3 && records[0].key == 9 && records[1].key == 0;
  });
  EXPECT_EQ(records[0].key, 9);
  EXPECT_EQ(records[1].key, 0);
  EXPECT_EQ(quit(*page, pid), 0);
}

TEST_F(ChatIndexProcess, AChatChangedOnDiskWhileTheProgramRunsShowsAtTheNextListing) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  save_three(*page);
  ASSERT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"Bread", "Cheese", "Old title"}));
  ASSERT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"Bread", "Cheese", "Old title"}));

  // Written in place by another program, its size kept and its time set back.
  const fs::path a = chats() / "c-a.json";
  std::string a_new = read_file(a);
  a_new.replace(a_new.find("Old title"), 9, "New title");
  a_new.replace(a_new.find("\"updated\":1"), 11, "\"updated\":9");
  const struct timespec a_time = stat_of(a).st_mtim;
  {
    const int fd = ::open(a.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, a_new.data(), a_new.size(), 0), static_cast<ssize_t>(a_new.size()));
    ::close(fd);
  }
  set_mtime(a, a_time);
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Bread", "Cheese"}));
  // A chat renamed into the folder, as a sync brings one.
  std::ofstream(home_ / "d.part", std::ios::binary)
      << R"({"id":"c-d","title":"Dates","turns":[],"updated":4})";
  fs::rename(home_ / "d.part", chats() / "c-d.json");
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Bread", "Dates", "Cheese"}));
  // A chat removed.
  fs::remove(chats() / "c-b.json");
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Dates", "Cheese"}));
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Dates", "Cheese"}));
  // And the window's own save.
  invoke(*page, "save_chat", {{"chat", {{"id", "c-e"}, {"title", "Eggs"}, {"updated", 2}, {"turns", json::array()}}}});
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"New title", "Dates", "Cheese", "Eggs"}));
  EXPECT_EQ(quit(*page, pid), 0);
}

TEST_F(ChatIndexProcess, ADamagedIndexGivesTheSameListAndIsWrittenAnew) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  const std::string whole = read_file(index());
  ASSERT_FALSE(whole.empty());
  std::string damaged = whole;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
  std::ofstream(index(), std::ios::binary | std::ios::trunc) << damaged;

  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  EXPECT_EQ(titles(invoke(*page, "list_chats")), (std::vector<std::string>{"Bread", "Cheese", "Old title"}));
  EXPECT_TRUE(wait_until([&] { return read_file(index()) == whole; })) << "written anew as it was";
  // The index is the program's own cache, never a damaged file of the user's.
  for (const auto& notice : invoke(*page, "list_notices")) EXPECT_EQ(notice.dump().find("chats.index"), std::string::npos) << notice;
  EXPECT_EQ(quit(*page, pid), 0);
}

TEST_F(ChatIndexProcess, ALaterStartSendsTheSavedListOnlyWhileEveryChatIsAsIndexed) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  ASSERT_TRUE(saved_anew(0)) << "the list is saved beside the index";
  EXPECT_EQ(stat_of(saved()).st_mode & 0777, 0600u) << "the user's alone";
  const std::string marker = R"([{"id":"saved","title":"From the saved list","turns":[],"updated":7}])";
  // Puts a saved list that says `marker` under the key of the one there, whole.
  auto forge = [&](const std::function<void(chats::SavedListKey&, std::string&)>& spoil) {
    auto key = saved_key();
    ASSERT_TRUE(key);
    std::string bytes = chats::saved_list_bytes(*key, marker);
    spoil(*key, bytes);
    std::ofstream(saved(), std::ios::binary | std::ios::trunc) << bytes;
  };
  // A start, its first listing's titles, and (with `resaved`) the end once the list is saved anew.
  auto later_start = [&](bool resaved) {
    const std::uint64_t old = chats::list_index_sum(read_file(index()));
    pid_t pid = -1;
    auto page = start(pid);
    EXPECT_TRUE(page) << read_file(stdout_path());
    if (!page) return std::vector<std::string>{};
    auto shown = titles(invoke(*page, "list_chats"));
    if (resaved) EXPECT_TRUE(saved_anew(old)) << "saved anew with the new index";
    EXPECT_EQ(quit(*page, pid), 0);
    return shown;
  };

  // Whole and of this index and order: what the start sends is that file's text.
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string&) {}));
  EXPECT_EQ(later_start(false), (std::vector<std::string>{"From the saved list"}));

  // A chat changed in place, its size kept and its time set back.
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string&) {}));
  const fs::path a = chats() / "c-a.json";
  std::string a_new = read_file(a);
  a_new.replace(a_new.find("Old title"), 9, "New title");
  a_new.replace(a_new.find("\"updated\":1"), 11, "\"updated\":9");
  const struct timespec a_time = stat_of(a).st_mtim;
  std::ofstream(a, std::ios::binary | std::ios::trunc) << a_new;
  set_mtime(a, a_time);
  EXPECT_EQ(later_start(true), (std::vector<std::string>{"New title", "Bread", "Cheese"}));

  // A chat removed.
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string&) {}));
  fs::remove(chats() / "c-b.json");
  EXPECT_EQ(later_start(true), (std::vector<std::string>{"New title", "Cheese"}));

  // A chat added, renamed in as a sync brings one.
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string&) {}));
  std::ofstream(home_ / "d.part", std::ios::binary) << R"({"id":"c-d","title":"Dates","turns":[],"updated":4})";
  fs::rename(home_ / "d.part", chats() / "c-d.json");
  EXPECT_EQ(later_start(true), (std::vector<std::string>{"New title", "Dates", "Cheese"}));

  // The saved file cut short, a byte of it changed, or of another folder: the chats as they are.
  const std::vector<std::string> now{"New title", "Dates", "Cheese"};
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string& bytes) { bytes.resize(bytes.size() - 9); }));
  EXPECT_EQ(later_start(false), now);
  ASSERT_NO_FATAL_FAILURE(forge([](chats::SavedListKey&, std::string& bytes) {
    const std::size_t at = bytes.find("From the saved list");
    bytes[at] = 'f';
  }));
  EXPECT_EQ(later_start(false), now);
  ASSERT_NO_FATAL_FAILURE(forge([&](chats::SavedListKey& key, std::string& bytes) {
    key.folder.ino += 1;
    bytes = chats::saved_list_bytes(key, marker);
  }));
  EXPECT_EQ(later_start(false), now);
}

}  // namespace
}  // namespace velk::app
