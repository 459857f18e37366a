#include "events/events.hpp"
#include "events/mirror.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::events {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> got;
  Sink sink() {
    return [this](const std::string& name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      got.emplace_back(name, payload);
    };
  }
};

// One test drives the process-wide sink through its whole life, so the order of tests cannot
// change what each step sees.
TEST(Events, QueuesUntilTheSinkExistsThenDeliversInOrder) {
  // Before any sink: queued, bounded to the newest 1000.
  for (int i = 0; i < 1005; ++i) emit("early", nlohmann::json{{"n", i}});

  Recorder first;
  set_sink(first.sink());
  ASSERT_EQ(first.got.size(), 1000u);
  EXPECT_EQ(first.got.front().second["n"], 5);
  EXPECT_EQ(first.got.back().second["n"], 1004);
  for (std::size_t i = 1; i < first.got.size(); ++i) {
    ASSERT_LT(first.got[i - 1].second["n"].get<int>(), first.got[i].second["n"].get<int>());
  }

  // With a sink: delivered at once, from several threads, each thread's events in its order.
  first.got.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) emit("agent-event", nlohmann::json{{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(first.got.size(), 800u);
  int last[4] = {-1, -1, -1, -1};
  for (const auto& [name, payload] : first.got) {
    EXPECT_EQ(name, "agent-event");
    int t = payload["t"], i = payload["i"];
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }

  // A throwing sink does not escape emit.
  set_sink([](const std::string&, const nlohmann::json&) { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(emit("llm-event", nullptr));

  // After clear_sink nothing is delivered and nothing is queued for a later sink.
  clear_sink();
  emit("lost", 1);
  Recorder second;
  set_sink(second.sink());
  EXPECT_TRUE(second.got.empty());
  emit("memory-event", nlohmann::json::object());
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0].first, "memory-event");
  clear_sink();
}

// The mirror hears every event, with or without a window, and a failing mirror costs nothing.
TEST(Events, MirrorHearsEveryEventUntilRemoved) {
  std::vector<std::string> heard;
  set_mirror([&](std::string_view name, const nlohmann::json& payload) {
    heard.push_back(std::string(name) + ":" + payload.dump());
    if (name == "boom") throw std::runtime_error("mirror fault");
  });
  emit("agent-event", nlohmann::json{{"kind", "step"}});
  emit("boom", nlohmann::json(1));
  emit("code-event", nlohmann::json{{"kind", "turn"}});
  set_mirror(nullptr);
  emit("agent-event", nlohmann::json{{"kind", "late"}});
  EXPECT_EQ(heard, (std::vector<std::string>{R"(agent-event:{"kind":"step"})", "boom:1", R"(code-event:{"kind":"turn"})"}));
}

}  // namespace
}  // namespace velk::events
