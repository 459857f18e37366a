/*
 * Checks how a node's key file is created, loaded and replaced, using real files in temporary
 * folders. Each test prepares a folder, calls load_or_create_key or replace_key, then compares the
 * returned identity with what is on disk. A second load with the same vault key shows whether a
 * new key was really stored or served only the one call. Where logging matters, stderr is captured
 * around the call, since a replaced key must stay silent and an unsaved one must be reported.
 */
#include "mesh/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::mesh {
namespace {

namespace fs = std::filesystem;

// The same fill byte gives the same key, so a test can reopen its own file, while a different fill
// stands for a vault whose key has changed.
vault::Key vault_key(std::uint8_t fill) {
  vault::Key k;
  k.fill(fill);
  return k;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// RFC 8032's first test key, so the public key is known.
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(NodeKey, MadeOnceThenLoaded) {
  util::testing::TempDir dir;
  // Neither folder exists yet, so this also covers replace_key creating the whole path before it
  // writes.
  const fs::path data = dir.path() / "not" / "yet";
  const auto first = load_or_create_key(data, vault_key(1));
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.public_key, shared::public_key_hex(first.seed));
  const std::string stored = read_file(data / "mesh.key");
  EXPECT_EQ(stored.size(), 124u);
  // The sealed text is one unbroken line, with no newline added at its end.
  EXPECT_EQ(stored.find_first_of("\r\n "), std::string::npos);
  auto plain = vault::decrypt(vault_key(1), stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 64u);

  const auto second = load_or_create_key(data, vault_key(1));
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.seed, first.seed);
  EXPECT_EQ(second.public_key, first.public_key);
  // Loading a good key must leave the file byte for byte as it was.
  EXPECT_EQ(read_file(data / "mesh.key"), stored);
}

// Files that open load as they are; any other is replaced by a new key without a word, the old
// file kept beside it, and the new key is the one the next start loads.
TEST(NodeKey, ReadsTolerableFilesAndReplacesBadOnesSilently) {
  struct Case {
    const char* name;
    std::string contents;
    bool loads;
  };
  const auto key = vault_key(2);
  // Spaces inside the plaintext are trimmed by read_key, but those around the file reach
  // vault::decrypt untouched, so that case relies on decrypt accepting them. The length cases sit
  // on both sides of the limit: 62 digits decode to 31 bytes and 66 to 33, and read_key takes
  // exactly 32.
  const Case cases[] = {
      {"plain", vault::encrypt(key, kSeedHex), true},
      {"line break and spaces around the file", "  " + vault::encrypt(key, kSeedHex) + "\r\n", true},
      {"spaces around the plaintext", vault::encrypt(key, " \t" + kSeedHex + "\n"), true},
      {"upper-case hex", vault::encrypt(key, "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60"), true},
      {"another vault's key", vault::encrypt(vault_key(3), kSeedHex), false},
      {"not base64", "not a sealed key", false},
      {"empty file", "", false},
      {"62 hex digits", vault::encrypt(key, kSeedHex.substr(0, 62)), false},
      {"66 hex digits", vault::encrypt(key, kSeedHex + "00"), false},
      {"not hex", vault::encrypt(key, "zz" + kSeedHex.substr(2)), false},
  };
  for (const Case& c : cases) {
    util::testing::TempDir dir;
    write_file(dir.path() / "mesh.key", c.contents);
    testing::internal::CaptureStderr();
    const auto r = load_or_create_key(dir.path(), key);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    if (c.loads) {
      EXPECT_FALSE(r.created) << c.name;
      EXPECT_EQ(r.public_key, kPublicHex) << c.name;
      EXPECT_EQ(read_file(dir.path() / "mesh.key"), c.contents) << c.name;
      // One entry in the folder means that loading left neither a set-aside copy nor a temporary
      // file.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
      continue;
    }
    EXPECT_TRUE(r.created) << c.name;
    EXPECT_NE(r.public_key, kPublicHex) << c.name;
    const std::string stored = read_file(dir.path() / "mesh.key");
    EXPECT_EQ(stored.size(), 124u) << c.name;
    EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable"), c.contents) << c.name << ": the old file is kept";
    const auto next = load_or_create_key(dir.path(), key);
    EXPECT_FALSE(next.created) << c.name;
    EXPECT_EQ(next.public_key, r.public_key) << c.name << ": the next start keeps the new identity";
    EXPECT_EQ(read_file(dir.path() / "mesh.key"), stored) << c.name;
  }
}

TEST(NodeKey, AFolderInPlaceOfTheFileIsMovedAsideAndReplaced) {
  util::testing::TempDir dir;
  // A folder is not a regular file, so read_key gives up at once, and the rename then moves the
  // folder with its contents.
  fs::create_directories(dir.path() / "mesh.key" / "inside");
  const auto r = load_or_create_key(dir.path(), vault_key(1));
  EXPECT_TRUE(r.created);
  EXPECT_TRUE(fs::is_directory(dir.path() / "mesh.key.unreadable" / "inside")) << "what the folder held stays";
  EXPECT_EQ(load_or_create_key(dir.path(), vault_key(1)).public_key, r.public_key);
}

TEST(NodeKey, AnUnwritableFolderKeepsTheKeyForThisRun) {
  util::testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so create_directories fails whatever
  // the user's permissions. The key path counts as missing, so nothing is moved aside first.
  write_file(dir.path() / "file", "x");
  testing::internal::CaptureStderr();
  const auto r = load_or_create_key(dir.path() / "file" / "data", vault_key(1));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.created);
  EXPECT_EQ(r.public_key.size(), 64u);
  EXPECT_NE(log.find("[VELK][MESH] Schlüssel nicht gespeichert: "), std::string::npos) << log;
}

// What cannot be moved aside (all places for old keys are taken, and a folder stands where the
// file belongs) is left as it is: the new key serves this run, and the log says it was not kept.
TEST(NodeKey, WhatCannotBeMovedAsideIsNeverOverwritten) {
  util::testing::TempDir dir;
  fs::create_directories(dir.path() / "mesh.key" / "inside");
  // Takes all ten names that aside_name tries: the plain one, then ".1" to ".9".
  for (int i = 0; i < kMostKeptKeys; ++i)
    write_file(dir.path() / ("mesh.key.unreadable" + (i == 0 ? std::string() : "." + std::to_string(i))), "old");
  testing::internal::CaptureStderr();
  const auto r = load_or_create_key(dir.path(), vault_key(1));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.created);
  // replace_key removes only a regular file or a symlink when no name is free; for a folder it
  // returns before writing.
  EXPECT_TRUE(fs::is_directory(dir.path() / "mesh.key" / "inside"));
  EXPECT_NE(log.find("[VELK][MESH] Schlüssel nicht gespeichert: "), std::string::npos) << log;
}

TEST(NodeKey, ReplacingKeepsEarlierCopiesAndABoundedNumberOfThem) {
  util::testing::TempDir dir;
  write_file(dir.path() / "mesh.key", "sealed under a lost key");
  // With the first name taken, the old key must go to ".1" and leave this copy alone.
  write_file(dir.path() / "mesh.key.unreadable", "an earlier one");
  const auto r = replace_key(dir.path(), vault_key(4));
  EXPECT_TRUE(r.created);
  EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable"), "an earlier one");
  EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable.1"), "sealed under a lost key");
  EXPECT_EQ(load_or_create_key(dir.path(), vault_key(4)).seed, r.seed);

  // A vault whose key changes at every start: the folder keeps the first few old keys only.
  for (int start = 0; start < 2 * kMostKeptKeys; ++start) (void)load_or_create_key(dir.path(), vault_key(10 + start));
  // Two old keys were kept before the loop. Its first 8 starts fill ".2" to ".9", and the other 12
  // find no free name, so each removes the current mesh.key and writes a new one.
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with("mesh.key.unreadable")) ++kept;
  EXPECT_EQ(kept, static_cast<std::size_t>(kMostKeptKeys));
  // The earliest copies survive, because a full set of names is never rotated.
  EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable"), "an earlier one");
  EXPECT_EQ(read_file(dir.path() / "mesh.key").size(), 124u);

  // With no old file there is nothing to move aside, and the key is written directly.
  util::testing::TempDir empty;
  (void)replace_key(empty.path(), vault_key(4));
  EXPECT_TRUE(fs::exists(empty.path() / "mesh.key"));
}

}  // namespace
}  // namespace velk::mesh
