// The mesh in the program's wiring: removing a code session ends the mesh chats its runs opened.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/app_state.hpp"
#include "core/mesh_wiring.hpp"
#include "core/routing_wiring.hpp"
#include "mesh/node/node.hpp"
#include "util/tasks.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::core {
namespace {

// Signed out: ending a mesh chat then only forgets it.
class SignedOutMesh : public mesh::HostEnv {
 public:
  std::optional<mesh::CloudAccess> cloud_access() const override { return std::nullopt; }
  settings::AppSettings settings() const override { return {}; }
};

TEST(MeshWiring, RemovingACodeSessionEndsItsMeshChatsWhileTheNodeRuns) {
  util::testing::TempDir home;
  util::testing::ScopedEnv env("HOME", home.path().string());
  vault::OpenOptions options;
  options.data_dir = home.path() / ".velk";
  AppState state(vault::Vault::open(options));
  shared::Seed seed{};
  seed.fill(5);
  state.mesh = std::make_shared<mesh::Mesh>(seed);
  auto filed = [&](const std::string& key) {
    std::lock_guard lock(state.mesh->buyer.program_chats_lock);
    return state.mesh->buyer.program_chats.contains(key);
  };
  {
    std::lock_guard lock(state.mesh->buyer.program_chats_lock);
    state.mesh->buyer.program_chats["code:s0"] = {"m0"};
    state.mesh->buyer.program_chats["code:s1"] = {"m1"};
    state.mesh->buyer.program_chats["s1"] = {"m2"};  // a chat that happens to share the id
  }
  wire_routing(state);

  // The node has not started: nothing ends.
  state.code_sessions.remove("s0");
  end_mesh_conversation(state.mesh, "s1");
  ASSERT_TRUE(util::wait_all(std::chrono::seconds(10)));  // the removal's own task has looked
  EXPECT_TRUE(filed("code:s0"));
  EXPECT_TRUE(filed("s1"));

  ASSERT_TRUE(state.mesh->buyer.set_app(std::make_shared<SignedOutMesh>()));
  state.code_sessions.remove("s1");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (filed("code:s1") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(filed("code:s1"));
  EXPECT_TRUE(filed("s1"));
  EXPECT_TRUE(filed("code:s0"));
}

}  // namespace
}  // namespace velk::core
