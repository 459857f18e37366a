/*
 * Seals and opens blobs with a key folder and identities of the test's own, then damages the blob,
 * the key file or the scope and expects refusal. The fixture gives each test a new temporary
 * folder, so each starts without a key and its first protect() creates one. The last test is the
 * exception: it uses the default scope and redirects the config folder through the environment.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-protect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The "keys" folder is only named here, not created, so protect() has to make it. Fixed ids
    // keep the results independent of the account and host that run the tests.
    scope_ = {root_ / "keys", "1000", "machine-a"};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  ProtectionScope scope_;
};

Bytes pattern(std::size_t size) {
  Bytes data(size);
  // Gives repeatable bytes that differ from their neighbours: 7, 138, then 269 & 0xff = 13.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
  return data;
}

TEST_F(DataProtectionTest, RoundTripsAnyLength) {
  // The sizes cover no data, a single byte, exactly one full 1 MiB piece, and one piece plus a
  // rest of 17 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 17}) {
    SCOPED_TRACE(size);
    Bytes data = pattern(size);
    auto blob = protect(data, scope_);
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_GT(blob->size(), data.size());
    // Looks for a run of 16 bytes, as a shorter one could turn up in the ciphertext by chance.
    if (size > 16) {
      // The plain bytes do not show in the blob.
      EXPECT_EQ(std::search(blob->begin(), blob->end(), data.begin(), data.begin() + 16), blob->end());
    }
    auto back = unprotect(*blob, scope_);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, data);
  }
}

TEST_F(DataProtectionTest, SameBytesGiveDifferentBlobs) {
  Bytes data = pattern(64);
  auto a = protect(data, scope_);
  auto b = protect(data, scope_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*unprotect(*a, scope_), data);
  EXPECT_EQ(*unprotect(*b, scope_), data);
}

TEST_F(DataProtectionTest, RefusesAFlippedByteInEveryRegion) {
  Bytes data = pattern(100);
  auto blob = protect(data, scope_);
  ASSERT_TRUE(blob);
  // Layout: 4 bytes magic, 1 byte version, 12 bytes nonce, ciphertext, 16 bytes tag.
  const std::size_t size = blob->size();
  struct Case {
    const char* region;
    std::size_t offset;
  };
  // With 100 data bytes the blob has 133: ciphertext from 17 to 116 (size - 17) and the tag from
  // 117 (size - 16) to 132. Both ends of the longer regions are tried, so a shifted boundary would
  // show.
  for (Case c : {Case{"magic", 0}, Case{"magic end", 3}, Case{"version", 4}, Case{"nonce", 5},
                 Case{"nonce end", 16}, Case{"ciphertext", 17}, Case{"ciphertext end", size - 17},
                 Case{"tag", size - 16}, Case{"tag end", size - 1}}) {
    SCOPED_TRACE(c.region);
    Bytes damaged = *blob;
    damaged[c.offset] ^= 0x01;
    auto result = unprotect(damaged, scope_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CryptUnprotectData failed");
  }
}

TEST_F(DataProtectionTest, RefusesShortenedAndLengthenedBlobs) {
  auto blob = protect(pattern(10), scope_);
  ASSERT_TRUE(blob);
  // An empty blob and one of 5 bytes fail the length check. The one cut by a byte and the one with
  // a byte added are long enough, but their last 16 bytes are no longer the real tag.
  std::vector<Bytes> cases = {Bytes{}, Bytes(blob->begin(), blob->begin() + 5),
                              Bytes(blob->begin(), blob->end() - 1), *blob};
  cases.back().push_back(0);
  for (const auto& damaged : cases) {
    SCOPED_TRACE(damaged.size());
    auto result = unprotect(damaged, scope_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CryptUnprotectData failed");
  }
}

TEST_F(DataProtectionTest, RefusesAnotherKeyUserOrMachine) {
  auto blob = protect(pattern(32), scope_);
  ASSERT_TRUE(blob);
  // A key folder with a key of its own: as if the data folder were copied to another account.
  ProtectionScope other_keys = scope_;
  other_keys.key_dir = root_ / "other-keys";
  // Sealing something creates a key in the other folder. Without this the case would test a
  // missing key, which no_key already covers.
  ASSERT_TRUE(protect(pattern(1), other_keys));
  ProtectionScope other_user = scope_;
  other_user.user_id = "1001";
  ProtectionScope other_machine = scope_;
  other_machine.machine_id = "machine-b";
  ProtectionScope no_key = scope_;
  no_key.key_dir = root_ / "empty";
  for (const auto& scope : {other_keys, other_user, other_machine, no_key}) {
    auto result = unprotect(*blob, scope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "CryptUnprotectData failed");
  }
  // Opening never creates a key.
  EXPECT_FALSE(fs::exists(root_ / "empty"));
}

TEST_F(DataProtectionTest, KeyFileIsPrivateAndKept) {
  auto blob = protect(pattern(8), scope_);
  ASSERT_TRUE(blob);
  struct stat dir_st {};
  struct stat key_st {};
  ASSERT_EQ(::stat(scope_.key_dir->c_str(), &dir_st), 0);
  ASSERT_EQ(::stat((*scope_.key_dir / "protect.key").c_str(), &key_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(key_st.st_mode & 0777, 0600u);
  // The file is the raw key with no header or line end, so its size is exactly the key length.
  EXPECT_EQ(key_st.st_size, 32);
  // No temporary files are left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(*scope_.key_dir), fs::directory_iterator{}), 1);
}

TEST_F(DataProtectionTest, DamagedKeyFileIsNeverReplaced) {
  fs::create_directories(*scope_.key_dir);
  fs::permissions(*scope_.key_dir, fs::perms::owner_all, fs::perm_options::replace);
  { std::ofstream(*scope_.key_dir / "protect.key") << "short"; }
  auto result = protect(pattern(8), scope_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "CryptProtectData failed");
  // Still the 5 bytes of "short", so the failed call did not write a new key.
  EXPECT_EQ(fs::file_size(*scope_.key_dir / "protect.key"), 5u);
}

TEST_F(DataProtectionTest, RacingFirstUsesShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  {
    // The jthreads join when this block ends, so the blobs are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto blob = protect(pattern(static_cast<std::size_t>(i) + 1), scope_);
        // Every thread writes its own element, so no lock is needed. A failed call leaves an empty
        // blob, which unprotect then refuses in the loop below.
        if (blob) blobs[i] = *blob;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    auto back = unprotect(blobs[i], scope_);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, pattern(static_cast<std::size_t>(i) + 1));
  }
}

TEST_F(DataProtectionTest, DefaultKeyFolderFollowsConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copies the text before setenv, which may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  auto blob = protect(pattern(3));
  auto back = blob ? unprotect(*blob) : std::expected<Bytes, std::string>(std::unexpected("no blob"));
  bool key_there = fs::exists(root_ / "config" / "velk" / "protect.key");
  // The environment is restored before the assertions, because a failing ASSERT leaves the test at
  // once and later tests would inherit the changed folder.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, pattern(3));
  EXPECT_TRUE(key_there);
}

}  // namespace
}  // namespace velk::platform
