/*
 * Tests the parsing of combinations, the hand-over between action, combinations and listener, and
 * the X11 listener on a real X server. The hand-over test swaps in a backend that records each
 * start and lets the test press the keys by calling the stored callback. The X11 test starts Xvfb
 * and sends key presses with xdotool. The slot under test is process-wide, so the hand-over test
 * counts on no action having been set before it.
 */
#include "key_capture/hotkey.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "util/test_tempdir.hpp"

namespace velk::key_capture {
namespace {

using namespace std::chrono_literals;

// Records the listeners the hand-over starts.
struct FakeBackend {
  struct Started {
    std::vector<KeyCombo> combos;
    std::function<void()> pressed;
    // Shared with the listener, so the test can still read it after the listener is destroyed.
    std::shared_ptr<std::atomic<bool>> alive;
  };
  std::vector<Started> started;

  Backend backend() {
    // The function keeps a pointer to this object, so the object must outlive its use as the
    // backend.
    return [this](const std::vector<KeyCombo>& combos, std::function<void()> pressed,
                  std::string&) -> std::unique_ptr<Listener> {
      struct Fake : Listener {
        std::shared_ptr<std::atomic<bool>> alive;
        ~Fake() override { *alive = false; }
      };
      auto fake = std::make_unique<Fake>();
      fake->alive = std::make_shared<std::atomic<bool>>(true);
      started.push_back({combos, std::move(pressed), fake->alive});
      return fake;
    };
  }
};

TEST(Hotkey, Combos) {
  struct Case {
    const char* text;
    std::optional<KeyCombo> combo;
  } cases[] = {
      {"Ctrl+Alt+Pause", KeyCombo{kCtrl | kAlt, "Pause"}},
      {" strg + alt + entf ", KeyCombo{kCtrl | kAlt, "Delete"}},
      {"Ctrl+Alt+Shift+S", KeyCombo{kCtrl | kAlt | kShift, "S"}},
      {"Win+F12", KeyCombo{kSuper, "F12"}},
      {"ctrl+alt", std::nullopt},
      {"ctrl+a+b", std::nullopt},
      {"ctrl+F25", std::nullopt},
      {"ctrl++", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_combo(c.text), c.combo) << c.text;
}

TEST(Hotkey, HandOver) {
  FakeBackend fake;
  set_backend(fake.backend());
  // The combinations are stored although no action exists yet; the first start below picks them
  // up.
  restart_hotkey({"Ctrl+Alt+Pause"});
  // Before the hand-over nothing starts: there is no action to call.
  EXPECT_TRUE(fake.started.empty());
  EXPECT_FALSE(hotkey_running());

  int first = 0, second = 0;
  start_hotkey_at_setup([&] { ++first; });
  ASSERT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.started[0].combos, (std::vector<KeyCombo>{{kCtrl | kAlt, "Pause"}}));
  fake.started[0].pressed();
  EXPECT_EQ(first, 1);

  // The same combination again: the running listener stays.
  restart_hotkey({"ctrl+alt+pause"});
  // Both spellings parse to the same KeyCombo, so the stored and the running lists compare equal.
  EXPECT_EQ(fake.started.size(), 1u);
  // Another combination: the old listener ends and a new one starts.
  restart_hotkey({"Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"});
  ASSERT_EQ(fake.started.size(), 2u);
  EXPECT_FALSE(*fake.started[0].alive);
  EXPECT_EQ(fake.started[1].combos.size(), 2u);

  // A second hand-over replaces the action; listeners started afterwards call only the new one.
  start_hotkey_at_setup([&] { ++second; });
  // The combinations did not change here: a new action alone forces a new listener.
  ASSERT_EQ(fake.started.size(), 3u);
  EXPECT_FALSE(*fake.started[1].alive);
  fake.started[2].pressed();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(hotkey_running());

  // An empty list ends the listener, while the action stays in the slot.
  restart_hotkey({});
  EXPECT_FALSE(hotkey_running());
  // Takes out the backend that points at the local `fake` before that goes out of scope.
  set_backend({});
}

// The X11 listener on a display of its own, pressed through xdotool.
TEST(Hotkey, X11ListenerCallsTheAction) {
  // Xvfb picks a free display itself and writes its number and a newline to the pipe's write end,
  // which it inherits.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
  pid_t xvfb = -1;
  ASSERT_EQ(::posix_spawnp(&xvfb, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The loop ends at the newline, or at end of file if Xvfb exits early. End of file can only come
  // because the parent has closed its own write end.
  std::string number;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  {
    // Has to be set before a listener starts, since XOpenDisplay(nullptr) reads DISPLAY.
    util::testing::ScopedEnv display("DISPLAY", ":" + number);
    set_backend({});
    // Atomic because the listener's thread counts while the test's thread reads.
    std::atomic<int> pressed{0};
    restart_hotkey({"Ctrl+Alt+Pause"});
    start_hotkey_at_setup([&] { ++pressed; });
    ASSERT_TRUE(hotkey_running());
    std::string press = "xdotool key ctrl+alt+Pause";
    // Waits up to 200 × 10 ms = 2 s and sends the keys again every 50 rounds, at i = 0, 50, 100
    // and 150, in case an early press was lost.
    for (int i = 0; i < 200 && pressed == 0; ++i) {
      if (i % 50 == 0) {
        ASSERT_EQ(std::system(press.c_str()), 0);
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pressed, 1);
    ASSERT_EQ(std::system("xdotool key ctrl+Pause"), 0);  // without Alt: not the hotkey
    // Gives a wrong call time to show up before the count is checked again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pressed, 1);
    // Ends the listener while the server still runs: Xlib ends the process when a connection in
    // use breaks.
    restart_hotkey({});
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
}

}  // namespace
}  // namespace velk::key_capture
