/*
 * Drives the login watch, the idle sweep and the receipt upload against a stub cloud. Most tests
 * call a single pass directly and hand it the time, so limits of 300 s and 600 s are checked
 * without waiting. Signing the scripted environment in or out decides whether a pass has cloud
 * access, and the stub's recorded requests show what was sent. The last test starts the real
 * background tasks and has to stop them before it ends.
 */
#include "mesh/node/tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mesh/node/test_env.hpp"
#include "util/tasks.hpp"

namespace velk::mesh {
namespace {

using namespace std::chrono_literals;

// Fills in what the sweep works with: last_used decides whether the chat goes, the reservation id
// is sent in the release request, and the host is passed on when the connection is let go.
BuyerChat chat_used_at(Clock::time_point when, std::string reservation) {
  BuyerChat chat;
  chat.host = std::string(64, 'a');
  chat.reservation.body.id = std::move(reservation);
  chat.last_used = when;
  return chat;
}

TEST_F(MeshCloudFixture, IdleSweepReleasesOnlyChatsUnusedLongEnough) {
  auto mesh = std::make_shared<Mesh>(seed_of(10));
  auto env = std::make_shared<ScriptedEnv>();
  env->sign_in(access());
  ASSERT_TRUE(mesh->buyer.set_app(env));
  EXPECT_FALSE(mesh->buyer.set_app(std::make_shared<ScriptedEnv>())) << "the link is set once";

  const auto now = Clock::now();
  // This second owner raises the lock's use count to 2. The sweep erases a removed chat's lock
  // only at a count of 1, so "older" loses its chat but keeps its lock.
  auto held = std::make_shared<std::mutex>();
  {
    // Held only for this block, because the sweep below takes the same two mutexes on this thread.
    std::scoped_lock lock(mesh->buyer.chats_lock, mesh->buyer.chat_locks_lock);
    mesh->buyer.chats["fresh"] = chat_used_at(now - 599s, "r-fresh");
    // Exactly at the limit: the sweep compares with >=, so 600 s is idle while the 599 s of
    // "fresh" is not.
    mesh->buyer.chats["stale"] = chat_used_at(now - 600s, "r-stale");
    mesh->buyer.chats["older"] = chat_used_at(now - 3600s, "r-older");
    // A long answer under way: its last receipt is old, but the chat is in use.
    mesh->buyer.chats["answering"] = chat_used_at(now - 3600s, "r-answering");
    mesh->buyer.chats["answering"].turns = 1;
    mesh->buyer.chat_locks["fresh"] = std::make_shared<std::mutex>();
    mesh->buyer.chat_locks["stale"] = std::make_shared<std::mutex>();
    mesh->buyer.chat_locks["older"] = held;  // someone is still in a call on it
    // A lock without a chat and without another holder, left for the sweep to clear away.
    mesh->buyer.chat_locks["gone"] = std::make_shared<std::mutex>();
  }
  stub_.on("POST", "/api/mesh/release", [](const testkit::RecordedRequest&) { return testkit::json_reply({}); });
  buyer::idle_sweep_once(*mesh, now, 600s);

  EXPECT_EQ(mesh->buyer.chats.size(), 2u);
  EXPECT_TRUE(mesh->buyer.chats.contains("fresh"));
  EXPECT_TRUE(mesh->buyer.chats.contains("answering"));
  std::set<std::string> kept;
  for (const auto& [id, lock] : mesh->buyer.chat_locks) kept.insert(id);
  EXPECT_EQ(kept, (std::set<std::string>{"fresh", "older"}));

  auto released = stub_.requests_to("/api/mesh/release");
  ASSERT_EQ(released.size(), 2u);
  // Releases follow the order of the chat ids, not of their age: "older" sorts before "stale".
  EXPECT_EQ(released[0].json(), nlohmann::json({{"reservation", "r-older"}}));
  EXPECT_EQ(released[1].json(), nlohmann::json({{"reservation", "r-stale"}}));
  EXPECT_EQ(released[0].header("authorization"), "Bearer " + stub_.account().token);

  // Signed out, an idle chat is only dropped; the answer's chat goes once its turn is over.
  env->sign_out();
  // By now "fresh" has been unused for 1,199 s and goes, while the running turn still keeps
  // "answering".
  buyer::idle_sweep_once(*mesh, now + 600s, 600s);
  EXPECT_EQ(mesh->buyer.chats.size(), 1u);
  EXPECT_TRUE(mesh->buyer.chats.contains("answering"));
  mesh->buyer.chats["answering"].turns = 0;
  buyer::idle_sweep_once(*mesh, now + 600s, 600s);
  EXPECT_TRUE(mesh->buyer.chats.empty());
  // Still the two from the first sweep, since the chats dropped while signed out sent no request.
  EXPECT_EQ(stub_.count("/api/mesh/release"), 2u);
}

TEST_F(MeshCloudFixture, ReceiptsGoBackWhenTheUploadFails) {
  Mesh mesh(seed_of(11));
  auto env = std::make_shared<ScriptedEnv>();
  ASSERT_TRUE(mesh.buyer.set_app(env));
  SignedReceipt receipt;
  receipt.receipt.reservation = "r1";
  receipt.receipt.seq = 3;
  mesh.buyer.receipts = {receipt};

  // Without a login the receipts are taken from the list and put back before any request is made.
  buyer::upload_receipts(mesh.buyer);  // signed out
  EXPECT_EQ(mesh.buyer.receipts.size(), 1u);

  env->sign_in(access());
  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "busy"}}, 503);
  });
  // A 503 reply counts as a failed upload, so the receipt returns to the list for the next
  // attempt.
  buyer::upload_receipts(mesh.buyer);
  EXPECT_EQ(mesh.buyer.receipts.size(), 1u);

  stub_.on("POST", "/api/mesh/receipts", [](const testkit::RecordedRequest&) { return testkit::json_reply({}); });
  buyer::upload_receipts(mesh.buyer);
  EXPECT_TRUE(mesh.buyer.receipts.empty());
  // The refused upload was recorded as well, so the last request is the one that succeeded.
  auto sent = stub_.requests_to("/api/mesh/receipts").back().json();
  EXPECT_EQ(sent["role"], "buyer");
  ASSERT_EQ(sent["receipts"].size(), 1u);
  EXPECT_EQ(sent["receipts"][0]["receipt"]["reservation"], "r1");
}

TEST_F(MeshCloudFixture, FollowingTheLogin) {
  Mesh mesh(seed_of(12));
  ScriptedEnv env;
  LoginWatch watch;
  const auto t0 = Clock::now();
  const auto retry = 300s;

  env.sign_in(access());
  follow_login(mesh, env, watch, t0, retry);
  EXPECT_EQ(stub_.count("/api/mesh/device"), 0u) << "neither buying nor sharing: nothing registers";

  env.change([](auto& s) { s.mesh_use = true; });
  follow_login(mesh, env, watch, t0, retry);
  EXPECT_EQ(registration(mesh), (Registration{stub_.mesh_server_key(), ""}));
  follow_login(mesh, env, watch, t0, retry);
  EXPECT_EQ(stub_.count("/api/mesh/device"), 1u) << "a registered login is not registered again";

  env.sign_out();
  follow_login(mesh, env, watch, t0, retry);
  EXPECT_FALSE(registration(mesh).has_value()) << "signing out forgets the server key";

  // Another login whose registration fails: tried again only after the pause.
  stub_.with_account([](auto& a) { a.token = "tok-other"; });
  stub_.on("POST", "/api/mesh/device", [](const testkit::RecordedRequest&) {
    return testkit::json_reply({{"error", "maintenance"}}, 503);
  });
  env.sign_in(access());
  follow_login(mesh, env, watch, t0, retry);
  follow_login(mesh, env, watch, t0 + 299s, retry);
  // One request from the first login and one failure at t0. The look at t0 + 299 s is still inside
  // the 300 s pause and sends nothing.
  EXPECT_EQ(stub_.count("/api/mesh/device"), 2u);
  EXPECT_FALSE(registration(mesh).has_value());
  stub_.serve_mesh();
  // The pause counts from the failure at t0 and ends at exactly 300 s, because only a shorter time
  // holds the retry back.
  follow_login(mesh, env, watch, t0 + 300s, retry);
  EXPECT_EQ(stub_.count("/api/mesh/device"), 3u);
  EXPECT_TRUE(registration(mesh).has_value());
}

TEST_F(MeshCloudFixture, TheNodeTaskRegistersAfterSignIn) {
  auto mesh = std::make_shared<Mesh>(seed_of(13));
  auto env = std::make_shared<ScriptedEnv>();
  // Sharing alone is enough to register; buying does not have to be on.
  env->change([](auto& s) { s.mesh_offer = true; });
  NodeTaskOptions options;
  options.login_check = 20ms;
  start_node_task(mesh, env, options);
  EXPECT_EQ(mesh->buyer.app(), env);
  // The tasks started while signed out, so the registration has to come from a later look at the
  // login.
  env->sign_in(access());
  // Both waiting loops share this one deadline, so together they take about 20 s at most.
  const auto deadline = Clock::now() + 20s;
  while (!registration(*mesh) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(registration(*mesh).has_value());
  env->sign_out();
  while (registration(*mesh) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(registration(*mesh).has_value());
  // The tasks loop until told to stop, so the request must come before the wait. It also wakes
  // those in a long pause, such as the sweep's, which would otherwise outlast the 20 s.
  util::request_stop_all();
  EXPECT_TRUE(util::wait_all(20s));
}

}  // namespace
}  // namespace velk::mesh
