/*
 * Checks the link tests and line splitting on plain strings, then the inbox on real files. The
 * fixture gives each inbox test a fresh temporary folder, and the tests write raw inbox text or
 * queue links there, then compare the file's bytes or the links taken. Two tests race writers
 * against a reader, once with threads and once with forked processes. The last one goes through
 * the default data folder by pointing HOME at the temporary one.
 */
#include "links/links.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace velk::links {
namespace {
namespace fs = std::filesystem;

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-links-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path inbox() const { return dir_ / "link-inbox.txt"; }
  std::string inbox_text() const {
    std::ifstream in(inbox(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_inbox(const std::string& text) const { std::ofstream(inbox(), std::ios::binary) << text; }
  fs::path dir_;
};

TEST(LinkChecks, EntryPrefixIsBytewise) {
  struct Case {
    std::string arg;
    bool expected;
  };
  // "velk:/" is one byte short of the prefix; the upper-case and leading-space rows show that
  // nothing is folded or trimmed here.
  const Case cases[] = {
      {"velk://", true},       {"velk://open?x=1", true}, {"velk:/", false},
      {"velk:/x", false},      {"VELK://x", false},       {"Velk://x", false},
      {" velk://x", false},    {"", false},               {"xvelk://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(has_link_prefix(c.arg), c.expected);
  }
}

TEST(LinkChecks, InboxAcceptsTrimmedLinksWithinLimits) {
  // 7 bytes of prefix plus 1993 letters reach the limit exactly. One more letter is refused, while
  // trailing spaces are trimmed off before the count.
  const std::string longest = "velk://" + std::string(1993, 'a');  // 2000 bytes
  struct Case {
    std::string arg;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"velk://x   ", "velk://x"},
      {"\t velk://x \r\n", "velk://x"},
      {"velk://x\xC2\xA0", "velk://x"},            // no-break space
      {"\xE3\x80\x80velk://x\xE2\x80\x83", "velk://x"},  // ideographic and em space
      {"velk://x\xC3\xA9", "velk://x\xC3\xA9"},  // a letter is not white space
      {"velk://", "velk://"},
      {longest, longest},
      {longest + "a", std::nullopt},
      {longest + "   ", longest},
      {"VELK://x", std::nullopt},
      {"velk:/x", std::nullopt},
      {"velk://a\nb", std::nullopt},
      {"velk://a\rb", std::nullopt},
      {"velk:/", std::nullopt},
      {"   ", std::nullopt},
      {"velk://x\xFF", "velk://x\xFF"},  // bytes pass through; only white space is trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.substr(0, 40));
    EXPECT_EQ(clean_link(c.arg), c.expected);
  }
}

TEST(LinkChecks, SplitsInboxLines) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(split_inbox(""), Lines{});
  EXPECT_EQ(split_inbox("a"), Lines{"a"});
  EXPECT_EQ(split_inbox("a\n"), Lines{"a"});
  EXPECT_EQ(split_inbox("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(split_inbox("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_inbox("\n"), Lines{""});
  EXPECT_EQ(split_inbox("a\rb"), Lines{"a\rb"});  // a lone carriage return stays
}

TEST_F(LinksTest, QueueKeepsTheNewestTen) {
  // Eleven links against a limit of ten push out number 1. The trailing spaces must not reach the
  // file.
  for (int i = 1; i <= 11; ++i) queue_link_in(dir_, "velk://" + std::to_string(i) + "  ");
  std::string expected;
  // Line feeds stand between entries only, with none after the last.
  for (int i = 2; i <= 11; ++i) expected += (i > 2 ? "\n" : "") + ("velk://" + std::to_string(i));
  EXPECT_EQ(inbox_text(), expected);
}

TEST_F(LinksTest, QueueDropsInvalidLinksAndLeavesTheInbox) {
  write_inbox("velk://kept");
  // The last entry is 7 + 1994 = 2001 bytes, one over the limit.
  for (const std::string& bad : std::vector<std::string>{"VELK://x", "velk:/x", "velk://a\nb", "velk://" + std::string(1994, 'z')}) {
    queue_link_in(dir_, bad);
  }
  EXPECT_EQ(inbox_text(), "velk://kept");
}

TEST_F(LinksTest, QueueReadsCrLfAndKeepsOtherLines) {
  // Queueing rewrites the line ends as plain line feeds but carries the blank line and the foreign
  // line along.
  write_inbox("velk://a\r\n\r\nnot-a-link\r\n");
  queue_link_in(dir_, "velk://b");
  EXPECT_EQ(inbox_text(), "velk://a\n\nnot-a-link\nvelk://b");
  // take drops the lines that are not links.
  EXPECT_EQ(take_links_from(dir_), (std::vector<std::string>{"velk://a", "velk://b"}));
}

TEST_F(LinksTest, QueueReplacesAnInboxThatIsNotText) {
  // One invalid byte spoils the whole text, so even the well-formed first line is not returned.
  write_inbox("velk://old\n\xFF\xFE");
  EXPECT_TRUE(take_links_from(dir_).empty());  // unreadable counts as empty
  queue_link_in(dir_, "velk://new");
  EXPECT_EQ(inbox_text(), "velk://new");
}

TEST_F(LinksTest, TakeEmptiesTheInbox) {
  EXPECT_TRUE(take_links_from(dir_).empty());  // no file
  write_inbox("");
  EXPECT_TRUE(take_links_from(dir_).empty());
  EXPECT_TRUE(fs::exists(inbox()));  // an empty inbox is left alone

  queue_link_in(dir_, "velk://one");
  queue_link_in(dir_, "velk://two?x=1");
  EXPECT_EQ(take_links_from(dir_), (std::vector<std::string>{"velk://one", "velk://two?x=1"}));
  EXPECT_FALSE(fs::exists(inbox()));
  EXPECT_TRUE(take_links_from(dir_).empty());
}

TEST_F(LinksTest, TakeKeepsLinesUntrimmed) {
  write_inbox("velk://a \nvelk:/\nvelk://\n velk://b");
  EXPECT_EQ(take_links_from(dir_), (std::vector<std::string>{"velk://a ", "velk://"}));
}

// Writers and a reader racing on one inbox: every link is taken exactly once. The inbox limit is
// raised so that only the race, not the limit, could lose a link.
TEST_F(LinksTest, ConcurrentQueueAndTakeLoseNothingAcrossThreads) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 50;
  std::atomic<int> writers_left{kWriters};
  // Needs no lock: only the reader thread touches it until the join, and only this thread
  // afterwards.
  std::vector<std::string> taken;
  std::thread reader([&] {
    while (writers_left.load() > 0) {
      for (auto& l : take_links_from(dir_)) taken.push_back(std::move(l));
    }
  });
  {
    // The jthreads join at the end of this block, so every writer has finished before the reader
    // is joined.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          queue_link_in(dir_, "velk://w" + std::to_string(w) + "/" + std::to_string(i), 100000);
        }
        writers_left.fetch_sub(1);
      });
    }
  }
  reader.join();
  // Picks up links queued after the reader's last pass.
  for (auto& l : take_links_from(dir_)) taken.push_back(std::move(l));
  std::set<std::string> unique(taken.begin(), taken.end());
  // A link taken twice would make the set smaller than the list; a lost one would bring the count
  // below 4 * 50 = 200.
  EXPECT_EQ(unique.size(), taken.size());
  EXPECT_EQ(taken.size(), std::size_t{kWriters * kPerWriter});
}

TEST_F(LinksTest, ConcurrentQueueAndTakeLoseNothingAcrossProcesses) {
  constexpr int kChildren = 4;
  constexpr int kPerChild = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only queues its links and leaves through _exit, so it never runs the checks below
    // or the fixture's TearDown, which would delete the folder under the others.
    if (pid == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        queue_link_in(dir_, "velk://p" + std::to_string(c) + "/" + std::to_string(i), 100000);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::string> taken;
  std::size_t running = children.size();
  while (running > 0) {
    // Taking goes on while the children write, which is what makes the two sides race.
    for (auto& l : take_links_from(dir_)) taken.push_back(std::move(l));
    for (auto& pid : children) {
      int status = 0;
      // WNOHANG returns at once when the child is still running, so the loop gets back to taking.
      // A reaped child's entry becomes -1 and is not waited for again.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = -1;
        --running;
      }
    }
  }
  // A child may have queued links between the last take and its exit.
  for (auto& l : take_links_from(dir_)) taken.push_back(std::move(l));
  std::set<std::string> unique(taken.begin(), taken.end());
  EXPECT_EQ(unique.size(), taken.size());
  EXPECT_EQ(taken.size(), std::size_t{kChildren * kPerChild});
}

TEST_F(LinksTest, DefaultInboxIsInTheDataFolder) {
  const char* old = std::getenv("HOME");
  // Copied before HOME changes, since setenv may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", dir_.c_str(), 1);
  queue_link("velk://home");
  // Looked up before take_links, which deletes the file. The ".velk" folder does not exist
  // beforehand, so this also shows that queueing creates it.
  bool there = fs::exists(dir_ / ".velk" / "link-inbox.txt");
  auto links = take_links();
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_TRUE(there);
  EXPECT_EQ(links, std::vector<std::string>{"velk://home"});
}

}  // namespace
}  // namespace velk::links
