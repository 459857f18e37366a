// The render queue against a loopback stub of the cloud's queue: waiting with the position in the
// status, the granted slot with its keep-alive, release, cancelling and a failing queue.
#include "zorvo/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "i18n/i18n.hpp"
#include "testkit/stub_server.hpp"
#include "util/test_tempdir.hpp"

namespace velk::zorvo {
namespace {

using namespace std::chrono_literals;
using testkit::json_reply;

class RenderQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    positions_ = {2, 1, 0};
    stub_.on("POST", "/api/zorv/slot", [this](const testkit::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      std::uint32_t p = positions_.empty() ? 0 : positions_.front();
      if (!positions_.empty()) positions_.erase(positions_.begin());
      return json_reply({{"position", p}});
    });
    stub_.script("POST", "/api/zorv/release", json_reply(nlohmann::json::object()));
  }
  RenderWait wait(std::vector<std::string>& notes) {
    RenderWait w;
    w.queue = QueueConfig{stub_.base_url(), "secret-token", 20ms};
    w.poll = 5ms;
    w.show_waiting = [&notes](const std::string& note) { notes.push_back(note); };
    return w;
  }
  std::mutex mutex_;
  std::vector<std::uint32_t> positions_;
  testkit::StubServer stub_;
};

TEST_F(RenderQueue, WaitsShowsThePlaceAndReleases) {
  std::vector<std::string> notes;
  auto slot = wait_for_render_slot(wait(notes));
  ASSERT_EQ(slot.kind, RenderSlot::Kind::held);
  EXPECT_EQ(notes, (std::vector<std::string>{"Export is waiting, place 2", "Export is waiting, place 1"}));
  auto slots = stub_.requests_to("/api/zorv/slot");
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].header("authorization"), "Bearer secret-token");
  // The keep-alive renews the held slot until it is released.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (stub_.requests_to("/api/zorv/slot").size() >= 5) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }());
  EXPECT_TRUE(stub_.requests_to("/api/zorv/release").empty());
  slot.release();
  auto renewals = stub_.requests_to("/api/zorv/slot").size();
  ASSERT_EQ(stub_.requests_to("/api/zorv/release").size(), 1u);
  EXPECT_EQ(stub_.requests_to("/api/zorv/release")[0].header("authorization"), "Bearer secret-token");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(stub_.requests_to("/api/zorv/slot").size(), renewals);  // no renewal after the release
}

TEST_F(RenderQueue, CancelledWhileWaiting) {
  positions_ = {3, 3, 3, 3, 3, 3};
  std::vector<std::string> notes;
  auto w = wait(notes);
  std::atomic<int> looks{0};
  w.cancelled = [&] { return ++looks > 3; };
  auto slot = wait_for_render_slot(w);
  EXPECT_EQ(slot.kind, RenderSlot::Kind::cancelled);
  EXPECT_EQ(stub_.requests_to("/api/zorv/release").size(), 1u);
  i18n::set_current_language(i18n::Lang::de);
  EXPECT_EQ(waiting_note(3), "Export wartet, Platz 3");
  i18n::set_current_language(i18n::Lang::es);
  EXPECT_EQ(waiting_note(1), "Exportación en espera, puesto 1");
  i18n::set_current_language(i18n::Lang::en);
}

TEST_F(RenderQueue, NoQueueOrAFailingOne) {
  std::vector<std::string> notes;
  RenderWait none;
  EXPECT_EQ(wait_for_render_slot(none).kind, RenderSlot::Kind::no_queue);
  stub_.on("POST", "/api/zorv/slot", [](const testkit::RecordedRequest&) { return testkit::text_reply("down", 503); });
  EXPECT_EQ(wait_for_render_slot(wait(notes)).kind, RenderSlot::Kind::no_queue);
  EXPECT_TRUE(notes.empty());

  {
    util::testing::ScopedEnv queue("VELK_ZORV_QUEUE", stub_.base_url());
    util::testing::ScopedEnv token("VELK_HEADLESS_TOKEN", "t");
    auto config = queue_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->base, stub_.base_url());
    util::testing::ScopedEnv far("VELK_ZORV_QUEUE", "http://queue.example.org");
    EXPECT_FALSE(queue_config());  // the token never travels in the clear
  }
  util::testing::ScopedEnv queue("VELK_ZORV_QUEUE", stub_.base_url());
  EXPECT_FALSE(queue_config());  // no token
}

}  // namespace
}  // namespace velk::zorvo
