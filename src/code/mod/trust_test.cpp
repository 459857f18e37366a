/*
 * Checks the trust store against real files in temporary folders: which texts parse as a list, the
 * exact bytes saved, how a recreated folder loses its old decisions, how a damaged list is kept,
 * and how long key lists are cut. Most tests write through the store's own functions and then read
 * back either the raw file or the parsed entries.
 */
#include "code/mod/trust.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "util/test_tempdir.hpp"

namespace velk::code {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for exact comparison; a missing file reads as an empty
// string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TrustStore, ReadsOldAndNewFormsOrNothing) {
  EXPECT_EQ(parse_trusted(R"([])"), std::vector<TrustEntry>{});
  EXPECT_EQ(parse_trusted(R"(["/home/velk/code/old"])"),
            (std::vector<TrustEntry>{{"/home/velk/code/old", true, {}, {}}}));
  // An unknown member is ignored, and the absent adopt, ok and no keep their defaults.
  EXPECT_EQ(parse_trusted(R"([{"root":"/r","other":1}])"), (std::vector<TrustEntry>{{"/r", false, {}, {}}}));
  // In turn: no root, an object instead of an array, no JSON at all, a repeated member, a string
  // where a list belongs, and an element that is neither string nor object.
  for (const char* broken : {R"([{"adopt":true}])", "{}", "not json", R"([{"root":"/r","root":"/s"}])",
                             R"([{"root":"/r","ok":"x"}])", R"([1])"}) {
    EXPECT_FALSE(parse_trusted(broken)) << broken;
  }
}

TEST(TrustStore, ACreatedFolderStartsWithOneEmptyEntry) {
  util::testing::TempDir tmp;
  auto file = tmp.path() / "code" / "trusted.json";
  EXPECT_TRUE(load_trusted(file).empty());
  record_created_folder(file, "/home/velk/code/app");
  EXPECT_EQ(slurp(file), "[\n  {\n    \"root\": \"/home/velk/code/app\",\n    \"adopt\": false,\n    \"ok\": [],\n"
                         "    \"no\": []\n  }\n]");
  // The word on an earlier folder of that name does not carry over to the new one.
  store_trust_entry(file, TrustEntry{"/home/velk/code/app", false, {"hooks:1"}, {"mcp:x:2"}});
  record_created_folder(file, "/home/velk/code/app");
  ASSERT_EQ(load_trusted(file).size(), 1u);
  EXPECT_EQ(load_trusted(file)[0], (TrustEntry{"/home/velk/code/app", false, {}, {}}));
  EXPECT_FALSE(user_trusts(load_trusted(file)[0], "hooks:1"));
  EXPECT_TRUE(trust_entry_for(file, "/home/velk/code/app"));
  // Roots are compared as text, so a trailing slash makes a different folder.
  EXPECT_FALSE(trust_entry_for(file, "/home/velk/code/app/"));
}

TEST(TrustStore, AListThatDoesNotReadIsKeptBeforeTheNextFolderIsWrittenOverIt) {
  util::testing::TempDir tmp;
  auto file = tmp.path() / "code" / "trusted.json";
  fs::create_directories(file.parent_path());
  // The text stops in the middle of a member name, so it is no complete JSON.
  const std::string broken = "[\n  {\n    \"root\": \"/home/velk/code/app\",\n    \"adop";
  std::ofstream(file, std::ios::binary) << broken;
  EXPECT_TRUE(load_trusted(file).empty());
  // The second load meets the same bytes and must not make a second copy.
  EXPECT_TRUE(load_trusted(file).empty());
  record_created_folder(file, "/home/velk/code/other");
  ASSERT_EQ(load_trusted(file).size(), 1u);
  // Read three times, kept once, and the new list did not touch the copy.
  EXPECT_EQ(slurp(fs::path(file.string() + ".damaged")), broken);
  EXPECT_FALSE(fs::exists(file.string() + ".damaged.1"));
}

TEST(TrustStore, KeepsAtMost64KeysAndDigests) {
  util::testing::TempDir tmp;
  auto file = tmp.path() / "trusted.json";
  TrustEntry e{"/r", false, {}, {}};
  for (int i = 0; i < 70; ++i) e.ok.push_back("k" + std::to_string(i));
  store_trust_entry(file, e);
  auto back = trust_entry_for(file, "/r");
  ASSERT_EQ(back->ok.size(), 64u);
  // 70 keys less 64 leaves 6 to drop, k0 to k5, so k6 is now the oldest.
  EXPECT_EQ(back->ok.front(), "k6");
  EXPECT_EQ(trust_digest("abc"), "ba7816bf8f01cfea414140de");
}

}  // namespace
}  // namespace velk::code
