/*
 * Checks how a node registers with the cloud and what it then builds on that registration, with a
 * stub playing the cloud. The fixture's tests make a Mesh from a fixed seed, call node_start with
 * the stub's login, and look at the state it stored or the requests the stub counted. Order
 * matters: build_endpoint and ticket_buyer use the relay and cloud key that node_start stored, so
 * a change at the stub has no effect until it runs again. The three MeshNode tests need no cloud.
 */
#include "mesh/node/node.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mesh/node/test_env.hpp"
#include "shared/digest.hpp"

namespace velk::mesh {
namespace {

using testkit::json_reply;

TEST_F(MeshCloudFixture, RegistrationSendsASignedDeviceRecord) {
  Mesh mesh(seed_of(3));
  stub_.with_mesh([](auto& m) { m.relay = "127.0.0.1:4433"; });
  auto registered = node_start(mesh, access());
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(*registered, (Registration{stub_.mesh_server_key(), "127.0.0.1:4433"}));
  EXPECT_EQ(registration(mesh), *registered);
  // The registration is tied to the cloud's address and to the login, the latter as a SHA-256 of
  // the token rather than the token itself. The repeat calls below depend on this text.
  EXPECT_EQ(mesh.registered_for, stub_.base_url() + "|" + shared::sha256_hex(stub_.account().token));

  // The stub accepted the node's signature; the keys go out in their fixed order.
  auto devices = stub_.requests_to("/api/mesh/device");
  ASSERT_EQ(devices.size(), 1u);
  // rfind with start 0 can match only at the front, so a result of 0 means "starts with": the
  // endpoint comes first, then the name.
  EXPECT_EQ(devices[0].body.rfind(R"({"endpoint":")" + mesh.node_id + R"(","name":)", 0), 0u) << devices[0].body;
  EXPECT_EQ(stub_.mesh().devices.size(), 1u);
  EXPECT_EQ(stub_.count("/api/me"), 0u) << "a usable whoami answer is the account";

  // The same login again asks nothing; another login registers anew.
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  EXPECT_EQ(stub_.count("/api/mesh/device"), 1u);
  // A new token changes the hash in registered_for, so the stored registration no longer fits and
  // the count goes from 1 to 2.
  stub_.with_account([](auto& a) { a.token = "tok-second-login"; });
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  EXPECT_EQ(stub_.count("/api/mesh/device"), 2u);
}

TEST_F(MeshCloudFixture, AccountIdComesFromWhoamiElseMe) {
  struct Case {
    std::string name;
    testkit::Reply whoami;
    nlohmann::json me;
    std::int64_t signed_id;  // the id the cloud checks the signature with
    bool me_asked;
    std::string error;
  };
  // An id counts only as a whole number that fits a signed 64-bit integer. 42.5 fails that, and so
  // does 18446744073709551615 (2^64 - 1), which would turn into -1 if it were simply cast; both
  // fall back to the 9 from /api/me. Text fails in either answer, hence no_user_id.
  const std::vector<Case> cases = {
      {"integer id", json_reply({{"id", 42}}), nlohmann::json::object(), 42, false, ""},
      {"negative id", json_reply({{"id", -7}}), nlohmann::json::object(), -7, false, ""},
      {"fractional id", json_reply({{"id", 42.5}}), {{"id", 9}}, 9, true, ""},
      {"id beyond 64 bits", json_reply({{"id", 18446744073709551615ull}}), {{"id", 9}}, 9, true, ""},
      {"no id", json_reply({{"user", "x"}}), {{"id", 11}}, 11, true, ""},
      {"whoami missing", json_reply({{"error", "not_found"}}, 404), {{"id", 12}}, 12, true, ""},
      {"no id anywhere", json_reply(nlohmann::json::object()), {{"email", "a@b"}}, 0, true, "no_user_id"},
      {"id as text", json_reply({{"id", "42"}}), {{"id", "42"}}, 0, true, "no_user_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub of its own for each case starts the request counts at zero, so the 0 and 1 expected
    // below belong to this case alone.
    testkit::CloudLinkStub stub;
    stub.serve_account();
    stub.serve_mesh();
    stub.on("GET", "/api/mesh/whoami", [reply = c.whoami](const testkit::RecordedRequest&) { return reply; });
    stub.with_account([&](auto& a) { a.me = c.me; });
    // The stub checks the signature against this id, so a successful registration also proves
    // which id the node signed, for example -7 rather than 7.
    stub.with_mesh([&](auto& m) { m.user_id = c.signed_id; });
    Mesh mesh(seed_of(4));
    auto registered = node_start(mesh, access_of(stub));
    EXPECT_EQ(stub.count("/api/me"), c.me_asked ? 1u : 0u);
    if (c.error.empty()) {
      EXPECT_TRUE(registered.has_value()) << registered.error();
    } else {
      ASSERT_FALSE(registered.has_value());
      EXPECT_EQ(registered.error(), c.error);
      // Without an account id there is nothing to sign, so the node must give up before it sends a
      // device record.
      EXPECT_EQ(stub.count("/api/mesh/device"), 0u);
    }
  }
}

TEST_F(MeshCloudFixture, AnswersWithoutAUsableKeyStoreNothing) {
  Mesh mesh(seed_of(5));
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  const auto first = registration(mesh);
  const std::string first_for = mesh.registered_for;

  struct Case {
    std::string name;
    testkit::Reply answer;
    std::string error;
  };
  const std::string key = stub_.mesh_server_key();
  // A usable key is exactly 64 hex digits. Dropping the first character gives 63, adding one gives
  // 65, and the row of z has the right length but the wrong alphabet. For refusals, the cloud's
  // own error text is passed on if there is one, else the status becomes the error, as in
  // http_500.
  const std::vector<Case> cases = {
      {"63 characters", json_reply({{"server_key", key.substr(1)}, {"relay", ""}}), "no_server_key"},
      {"65 characters", json_reply({{"server_key", key + "a"}, {"relay", ""}}), "no_server_key"},
      {"missing", json_reply({{"relay", ""}}), "no_server_key"},
      {"not a text", json_reply({{"server_key", 5}}), "no_server_key"},
      {"not hex", json_reply({{"server_key", std::string(64, 'z')}}), "no_server_key"},
      {"refused with a reason", json_reply({{"error", "device_limit"}}, 403), "device_limit"},
      {"refused without one", testkit::text_reply("nope", 500), "http_500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the device answer only now, after the first node_start has stored a good
    // registration that the failures could damage.
    stub_.on("POST", "/api/mesh/device", [reply = c.answer](const testkit::RecordedRequest&) { return reply; });
    // Each case needs a new token: with the earlier login node_start would be content with what it
    // has stored and would not ask for the bad answer.
    stub_.with_account([&](auto& a) { a.token = "tok-" + c.name; });
    auto registered = node_start(mesh, access());
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error(), c.error);
    EXPECT_EQ(registration(mesh), first) << "the earlier registration stays in use";
    EXPECT_EQ(mesh.registered_for, first_for);
  }
}

TEST_F(MeshCloudFixture, SigningOutForgetsTheServerKey) {
  Mesh mesh(seed_of(6));
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  clear_registration(mesh);
  EXPECT_FALSE(registration(mesh).has_value());
  // This must be emptied along with the key. If it stayed, the next node_start with the unchanged
  // token would match it and send nothing.
  EXPECT_TRUE(mesh.registered_for.empty());
  // Signing in again with the same login registers again rather than trusting a cache.
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  EXPECT_EQ(stub_.count("/api/mesh/device"), 2u);
}

TEST_F(MeshCloudFixture, TheEndpointFollowsTheRegisteredRelay) {
  NodeOptions options;
  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
  // unused.
  options.bind = "127.0.0.1:0";
  Mesh mesh(seed_of(7), options);
  auto first = build_endpoint(mesh);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->node_id(), mesh.node_id);
  auto again = build_endpoint(mesh);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first->get()) << "an unchanged relay keeps the endpoint";

  // The new relay reaches the mesh through node_start; build_endpoint then finds that it differs
  // from the one the current endpoint was built with.
  stub_.with_mesh([](auto& m) { m.relay = "127.0.0.1:9"; });
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  auto moved = build_endpoint(mesh);
  ASSERT_TRUE(moved.has_value());
  // first still owns the old endpoint, so the new one cannot land at the same address, and the old
  // one can still be asked whether it is closed.
  EXPECT_NE(moved->get(), first->get());
  EXPECT_TRUE((*first)->closed()) << "at most one endpoint is live";

  (*moved)->close();
  // The relay is unchanged here, so this shows that a closed endpoint is replaced rather than
  // handed out again.
  auto reopened = build_endpoint(mesh);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_NE(reopened->get(), moved->get());
  EXPECT_FALSE((*reopened)->closed());

  NodeOptions nowhere;
  nowhere.bind = "no address";
  Mesh unbindable(seed_of(8), nowhere);
  auto failed = build_endpoint(unbindable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().rfind("mesh endpoint: ", 0), 0u) << failed.error();
}

// A reservation in a connection's first flight vouches for its buyer only when the registered
// cloud key signed it for this host and it has not expired.
TEST_F(MeshCloudFixture, ATicketVouchesForTheBuyerOfAValidReservationForThisHost) {
  Mesh mesh(seed_of(6));
  const std::string buyer = quic::node_key_hex(quic::public_key_of(seed_of(7)));
  // Expiry in Unix seconds, ten minutes ahead. The expired case takes 1200 off, which puts it ten
  // minutes in the past.
  const std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      600;
  // Gives an empty ticket when the reservation cannot be read. An empty ticket does not vouch
  // either, so without the EXPECT a row that expects false could pass for the wrong reason.
  const auto ticket_of = [&](const nlohmann::json& reservation) {
    auto read = signed_reservation_from_value(reservation);
    EXPECT_TRUE(read) << reservation.dump();
    return read ? reservation_ticket(*read) : std::string();
  };
  const std::string valid = ticket_of(stub_.mesh_reservation("r1", buyer, mesh.node_id, "m", later));
  // The same ticket vouches in the first row below; the registration in between is what makes the
  // difference.
  EXPECT_FALSE(ticket_buyer(mesh, valid)) << "no cloud key registered yet";
  ASSERT_TRUE(node_start(mesh, access()).has_value());
  auto forged = stub_.mesh_reservation("r1", buyer, mesh.node_id, "m", later);
  // One token more keeps the reservation readable, so ticket_of accepts it, but the signature
  // still covers the old body.
  forged["body"]["tokens"] = forged["body"]["tokens"].get<std::int64_t>() + 1;
  struct Case {
    const char* name;
    std::string ticket;
    bool vouches;
  };
  const Case cases[] = {
      {"valid", valid, true},
      {"for another host", ticket_of(stub_.mesh_reservation("r2", buyer, std::string(64, 'a'), "m", later)), false},
      {"expired", ticket_of(stub_.mesh_reservation("r3", buyer, mesh.node_id, "m", later - 1200)), false},
      {"changed after signing", ticket_of(forged), false},
      {"not JSON", "reservation", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto vouched = ticket_buyer(mesh, c.ticket);
    EXPECT_EQ(vouched.has_value(), c.vouches) << c.name;
    if (vouched) {
      EXPECT_EQ(quic::node_key_hex(*vouched), buyer) << c.name;
    }
  }
}

TEST(MeshNode, TheBuyerKeepsTheLatestPurchasesNewestFirst) {
  Mesh mesh(seed_of(4));
  EXPECT_TRUE(mesh.buyer.recent_purchases().empty());
  // Five more than are kept: m0 to m4 must drop out, which leaves m5 as the oldest and the last
  // one made at the front.
  const std::size_t made = BuyerState::kRecentPurchases + 5;
  for (std::size_t i = 0; i < made; ++i)
    mesh.buyer.record_purchase({"m" + std::to_string(i), "h", static_cast<std::int64_t>(i), i, 2 * i, 1000 + std::int64_t(i)});
  auto kept = mesh.buyer.recent_purchases();
  ASSERT_EQ(kept.size(), BuyerState::kRecentPurchases);
  EXPECT_EQ(kept.front().model, "m" + std::to_string(made - 1));
  EXPECT_EQ(kept.back().model, "m5");
  // The numbers of each purchase rise with i, so newest first means strictly falling times.
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_GT(kept[i - 1].at, kept[i].at);
}

TEST(MeshNode, ConnectRefusesABadHostKey) {
  NodeOptions options;
  options.bind = "127.0.0.1:0";
  Mesh mesh(seed_of(9), options);
  Provider provider;
  // Not a node key. The check below fixes just the start of the error, so the detail after it may
  // change.
  provider.endpoint = "xyz";
  auto c = connect(mesh, provider);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().rfind("bad host key: ", 0), 0u) << c.error();
}

TEST(MeshNode, DeviceNameFromTheEnvironment) {
  struct Case {
    const char* computername;
    const char* hostname;
    std::optional<std::string> name;
  };
  // COMPUTERNAME wins over HOSTNAME, but a value that is unset or not valid UTF-8 is passed over
  // for the next. With neither set there is no name.
  const std::vector<Case> cases = {
      {"DESK", "box", "DESK"},
      {nullptr, "box", "box"},
      {"\xff\xfe", "box", "box"},  // not UTF-8
      {nullptr, nullptr, std::nullopt},
  };
  const char* saved_c = std::getenv("COMPUTERNAME");
  const char* saved_h = std::getenv("HOSTNAME");
  // Copied before the loop, because setenv and unsetenv may invalidate the pointers getenv
  // returned. nullopt keeps "was not set" apart from "was empty".
  const std::optional<std::string> keep_c = saved_c ? std::optional<std::string>(saved_c) : std::nullopt;
  const std::optional<std::string> keep_h = saved_h ? std::optional<std::string>(saved_h) : std::nullopt;
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("COMPUTERNAME", c.computername);
    set("HOSTNAME", c.hostname);
    // EXPECT rather than ASSERT: returning early would skip the restoring below and leave the
    // changed variables to later tests in this process.
    EXPECT_EQ(device_name(), c.name);
  }
  set("COMPUTERNAME", keep_c ? keep_c->c_str() : nullptr);
  set("HOSTNAME", keep_h ? keep_h->c_str() : nullptr);
}

}  // namespace
}  // namespace velk::mesh
