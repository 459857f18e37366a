/*
 * Finds user texts by key and language and fills their numbered placeholders. The current language
 * sits in one slot behind a mutex. text() and textf() read it through ui_language() and then
 * search the general table before the routing table, so a key in both takes the general text.
 */
#include "llm_client/texts.hpp"

#include "llm_client/texts_table.hpp"
#include "util/language.hpp"

#include <mutex>
#include <optional>

namespace velk::llm_client {

namespace {

std::mutex& language_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& language_slot() {
  static std::optional<std::string> lang;
  return lang;
}

// The order of kLangs must match the columns of TextRow::texts. An unknown code gives 1, the
// English column.
int language_index(std::string_view lang) {
  static constexpr std::string_view kLangs[] = {"de", "en", "es", "fr", "it", "zh"};
  for (int i = 0; i < 6; ++i)
    if (kLangs[i] == lang) return i;
  return 1;
}

}  // namespace

std::string ui_language() {
  std::lock_guard lock(language_mutex());
  // The system's language is resolved at the first read only, and not at all when a setting was
  // applied before.
  if (!language_slot()) language_slot() = util::resolve_language("");
  return *language_slot();
}

void set_ui_language(std::string_view setting) {
  std::string lang = util::resolve_language(setting);
  std::lock_guard lock(language_mutex());
  language_slot() = std::move(lang);
}

std::string text_in(std::string_view key, std::string_view language) {
  int idx = language_index(language);
  auto search = [&](const detail::TextRow* rows, std::size_t count) -> std::optional<std::string> {
    for (std::size_t i = 0; i < count; ++i) {
      const auto& row = rows[i];
      if (key == row.key) {
        const char* t = row.texts[idx];
        // A null or empty column falls back to English, so texts[1] must not be null in any row.
        return (t && *t) ? std::string(t) : std::string(row.texts[1]);
      }
    }
    return std::nullopt;
  };
  if (auto t = search(detail::kTextRows, detail::kTextRowCount)) return *t;
  if (auto t = search(detail::kRoutingTextRows, detail::kRoutingTextRowCount)) return *t;
  return std::string(key);
}

std::string text(std::string_view key) { return text_in(key, ui_language()); }

// For example "{1} of {0}" with "5" and "2" gives "2 of 5". With the same two arguments "{}",
// "{x}" and "{7}" stay as written.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(templ.size() + 32);
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{') {
      std::size_t close = templ.find('}', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string_view digits = templ.substr(i + 1, close - i - 1);
        bool all_digits = digits.size() <= 2;
        std::size_t n = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') all_digits = false;
          // A character that is no digit makes n meaningless; all_digits is false by then and
          // keeps n from being used.
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (all_digits && n < args.size()) {
          out += *(args.begin() + n);
          i = close;
          continue;
        }
      }
    }
    out.push_back(templ[i]);
  }
  return out;
}

std::string three_language_text(std::string en, std::string de, std::string es) {
  std::string lang = ui_language();
  if (lang == "de") return de;
  if (lang == "es") return es;
  return en;
}

std::string textf(std::string_view key, std::initializer_list<std::string_view> args) {
  return fill(text(key), args);
}

}  // namespace velk::llm_client
