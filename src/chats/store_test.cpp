#include "chats/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "chats/turns.hpp"
#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::chats {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> ids(const std::vector<json>& chats) {
  std::vector<std::string> out;
  for (const auto& c : chats) out.push_back(c["id"]);
  return out;
}

TEST(ChatIds, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},        {std::string(81, 'a'), false}, {std::string(80, 'a'), true}, {"a-b_C9", true},
      {"a.b", false},     {"a b", false},                {"../x", false},              {"ä", false},
      {"a/b", false},     {"a\\b", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_chat_id(id), ok) << id;
}

TEST(ChatIds, ListingKeyAndExtension) {
  EXPECT_EQ(listing_key(json::parse(R"({"updated":5})")), 5);
  EXPECT_EQ(listing_key(json::parse(R"({"updated":-5})")), -5);
  EXPECT_EQ(listing_key(json::parse(R"({"updated":18446744073709551615})")), 0);
  EXPECT_EQ(listing_key(json::parse(R"({"updated":7.5})")), 0);
  EXPECT_EQ(listing_key(json::parse(R"({"updated":"7"})")), 0);
  EXPECT_EQ(listing_key(json::parse(R"({})")), 0);
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"a.json", true}, {".a.json", true}, {"a.JSON", false}, {".json", false}, {"a.json.tmp", false},
           {"notes.txt", false}}) {
    EXPECT_EQ(has_json_extension(name), ok) << name;
  }
}

struct ChatStoreTest : ::testing::Test {
  util::testing::TempDir tmp;
  fs::path folder() const { return tmp.path() / "chats"; }
};

TEST_F(ChatStoreTest, SaveWritesSortedCompactObjectAndListOrdersByKey) {
  ChatStore store(folder());
  ASSERT_TRUE(store.save(json::parse(R"({"zeta":1,"id":"c5","updated":5,"nested":{"b":1,"a":2}})")));
  EXPECT_EQ(get(folder() / "c5.json"), R"({"id":"c5","nested":{"a":2,"b":1},"updated":5,"zeta":1})");
  ASSERT_TRUE(store.save(json::parse(R"({"id":"c7","updated":7})")));
  ASSERT_TRUE(store.save(json::parse(R"({"id":"cf","updated":7.5})")));
  ASSERT_TRUE(store.save(json::parse(R"({"id":"cn"})")));
  auto listed = ids(store.list());
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0], "c7");
  EXPECT_EQ(listed[1], "c5");
  EXPECT_EQ((std::set<std::string>{listed[2], listed[3]}), (std::set<std::string>{"cf", "cn"}));
}

TEST_F(ChatStoreTest, InvalidSavesWriteNothing) {
  ChatStore store(folder());
  for (const char* bad : {R"("x")", "[1]", R"({"title":"t"})", R"({"id":5})", R"({"id":"a.b"})", R"({"id":""})"}) {
    auto r = store.save(json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid chat id");
  }
  EXPECT_TRUE(fs::is_empty(folder()));
  EXPECT_EQ(store.remove("../x").error(), "invalid chat id");
}

TEST_F(ChatStoreTest, ListingSkipsForeignFilesAndNeverTouchesThem) {
  ChatStore store(folder());
  const std::pair<std::string, std::string> files[] = {
      {"x.JSON", R"({"id":"x"})"},        {".json", R"({"id":"y"})"},
      {"x.json.tmp", R"({"id":"z"})"},    {"notes.txt", R"({"id":"n"})"},
      {"arr.json", "[1,2]"},              {"noid.json", R"({"title":"t"})"},
      {"long.json", "{\"id\":\"" + std::string(81, 'a') + "\"}"},
      {"broken.json", "{"},               {"a.json", R"({"id":"b","updated":1})"},
  };
  for (const auto& [name, text] : files) put(folder() / name, text);
  EXPECT_EQ(ids(store.list()), std::vector<std::string>{"b"});
  // Deleting b removes b.json (absent), not a.json.
  EXPECT_TRUE(store.remove("b"));
  for (const auto& [name, text] : files) EXPECT_EQ(get(folder() / name), text) << name;
}

TEST_F(ChatStoreTest, AChatThatDoesNotReadIsKeptOutsideTheFolderAndToldOnce) {
  std::vector<events::DamagedFile> told;
  ChatStore store(folder(), [&](const events::DamagedFile& d) { told.push_back(d); });
  const std::string good = R"({"id":"good","turns":[],"updated":2})";
  // A chat cut off by a crash or a sync, and one that is no chat at all.
  const std::string cut = R"({"id":"cut","title":"Trip to Lisbon","turns":[{"prompt":"Flights")";
  put(folder() / "good.json", good);
  put(folder() / "cut.json", cut);
  put(folder() / "arr.json", "[1,2]");
  EXPECT_EQ(ids(store.list()), std::vector<std::string>{"good"});
  ASSERT_EQ(told.size(), 2u);
  std::sort(told.begin(), told.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  EXPECT_EQ(told[0].store, "chat");
  EXPECT_EQ(told[0].file, folder() / "arr.json");
  EXPECT_EQ(told[1].file, folder() / "cut.json");
  EXPECT_EQ(told[1].copy, tmp.path() / "damaged" / "chats" / "cut.json");
  EXPECT_EQ(store.damaged_folder(), tmp.path() / "damaged" / "chats");
  EXPECT_NE(told[1].error.find("line 1"), std::string::npos) << told[1].error;
  // The file stays where it is, byte for byte; the copy holds the same bytes.
  EXPECT_EQ(get(folder() / "cut.json"), cut);
  EXPECT_EQ(get(told[1].copy), cut);
  // Listed again, and by a new store (the next start): no second copy, told with the same copy.
  store.list_json();
  EXPECT_EQ(told.size(), 2u);
  ChatStore later(folder(), [&](const events::DamagedFile& d) { told.push_back(d); });
  later.list();
  ASSERT_EQ(told.size(), 4u);
  EXPECT_TRUE(told[2].copy == told[1].copy || told[3].copy == told[1].copy);
  EXPECT_FALSE(fs::exists(told[1].copy.string() + ".1"));

  // A save under the damaged chat's id writes the new chat; the damaged bytes stay in the copy.
  ASSERT_TRUE(later.save_text(R"({"id":"cut","turns":[],"updated":9})"));
  EXPECT_EQ(get(tmp.path() / "damaged" / "chats" / "cut.json"), cut);
  // Other damage under that name later is kept beside the first copy.
  put(folder() / "cut.json", "{\"id\":");
  ASSERT_TRUE(later.save(json::parse(R"({"id":"cut","turns":[],"updated":10})")));
  EXPECT_EQ(get(tmp.path() / "damaged" / "chats" / "cut.json.1"), "{\"id\":");
  EXPECT_EQ(get(tmp.path() / "damaged" / "chats" / "cut.json"), cut);
}

TEST_F(ChatStoreTest, DuplicateMembersKeepTheLastValue) {
  ChatStore store(folder());
  put(folder() / "d.json", R"({"id":"d","updated":1,"updated":9})");
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["updated"], 9);
}

TEST_F(ChatStoreTest, SaveKeepsFiftyAndNeverPrunesTheChatJustSaved) {
  ChatStore store(folder());
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(store.save(json{{"id", "c" + std::to_string(i)}, {"updated", 100 + i}}));
  }
  ASSERT_EQ(store.list().size(), 50u);
  // Older than all others: stays all the same, the oldest other chat goes.
  ASSERT_TRUE(store.save(json{{"id", "old"}, {"updated", 1}}));
  auto after = ids(store.list());
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after.back(), "old");
  EXPECT_FALSE(fs::exists(folder() / "c1.json"));
  // Newer than all others: the chat with the smallest key goes.
  ASSERT_TRUE(store.save(json{{"id", "new"}, {"updated", 1000}}));
  after = ids(store.list());
  ASSERT_EQ(after.size(), 50u);
  EXPECT_EQ(after.front(), "new");
  EXPECT_FALSE(fs::exists(folder() / "old.json"));
  EXPECT_TRUE(fs::exists(folder() / "c2.json"));
}

// A start removes what killed saves left; the chats themselves stay until a save prunes them,
// however many the folder holds (a kill between rename and prune, another device's chats).
TEST_F(ChatStoreTest, StartRemovesTemporariesAndOnlyASavePrunes) {
  fs::create_directories(folder());
  for (int i = 1; i <= 60; ++i) put(folder() / ("c" + std::to_string(i) + ".json"),
                                    json{{"id", "c" + std::to_string(i)}, {"updated", i}}.dump());
  put(folder() / "c7.json.tmp", "{\"id\":\"c7\",\"upd");
  put(folder() / "lost.json.tmp", "x");
  put(folder() / "notes.txt", "mine");
  // Nested past the JSON layer's limit: no chat.
  put(folder() / "deep.json", std::string(200000, '[') + std::string(200000, ']'));
  ChatStore store(folder());
  EXPECT_FALSE(fs::exists(folder() / "c7.json.tmp"));
  EXPECT_FALSE(fs::exists(folder() / "lost.json.tmp"));
  for (int round = 0; round < 2; ++round) {
    const auto listed = ids(store.list());
    ASSERT_EQ(listed.size(), 60u);
    EXPECT_EQ(listed.front(), "c60");
    EXPECT_EQ(listed.back(), "c1");
  }
  EXPECT_TRUE(fs::exists(folder() / "c1.json"));

  ASSERT_TRUE(store.save(json{{"id", "c30"}, {"updated", 30}, {"title", "again"}}));
  const auto kept = ids(store.list());
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.back(), "c11");
  EXPECT_FALSE(fs::exists(folder() / "c10.json"));
  EXPECT_TRUE(fs::exists(folder() / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder() / "deep.json"));
}

// A chat changed on disk behind the store's back, in place or by rename, lists as it is now.
TEST_F(ChatStoreTest, ListingShowsChatsChangedOnDisk) {
  ChatStore store(folder());
  ASSERT_TRUE(store.save(json{{"id", "a"}, {"updated", 1}, {"title", "one"}}));
  ASSERT_TRUE(store.save(json{{"id", "b"}, {"updated", 2}}));
  ASSERT_EQ(store.list()[1]["title"], "one");
  put(folder() / "a.json", json{{"id", "a"}, {"updated", 3}, {"title", "three"}}.dump());
  auto listed = store.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["title"], "three");
  put(folder() / "a.json.new", json{{"id", "a"}, {"updated", 0}, {"title", "zero"}}.dump());
  fs::rename(folder() / "a.json.new", folder() / "a.json");
  fs::remove(folder() / "b.json");
  listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "zero");
}

TEST_F(ChatStoreTest, FailedRenameLeavesOldChatAndNoTempFile) {
  ChatStore store(folder());
  ASSERT_TRUE(store.save(json{{"id", "k"}, {"v", 1}}));
  // A folder in place of the chat file makes the rename fail.
  fs::create_directory(folder() / "k2.json");
  put(folder() / "k2.json" / "inner", "x");
  auto r = store.save(json{{"id", "k2"}, {"v", 2}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Is a directory"), std::string::npos) << r.error();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"k.json", "k2.json"}));
  fs::remove_all(folder() / "k2.json");
  ASSERT_TRUE(store.save(json{{"id", "k2"}, {"v", 3}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"k.json", "k2.json"}));
  EXPECT_EQ(get(folder() / "k2.json"), R"({"id":"k2","v":3})");
  EXPECT_EQ(get(folder() / "k.json"), R"({"id":"k","v":1})");
}

TEST_F(ChatStoreTest, AFailedDeleteSaysWhyInTheUsersWords) {
  ChatStore store(folder());
  // A folder where the chat file should be: the system refuses to unlink it.
  fs::create_directory(folder() / "held.json");
  i18n::set_current_language(i18n::Lang::de);
  auto r = store.remove("held");
  i18n::set_current_language(i18n::Lang::en);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Das ist ein Ordner, keine Datei.");
  EXPECT_TRUE(fs::is_directory(folder() / "held.json"));
}

TEST_F(ChatStoreTest, DeleteMissingIsFineAndUnreadableFolderListsNothing) {
  ChatStore store(folder());
  EXPECT_TRUE(store.remove("nothing"));
  put(tmp.path() / "file", "x");
  ChatStore gone(tmp.path() / "file" / "x");
  EXPECT_TRUE(gone.list().empty());
  EXPECT_FALSE(gone.save(json{{"id", "a"}}));
}

// Every writer merges with the file as it is when it writes: a copy loaded earlier never takes
// back turns another writer saved since, whichever way the copy comes in.
TEST_F(ChatStoreTest, SavesMergeWithTheChatOnDiskByTurnId) {
  ChatStore store(folder());
  const json old = json::parse(R"({"id":"c","updated":1,"turns":[{"prompt":"p1","ts":1},{"prompt":"p2","ts":2}]})");
  put(folder() / "c.json", old.dump());
  // The window's copy and a heartbeat's copy, both loaded before the other wrote.
  json window = old, other = old;
  window["turns"].push_back({{"id", "w"}, {"prompt", "typed"}, {"ts", 3}});
  window["updated"] = 3;
  other["turns"].push_back({{"id", "o"}, {"prompt", "ran"}, {"ts", 4}});
  other["updated"] = 4;
  using Save = std::function<std::expected<void, std::string>(const json&)>;
  const std::pair<const char*, Save> ways[] = {
      {"save", [&](const json& c) { return store.save(c); }},
      {"save_text", [&](const json& c) { return store.save_text(c.dump()); }},
  };
  for (const auto& [name, save] : ways) {
    put(folder() / "c.json", old.dump());
    ASSERT_TRUE(save(other)) << name;
    ASSERT_TRUE(save(window)) << name;
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> prompts;
    std::set<std::string> turn_ids;
    for (const auto& t : listed[0]["turns"]) {
      prompts.push_back(t["prompt"]);
      turn_ids.insert(t.value("id", ""));
    }
    EXPECT_EQ(prompts, (std::vector<std::string>{"p1", "p2", "typed", "ran"})) << name;
    EXPECT_EQ(turn_ids.size(), 4u) << name;
    EXPECT_EQ(listed[0]["updated"], 4) << name;
  }
}

TEST_F(ChatStoreTest, UpdateChangesTheChatAsStoredAndRefusesAnotherId) {
  ChatStore store(folder());
  auto append = [](const char* prompt) {
    return [prompt](std::optional<json> stored) -> std::expected<json, std::string> {
      json chat = stored ? *stored : json{{"id", "u"}, {"turns", json::array()}};
      chat["turns"].push_back({{"prompt", prompt}});
      return chat;
    };
  };
  ASSERT_TRUE(store.update("u", append("one")));
  ASSERT_TRUE(store.update("u", append("two")));
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0]["turns"].size(), 2u);
  const std::string before = get(folder() / "u.json");
  EXPECT_EQ(store.update("u", [](std::optional<json>) -> std::expected<json, std::string> { return json{{"id", "v"}}; })
                .error(),
            "invalid chat id");
  EXPECT_EQ(store.update("u", [](std::optional<json>) -> std::expected<json, std::string> {
                  return std::unexpected(std::string("no"));
                }).error(),
            "no");
  EXPECT_EQ(store.update("../u", append("x")).error(), "invalid chat id");
  EXPECT_EQ(get(folder() / "u.json"), before);
  EXPECT_FALSE(fs::exists(folder() / "v.json"));
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(ChatStoreTest, WindowListJoinsTheStoredBytesAsTheyAre) {
  ChatStore store(folder());
  // The store's own writes, and a file another device wrote in the same form (with a float and
  // spacing the store's writer would not give): each goes out byte for byte.
  ASSERT_TRUE(store.save_text(R"({"updated":2,"id":"saved","turns":[{"id":"t1","prompt":"ä \u00e4"}]})"));
  const std::string foreign = "{\"id\":\"foreign\", \"score\":1.50,\"updated\":3}\n";
  put(folder() / "foreign.json", foreign);
  put(folder() / "old.json", R"({"id":"old","updated":1})");
  const std::string listed = text_of(store.list_json());
  EXPECT_EQ(listed, "[" + foreign + "," + get(folder() / "saved.json") + "," + R"({"id":"old","updated":1})" + "]");
  // The window's list and the store's list are the same chats.
  EXPECT_EQ(json::parse(listed), json(store.list()));
  EXPECT_EQ(text_of(store.list_json()), listed) << "the second listing, from what the first learned";
}

TEST_F(ChatStoreTest, WindowListRebuildsWhatIsNotAsStored) {
  ChatStore store(folder());
  struct Case {
    const char* name;
    std::string text;
    std::string listed;
  };
  const Case cases[] = {
      {"unsorted", R"({"updated":5,"id":"u","b":{"z":1,"a":2}})", R"({"b":{"a":2,"z":1},"id":"u","updated":5})"},
      {"repeated", R"({"id":"r","updated":1,"updated":4})", R"({"id":"r","updated":4})"},
      {"bom", "\xEF\xBB\xBF{\"id\":\"m\",\"updated\":3}", R"({"id":"m","updated":3})"},
  };
  for (const auto& c : cases) put(folder() / (std::string(c.name) + ".json"), c.text);
  // An old turn without an id gets the id every device derives for it.
  put(folder() / "turns.json", R"({"id":"t","turns":[{"prompt":"hi","ts":1},{"id":"","prompt":"x"},{"id":"k"}],"updated":2})");
  const json listed = json::parse(text_of(store.list_json()));
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  EXPECT_EQ(listed[0].dump(), cases[0].listed);
  EXPECT_EQ(listed[1].dump(), cases[1].listed);
  EXPECT_EQ(listed[2].dump(), cases[2].listed);
  json turns = json::array({{{"prompt", "hi"}, {"ts", 1}}, {{"id", ""}, {"prompt", "x"}}, {{"id", "k"}}});
  turns[0]["id"] = derived_turn_id(turns[0], 0);
  turns[1]["id"] = derived_turn_id(turns[1], 0);
  EXPECT_EQ(listed[3]["turns"], turns);
  EXPECT_EQ(listed, json(store.list()));
}

TEST_F(ChatStoreTest, AFirstListingOfAThousandFilesReadOnManyThreadsKeepsTheirOrderAndKinds) {
  // Far more files than the readers run ahead of the listing, of every kind: as stored, rebuilt,
  // damaged and foreign, with equal keys that keep the folder's order.
  std::vector<events::DamagedFile> told;
  ChatStore store(folder(), [&](const events::DamagedFile& d) { told.push_back(d); });
  std::map<std::string, std::string> expected_text;  // the chat's text as listed, by id
  int damaged = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "c" + std::to_string(i);
    const int updated = i % 7;
    if (i % 97 == 0) {
      put(folder() / (id + ".json"), "{\"id\":\"" + id + "\",\"turns\":[");
      ++damaged;
    } else if (i % 5 == 0) {
      put(folder() / (id + ".json"), "{\"updated\":" + std::to_string(updated) + ",\"id\":\"" + id + "\"}");
      expected_text[id] = "{\"id\":\"" + id + "\",\"updated\":" + std::to_string(updated) + "}";
    } else {
      const std::string text = "{\"id\":\"" + id + "\",\"turns\":[{\"id\":\"t\",\"prompt\":\"p" + std::to_string(i) +
                               "\"}],\"updated\":" + std::to_string(updated) + "}";
      put(folder() / (id + ".json"), text);
      expected_text[id] = text;
    }
  }
  put(folder() / "notes.txt", "not a chat");
  const std::string listed = text_of(store.list_json());
  const json all = json::parse(listed);
  ASSERT_EQ(all.size(), expected_text.size());
  EXPECT_EQ(told.size(), static_cast<std::size_t>(damaged));
  // Greatest key first; within one key, the order the folder lists the files in.
  std::vector<std::string> folder_order;
  for (const auto& e : fs::directory_iterator(folder()))
    if (e.path().extension() == ".json") folder_order.push_back(e.path().stem().string());
  std::map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < folder_order.size(); ++i) place[folder_order[i]] = i;
  std::string joined = "[";
  for (std::size_t k = 0; k < all.size(); ++k) {
    const std::string id = all[k]["id"];
    ASSERT_TRUE(expected_text.contains(id)) << id;
    if (k > 0) {
      const std::string before = all[k - 1]["id"];
      const int a = all[k - 1]["updated"], b = all[k]["updated"];
      EXPECT_TRUE(a > b || (a == b && place[before] < place[id])) << before << " before " << id;
      joined += ",";
    }
    joined += expected_text[id];
  }
  EXPECT_EQ(listed, joined + "]") << "each chat's bytes as stored, or rebuilt where they are not";
  EXPECT_EQ(text_of(store.list_json()), listed) << "the second listing, from what the first learned";
  EXPECT_EQ(told.size(), static_cast<std::size_t>(damaged)) << "each damaged file told once";
}

TEST_F(ChatStoreTest, WindowListFollowsFilesChangedInPlaceOrRemoved) {
  ChatStore store(folder());
  put(folder() / "a.json", R"({"id":"a","updated":1})");
  put(folder() / "b.json", R"({"id":"b","updated":2})");
  ASSERT_EQ(text_of(store.list_json()), R"([{"id":"b","updated":2},{"id":"a","updated":1}])");
  // Written in place (the same inode), then no chat at all, then gone.
  { std::ofstream(folder() / "a.json", std::ios::binary | std::ios::trunc) << R"({"id":"a","updated":3,"title":"x"})"; }
  EXPECT_EQ(text_of(store.list_json()), R"([{"id":"a","title":"x","updated":3},{"id":"b","updated":2}])");
  put(folder() / "b.json", "[1]");
  EXPECT_EQ(text_of(store.list_json()), R"([{"id":"a","title":"x","updated":3}])");
  fs::remove(folder() / "a.json");
  EXPECT_EQ(text_of(store.list_json()), "[]");
  fs::remove_all(folder());
  EXPECT_EQ(text_of(store.list_json()), "[]") << "an unreadable folder lists nothing";
}

}  // namespace
}  // namespace velk::chats
