/*
 * Checks the key mapping at two levels: tables of spellings and expected names for the pure
 * functions, and a run of the real xdotool on a virtual X display. The second level catches a
 * keysym that is misspelled in the mapping and in the expectations alike.
 */
#include "desktop/key_combos.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "helpers/text.hpp"
#include "testkit/skip.hpp"

namespace velk::desktop {
namespace {

using Strings = std::vector<std::string>;

// The function key cases mark the edges of the rule: F35 is the last one given a capital, while
// f36, f0 and fx stay as lower-cased input.
TEST(KeyNames, MapsToXdotoolNames) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"Strg", "ctrl"}, {"CONTROL", "ctrl"}, {"enter", "Return"}, {"Return", "Return"}, {"ESC", "Escape"},
      {"PageDown", "Page_Down"}, {"pageup", "Page_Up"}, {"BackSpace", "BackSpace"}, {"Space", "space"},
      {"Ctrl", "ctrl"}, {"ALT", "alt"}, {"Shift", "shift"}, {"A", "a"}, {"del", "Delete"}, {"Tab", "Tab"},
      // Keysyms are case-sensitive: these would be unknown to xdotool when only lower-cased.
      {"F5", "F5"}, {"f12", "F12"}, {"F35", "F35"}, {"f36", "f36"}, {"f0", "f0"}, {"fx", "fx"},
      {"Page_Up", "Page_Up"}, {"insert", "Insert"}, {"Print", "Print"}, {"capslock", "Caps_Lock"},
      {"Win", "super"}, {"Entf", "Delete"}, {"Einf\xC3\xBCgen", "einf\xC3\xBCgen"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xdotool_key_name(in), out) << in;
}

// Blank and empty texts must give no combination at all, and a trailing "+" must survive.
TEST(KeyCombos, SplitsAndNormalises) {
  struct Case {
    std::string text;
    Strings combos;
  };
  std::vector<Case> cases = {
      {"Strg+C", {"ctrl+c"}},
      {"CONTROL+Shift+T", {"ctrl+shift+t"}},
      {"ctrl+c   \t enter", {"ctrl+c", "Return"}},
      {"ctrl+", {"ctrl+"}},
      {"  ", {}},
      {"", {}},
      {"alt+F4", {"alt+F4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_combos(c.text), c.combos) << c.text;
}

// The umlaut fails because its UTF-8 bytes lie outside the ASCII ranges.
TEST(KeyCombos, PressCheck) {
  EXPECT_TRUE(valid_key_combo("ctrl+Page_Down"));
  EXPECT_FALSE(valid_key_combo("einf\xC3\xBCgen"));
  EXPECT_FALSE(valid_key_combo("ctrl c"));
  EXPECT_FALSE(valid_key_combo("a;rm"));
}

// Every name the table produces must be a key xdotool knows; X keysym names are case-sensitive.
TEST(KeyCombos, XdotoolKnowsEveryProducedName) {
  // xdotool needs an X server to talk to, which xvfb-run supplies.
  if (!std::filesystem::exists("/usr/bin/xdotool") || !std::filesystem::exists("/usr/bin/xvfb-run"))
    VELK_SKIP_OR_FAIL() << "xdotool or xvfb-run not installed";
  Strings written = {"up", "down", "left", "right", "home", "end", "pageup", "pagedown", "enter", "esc", "tab",
                     "del", "backspace", "space", "control", "strg", "page_up", "pgdn", "insert", "print",
                     "pause", "menu", "capslock", "numlock", "scrolllock", "win", "option", "entf", "einfg",
                     "pos1", "f1", "F12", "f24", "ALT", "Shift", "a", "7", "ctrl+shift+t"};
  // All combinations go into one xdotool call, so the virtual display starts only once.
  std::string script = "xdotool key --delay 0";
  for (const auto& w : written)
    for (const auto& combo : key_combos(w)) script += " " + helpers::shell_quote(combo);
  // popen reads standard output only, so 2>&1 is needed to see xdotool's complaints.
  std::string command = "xvfb-run -a sh -c " + helpers::shell_quote(script) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Looked at besides the exit status, so a reported unknown key fails the test even if the status
  // is 0.
  EXPECT_EQ(output.find("No such key"), std::string::npos) << output;
}

}  // namespace
}  // namespace velk::desktop
