// Two running programs on the compute mesh, a buyer and a host that dies (SIGKILL) or stops
// (SIGSTOP) when its local model is asked, before the first piece of the answer: for a streamed
// and a whole answer of the local API, and for a turn of the window's chat, in English and German.
// The buyer notices within seconds, says the host stopped answering in the user's language,
// charges nothing, and neither reserves nor dials that host again; the chat's turn ends with the
// same words instead of waiting through retries. Each case has a host of its own (a new key);
// the cloud goes on listing the stopped host or drops it. The same table runs with a relay
// registered (the host listed with its relay or without one), streamed calls and the window's chat
// also after the answer's first piece reached the caller, whole calls after the host's model
// handed it the first piece. The piece the window showed is taken back, never kept beside the
// words or another host's answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <set>

#include "net/http_client.hpp"
#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using Clock = std::chrono::steady_clock;

constexpr const char* kGoneEn = "The host in the shared network stopped answering";
constexpr const char* kGoneDe = "Der Anbieter im geteilten Netz antwortet nicht mehr";
constexpr const char* kLiveAnswer = "The live host answers.";
constexpr const char* kPiece = "First piece of the answer.";

enum class Way { killed, stopped };
enum class Call { streamed, whole, chat };

struct Case {
  Way way;
  Call call;
  const char* language;
  bool still_listed;  // the cloud goes on listing the host after it stopped
  bool relay_announced = false;  // the host is listed with the relay it announced
  bool after_piece = false;      // the host stops once its first piece reached the caller (streamed) or
                                 // its model handed it to the host (whole)
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The answers the window was shown while a turn ran ("delta" events), in order.
std::vector<std::string> shown_answers(const testing::EventReader& events) {
  std::vector<std::string> out;
  for (const json& e : testing::stream_events(events.received(), "agent-event"))
    if (e.value("kind", "") == "delta" && e["data"]["answer"].is_string()) out.push_back(e["data"]["answer"]);
  return out;
}

std::string name_of(const Case& c) {
  return fmt::format("{} host, {} call, {}, {}{}{}", c.way == Way::killed ? "killed" : "stopped",
                     c.call == Call::streamed ? "streamed" : c.call == Call::whole ? "whole" : "chat",
                     c.language, c.still_listed ? "still listed" : "no longer listed",
                     c.relay_announced ? ", its relay listed" : "", c.after_piece ? ", after the first piece" : "");
}

class MeshHostStops : public testing::MeshPairProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshPairProgram::SetUp());
    // The host's model is asked and the host stops right there: not a piece of the answer leaves it.
    ollama_.on("POST", "/api/chat", [this](const testkit::RecordedRequest&) {
      std::function<void()> hook;
      std::function<void()> piece_hook;
      bool piece = false;
      bool answer = false;
      std::string piece_text = kPiece;
      {
        std::lock_guard lock(mutex_);
        hook = std::exchange(on_ask_, {});
        piece = std::exchange(first_piece_, false);
        if (piece) piece_hook = std::exchange(on_piece_, {});
        // The window's chat asks for its reply format: its answer comes after the marker.
        if (piece && std::exchange(marked_piece_, false))
          piece_text = fmt::format("Thought: I know this\nFinal Answer: {}", kPiece);
        answer = !hook && !piece && answer_others_;
      }
      if (hook) hook();
      // A live host's model, asked after the one that stopped, answers in full.
      if (answer) return testkit::OllamaStub::ndjson_reply({line(kLiveAnswer), last_line(20, 6)});
      auto reply = testkit::OllamaStub::ndjson_reply(piece ? std::vector<json>{line(piece_text)}
                                                           : std::vector<json>{});
      reply.stall = true;
      // A whole call shows its caller nothing before the end: the host stops once its model has
      // handed it the first piece.
      reply.after_first = std::move(piece_hook);
      return reply;
    });
  }

  // A new host program under `name`, sharing, announced and the one host the cloud lists.
  std::optional<std::pair<std::string, pid_t>> start_new_host(const std::string& name) {
    pid_t pid = -1;
    auto page = launch(name, &pid);
    if (!page) return std::nullopt;
    auto id = start_host(*page);
    if (!id) return std::nullopt;
    return std::pair{*id, pid};
  }

  // The local API's answer to one call, whole or streamed, as the client gets it.
  net::Response ask(int port, const std::string& token, const std::string& prompt, bool stream) {
    json body = {{"model", "mesh:" + kModel}, {"stream", stream},
                 {"messages", json::array({{{"role", "user"}, {"content", prompt}}})}};
    auto answer = net::fetch(testing::api_request(port, token, body), testing::api_limits());
    if (!answer) {
      net::Response failed;
      failed.body = "no answer: " + answer.error().message;
      return failed;
    }
    return std::move(*answer);
  }


  // The cloud's registration gives every node a relay, as the real cloud's does.
  void register_a_relay() {
    stub_.serve_mesh_relay();
    relay_ = "ws://127.0.0.1:" + std::to_string(stub_.port()) + "/api/mesh/relay";
    stub_.with_mesh([&](auto& a) { a.relay = relay_; });
  }

  // One turn of the window's chat on the buyer, sent as the window sends it, until it ends. With
  // `stop_on_piece`, the host stops once the window showed the answer's first piece; without it,
  // the model's ask stops it.
  struct ChatTurn {
    bool ended = false;
    json state;
    std::vector<std::string> shown;  // the answers the window showed meanwhile
  };
  ChatTurn chat_turn(const Page& buyer, const std::string& chat, const std::string& prompt,
                     const std::function<void()>& stop_on_piece) {
    ChatTurn turn;
    EventReader events(buyer, {{"X-Velk-Token", buyer.token}});
    EXPECT_TRUE(wait_until([&] { return events.seen(": connected\n\n"); }, 60s));
    const json started =
        invoke(buyer, "start_agent_task", {{"prompt", prompt}, {"chat", chat}, {"history", json::array()}});
    EXPECT_TRUE(started.is_null()) << started.dump();
    if (!started.is_null()) return turn;
    bool stopped = !stop_on_piece;
    const auto piece_shown = [](const std::string& a) { return a.find(kPiece) != std::string::npos; };
    // Generous beyond the promise (10 s), so that the numbers print on a slow machine too.
    turn.ended = wait_until(
        [&] {
          if (!stopped) {
            const auto shown = shown_answers(events);
            if (std::any_of(shown.begin(), shown.end(), piece_shown)) {
              stopped = true;
              stop_on_piece();
            }
          }
          turn.state = invoke(buyer, "get_agent_state");
          const json& status = turn.state["status"];
          return turn.state["chat"] == chat && (status == "completed" || status == "failed" || status == "error");
        },
        120s, 50ms);
    turn.shown = shown_answers(events);
    events.stop();
    return turn;
  }

  // A turn whose host stopped after the window showed its first piece: the piece was shown, then
  // taken back, and is never kept beside what the turn ends with (`ending`, said once).
  static void expect_piece_taken_back(const ChatTurn& turn, const std::string& ending) {
    const auto has_piece = [](const std::string& a) { return a.find(kPiece) != std::string::npos; };
    const std::string answer = turn.state.value("answer", "");
    EXPECT_EQ(count_of(answer, ending), 1u) << answer;
    EXPECT_FALSE(has_piece(answer)) << answer;
    for (const auto& shown : turn.shown) {
      EXPECT_LE(count_of(shown, ending), 1u) << shown;
      EXPECT_FALSE(has_piece(shown) && shown.find(ending) != std::string::npos) << shown;
    }
    const auto last_piece = std::find_if(turn.shown.rbegin(), turn.shown.rend(), has_piece);
    ASSERT_TRUE(last_piece != turn.shown.rend()) << json(turn.shown).dump();
    // Taken back: the window's last look at the piece is followed by an empty answer.
    EXPECT_TRUE(std::any_of(turn.shown.rbegin(), last_piece, [](const std::string& a) { return a.empty(); }))
        << json(turn.shown).dump();
  }

  void run(const std::vector<Case>& cases);

  std::mutex mutex_;
  std::function<void()> on_ask_;
  std::function<void()> on_piece_;  // runs once the next answer's one piece went to the host
  bool first_piece_ = false;  // the next answer sends one piece before it stalls
  bool marked_piece_ = false;  // that piece in the chat's reply format
  bool answer_others_ = false;  // an ask with no stop to make is answered in full
  std::string relay_;
};

TEST_F(MeshHostStops, AHostThatDiesOrStopsBeforeItsFirstPieceIsNamedAtOnceAndPaidNothing) {
  run({
      {Way::killed, Call::streamed, "en", true},  {Way::stopped, Call::whole, "de", true},
      {Way::killed, Call::whole, "de", false},    {Way::stopped, Call::streamed, "en", false},
      {Way::killed, Call::chat, "de", true},      {Way::stopped, Call::chat, "en", false},
  });
}

// The same with a relay registered, as real users have it: a host whose direct path falls silent
// gets one short look through the relay it announced, and one that announced none gets none.
TEST_F(MeshHostStops, WithARelayRegisteredAHostThatDiesOrStopsIsNamedAtOnceAndPaidNothing) {
  register_a_relay();
  run({
      {Way::killed, Call::streamed, "en", true, true},   {Way::stopped, Call::whole, "de", true, true},
      {Way::killed, Call::whole, "de", false, true},     {Way::stopped, Call::streamed, "en", false, false},
      {Way::killed, Call::whole, "en", true, false},     {Way::stopped, Call::streamed, "de", true, true},
      {Way::killed, Call::chat, "de", true, true},       {Way::stopped, Call::chat, "en", false, true},
      {Way::stopped, Call::chat, "de", true, false},
      {Way::killed, Call::streamed, "de", true, true, true},  {Way::stopped, Call::streamed, "en", false, true, true},
      {Way::stopped, Call::streamed, "de", true, false, true},
      {Way::killed, Call::whole, "en", true, true, true},     {Way::stopped, Call::whole, "de", false, true, true},
      {Way::stopped, Call::whole, "en", true, false, true},   {Way::killed, Call::whole, "de", false, false, true},
      {Way::killed, Call::chat, "en", true, true, true},      {Way::stopped, Call::chat, "de", false, true, true},
      {Way::stopped, Call::chat, "en", true, false, true},    {Way::killed, Call::chat, "de", false, false, true},
  });
}

// With a relay registered and a second host alive, the window's chat whose host dies or stops
// before or after its first piece moves to the live host: the turn is answered there within
// seconds, in place of the piece the window showed, the stopped host reserved once and given back,
// nothing bought from it, its words never shown.
TEST_F(MeshHostStops, WithARelayRegisteredTheChatMovesToAnotherLiveHost) {
  register_a_relay();
  {
    std::lock_guard lock(mutex_);
    answer_others_ = true;
  }
  auto live = start_new_host("live");
  ASSERT_TRUE(live) << log_of("live");
  const json live_listing = [&] {
    json listing = stub_.mesh().providers[kModel][0];
    listing["relay"] = relay_;
    return listing;
  }();
  int api_port = 0;
  pid_t buyer_pid = -1;
  auto opened = start_buyer_with_api(api_port, &buyer_pid);
  ASSERT_TRUE(opened) << log_of("buyer");
  const Page& buyer = opened->first;
  invoke(buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});

  struct Row {
    Way way;
    const char* language;
    bool after_piece = false;  // the host stops once the window showed its first piece
    bool native_tools = false;  // on, as a new user has it: the plain piece shows as it comes
  };
  int n = 0;
  for (const Row& row : {Row{Way::killed, "de"}, Row{Way::stopped, "en"}, Row{Way::killed, "en", true},
                         Row{Way::stopped, "de", true}, Row{Way::stopped, "en", true, true}}) {
    ++n;
    const std::string row_name = fmt::format("{} host, {}{}{}", row.way == Way::killed ? "killed" : "stopped",
                                             row.language, row.after_piece ? ", after the first piece" : "",
                                             row.native_tools ? ", native tools" : "");
    SCOPED_TRACE(row_name);
    auto host = start_new_host("host-" + std::to_string(n));
    ASSERT_TRUE(host) << log_of("host-" + std::to_string(n));
    const auto [host_id, host_pid] = *host;
    // The host that stops is listed first, with its relay; the live host after it.
    stub_.with_mesh([&](auto& a) {
      a.providers[kModel][0]["relay"] = relay_;
      a.providers[kModel].push_back(live_listing);
    });
    invoke(buyer, "set_settings", {{"patch", {{"language", row.language}, {"native_tools", row.native_tools}}}});
    std::atomic<bool> hit{false};
    Clock::time_point stopped_at{};
    const auto stop_host = [&, pid = host_pid, way = row.way] {
      stopped_at = Clock::now();
      hit = ::kill(pid, way == Way::killed ? SIGKILL : SIGSTOP) == 0;
      if (way == Way::killed) ::waitpid(pid, nullptr, 0);
    };
    {
      std::lock_guard lock(mutex_);
      if (row.after_piece) {
        first_piece_ = true;
        marked_piece_ = !row.native_tools;
      }
      else on_ask_ = stop_host;
    }
    const std::string chat = "c-moves-" + std::to_string(n);
    const ChatTurn turn = chat_turn(buyer, chat, "Tell me about move " + std::to_string(n),
                                    row.after_piece ? std::function<void()>(stop_host) : nullptr);
    const json& state = turn.state;
    ASSERT_TRUE(hit) << "the stopping host's model was never asked, or its piece never shown: "
                     << json(turn.shown).dump() << log_of("buyer");
    const double after_s = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    ASSERT_TRUE(turn.ended) << state.dump() << log_of("buyer");
    std::cout << fmt::format("[chat moves] {}: the turn ended {:.2f} s after the host stopped: {} {}\n", row_name,
                             after_s, state.value("status", ""), state.value("answer", "").substr(0, 200));
    RecordProperty(fmt::format("move_{}_ms", n), static_cast<int>(after_s * 1000));
    EXPECT_EQ(state["status"], "completed") << state.dump() << log_of("buyer");
    EXPECT_NE(state.value("answer", "").find(kLiveAnswer), std::string::npos) << state.dump();
    EXPECT_LE(after_s, 10.0) << state.dump();
    if (row.after_piece) expect_piece_taken_back(turn, kLiveAnswer);
    // Only the live host's answer was bought.
    for (const auto& purchase : invoke(buyer, "mesh_status")["purchases"])
      EXPECT_NE(purchase["host"], host_id) << purchase.dump();
    std::vector<std::string> reserved;
    for (const auto& r : stub_.mesh().reservations)
      if (r["body"]["host"] == host_id) reserved.push_back(r["body"]["id"]);
    ASSERT_EQ(reserved.size(), 1u) << log_of("buyer");
    EXPECT_TRUE(testing::wait_until([&] {
      const auto released = stub_.mesh().released;
      return std::find(released.begin(), released.end(), reserved[0]) != released.end();
    })) << log_of("buyer");
    if (row.way == Way::stopped) {
      ::kill(host_pid, SIGKILL);
      ::waitpid(host_pid, nullptr, 0);
    }
  }
}

void MeshHostStops::run(const std::vector<Case>& cases) {
  auto first = start_new_host("host-0");
  ASSERT_TRUE(first) << log_of("host-0");
  int api_port = 0;
  pid_t buyer_pid = -1;
  auto opened = start_buyer_with_api(api_port, &buyer_pid);
  ASSERT_TRUE(opened) << log_of("buyer");
  const auto& [page, token] = *opened;
  const Page* buyer = &page;
  invoke(*buyer, "set_chat_choice", {{"model", "3:mesh:" + kModel}, {"effort", "medium"}});

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c));
    auto host = n == 0 ? first : start_new_host("host-" + std::to_string(n));
    ASSERT_TRUE(host) << log_of("host-" + std::to_string(n));
    const auto [host_id, host_pid] = *host;
    ++n;
    if (c.relay_announced) stub_.with_mesh([&](auto& a) { a.providers[kModel][0]["relay"] = relay_; });
    invoke(*buyer, "set_settings", {{"patch", {{"language", c.language}}}});
    std::atomic<bool> hit{false};
    Clock::time_point stopped_at{};
    const auto stop_host = [&, pid = host_pid] {
      stopped_at = Clock::now();
      hit = ::kill(pid, c.way == Way::killed ? SIGKILL : SIGSTOP) == 0;
      if (c.way == Way::killed) ::waitpid(pid, nullptr, 0);
      if (!c.still_listed) stub_.with_mesh([&](auto& a) { a.providers[kModel].clear(); });
    };
    {
      std::lock_guard lock(mutex_);
      if (c.after_piece) {
        first_piece_ = true;
        marked_piece_ = c.call == Call::chat;
        // A streamed call and the window's chat stop the host once the caller saw the piece.
        if (c.call == Call::whole) on_piece_ = stop_host;
      } else {
        on_ask_ = stop_host;
      }
    }
    const std::string prompt = "Tell me about case " + std::to_string(n);
    std::string said;
    double after_s = -1;
    const auto report = [&] {
      std::cout << fmt::format("[host stops] {}: answered {:.2f} s after the host stopped: {}\n", name_of(c), after_s,
                               said.substr(0, 300));
      RecordProperty(fmt::format("case_{}_ms", n), static_cast<int>(after_s * 1000));
    };
    if (c.call == Call::chat) {
      const std::string chat = "c-stops-" + std::to_string(n);
      const ChatTurn turn = chat_turn(*buyer, chat, prompt, c.after_piece ? std::function<void()>(stop_host) : nullptr);
      const json& state = turn.state;
      ASSERT_TRUE(hit) << "the host's model was never asked, or its piece never shown: " << json(turn.shown).dump()
                       << log_of("buyer");
      after_s = std::chrono::duration<double>(Clock::now() - stopped_at).count();
      ASSERT_TRUE(turn.ended) << state.dump() << log_of("buyer");
      EXPECT_EQ(state["status"], "failed") << state.dump();
      said = state.value("answer", "");
      report();
      EXPECT_LE(after_s, 10.0) << state.dump() << invoke(*buyer, "get_agent_steps").dump();
      if (c.after_piece) expect_piece_taken_back(turn, std::string(c.language) == "de" ? kGoneDe : kGoneEn);
    } else {
      if (c.after_piece && c.call == Call::streamed) {
        // The answer has begun: the stream ends with the error, after the piece it showed.
        bool stopped = false;
        auto body = testing::api_stream(api_port, token, prompt, [&](const std::string& so_far) {
          if (stopped || testing::streamed_text(so_far).find("First piece") == std::string::npos) return;
          stopped = true;
          stop_host();
        });
        ASSERT_TRUE(body) << body.error() << log_of("buyer");
        ASSERT_TRUE(hit) << "the first piece never came: " << *body << log_of("buyer");
        after_s = std::chrono::duration<double>(Clock::now() - stopped_at).count();
        said = *body;
        report();
      } else {
        const net::Response answer = ask(api_port, token, prompt, c.call == Call::streamed);
        ASSERT_TRUE(hit) << "the host's model was never asked: " << answer.body << log_of("buyer");
        after_s = std::chrono::duration<double>(Clock::now() - stopped_at).count();
        said = answer.body;
        report();
        EXPECT_EQ(answer.status, 502) << answer.body;
      }
      EXPECT_LE(after_s, 5.0) << said;
      // A client asks again at once on a 502: the same words, without a dial of the stopped host.
      const auto again_at = Clock::now();
      const net::Response again = ask(api_port, token, prompt, c.call == Call::streamed);
      const double again_s = std::chrono::duration<double>(Clock::now() - again_at).count();
      std::cout << fmt::format("[host stops] {}: asked again, answered in {:.2f} s: {}\n", name_of(c), again_s,
                               again.body.substr(0, 200));
      EXPECT_EQ(again.status, 502) << again.body;
      EXPECT_LE(again_s, 5.0) << again.body;
      EXPECT_NE(again.body.find(std::string(c.language) == "de" ? kGoneDe : kGoneEn), std::string::npos) << again.body;
    }
    EXPECT_NE(said.find(std::string(c.language) == "de" ? kGoneDe : kGoneEn), std::string::npos) << said;
    EXPECT_EQ(said.find(std::string(c.language) == "de" ? "Welche Modelle" : "Which models"), std::string::npos)
        << said;
    // Reserved once and given back; no other dial went to it (a second dial would reserve again).
    std::vector<std::string> reserved;
    for (const auto& r : stub_.mesh().reservations)
      if (r["body"]["host"] == host_id) reserved.push_back(r["body"]["id"]);
    ASSERT_EQ(reserved.size(), 1u) << log_of("buyer");
    EXPECT_TRUE(testing::wait_until([&] {
      const auto released = stub_.mesh().released;
      return std::find(released.begin(), released.end(), reserved[0]) != released.end();
    })) << log_of("buyer");
    EXPECT_EQ(log_of("buyer").find("Anbieter nicht erreichbar"), std::string::npos) << log_of("buyer");
    // A stopped host ends here rather than at the test's end, so no host outlives its case.
    if (c.way == Way::stopped) {
      ::kill(host_pid, SIGKILL);
      ::waitpid(host_pid, nullptr, 0);
    }
  }
  // Nothing was charged for any of them.
  for (const auto& upload : stub_.requests_to("/api/mesh/receipts")) {
    const json body = upload.json();
    EXPECT_NE(body.value("role", ""), "buyer") << body.dump();
  }
  const json status = invoke(*buyer, "mesh_status");
  EXPECT_EQ(status["spent"].get<double>(), 0.0) << status.dump();
  EXPECT_TRUE(status["purchases"].empty()) << status.dump();
}

}  // namespace
}  // namespace velk::app
