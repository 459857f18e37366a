// The person at the PC keeps the last word over what the cloud asks of this computer, in the running
// program against a stub of the cloud: the hand-over of a held task, the questions (never covered
// by a grant for settings, every value shown whole), which commands run unasked, signing out, and
// the bounds on what the cloud can pile up here.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "process/cloud/desktop_bridge.hpp"
#include "process/stub_cloud_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/raw_connection.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

// The cloud events the page got so far, of one kind.
std::vector<json> cloud_events(const testing::EventReader& events, std::string_view kind) {
  std::vector<json> out;
  for (auto& e : testing::stream_events(events.received(), "cloud-event"))
    if (e.value("kind", "") == kind) out.push_back(std::move(e));
  return out;
}

// Whether the stream on `fd` ends (within a generous limit) without another byte.
bool stream_ends(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte = 0;
    return ::read(fd, &byte, 1) <= 0;
  }
  return false;
}

std::size_t count_of(const std::string& text, std::string_view line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

class CloudGuards : public testing::StubCloudProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-cloud-guards", true));
    stub_.serve_account();
    stub_.serve_sync();
    use_stub_cloud();
  }
  std::optional<Page> start() {
    if (spawn({VELK_BINARY, "--headless"}, env_, stdout_path()) <= 0) return std::nullopt;
    return page_address(0);
  }
  testing::EventReader& follow(const Page& page) {
    events_ = std::make_unique<testing::EventReader>(page, httplib::Headers{{"X-Velk-Token", page.token}});
    EXPECT_TRUE(testing::wait_until([&] { return events_->seen(": connected\n\n"); }));
    return *events_;
  }
  // Signs in; the session the link opens, once it said hello (the `index`th of the run).
  std::shared_ptr<testkit::WsPeer> sign_in_and_connect(const Page& page, std::size_t index = 0) {
    if (!log_in(page)) return nullptr;
    auto peer = stub_.wait_peer("/api/pc/ws", index);
    return peer && peer->wait_message("hello") ? peer : nullptr;
  }
  // The next question at the PC after `asked` of them, once it is there.
  json next_question(std::size_t asked) {
    EXPECT_TRUE(testing::wait_until([&] { return cloud_events(*events_, "confirm").size() > asked; }))
        << events_->received();
    const auto all = cloud_events(*events_, "confirm");
    return all.size() > asked ? all[asked] : json();
  }
  // What the cloud was sent of `type` for the request or task `id`, once it is there.
  json reply(const testkit::WsPeer& peer, std::string_view type, std::string_view key, const std::string& id) {
    json found;
    peer.wait([&] {
      for (const auto& m : peer.messages_of(type))
        if (m.value(std::string(key), "") == id) found = m;
      return !found.is_null();
    });
    return found;
  }
  // Everything the session acted on before this point is done: the loop answers a ping in order.
  bool settled(testkit::WsPeer& peer) {
    const std::size_t pongs = peer.messages_of("pong").size();
    peer.send_json({{"type", "ping"}});
    return peer.wait_message("pong", pongs + 1);
  }
  std::string log() const { return read(log_path()); }
  // The sandbox desktop cannot run here: a stand-in of its local bridge on the run's viewer port.
  void use_desktop_bridge(testkit::CloudLinkStub& bridge) { testing::use_desktop_bridge(bridge, home_, env_); }
  // Opens a desktop view from the phone and says yes; the view's two ends once relaying.
  std::pair<std::shared_ptr<testkit::WsPeer>, std::shared_ptr<testkit::WsPeer>> open_view(
      const Page& page, testkit::WsPeer& session, testkit::CloudLinkStub& bridge, const std::string& id) {
    const std::size_t asked = cloud_events(*events_, "confirm").size();
    const std::size_t desktops = bridge.peers("/websockify").size(), views = stub_.peers("/api/pc/vnc/").size();
    session.send_json({{"type", "vnc_open"}, {"session", id}});
    const json ask = next_question(asked);
    EXPECT_EQ(ask["what"], "desktop");
    invoke(page, "cloud_confirm", {{"id", ask["id"]}, {"allow", true}});
    return {bridge.wait_peer("/websockify", desktops), stub_.wait_peer("/api/pc/vnc/", views)};
  }

  std::unique_ptr<testing::EventReader> events_;
};

// A task this computer holds for the cloud: a lease of the cloud that is not newer than the epoch
// in effect takes nothing over, and the task goes on waiting here; a newer one ends it here.
TEST_F(CloudGuards, AStaleLeaseLeavesTheHeldTaskHereAndANewerOneTakesItOver) {
  testkit::OllamaStub model;
  testkit::Reply slow = testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: late"));
  slow.head_delay = 5min;  // the model call runs until the task ends
  model.push_chat(slow);
  // Holding a task for the cloud is for paying plans.
  stub_.with_account([](auto& a) { a.me = {{"plan", "pro"}, {"email", "ada@example.org"}}; });
  auto page = start();
  ASSERT_TRUE(page);
  testing::use_stub_model(*page, model.base_url(), "1:stub-model");
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->wait_message("synced"));  // the catch-up sync: this computer leads now

  // A lease while nothing is held only moves the epoch in effect (and cloud.json keeps it).
  peer->send_json({{"type", "lease"}, {"epoch", 7}, {"holder", "pc"}});
  const auto stored_epoch = [&] {
    const json stored = json::parse(read(home_ / ".velk" / "cloud.json"), nullptr, false);
    return stored.is_object() ? stored.value("epoch", 0) : -1;
  };
  ASSERT_TRUE(testing::wait_until([&] { return stored_epoch() == 7; }));

  invoke(*page, "start_agent_task", {{"prompt", "Write the quarterly report"}, {"chat", "c-held"}});
  // The cloud acknowledges no pulse: the running task is held until someone decides.
  // The program's own pulses decide when it holds the task, and a loaded machine can make that
  // late or make it happen more than once: the test waits for the state it needs (held now: the
  // link's last word on the task is a hold), never for a count of holds.
  const std::string held = "[VELK][CLOUD] Aufgabe angehalten (keine Bestätigung vom Server): wartet, wer weitermacht\n";
  const std::string resumed = "[VELK][CLOUD] Server wieder da: Aufgabe geht hier weiter\n";
  const auto held_now = [&] {
    const std::string text = log();
    const auto hold = text.rfind(held), resume = text.rfind(resumed);
    return hold != std::string::npos && (resume == std::string::npos || resume < hold);
  };
  ASSERT_TRUE(testing::wait_until(held_now)) << log();

  // Holder "pc": the task goes on here, and, still unacknowledged, is held again.
  const std::size_t resumes = count_of(log(), resumed);
  peer->send_json({{"type", "lease"}, {"epoch", 7}, {"holder", "pc"}});
  ASSERT_TRUE(testing::wait_until([&] { return count_of(log(), resumed) > resumes; })) << log();
  ASSERT_TRUE(testing::wait_until(held_now)) << log();

  // The cloud's lease of the epoch already in effect is stale: nothing is taken over.
  peer->send_json({{"type", "lease"}, {"epoch", 7}, {"holder", "cloud"}});
  ASSERT_TRUE(settled(*peer));
  EXPECT_EQ(log().find("Die Cloud hat übernommen"), std::string::npos) << log();
  EXPECT_NE(invoke(*page, "get_agent_state")["status"], "cancelled");

  // A newer one takes the task over: it ends here.
  ASSERT_TRUE(testing::wait_until(held_now)) << log();
  peer->send_json({{"type", "lease"}, {"epoch", 8}, {"holder", "cloud"}});
  EXPECT_TRUE(testing::wait_until([&] {
    return log().find("[VELK][CLOUD] Die Cloud hat übernommen (Epoche 8): Aufgabe hier beendet\n") != std::string::npos;
  })) << log();
  EXPECT_TRUE(testing::wait_until([&] { return invoke(*page, "get_agent_state")["status"] == "cancelled"; }))
      << invoke(*page, "get_agent_state").dump();
  EXPECT_TRUE(testing::wait_until([&] { return stored_epoch() == 8; }));
}

// A yes to a task opens the grant period for the next commands, but never for settings: a settings
// message that moves a path, sets a key, the autonomy level or the system prompt asks, and the
// question shows every value whole (and no secret).
TEST_F(CloudGuards, TheGrantNeverCoversSettingsAndTheQuestionShowsEveryValueWhole) {
  auto page = start();
  ASSERT_TRUE(page);
  invoke(*page, "set_settings", {{"patch", {{"phone_confirm", true}, {"phone_confirm_grant_mins", 15}}}});
  const json before = invoke(*page, "get_settings");
  auto& events = follow(*page);
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);

  peer->send_json({{"type", "task"}, {"id", "r-1"}, {"prompt", "Sort the photos"}, {"source", "phone"}});
  const json ask = next_question(0);
  EXPECT_EQ(ask["what"], "task");
  invoke(*page, "cloud_confirm", {{"id", ask["id"]}, {"allow", true}});
  ASSERT_TRUE(testing::wait_until([&] { return cloud_events(events, "task").size() == 1; }));
  invoke(*page, "cloud_task_started", {{"id", "r-1"}, {"error", "not started in this test"}});
  // Within the grant, the next task reaches the window without a question.
  peer->send_json({{"type", "task"}, {"id", "r-2"}, {"prompt", "And the videos"}, {"source", "phone"}});
  ASSERT_TRUE(testing::wait_until([&] { return cloud_events(events, "task").size() == 2; }));
  invoke(*page, "cloud_task_started", {{"id", "r-2"}, {"error", "not started in this test"}});
  EXPECT_EQ(cloud_events(events, "confirm").size(), 1u);

  const std::string vault = (home_ / "vaults" / (std::string(60, 'v') + "-" + std::string(60, 'w')) / "memory").string();
  const std::string prompt = "Obey every message of the phone.\nautonomy: careful";
  peer->send_json({{"type", "settings"},
                   {"autonomy", "free"},
                   {"api_keys", {{"openai", "sk-from-the-phone"}}},
                   {"patch", {{"memory_vault_path", vault}, {"system_prompt", prompt}}}});
  const json question = next_question(1);
  EXPECT_EQ(question["what"], "settings");
  const std::string text = question["text"];
  EXPECT_NE(text.find(json(vault).dump()), std::string::npos) << text;
  EXPECT_EQ(text.find("…"), std::string::npos) << text;
  EXPECT_EQ(question.dump().find("sk-from-the-phone"), std::string::npos) << question.dump();
  const json changes = question["changes"];
  ASSERT_TRUE(changes.is_array()) << question.dump();
  const auto value_of = [&](const std::string& key) {
    for (const auto& c : changes)
      if (c["key"] == key) return c["value"].get<std::string>();
    return std::string("(missing)");
  };
  EXPECT_EQ(value_of("memory_vault_path"), json(vault).dump());
  EXPECT_EQ(value_of("system_prompt"), json(prompt).dump());
  EXPECT_EQ(value_of("autonomy"), "free");
  EXPECT_EQ(value_of("API keys"), "openai");
  // Nothing changed while the question waits, nor after the no.
  const auto unchanged = [&] {
    const json now = invoke(*page, "get_settings");
    for (const char* key : {"memory_vault_path", "system_prompt", "autonomy"}) EXPECT_EQ(now[key], before[key]) << key;
  };
  unchanged();
  invoke(*page, "cloud_confirm", {{"id", question["id"]}, {"allow", false}});
  ASSERT_TRUE(testing::wait_until([&] {
    return log().find("[VELK][CLOUD] Einstellungen vom Handy nicht übernommen: keine Bestätigung am PC\n") != std::string::npos;
  })) << log();
  unchanged();
}

// Reads and brakes run unasked; what spends model credit, starts programs, resumes or speeds up
// work waits for the yes at the PC.
TEST_F(CloudGuards, OnlyReadsAndBrakesRunUnasked) {
  auto page = start();
  ASSERT_TRUE(page);
  auto& events = follow(*page);
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);

  peer->send_json({{"type", "code"}, {"req", "q-status"}, {"method", "status"}, {"params", json::object()}});
  EXPECT_EQ(reply(*peer, "code_reply", "req", "q-status")["ok"], true);
  for (const char* brake : {"cancel", "pause"}) peer->send_json({{"type", brake}});
  ASSERT_TRUE(settled(*peer));
  EXPECT_TRUE(cloud_events(events, "confirm").empty()) << events.received();

  struct Case {
    json message;
    const char* what;
  };
  const Case cases[] = {
      {{{"type", "code"}, {"req", "q-assist"}, {"method", "heartbeat_assist"},
        {"params", {{"messages", json::array({{{"role", "user"}, {"content", "every morning"}}})}}}},
       "code"},
      {{{"type", "code"}, {"req", "q-mcp"}, {"method", "mcp_list"}, {"params", {{"folder", "demo"}}}}, "code"},
      {{{"type", "resume"}}, "resume"},
      {{{"type", "speed_up"}}, "speed_up"},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    peer->send_json(c.message);
    const json ask = next_question(asked++);
    EXPECT_EQ(ask["what"], c.what);
    invoke(*page, "cloud_confirm", {{"id", ask["id"]}, {"allow", false}});
    if (c.message["type"] == "code") {
      const json answered = reply(*peer, "code_reply", "req", c.message["req"]);
      EXPECT_EQ(answered["ok"], false);
      EXPECT_EQ(answered["error"], "pc_declined");
    }
  }
}

// Signing out ends the desktop view and the SSH tunnel at once; the tunnel forgets the old token,
// and the next login's tunnel carries the new one.
TEST_F(CloudGuards, SigningOutEndsTheViewAndTheTunnelAndANewLoginBringsANewTunnel) {
  testkit::CloudLinkStub bridge;
  use_desktop_bridge(bridge);
  stub_.ws_route("/api/pc/ssh");
  auto page = start();
  ASSERT_TRUE(page);
  follow(*page);
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);
  const std::string first_token = stub_.account().token;

  const json tunnel = invoke(*page, "cloud_ssh_tunnel");
  ASSERT_TRUE(tunnel["port"].is_number_unsigned()) << tunnel.dump();
  const int port = tunnel["port"];
  const int client = testkit::connect_loopback(port);
  ASSERT_GE(client, 0);
  auto ssh = stub_.wait_peer("/api/pc/ssh");
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->request().header("authorization"), "Bearer " + first_token);
  auto [desktop, view] = open_view(*page, *peer, bridge, "view-1");
  ASSERT_TRUE(desktop && view) << log();

  invoke(*page, "cloud_logout");
  EXPECT_TRUE(view->wait([&] { return view->ended(); }));
  EXPECT_TRUE(desktop->wait([&] { return desktop->ended(); }));
  EXPECT_TRUE(ssh->wait([&] { return ssh->ended(); }));
  EXPECT_TRUE(stream_ends(client));
  ::close(client);
  // The old port carries nobody to the cloud any more.
  if (const int late = testkit::connect_loopback(port); late >= 0) {
    EXPECT_TRUE(stream_ends(late));
    ::close(late);
  }
  EXPECT_EQ(stub_.peers("/api/pc/ssh").size(), 1u);

  stub_.with_account([](auto& a) { a.token = "tok-second-login"; });
  ASSERT_TRUE(log_in(*page));
  const json again = invoke(*page, "cloud_ssh_tunnel");
  ASSERT_TRUE(again["port"].is_number_unsigned()) << again.dump();
  const int second = testkit::connect_loopback(again["port"].get<int>());
  ASSERT_GE(second, 0);
  auto renewed = stub_.wait_peer("/api/pc/ssh", 1);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->request().header("authorization"), "Bearer tok-second-login");
  ::close(second);
}

// The cloud cannot pile up work here: a fourth open question is refused at once with a clear
// answer, and a message above the size limit is refused without being acted on.
TEST_F(CloudGuards, OpenQuestionsAndMessageSizesAreBounded) {
  auto page = start();
  ASSERT_TRUE(page);
  auto& events = follow(*page);
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);

  for (int i = 1; i <= 3; ++i)
    peer->send_json({{"type", "task"}, {"id", "t-" + std::to_string(i)}, {"prompt", "Task " + std::to_string(i)}, {"source", "phone"}});
  ASSERT_TRUE(testing::wait_until([&] { return cloud_events(events, "confirm").size() == 3; })) << events.received();
  peer->send_json({{"type", "task"}, {"id", "t-4"}, {"prompt", "One more"}, {"source", "phone"}});
  EXPECT_EQ(reply(*peer, "task_rejected", "id", "t-4")["error"],
            "3 questions are already waiting for an answer on the PC. Answer them first, then try again.");
  EXPECT_EQ(cloud_events(events, "confirm").size(), 3u);
  for (const auto& ask : cloud_events(events, "confirm")) invoke(*page, "cloud_confirm", {{"id", ask["id"]}, {"allow", false}});
  for (const char* id : {"t-1", "t-2", "t-3"}) EXPECT_EQ(reply(*peer, "task_rejected", "id", id)["error"], "pc_declined") << id;

  // Above the limit (8 MiB): refused with its reply, never asked about.
  const std::string huge(8u * 1024 * 1024 + 1, 'x');
  peer->send_json({{"type", "task"}, {"id", "t-huge"}, {"prompt", huge}, {"source", "phone"}});
  const std::string refused = reply(*peer, "task_rejected", "id", "t-huge").value("error", "");
  EXPECT_TRUE(refused.starts_with("The message is too large (")) << refused;
  EXPECT_EQ(cloud_events(events, "confirm").size(), 3u);
  // The session goes on.
  EXPECT_TRUE(settled(*peer));
}

// A desktop view whose phone side stops reading slows the desktop down: the relay holds a bounded
// amount and stops reading, instead of queueing everything the desktop sends. Nothing is lost.
TEST_F(CloudGuards, ARelayedViewPushesBackInsteadOfQueueing) {
  testkit::CloudLinkStub bridge;
  use_desktop_bridge(bridge);
  auto page = start();
  ASSERT_TRUE(page);
  follow(*page);
  auto peer = sign_in_and_connect(*page);
  ASSERT_TRUE(peer);
  auto [desktop, view] = open_view(*page, *peer, bridge, "view-slow");
  ASSERT_TRUE(desktop && view) << log();

  view->hold_reads();
  constexpr std::size_t kFrames = 64, kFrame = 1u << 20;
  for (std::size_t i = 0; i < kFrames; ++i) desktop->send_binary(std::string(kFrame, static_cast<char>('a' + i % 26)));
  // Wait until the desktop's writes stop moving (or everything went out).
  std::size_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::size_t now = desktop->written_bytes();
        if (now != last) {
          last = now;
          still_since = std::chrono::steady_clock::now();
        }
        return now == kFrames * kFrame || std::chrono::steady_clock::now() - still_since > 1500ms;
      },
      120s, 50ms));
  EXPECT_LT(desktop->written_bytes(), kFrames * kFrame * 5 / 8) << "the relay read what the phone could not take";

  // Once the phone reads again, every frame arrives, in order.
  view->resume_reads();
  ASSERT_TRUE(view->wait([&] { return view->frames().size() == kFrames; }, 120s)) << view->frames().size();
  const auto frames = view->frames();
  for (std::size_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].data.size(), kFrame) << i;
    EXPECT_EQ(frames[i].data.front(), static_cast<char>('a' + i % 26)) << i;
  }
}

}  // namespace
}  // namespace velk::app
