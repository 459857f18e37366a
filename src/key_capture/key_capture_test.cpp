// Hotkey texts, the captured-key table and the hotkey thread's list.
#include <gtest/gtest.h>

#include "key_capture/key_capture.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "events/events.hpp"

namespace velk::key_capture {
namespace {

TEST(Hotkeys, Parse) {
  const std::pair<const char*, std::optional<Hotkey>> cases[] = {
      {"ctrl+alt+pause", Hotkey{3, 19}},
      {" STRG + ALT + PAUSE ", Hotkey{3, 19}},
      {"Ctrl++Alt+Pause", Hotkey{3, 19}},
      {"Ctrl+Alt+Shift+s", Hotkey{7, 83}},
      {"Ctrl+Win+F5", Hotkey{10, 116}},
      {"Ctrl+S", std::nullopt},
      {"Alt+F4", std::nullopt},
      {"Ctrl+Alt", std::nullopt},
      {"Ctrl+Alt+S+T", std::nullopt},
      {"Ctrl+Alt+F25", std::nullopt},
      {"Ctrl+Alt+Banana", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_hotkey(text), want) << text;
}

TEST(Hotkeys, NeighbourRepeatsAreDroppedAndNothingRunsWithoutAStopAction) {
  restart_hotkey({"Ctrl+Alt+Pause", "Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S"});
  EXPECT_TRUE(running_hotkeys().empty()) << "no stop action yet";
  start_hotkey_at_setup([] {});
  EXPECT_EQ(running_hotkeys(), (std::vector<Hotkey>{{3, 19}, {7, 83}}));
  restart_hotkey({"Ctrl+Alt+Pause", "Ctrl+Alt+Shift+S", "Ctrl+Alt+Pause"});
  EXPECT_EQ(running_hotkeys().size(), 3u) << "a repeat that is not a neighbour stays";
  restart_hotkey({});
  EXPECT_TRUE(running_hotkeys().empty());
}

TEST(Capture, Table) {
  EXPECT_EQ(captured_key(9, true, false, false)->keysym, 0xFF09u);
  EXPECT_STREQ(captured_key(91, false, false, false)->code, "MetaLeft");
  EXPECT_FALSE(captured_key(9, false, false, false)) << "Tab alone stays with the desktop";
  EXPECT_TRUE(captured_key(27, false, true, false)) << "Ctrl+Esc";
  EXPECT_FALSE(captured_key(27, false, true, true)) << "Ctrl+Shift+Esc always reaches the system";
  EXPECT_EQ(captured_key(32, true, false, false)->keysym, 0x20u);
}

// Alt+Tab: Alt goes up before Tab. The Tab release no longer has Alt held, yet it was captured
// when it went down, so its release reaches the desktop too.
TEST(Capture, TheReleaseOfACapturedKeyIsCapturedWhateverModifiersAreLeft) {
  constexpr std::uint32_t kTabCode = 23, kEscCode = 9, kSuperCode = 133;
  CaptureTracker t;
  EXPECT_EQ(t.on_key(kTabCode, 9, true, false, false, true), (KeyEvent{0xFF09, "Tab", true}));
  EXPECT_EQ(t.on_key(kTabCode, 9, true, false, false, true), (KeyEvent{0xFF09, "Tab", true})) << "auto-repeat";
  EXPECT_EQ(t.on_key(kTabCode, 9, false, false, false, false), (KeyEvent{0xFF09, "Tab", false}));
  EXPECT_FALSE(t.on_key(kTabCode, 9, false, false, false, false)) << "released once";
  EXPECT_FALSE(t.on_key(kTabCode, 9, false, false, false, true)) << "Tab alone stays with the desktop";
  EXPECT_FALSE(t.on_key(kTabCode, 9, false, false, false, false));

  // Capture ends while Ctrl+Esc and Super are down: both go up.
  ASSERT_TRUE(t.on_key(kEscCode, 27, false, true, false, true));
  ASSERT_TRUE(t.on_key(kSuperCode, 91, false, false, false, true));
  EXPECT_EQ(t.release_all(), (std::vector<KeyEvent>{{0xFF1B, "Escape", false}, {0xFFEB, "MetaLeft", false}}));
  EXPECT_TRUE(t.release_all().empty());
}

TEST(Capture, ReleasingTheKeysEndsCaptureUntilSwitchedOnAgain) {
  set_capture(true);
  EXPECT_TRUE(capture_on());
  release_keys();
  EXPECT_FALSE(capture_on());
  release_keys();
  EXPECT_FALSE(capture_on());
  set_capture(true);
  EXPECT_TRUE(capture_on());
  set_capture(false);
}

// While the window holds the keyboard, it hands each key to window_key: the captured keys become
// "desktop-key" events (their releases too, whatever modifiers are left), a stop hotkey runs the
// stop, and everything else goes on to the page. Giving the keys back releases what is still down.
TEST(Capture, TheWindowsKeysGoToTheDesktopAndTheStopHotkeyStillStops) {
  std::mutex m;
  std::vector<nlohmann::json> sent;
  events::set_sink([&](const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(m);
    if (name == "desktop-key") sent.push_back(payload);
  });
  std::atomic<int> stops{0};
  start_hotkey_at_setup([&] { ++stops; });
  restart_hotkey({"Ctrl+Alt+Pause"});
  struct Case {
    const char* what;
    std::uint32_t keycode, keysym;
    bool alt, ctrl, shift, super, down;
    bool taken;
    std::optional<nlohmann::json> event;
    int stops;
  } cases[] = {
      {"Alt+Tab", 23, 0xFF09, true, false, false, false, true, true, nlohmann::json{{"keysym", 0xFF09}, {"code", "Tab"}, {"down", true}}, 0},
      {"Tab up after Alt", 23, 0xFF09, false, false, false, false, false, true, nlohmann::json{{"keysym", 0xFF09}, {"code", "Tab"}, {"down", false}}, 0},
      {"a letter", 38, 'a', false, false, false, false, true, false, std::nullopt, 0},
      {"Tab alone", 23, 0xFF09, false, false, false, false, true, false, std::nullopt, 0},
      {"Ctrl+Shift+Esc", 9, 0xFF1B, false, true, true, false, true, false, std::nullopt, 0},
      {"the stop hotkey", 127, 0xFF13, true, true, false, false, true, true, std::nullopt, 1},
      {"Super", 133, 0xFFEB, false, false, false, true, true, true, nlohmann::json{{"keysym", 0xFFEB}, {"code", "MetaLeft"}, {"down", true}}, 1},
  };
  for (const Case& c : cases) {
    std::size_t before = sent.size();
    EXPECT_EQ(window_key(c.keycode, c.keysym, c.alt, c.ctrl, c.shift, c.super, c.down), c.taken) << c.what;
    EXPECT_EQ(sent.size(), before + (c.event ? 1 : 0)) << c.what;
    if (c.event && sent.size() > before) {
      EXPECT_EQ(sent.back(), *c.event) << c.what;
    }
    EXPECT_EQ(stops.load(), c.stops) << c.what;
  }
  // Super is still down when the keys are given back: it goes up on the desktop too.
  release_keys();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (nlohmann::json{{"keysym", 0xFFEB}, {"code", "MetaLeft"}, {"down", false}}));
  restart_hotkey({});
  events::clear_sink();
}

}  // namespace
}  // namespace velk::key_capture
