/*
 * Turns free text into a short list of subtasks by splitting, stripping list markers and dropping
 * scraps.
 */
#include "delegate/task_list.hpp"

#include "helpers/unicode.hpp"

namespace velk::delegate {
std::vector<std::string> task_list(std::string_view input) {
  std::vector<std::string_view> pieces =
      input.find("|||") != std::string_view::npos ? helpers::split_on(input, "|||") : helpers::split_lines(input);
  std::vector<std::string> tasks;
  for (auto piece : pieces) {
    piece = helpers::trim(piece);
    // The bullet run: "*", "-" and "•" in any mix, without blanks between them.
    while (true) {
      if (piece.starts_with("*") || piece.starts_with("-")) piece.remove_prefix(1);
      else if (piece.starts_with("\xE2\x80\xA2")) piece.remove_prefix(3);
      else break;
    }
    piece = helpers::trim(piece);
    // The dot needs a blank after it, so "12.5 kg flour" stays whole while "12. twelve" becomes
    // "twelve". With nothing before the dot, `digits` stays true and ". lone dot" loses it too.
    if (auto dot = piece.find(". "); dot != std::string_view::npos) {
      bool digits = true;
      for (char c : piece.substr(0, dot))
        if (c < '0' || c > '9') digits = false;
      if (digits) piece = helpers::trim(piece.substr(dot + 2));
    }
    // Counts characters, not bytes, so four umlauts pass.
    if (helpers::char_count(piece) <= 3) continue;
    tasks.emplace_back(piece);
    if (tasks.size() == 12) break;
  }
  return tasks;
}
}  // namespace velk::delegate
