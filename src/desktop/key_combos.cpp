/*
 * Turns loosely spelled key names into the exact names xdotool accepts and offers a check for the
 * result. key_combos cuts a text into combinations and sends each part through xdotool_key_name,
 * which asks one fixed table first and then applies a rule for function keys. Names that neither
 * knows come out lower-cased, so mapping never fails; a caller has to run valid_key_combo on the
 * mapped combinations before using them.
 */
#include "desktop/key_combos.hpp"

#include <string_view>
#include <unordered_map>

#include "helpers/unicode.hpp"

namespace velk::desktop {

namespace {

// Keys must be written in lower case, since the lookup uses the lowered name. The views point at
// string literals, so they stay valid for the life of the program.
const std::unordered_map<std::string_view, std::string_view>& key_table() {
  static const std::unordered_map<std::string_view, std::string_view> table = {
      {"up", "Up"},           {"down", "Down"},           {"left", "Left"},         {"right", "Right"},
      {"home", "Home"},       {"end", "End"},             {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
      {"enter", "Return"},    {"return", "Return"},       {"esc", "Escape"},        {"escape", "Escape"},
      {"tab", "Tab"},         {"del", "Delete"},          {"delete", "Delete"},     {"backspace", "BackSpace"},
      {"space", "space"},     {"control", "ctrl"},        {"strg", "ctrl"},
      // X keysym names are case-sensitive: lower-cased they are unknown to xdotool, so the
      // usual spellings of these keys get their keysym back.
      {"page_up", "Page_Up"}, {"page_down", "Page_Down"}, {"pgup", "Page_Up"},      {"pgdn", "Page_Down"},
      {"insert", "Insert"},   {"ins", "Insert"},          {"print", "Print"},       {"printscreen", "Print"},
      {"pause", "Pause"},     {"menu", "Menu"},           {"capslock", "Caps_Lock"}, {"caps_lock", "Caps_Lock"},
      {"numlock", "Num_Lock"}, {"num_lock", "Num_Lock"},  {"scrolllock", "Scroll_Lock"},
      {"scroll_lock", "Scroll_Lock"},
      {"win", "super"},       {"windows", "super"},       {"cmd", "super"},         {"command", "super"},
      {"option", "alt"},
      // German key caps.
      {"entf", "Delete"},     {"einfg", "Insert"},        {"pos1", "Home"},
  };
  return table;
}

}  // namespace

std::string xdotool_key_name(std::string_view name) {
  std::string lower = helpers::to_lower(name);
  auto& table = key_table();
  if (auto it = table.find(lower); it != table.end()) return std::string(it->second);
  // Function keys F1..F35 are keysyms with a capital F.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    std::string_view digits = std::string_view(lower).substr(1);
    bool all_digits = true;
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    // A leading zero is refused, so "f05" stays "f05". With at most two digits left, stoi cannot
    // overflow.
    if (all_digits && digits[0] != '0') {
      int n = std::stoi(std::string(digits));
      if (n >= 1 && n <= 35) return "F" + std::string(digits);
    }
  }
  return lower;
}

std::vector<std::string> key_combos(std::string_view key_text) {
  std::vector<std::string> out;
  for (auto combo : helpers::split_white_space(key_text)) {
    std::string joined;
    bool first = true;
    // "ctrl+" splits into "ctrl" and an empty part and comes out as "ctrl+" again.
    for (auto part : helpers::split_on(combo, "+")) {
      if (!first) joined += '+';
      first = false;
      joined += xdotool_key_name(part);
    }
    out.push_back(std::move(joined));
  }
  return out;
}

// An empty combination passes, so callers test for that themselves. None of the allowed characters
// means anything to a shell, which press_key relies on when it puts combinations unquoted into its
// command.
bool valid_key_combo(std::string_view combo) {
  for (char c : combo)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_'))
      return false;
  return true;
}

}  // namespace velk::desktop
