// A heartbeat run against the real chat store while other writers change its chat: the sync
// bringing another device's run of the same heartbeat, and the window saving a message the user
// typed meanwhile. Nothing any of them wrote may be lost or doubled.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <map>

#include "chats/store.hpp"
#include "heartbeats/runner.hpp"
#include "sync/merge.hpp"
#include "util/atomic_write.hpp"
#include "util/test_tempdir.hpp"

namespace velk::heartbeats {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<json> find_chat(chats::ChatStore& store, std::string_view id) {
  for (auto& chat : store.list())
    if (chat.value("id", "") == id) return chat;
  return std::nullopt;
}

TEST(RunnerChat, TurnsThatArriveDuringARunAreNeitherLostNorDoubled) {
  util::testing::TempDir tmp;
  chats::ChatStore store(tmp.path() / "chats");
  Heartbeat h;
  h.id = "h1";
  h.name = "Digest";
  h.prompt = "Sum up the day.";
  const std::string id = chat_id(h.id);
  const fs::path file = store.folder() / (id + ".json");
  // Two turns saved before turns had ids, as both devices hold them.
  const json old = {{"id", id}, {"updated", 1000}, {"heartbeat", h.id},
                    {"turns", {{{"prompt", "p1"}, {"answer", "a1"}, {"ts", 100}},
                               {{"prompt", "p2"}, {"answer", "a2"}, {"ts", 200}}}}};
  util::write_atomic(file, old.dump());

  RunnerEnv env;
  env.chats.load = [&](std::string_view chat) { return find_chat(store, chat); };
  env.chats.update = [&](std::string_view chat, const ChatAccess::Change& change) {
    return store.update(chat, [&](std::optional<json> stored) -> std::expected<json, std::string> {
      return change(std::move(stored));
    });
  };
  env.run_task = [&](const TaskRequest&, std::stop_token) -> std::expected<TaskOutcome, std::string> {
    // The window listed the chat when the run began; the user types a message into it.
    json window = *find_chat(store, id);
    // The other device's run of the same heartbeat comes in with the sync: its copy is the old
    // chat and its own turn, merged with the file as the sync merges a chat changed on both sides.
    json theirs = old;
    theirs["turns"].push_back({{"id", "hb-h1-other"}, {"prompt", h.prompt}, {"answer", "From B."},
                               {"status", "completed"}, {"ts", 1500}});
    theirs["updated"] = 1500;
    auto merged = sync::merge_chat(read(file), theirs.dump());
    EXPECT_TRUE(merged);
    if (merged) util::write_atomic(file, *merged);
    // The window saves its copy with the typed turn, as it held it before the sync's write.
    window["turns"].push_back({{"id", "typed"}, {"prompt", "And the weather?"}, {"answer", ""}, {"ts", 1600}});
    window["updated"] = 1600;
    EXPECT_TRUE(store.save_text(window.dump()));
    TaskOutcome o;
    o.status = "completed";
    o.answer = "From A.";
    return o;
  };
  Runner runner(std::move(env));
  ASSERT_TRUE(runner.offer(h));

  const auto chat = find_chat(store, id);
  ASSERT_TRUE(chat);
  std::map<std::string, int> seen;
  for (const auto& t : (*chat)["turns"]) seen[t.value("answer", "") + "|" + t.value("prompt", "")]++;
  const std::string expected[] = {"a1|p1", "a2|p2", "From B.|Sum up the day.", "From A.|Sum up the day.",
                                  "|And the weather?"};
  int lost = 0, doubled = 0;
  for (const auto& e : expected) {
    if (seen[e] == 0) ++lost;
    if (seen[e] > 1) doubled += seen[e] - 1;
  }
  std::cout << "turns lost: " << lost << ", doubled: " << doubled << " of " << std::size(expected) << "\n";
  EXPECT_EQ(lost, 0) << chat->dump();
  EXPECT_EQ(doubled, 0) << chat->dump();
  EXPECT_EQ((*chat)["turns"].size(), std::size(expected)) << chat->dump();
}

}  // namespace
}  // namespace velk::heartbeats
