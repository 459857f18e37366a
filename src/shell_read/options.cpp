/*
 * Splits a command's words into options with values and operands, or gives nothing when an option
 * falls outside the caller's spec. scan_options fills an Options record, which the has and value
 * lookups then search in order. Its given and value_words lists run in parallel, so a push to one
 * needs a push to the other. Operands are kept as indexes into the caller's words. The find
 * helpers handle that program's own layout, where start paths come before the expression.
 */
#include <algorithm>

#include "shell_read/programs.hpp"

namespace velk::shell_read {

// Compares whole items, so "eval" does not match the item "eval="; scan_options relies on this to
// tell the two forms apart.
bool in_list(std::string_view list, std::string_view name) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// Returns the index where the expression begins: "find -L src lib -name x" stores 2 and 3 and
// returns 4. A null starts is fine when only the index is wanted.
std::size_t find_starts(const std::vector<Word>& words, std::vector<std::size_t>* starts) {
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& t = words[i].text;
    if (t == "-H" || t == "-L" || t == "-P" || (t.starts_with("-O") && t.size() > 2))
      ++i;
    else if (t == "-D")
      i += 2;
    else
      break;
  }
  for (; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.starts_with('-') || t == "(" || t == "!" || t == ")" || t == ",") break;
    if (starts) starts->push_back(i);
  }
  // A trailing -D steps i one past the end, so the result is capped at the word count.
  return std::min(i, words.size());
}

std::size_t find_start_words(const std::vector<Word>& words, std::vector<Word>& starts) {
  std::vector<std::size_t> at;
  const std::size_t expression = find_starts(words, &at);
  for (auto k : at) starts.push_back(words[k]);
  // find searches the current directory when no path is given.
  if (starts.empty()) starts.push_back(literal_word("."));
  return expression;
}

bool Options::has(std::string_view option) const {
  return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == option; });
}

// The first occurrence wins. A flag gives an empty string, an absent option gives nullopt.
std::optional<std::string> Options::value(std::string_view option) const {
  for (const auto& g : given)
    if (g.first == option) return g.second;
  return std::nullopt;
}

std::optional<Word> Options::value_word(std::string_view option) const {
  for (std::size_t k = 0; k < given.size(); ++k)
    if (given[k].first == option) return value_words[k];
  return std::nullopt;
}

std::optional<Options> scan_options(const std::vector<Word>& words, std::size_t from,
                                    const OptionSpec& spec) {
  Options out;
  out.end = words.size();
  bool options_done = false;
  for (std::size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    const std::string& t = w.text;
    const bool dashed = t.size() > 1 && t[0] == '-';
    if (options_done || !dashed) {
      if (spec.first_operand_ends) {
        out.end = i;
        for (std::size_t k = i; k < words.size(); ++k) out.operands.push_back(k);
        return out;
      }
      out.operands.push_back(i);
      continue;
    }
    // An expansion could turn this word into another option at run time, so it can't be matched
    // against the spec.
    if (!w.literal()) return std::nullopt;
    if (t == "--") {
      options_done = true;
      out.given.emplace_back("--", "");
      out.value_words.emplace_back();
      continue;
    }
    if (t.starts_with("--")) {
      const std::size_t eq = t.find('=');
      const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        // An item "name=" in longs permits a value only after the equals sign; the bare form needs
        // its own entry.
        if (!in_list(spec.long_valued, name) && !in_list(spec.longs, name + "="))
          return std::nullopt;
        out.given.emplace_back("--" + name, t.substr(eq + 1));
        out.value_words.push_back(word_tail(w, eq + 1));
      } else if (in_list(spec.longs, name)) {
        out.given.emplace_back("--" + name, "");
        out.value_words.emplace_back();
      } else if (in_list(spec.long_valued, name)) {
        // The next word is the value even if it starts with a dash.
        if (i + 1 >= words.size() || !words[i + 1].literal()) return std::nullopt;
        out.given.emplace_back("--" + name, words[i + 1].text);
        out.value_words.push_back(words[i + 1]);
        ++i;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (spec.numbers &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.given.emplace_back("-#", t.substr(1));
      out.value_words.push_back(word_tail(w, 1));
      continue;
    }
    // With x and z as flags and f valued, "-xzf b.tgz" gives -x, -z, and -f with "b.tgz";
    // "-fb.tgz" gives the same -f.
    for (std::size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      const std::string option{'-', c};
      if (spec.flags.find(c) != std::string_view::npos) {
        out.given.emplace_back(option, "");
        out.value_words.emplace_back();
        continue;
      }
      if (spec.valued.find(c) != std::string_view::npos) {
        if (k + 1 < t.size()) {
          out.given.emplace_back(option, t.substr(k + 1));
          out.value_words.push_back(word_tail(w, k + 1));
        } else {
          if (i + 1 >= words.size() || !words[i + 1].literal()) return std::nullopt;
          out.given.emplace_back(option, words[i + 1].text);
          out.value_words.push_back(words[i + 1]);
          ++i;
        }
        break;
      }
      // The value can only be the rest of this word, possibly empty; the next word is left alone.
      if (spec.attached.find(c) != std::string_view::npos) {
        out.given.emplace_back(option, t.substr(k + 1));
        out.value_words.push_back(word_tail(w, k + 1));
        break;
      }
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace velk::shell_read
