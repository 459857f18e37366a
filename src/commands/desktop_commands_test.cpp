#include "commands/desktop_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/dispatcher.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

using namespace std::chrono_literals;

// A forced fit of a running desktop answers at once; the resize in the sandbox follows on a task
// of its own. A resize already under way (its lock held here) must not hold up the command.
TEST(FitDesktop, AForcedFitAnswersWithoutWaitingForTheResize) {
  util::testing::TempDir tmp;
  vault::OpenOptions o;
  o.data_dir = tmp.path() / "data";
  o.protection.key_dir = tmp.path() / "keys";
  o.protection.user_id = "1000";
  o.protection.machine_id = "machine-a";
  auto state = std::make_unique<core::AppState>(vault::Vault::open(o));
  core::Dispatcher dispatcher(*state);
  register_desktop_commands(dispatcher);
  auto& shared = *state->desktop.shared;
  {
    std::lock_guard lock(shared.session_lock);
    shared.session.emplace();  // a session counts as running; no process behind it
  }
  std::unique_lock resizing(shared.resize_lock);
  auto answered = std::make_shared<std::promise<core::Answer>>();
  auto answer = answered->get_future();
  ASSERT_TRUE(dispatcher.invoke("fit_desktop",
                                core::Payload{core::Value{{"width", 1280}, {"height", 800}, {"force", true}}, false},
                                [answered](core::Answer a) { answered->set_value(std::move(a)); }));
  const bool in_time = answer.wait_for(30s) == std::future_status::ready;
  {
    // The waiting resize finds another size wanted by then and leaves the session alone.
    std::unique_lock size(shared.size_lock);
    shared.width = 1;
  }
  resizing.unlock();
  ASSERT_TRUE(in_time) << "the command waited for the resize";
  ASSERT_TRUE(answer.get());
  std::lock_guard lock(shared.status_lock);
  EXPECT_EQ(shared.status.width, 1280u);
  EXPECT_EQ(shared.status.height, 800u);
}

}  // namespace
}  // namespace velk::commands
