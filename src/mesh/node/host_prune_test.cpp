/*
 * Checks the pruning of idle chats and expired bindings twice: called directly with fixed times,
 * where the exact limits can be tested, and through the node's background task, where only the
 * outcome can be awaited. Both tests fill the host's maps by hand and compare the keys that are
 * left.
 */
#include "mesh/node/host_prune.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "mesh/node/tasks.hpp"
#include "mesh/node/test_env.hpp"
#include "util/tasks.hpp"

namespace velk::mesh::host {
namespace {

using namespace std::chrono_literals;

HostChat active_at(Clock::time_point when) {
  HostChat chat;
  chat.buyer = std::string(64, 'b');
  chat.model = "m";
  chat.last_active = when;
  return chat;
}

// Keeps the map's own iteration order, which the expected lists have to follow.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

TEST(HostPrune, DropsIdleChatStatesAndBindingsPastTheirTime) {
  Mesh mesh(seed_of(21));
  const auto now = Clock::now();
  const std::int64_t unix_now = 1'800'000'000;
  // Both sides of the limit: 599 s of silence is less than the 600 s allowed and stays, exactly
  // 600 s goes.
  mesh.host.chats["b/fresh"] = active_at(now - 599s);
  mesh.host.chats["b/stale"] = active_at(now - 600s);
  mesh.host.chats["b/older"] = active_at(now - 3600s);
  mesh.host.chats["b/ahead"] = active_at(now + 5s);  // a clock that moved on meanwhile keeps it
  // For bindings the limit itself stays: one second past is dropped, an until equal to unix_now is
  // kept.
  mesh.host.bindings["r-past"] = {"b/older", unix_now - 1};
  mesh.host.bindings["r-now"] = {"b/stale", unix_now};
  mesh.host.bindings["r-later"] = {"b/fresh", unix_now + 3600};

  EXPECT_EQ(prune(mesh.host, now, unix_now, 600s), (Pruned{2, 1}));
  EXPECT_EQ(keys_of(mesh.host.chats), (std::vector<std::string>{"b/ahead", "b/fresh"}));
  EXPECT_EQ(keys_of(mesh.host.bindings), (std::vector<std::string>{"r-later", "r-now"}));

  // Nothing left to drop: a second pass changes nothing; a later one takes the rest in turn.
  EXPECT_EQ(prune(mesh.host, now, unix_now, 600s), (Pruned{0, 0}));
  // One second on, "b/fresh" reaches 600 s and "r-now" lies one second back, so one of each goes.
  // "b/ahead" is still 4 s in the future.
  EXPECT_EQ(prune(mesh.host, now + 1s, unix_now + 1, 600s), (Pruned{1, 1}));
  EXPECT_EQ(keys_of(mesh.host.chats), std::vector<std::string>{"b/ahead"});
  EXPECT_EQ(keys_of(mesh.host.bindings), std::vector<std::string>{"r-later"});
}

TEST(HostPrune, TheNodeTaskPrunesOnItsPeriod) {
  auto mesh = std::make_shared<Mesh>(seed_of(22));
  const auto now = Clock::now();
  const std::int64_t unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::scoped_lock lock(mesh->host.chats_lock, mesh->host.bindings_lock);
    mesh->host.chats["b/idle"] = active_at(now - 3600s);
    mesh->host.chats["b/busy"] = active_at(now + 3600s);
    mesh->host.bindings["r-over"] = {"b/idle", unix_now - 10};
    mesh->host.bindings["r-open"] = {"b/busy", unix_now + 3600};
  }
  NodeTaskOptions options;
  options.sweep_period = 10ms;
  options.host_idle = 60s;
  // Much longer than the 20 s the test waits, so it passes only if the task prunes soon after its
  // start and not first after a whole period.
  options.host_period = 3600s;
  start_node_task(mesh, std::make_shared<ScriptedEnv>(), options);
  const auto deadline = Clock::now() + 20s;
  auto left = [&] {
    // The task may be pruning on another thread meanwhile, so both maps are read under their
    // locks, taken together for one consistent picture.
    std::scoped_lock lock(mesh->host.chats_lock, mesh->host.bindings_lock);
    return std::pair{keys_of(mesh->host.chats), keys_of(mesh->host.bindings)};
  };
  while (left().first.size() + left().second.size() > 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(left().first, std::vector<std::string>{"b/busy"});
  EXPECT_EQ(left().second, std::vector<std::string>{"r-open"});
  // The task is stopped and waited for here, so that it does not run on into other tests.
  util::request_stop_all();
  EXPECT_TRUE(util::wait_all(20s));
}

}  // namespace
}  // namespace velk::mesh::host
