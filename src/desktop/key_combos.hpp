#pragma once
// Key names of the desktop key action in the form xdotool takes (X keysym names, which are
// case-sensitive, plus xdotool's own lower-case aliases ctrl, alt, shift, super, meta).
#include <string>
#include <string_view>
#include <vector>

namespace velk::desktop {

// One key name: lower-cased, then looked up in the table of known spellings ("enter" -> "Return",
// "pagedown" -> "Page_Down", "f5" -> "F5", "strg" -> "ctrl", ...); unknown names stay lower-cased.
std::string xdotool_key_name(std::string_view name);

// The combinations of a key text: split at white space, each combination split at "+" (empty
// parts kept), each part mapped by xdotool_key_name, joined with "+" again. None for a blank text.
std::vector<std::string> key_combos(std::string_view key_text);

// The press step's check: only ASCII letters, digits, "+" and "_".
bool valid_key_combo(std::string_view combo);

}  // namespace velk::desktop
