/*
 * Packs a fixed set of records and reads them back, then checks that damaged, foreign or
 * implausible bytes give none. The format is exercised purely as strings in memory.
 */
#include "chats/list_index.hpp"

#include <gtest/gtest.h>

namespace velk::chats {
namespace {

const IndexedFolder kFolder{2049, 77};

// Between them the records cover a hidden name, a name with a space, a size of zero and a negative
// time and key, which must all survive the trip.
std::vector<IndexedChat> some_records() {
  return {{"a.json", 11, 120, 1'700'000'000'123'456'789, 1'700'000'001'000'000'000, 5},
          {".hidden.json", 12, 0, -3, 4, -9},
          {"b c.json", 13, 3600, 1, 2, 0}};
}

TEST(ChatListIndex, ReadsBackWhatWasWritten) {
  const auto bytes = list_index_bytes(kFolder, some_records());
  auto read = parse_list_index(bytes, kFolder);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, some_records());
  // An index of no records is still valid: the result holds an empty vector, unlike the empty
  // optional of a refused file.
  auto none = parse_list_index(list_index_bytes(kFolder, {}), kFolder);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(list_index_path("/home/u/.velk/chats"), std::filesystem::path("/home/u/.velk/chats.index"));
  EXPECT_EQ(list_index_path("/home/u/.velk/chats/"), std::filesystem::path("/home/u/.velk/chats.index"));
}

TEST(ChatListIndex, AnythingButAWholeIndexOfThisFolderReadsAsNone) {
  const std::string good = list_index_bytes(kFolder, some_records());
  ASSERT_TRUE(parse_list_index(good, kFolder));
  std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"the start only", good.substr(0, 19)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"another format", "velk-chats-index-2\n" + good.substr(19)},
      {"text", "{\"a.json\": 5}"},
  };
  // The magic takes 19 bytes, so 20 falls in the folder's device and 40 in the record count; the
  // middle falls in a record and size minus 3 in the stored sum.
  for (std::size_t at : {std::size_t{20}, std::size_t{40}, good.size() / 2, good.size() - 3}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    bad.emplace_back("a byte changed at " + std::to_string(at), flipped);
  }
  for (const auto& [what, bytes] : bad) EXPECT_FALSE(parse_list_index(bytes, kFolder)) << what;
  // The bytes are whole here, so only the folder comparison can refuse them.
  EXPECT_FALSE(parse_list_index(good, IndexedFolder{2049, 78})) << "a folder made again";
  EXPECT_FALSE(parse_list_index(good, IndexedFolder{2050, 77})) << "another file system";
  // Whole and summed, but of names no listing gives or a size no file has.
  for (const IndexedChat& odd : std::initializer_list<IndexedChat>{
           {"a/b.json", 1, 1, 1, 1, 1}, {"a.txt", 1, 1, 1, 1, 1}, {"", 1, 1, 1, 1, 1}, {"a.json", 1, -1, 1, 1, 1}}) {
    EXPECT_FALSE(parse_list_index(list_index_bytes(kFolder, {odd}), kFolder)) << odd.name << " " << odd.size;
  }
}

}  // namespace
}  // namespace velk::chats
