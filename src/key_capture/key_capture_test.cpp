// Hotkey texts, the captured-key table and the hotkey thread's list.
#include <gtest/gtest.h>

#include "key_capture/key_capture.hpp"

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

}  // namespace
}  // namespace velk::key_capture
