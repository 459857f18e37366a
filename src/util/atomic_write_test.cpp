#include "util/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "util/test_tempdir.hpp"

namespace {

using velk::util::write_atomic;
using velk::util::testing::read_file;
using velk::util::testing::TempDir;
using velk::util::testing::write_file;

// The names in a folder other than `keep`: what a write left behind.
std::vector<std::string> others(const std::filesystem::path& folder, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// What a write killed before its rename leaves: a temporary of process `pid`.
std::string leftover_name(const std::string& target, long pid) {
  return "." + target + ".velk" + std::to_string(pid) + "-00000000deadbeef.tmp";
}

// The id of a process that has ended.
long finished_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WriteAtomic, SuccessfulWrites) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> existing;
    bool leftover = false;
    std::string contents;
  };
  const Case cases[] = {
      {"new target", "new.json", std::nullopt, false, "{\"a\":1}"},
      {"replaces whole", "cloud.json", std::string(5000, 'o'), false, "short"},
      {"empty contents give an empty file", "empty.json", std::string("old"), false, ""},
      {"a killed write's leftover is cleaned", "heartbeats.json", std::string("old"), true, "new"},
      {"target ending in .tmp", "x.tmp", std::nullopt, false, "xx"},
      {"binary bytes", "vault.enc", std::nullopt, false, std::string("\0\xff\x01", 3)},
      {"a very long name", std::string(250, 'n'), std::nullopt, false, "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / c.file;
    if (c.existing) write_file(target, *c.existing);
    if (c.leftover) write_file(dir.path() / leftover_name(c.file, finished_pid()), std::string(9000, 'L'));
    auto r = write_atomic(target, c.contents);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(target), c.contents);
    EXPECT_EQ(others(dir.path(), c.file), std::vector<std::string>{});
  }
}

TEST(WriteAtomic, PermissionsAreKeptOrPrivate) {
  TempDir dir;
  const auto fresh = dir.path() / "fresh";
  ASSERT_TRUE(write_atomic(fresh, "a"));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto shared = dir.path() / "shared";
  write_file(shared, "old");
  ::chmod(shared.c_str(), 0644);
  ASSERT_TRUE(write_atomic(shared, "new"));
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, FailuresLeaveTargetWholeAndNoTemp) {
  {
    SCOPED_TRACE("parent folder missing");
    TempDir dir;
    auto r = write_atomic(dir.path() / "missing" / "a.json", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("create"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  }
  {
    SCOPED_TRACE("rename refused: the target is a non-empty folder");
    TempDir dir;
    const auto target = dir.path() / "busy";
    std::filesystem::create_directory(target);
    write_file(target / "inside", "kept");
    auto r = write_atomic(target, "new contents");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("rename", 0), 0u) << r.error();
    EXPECT_EQ(read_file(target / "inside"), "kept");
    EXPECT_EQ(others(dir.path(), "busy"), std::vector<std::string>{});
  }
  if (::geteuid() != 0) {
    SCOPED_TRACE("read-only folder");
    TempDir dir;
    const auto target = dir.path() / "ro.json";
    write_file(target, "old");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto r = write_atomic(target, "new");
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(others(dir.path(), "ro.json"), std::vector<std::string>{});
  }
}

// Runs write_atomic in a child whose file size limit is smaller than the contents, so the write
// step fails half-way like on a full disk. With `die` the child is killed by the signal instead,
// like a crash in the middle of the write.
int write_in_limited_child(const std::filesystem::path& target, const std::string& contents, bool die) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Whatever the parent left it as: ignored for a failing write step, the default for a crash.
    ::signal(SIGXFSZ, die ? SIG_DFL : SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_atomic(target, contents);
    ::_exit(r.has_value() ? 0 : (r.error().rfind("write", 0) == 0 ? 3 : 4));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(WriteAtomic, InterruptedWriteKeepsOldFile) {
  TempDir dir;
  const auto target = dir.path() / "store.json";
  const std::string old = "{\"old\":true}";
  write_file(target, old);
  const std::string big(100'000, 'n');

  int status = write_in_limited_child(target, big, /*die=*/false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write step reports the failure";
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(others(dir.path(), "store.json"), std::vector<std::string>{}) << "the partial temporary file is removed";

  status = write_in_limited_child(target, big, /*die=*/true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(target), old) << "a crash mid-write never touches the target";
  EXPECT_EQ(others(dir.path(), "store.json").size(), 1u) << "the killed write left its temporary file";

  // This process's first write into the folder removes what the killed one left behind.
  ASSERT_TRUE(write_atomic(target, "{\"new\":true}"));
  EXPECT_EQ(read_file(target), "{\"new\":true}");
  EXPECT_EQ(others(dir.path(), "store.json"), std::vector<std::string>{});
}

TEST(WriteAtomic, ReadersSeeOldOrNewNeverTorn) {
  TempDir dir;
  const auto target = dir.path() / "state.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  ASSERT_TRUE(write_atomic(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read_file(target);
      if (s != a && s != b) ++torn;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_atomic(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

// Many threads saving one file at once: every save succeeds, the file always holds one whole
// text, and no temporary file is left.
TEST(WriteAtomic, ConcurrentWritersOfOneFileTakeTurns) {
  TempDir dir;
  const auto target = dir.path() / "about-me.md";
  constexpr int kWriters = 16;
  constexpr int kRounds = 25;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i) texts.push_back(std::string(20'000 + i * 97, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read_file(target);
      if (!s.empty() && std::find(texts.begin(), texts.end(), s) == texts.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r)
        if (!write_atomic(target, texts[static_cast<std::size_t>(i)])) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(target)), texts.end());
  EXPECT_EQ(others(dir.path(), "about-me.md"), std::vector<std::string>{});
}

TEST(WriteAtomic, LeftoversOfKilledWritesAreCleaned) {
  TempDir dir;
  const long gone = finished_pid();
  const long alive = ::getppid();  // a process that runs while the test does
  struct Entry {
    std::string name;
    bool removed;
  } entries[] = {
      {leftover_name("settings.json", gone), true},
      {leftover_name("vault.enc", ::getpid()), true},  // an earlier run that had this process's id
      {leftover_name("shared.json", alive), false},    // another process may be writing it now
      {"settings.json.tmp", false},                    // not a name of ours
      {".hidden.tmp", false},
      {"notes.md", false},
      {".x.velkabc-00000000deadbeef.tmp", false},
      {".x.velk12-00000000deadbeeg.tmp", false},
  };
  for (const auto& e : entries) write_file(dir.path() / e.name, "x");
  EXPECT_EQ(velk::util::clean_write_leftovers(dir.path()), 2u);
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(dir.path() / e.name), !e.removed) << e.name;
  // Once per folder, however it is spelled: what appears later is left for the next start.
  write_file(dir.path() / leftover_name("later.json", gone), "x");
  EXPECT_EQ(velk::util::clean_write_leftovers(dir.path()), 0u);
  EXPECT_EQ(velk::util::clean_write_leftovers(dir.path() / ""), 0u);
  EXPECT_EQ(velk::util::clean_write_leftovers(dir.path() / "." / "sub" / ".."), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / leftover_name("later.json", gone)));
}

TEST(WriteAtomic, TemporaryNamesAreRecognised) {
  const struct {
    std::string name;
    bool ours;
  } cases[] = {
      {".a.json.velk42-0123456789abcdef.tmp", true},
      {".a.velk.velk7-ffffffffffffffff.tmp", true},
      {"a.json.velk42-0123456789abcdef.tmp", false},
      {".a.json.velk42-0123456789abcdef", false},
      {".a.json.velk-0123456789abcdef.tmp", false},
      {".velk42-0123456789abcdef.tmp", false},
      {".a.json.velk42-0123456789ABCDEF.tmp", false},
      {".a.json.velk1234567890-0123456789abcdef.tmp", false},
      {"a.json.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::util::is_write_temporary(c.name), c.ours) << c.name;
}

}  // namespace

namespace {

using velk::util::write_atomic_cached;

// The cached write: each write is whole at once, the target keeps its mode, and the old contents
// wait in the one companion (no new file each time, nothing else left in the folder); a write cut
// short (a killed child) or a companion that is a link leaves the target as it was.
TEST(WriteAtomicCached, ReplacesWholeThroughItsCompanion) {
  TempDir dir;
  const auto target = dir.path() / "rate_usage.json";
  const auto next = dir.path() / ".rate_usage.json.velk-next";
  ASSERT_TRUE(write_atomic_cached(target, "first, a longer text"));
  EXPECT_EQ(read_file(target), "first, a longer text");
  EXPECT_EQ((std::filesystem::status(target).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
  ASSERT_TRUE(write_atomic_cached(target, "second"));
  EXPECT_EQ(read_file(target), "second") << "a shorter text leaves nothing of the longer one";
  EXPECT_EQ(read_file(next), "first, a longer text");
  ASSERT_TRUE(write_atomic_cached(target, "third"));
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ((std::filesystem::status(target).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  EXPECT_EQ(others(dir.path(), "rate_usage.json"), std::vector<std::string>{".rate_usage.json.velk-next"});

  // Killed half-way through filling the companion: the target is untouched.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    (void)write_atomic_cached(target, std::string(100'000, 'k'));
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(target), "third");

  // A companion planted as a link is not written through.
  const auto elsewhere = dir.path() / "elsewhere.txt";
  write_file(elsewhere, "untouched");
  std::filesystem::remove(next);
  std::filesystem::create_symlink(elsewhere, next);
  ASSERT_TRUE(write_atomic_cached(target, "fourth"));
  EXPECT_EQ(read_file(target), "fourth");
  EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST(WriteAtomicCached, ReadersSeeOldOrNewNeverTorn) {
  TempDir dir;
  const auto target = dir.path() / "counters.json";
  const std::string a(20 * 1024, 'a');
  const std::string b(12 * 1024, 'b');
  ASSERT_TRUE(write_atomic_cached(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = read_file(target);
      if (s != a && s != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_atomic_cached(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
