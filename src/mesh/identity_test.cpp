#include "mesh/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::mesh {
namespace {

namespace fs = std::filesystem;

vault::Key vault_key(std::uint8_t fill) {
  vault::Key k;
  k.fill(fill);
  return k;
}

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
  const fs::path data = dir.path() / "not" / "yet";
  auto first = load_or_create_key(data, vault_key(1));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->public_key, shared::public_key_hex(first->seed));
  const std::string stored = read_file(data / "mesh.key");
  EXPECT_EQ(stored.size(), 124u);
  EXPECT_EQ(stored.find_first_of("\r\n "), std::string::npos);
  auto plain = vault::decrypt(vault_key(1), stored);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 64u);

  auto second = load_or_create_key(data, vault_key(1));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->seed, first->seed);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(read_file(data / "mesh.key"), stored);
}

TEST(NodeKey, ReadsTolerableFilesAndRefusesBadOnesWithoutTouchingThem) {
  struct Case {
    const char* name;
    std::string contents;
    bool loads;
    std::string error;
  };
  const auto key = vault_key(2);
  const Case cases[] = {
      {"plain", vault::encrypt(key, kSeedHex), true, ""},
      {"line break and spaces around the file", "  " + vault::encrypt(key, kSeedHex) + "\r\n", true, ""},
      {"spaces around the plaintext", vault::encrypt(key, " \t" + kSeedHex + "\n"), true, ""},
      {"upper-case hex", vault::encrypt(key, "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60"), true, ""},
      {"another vault's key", vault::encrypt(vault_key(3), kSeedHex), false,
       "mesh.key cannot be decrypted with this vault's key: Authentication failed (wrong key or tampered vault)"},
      {"not base64", "not a sealed key", false, "mesh.key cannot be decrypted with this vault's key: "},
      {"empty file", "", false, "mesh.key cannot be decrypted with this vault's key: "},
      {"62 hex digits", vault::encrypt(key, kSeedHex.substr(0, 62)), false, "mesh.key does not hold a 32-byte key"},
      {"66 hex digits", vault::encrypt(key, kSeedHex + "00"), false, "mesh.key does not hold a 32-byte key"},
      {"not hex", vault::encrypt(key, "zz" + kSeedHex.substr(2)), false, "mesh.key does not hold a 32-byte key"},
  };
  for (const Case& c : cases) {
    util::testing::TempDir dir;
    write_file(dir.path() / "mesh.key", c.contents);
    auto r = load_or_create_key(dir.path(), key);
    if (c.loads) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_FALSE(r->created) << c.name;
      EXPECT_EQ(r->public_key, kPublicHex) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
    EXPECT_EQ(read_file(dir.path() / "mesh.key"), c.contents) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(NodeKey, AFolderInPlaceOfTheFileIsAnError) {
  util::testing::TempDir dir;
  fs::create_directory(dir.path() / "mesh.key");
  auto r = load_or_create_key(dir.path(), vault_key(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mesh.key cannot be read: not a file");
  EXPECT_TRUE(fs::is_directory(dir.path() / "mesh.key"));
}

TEST(NodeKey, AnUnwritableFolderKeepsTheKeyForThisRun) {
  util::testing::TempDir dir;
  write_file(dir.path() / "file", "x");
  testing::internal::CaptureStderr();
  auto r = load_or_create_key(dir.path() / "file" / "data", vault_key(1));
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->public_key.size(), 64u);
  EXPECT_NE(log.find("[VELK][MESH] Schlüssel nicht gespeichert: "), std::string::npos) << log;
}

TEST(NodeKey, ReplacingKeepsTheOldFileAside) {
  util::testing::TempDir dir;
  write_file(dir.path() / "mesh.key", "sealed under a lost key");
  write_file(dir.path() / "mesh.key.unreadable", "an earlier one");
  testing::internal::CaptureStderr();
  auto r = replace_key(dir.path(), vault_key(4));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable"), "an earlier one");
  EXPECT_EQ(read_file(dir.path() / "mesh.key.unreadable.1"), "sealed under a lost key");
  auto again = load_or_create_key(dir.path(), vault_key(4));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed, r->seed);

  util::testing::TempDir empty;
  auto fresh = replace_key(empty.path(), vault_key(4));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::exists(empty.path() / "mesh.key"));
}

}  // namespace
}  // namespace velk::mesh
