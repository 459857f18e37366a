/*
 * Answers small questions about words and redirections that are already split, and builds new
 * words out of existing ones. The builders cut or fill `quoted` together with `text`, because
 * bare_any() reads the two side by side, position by position.
 */
#include <algorithm>

#include "shell_read/line.hpp"

namespace velk::shell_read {

bool Word::bare_any(std::string_view chars) const {
  // A position past the end of `quoted` counts as unquoted, so a mark string that is too short
  // hides no special character.
  for (std::size_t k = 0; k < text.size(); ++k)
    if ((k >= quoted.size() || quoted[k] == 0) && chars.find(text[k]) != std::string_view::npos)
      return true;
  return false;
}

bool Redirect::duplicates() const {
  if (op != ">&" && op != "<&") return false;
  const std::string& t = target.text;
  // A target that is not literal is no duplicate, so ">&$fd" counts as a write in writes() and
  // truncates().
  if (!target.literal() || t.empty()) return false;
  if (t == "-") return true;
  std::string_view digits = t;
  if (digits.ends_with('-')) digits.remove_suffix(1);  // "3>&1-" moves the descriptor
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Redirect::writes() const {
  if (op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "&>" || op == "&>>") return true;
  return op == ">&" && !duplicates();
}

bool Redirect::truncates() const {
  if (op == ">" || op == ">|" || op == "&>") return true;
  return op == ">&" && !duplicates();
}

bool is_assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto letter = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(word[0])) return false;
  for (std::size_t i = 1; i < eq; ++i)
    if (!letter(word[i]) && !(word[i] >= '0' && word[i] <= '9')) return false;
  return true;
}

std::string_view command_name(std::string_view word) {
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word;
}

std::string join(const std::vector<Word>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i].text;
  }
  return out;
}

Word word_tail(const Word& w, std::size_t from) {
  Word out;
  out.text = w.text.substr(std::min(from, w.text.size()));
  out.quoted = w.quoted.substr(std::min(from, w.quoted.size()));
  out.raw = out.text;
  out.expands = w.expands;
  out.locale = w.locale;
  // Cutting "--dir=~/x" at 6 brings the '~' to the front, where it would read as a home folder;
  // the mark keeps it plain text.
  if (!out.text.empty() && out.text[0] == '~' && !out.quoted.empty()) out.quoted[0] = '\1';
  return out;
}

Word literal_word(std::string_view text) {
  Word w;
  w.raw = w.text = std::string(text);
  w.quoted.assign(text.size(), 1);
  return w;
}

}  // namespace velk::shell_read
