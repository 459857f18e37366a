// Two running programs on the compute mesh: ten chats of one buyer to one host at once (ten
// calls of the buyer's local API, each a mesh chat of its own) are all answered, over one
// connection to the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "process/mesh/local_api_client.hpp"
#include "process/mesh/mesh_pair_fixture.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class MeshManyChats : public testing::MeshPairProgram {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshPairProgram::SetUp());
    // Every question is answered with its own words, a moment after it came, so the chats overlap.
    ollama_.on("POST", "/api/chat", [](const testkit::RecordedRequest& request) {
      std::string question;
      const json body = request.json();
      for (const auto& m : body["messages"])
        if (m.value("role", "") == "user" && m["content"].is_string()) question = m["content"];
      auto reply = testkit::OllamaStub::ndjson_reply({line("Answer to " + question), last_line(10, 3)});
      reply.head_delay = 300ms;
      return reply;
    });
  }
  int api_port_ = 0;
};

// How many times the buyer's log says it reached a host.
std::size_t dials(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("erreicht: ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(MeshManyChats, TenChatsToOneHostAtOnceAreAllAnsweredOverOneConnection) {
  pid_t host_pid = -1;
  auto host = launch("host", &host_pid);
  ASSERT_TRUE(host);
  ASSERT_TRUE(start_host(*host, {{"mesh_slots", 8}})) << log_of("host");
  // The buyer's local API on a port of its own (the host keeps one of the system's choosing).
  api_port_ = testkit::free_port();
  env_.push_back("VELK_LOCAL_API_PORT=" + std::to_string(api_port_));
  pid_t buyer_pid = -1;
  auto buyer = launch("buyer", &buyer_pid);
  ASSERT_TRUE(buyer);
  ASSERT_TRUE(start_buyer(*buyer, {{"local_api", true}, {"model_source", "shared"}})) << log_of("buyer");
  const std::string token = invoke(*buyer, "get_local_api_token");

  constexpr int kChats = 10;
  std::vector<std::expected<std::string, std::string>> bodies(kChats);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kChats; ++i)
      callers.emplace_back(
          [&, i] { bodies[i] = testing::api_stream(api_port_, token, "Question " + std::to_string(i)); });
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int answered = 0;
  for (int i = 0; i < kChats; ++i) {
    ASSERT_TRUE(bodies[i].has_value()) << i << ": " << bodies[i].error() << log_of("buyer");
    EXPECT_EQ(testing::streamed_text(*bodies[i]), "Answer to Question " + std::to_string(i)) << *bodies[i];
    if (testing::streamed_text(*bodies[i]) == "Answer to Question " + std::to_string(i)) ++answered;
  }
  RecordProperty("all_answered_ms", static_cast<int>(took * 1000));
  std::cout << "[many chats] " << answered << " of " << kChats << " answered in " << took * 1000 << " ms over "
            << dials(log_of("buyer")) << " connection(s), " << stub_.mesh().reservations.size() << " reservation(s)\n";
  EXPECT_EQ(answered, kChats);
  // No more than one reservation per chat: the host frees a turn's place before the buyer may
  // open its next stream, so no chat is turned away "busy" and reserves again. A call that starts
  // after another has ended may take up that one's idle chat and its reservation (a loaded machine
  // starts the callers apart), so fewer are no fault.
  EXPECT_LE(stub_.mesh().reservations.size(), static_cast<std::size_t>(kChats)) << "more than one reservation per chat";
  EXPECT_EQ(dials(log_of("buyer")), 1u) << "the chats to one host did not share one connection";
}

}  // namespace
}  // namespace velk::app
