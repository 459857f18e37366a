#include "util/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "util/test_tempdir.hpp"

namespace {

using velk::util::write_atomic;
using velk::util::testing::read_file;
using velk::util::testing::TempDir;
using velk::util::testing::write_file;

std::filesystem::path with_tmp(std::filesystem::path p) {
  p += ".tmp";
  return p;
}

TEST(WriteAtomic, SuccessfulWrites) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> existing;
    std::optional<std::string> leftover_tmp;
    std::string contents;
  };
  const Case cases[] = {
      {"new target", "new.json", std::nullopt, std::nullopt, "{\"a\":1}"},
      {"replaces whole", "cloud.json", std::string(5000, 'o'), std::nullopt, "short"},
      {"empty contents give an empty file", "empty.json", std::string("old"), std::nullopt, ""},
      {"leftover temp is reused", "heartbeats.json", std::string("old"), std::string(9000, 'L'), "new"},
      {"target ending in .tmp gets a second suffix", "x.tmp", std::nullopt, std::nullopt, "xx"},
      {"binary bytes", "vault.enc", std::nullopt, std::nullopt, std::string("\0\xff\x01", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / c.file;
    if (c.existing) write_file(target, *c.existing);
    if (c.leftover_tmp) write_file(with_tmp(target), *c.leftover_tmp);
    auto r = write_atomic(target, c.contents);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(target), c.contents);
    EXPECT_FALSE(std::filesystem::exists(with_tmp(target)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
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
    EXPECT_FALSE(std::filesystem::exists(with_tmp(target)));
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
    EXPECT_FALSE(std::filesystem::exists(with_tmp(target)));
  }
}

// Runs write_atomic in a child whose file size limit is smaller than the contents, so the write
// step fails half-way like on a full disk. With `die` the child is killed by the signal instead,
// like a crash in the middle of the write.
int write_in_limited_child(const std::filesystem::path& target, const std::string& contents, bool die) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!die) ::signal(SIGXFSZ, SIG_IGN);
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
  EXPECT_FALSE(std::filesystem::exists(with_tmp(target))) << "the partial temporary file is removed";

  status = write_in_limited_child(target, big, /*die=*/true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(target), old) << "a crash mid-write never touches the target";

  // The next write reuses whatever the crash left behind.
  ASSERT_TRUE(write_atomic(target, "{\"new\":true}"));
  EXPECT_EQ(read_file(target), "{\"new\":true}");
  EXPECT_FALSE(std::filesystem::exists(with_tmp(target)));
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

}  // namespace
