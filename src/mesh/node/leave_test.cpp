/*
 * Runs a host's leave and a buyer's exit against a stub cloud that records each request, so the
 * tests can count the requests and read their bodies. The leave is watched from three sides: the
 * log written by the bound links, the frames that arrive at the buyers' ends, and the requests at
 * the stub. Links have to be bound before host_leave runs, since it fetches them once at its
 * start. The buyer's exit is reached through shutdown, which runs it beside the host's leave on
 * detached threads.
 */
#include "mesh/node/leave.hpp"

#include <gtest/gtest.h>

#include <future>

#include "mesh/node/stream.hpp"
#include "mesh/node/test_env.hpp"
#include "mesh/quic/address.hpp"

namespace velk::mesh {
namespace {

using namespace std::chrono_literals;

// A host with buyers connected through the node's own endpoint and dialling.
struct HostWithBuyers {
  std::shared_ptr<Mesh> host = std::make_shared<Mesh>(seed_of(1), loopback());
  // Held by pointer because a Mesh can be neither copied nor moved.
  std::vector<std::unique_ptr<Mesh>> buyers;
  std::vector<quic::Connection> to_host;  // the buyers' ends
  std::vector<quic::Connection> at_host;  // the host's ends

  // Entry i of `to_host` and entry i of `at_host` are the two ends of one connection. The checks
  // are EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow.
  explicit HostWithBuyers(int count) {
    auto endpoint = build_endpoint(*host);
    EXPECT_TRUE(endpoint.has_value()) << endpoint.error();
    for (int i = 0; i < count; ++i) {
      // Each buyer needs a key of its own: with a count of 3 the seeds are 10, 11 and 12, apart
      // from the host's 1.
      buyers.push_back(std::make_unique<Mesh>(seed_of(static_cast<std::uint8_t>(10 + i)), loopback()));
      // Accepting runs on another thread because connect blocks this one until the dial has ended.
      auto accepted = std::async(std::launch::async, [e = *endpoint] { return e->accept(20s); });
      Provider provider;
      provider.endpoint = host->node_id;
      provider.addrs = {quic::format_socket_address((*endpoint)->local_address())};
      auto c = connect(*buyers.back(), provider);
      EXPECT_TRUE(c.has_value()) << c.error();
      to_host.push_back(*c);
      auto a = accepted.get();
      EXPECT_TRUE(a.has_value());
      at_host.push_back(*a);
    }
  }
};

// Links that log what the leave asked of the host, in order.
struct LoggedLinks {
  // Shared with the lambdas, so the log can be read here after the links were moved into a mesh.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  MeshLinks links(std::vector<quic::Connection> connections) const {
    MeshLinks l;
    auto c = calls;
    l.stop_accepting = [c] { c->push_back("stop_accepting"); };
    l.take_connections = [c, connections] {
      c->push_back("take_connections");
      return connections;
    };
    l.drop_chats = [c] { c->push_back("drop_chats"); };
    l.upload_receipts = [c] { c->push_back("upload_receipts"); };
    return l;
  }
};

class MeshLeave : public MeshCloudFixture {};

TEST_F(MeshLeave, HostSaysByeToEveryBuyerThenTellsTheCloud) {
  HostWithBuyers net(3);
  LoggedLinks logged;
  bind_links(*net.host, logged.links(net.at_host));
  ScriptedEnv env;
  env.sign_in(access());
  // Registers first, so that the last check has a registration to find after the leave.
  auto registered = node_start(*net.host, access());
  ASSERT_TRUE(registered.has_value()) << registered.error();

  host_leave(*net.host, env);

  EXPECT_EQ(*logged.calls,
            (std::vector<std::string>{"stop_accepting", "take_connections", "drop_chats", "upload_receipts"}));
  // host_leave has already closed its ends here; the "bye" is still readable because it waited for
  // each buyer to take it before closing.
  for (auto& connection : net.to_host) {
    auto stream = connection.accept_uni();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    FrameReader reader(*stream);
    auto bye = read_frame(reader);
    ASSERT_TRUE(bye.has_value()) << bye.error();
    // Two layers: the outer one holds a read error, the inner one is empty when the stream has
    // ended.
    ASSERT_TRUE(bye->has_value());
    EXPECT_TRUE(std::holds_alternative<msg::Bye>(**bye));
    auto end = read_frame(reader);
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_FALSE(end->has_value()) << "one frame, then the stream is finished";
  }
  auto told = stub_.requests_to("/api/mesh/leave");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].json(), (nlohmann::json{{"endpoint", net.host->node_id}}));
  EXPECT_EQ(told[0].header("authorization"), "Bearer " + access().token);
  EXPECT_EQ(registration(*net.host), registered.value()) << "the registration outlives a leave";
}

TEST_F(MeshLeave, SignedOutOrUnboundLeavesQuietly) {
  struct Case {
    const char* name;
    bool signed_in;
    bool bound;
    std::vector<std::string> calls;
    std::size_t leave_requests;
  };
  // The leave request depends on the login alone: an unbound host that is signed in still sends
  // one, while a signed-out host runs all four links and sends none.
  const std::vector<Case> cases = {
      {"signed out", false, true, {"stop_accepting", "take_connections", "drop_chats", "upload_receipts"}, 0},
      {"host not started", true, false, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub keeps its requests from case to case, so only the growth is compared.
    const auto before = stub_.requests_to("/api/mesh/leave").size();
    Mesh mesh(seed_of(3), loopback());
    LoggedLinks logged;
    if (c.bound) bind_links(mesh, logged.links({}));
    ScriptedEnv env;
    if (c.signed_in) env.sign_in(access());
    host_leave(mesh, env);
    EXPECT_EQ(*logged.calls, c.calls);
    EXPECT_EQ(stub_.requests_to("/api/mesh/leave").size() - before, c.leave_requests);
  }
}

TEST(MeshLinksUnbound, AnswerAsAHostThatHasNotStarted) {
  Mesh mesh(seed_of(4), loopback());
  const HostView view = host_view(mesh);
  EXPECT_FALSE(view.offering);
  EXPECT_EQ(view.reason, "");
  EXPECT_TRUE(view.models.empty());
  EXPECT_EQ(view.chats + view.answers + view.pending_receipts, 0u);
  EXPECT_EQ(view.earned, 0);
  EXPECT_FALSE(preparing(mesh).has_value());
  EXPECT_EQ(prices(mesh), nlohmann::json::array());

  MeshLinks bound;
  // nlohmann reads this list of one string-keyed pair as the object {"not": "a list"}, not as an
  // array, so prices() falls back to an empty array.
  bound.prices = [] { return nlohmann::json{{"not", "a list"}}; };
  bound.preparing = [] { return Preparing{"m:1", 40}; };
  bind_links(mesh, bound);
  EXPECT_EQ(prices(mesh), nlohmann::json::array()) << "a price list that is no list reads as none";
  ASSERT_TRUE(preparing(mesh).has_value());
  EXPECT_EQ(preparing(mesh)->percent, 40u);
}

BuyerChat chat_on(const std::string& reservation) {
  BuyerChat chat;
  chat.reservation.body.id = reservation;
  return chat;
}

TEST_F(MeshLeave, BuyerExitGivesBackEveryReservationWhileSignedIn) {
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in ? "signed in" : "signed out");
    const auto before = stub_.requests_to("/api/mesh/release").size();
    const auto left_before = stub_.requests_to("/api/mesh/leave").size();
    // A new mesh each round, because set_app keeps the first environment it is given and would
    // ignore the signed-out one.
    auto mesh = std::make_shared<Mesh>(seed_of(5), loopback());
    auto env = std::make_shared<ScriptedEnv>();
    if (signed_in) env->sign_in(access());
    // buyer_exit takes its login from here, whereas host_leave uses the environment passed to
    // shutdown; both need it.
    mesh->buyer.set_app(env);
    // The map sorts by key, so the releases go out as r-1 to r-5, the order expected below.
    for (const char* id : {"r-1", "r-2", "r-3", "r-4", "r-5"}) mesh->buyer.chats.emplace(std::string("chat-") + id, chat_on(id));

    // The long limit lets both halves finish, so their requests are at the stub when shutdown
    // returns.
    shutdown(mesh, env, 20s);

    // Holds when signed out too: the chats are swapped out before the login is looked at.
    EXPECT_TRUE(mesh->buyer.chats.empty());
    auto released = stub_.requests_to("/api/mesh/release");
    std::vector<std::string> ids;
    for (std::size_t i = before; i < released.size(); ++i) ids.push_back(released[i].json().value("reservation", ""));
    const std::vector<std::string> expected =
        signed_in ? std::vector<std::string>{"r-1", "r-2", "r-3", "r-4", "r-5"} : std::vector<std::string>{};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(stub_.requests_to("/api/mesh/leave").size() - left_before, signed_in ? 1u : 0u) << "the host leaves beside it";
  }
}

TEST(MeshShutdown, EndsAtItsLimitWhenTheCloudHangs) {
  // A cloud slower than the limit: the exit does not wait for it.
  testkit::CloudLinkStub stub;
  stub.on("POST", "/api/mesh/leave", [](const testkit::RecordedRequest&) {
    std::this_thread::sleep_for(1s);
    return testkit::json_reply({});
  });
  auto mesh = std::make_shared<Mesh>(seed_of(6), loopback());
  auto env = std::make_shared<ScriptedEnv>();
  env->sign_in(access_of(stub));
  const auto start = std::chrono::steady_clock::now();
  // The host's half is still waiting for its reply at 100 ms, so `left` has not reached 0 and the
  // wait ends by its limit.
  shutdown(mesh, env, 100ms);
  // 900 ms lies between the 100 ms limit and the stub's 1 s reply, so a shutdown that waited for
  // the cloud would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

}  // namespace
}  // namespace velk::mesh
