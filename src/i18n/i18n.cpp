/*
 * Finds interface texts in two constant tables and keeps the process's current language in one
 * atomic byte. message() takes a catalogue text by key, fills it and hands it to util::error_text;
 * pick() chooses among texts passed by the caller and turns to the second table for French,
 * Italian and Chinese. Both tables are searched by halving, so compile-time checks keep them
 * sorted. The values of Lang serve as array indexes, so the enum, kCodes and the columns of the
 * catalogue must keep the same order.
 */
#include "i18n/i18n.hpp"
#include "i18n/plural.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "util/error_text.hpp"
#include "util/language.hpp"

namespace velk::i18n {
namespace {

constexpr std::array<std::string_view, 6> kCodes = {"de", "en", "es", "fr", "it", "zh"};

// Lies outside the values of Lang (0 to 5), so it cannot be mistaken for a language.
constexpr std::uint8_t kUnset = 0xFF;
std::atomic<std::uint8_t> g_current{kUnset};

struct Message {
  std::string_view key;
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Sorted by key (checked below) so a lookup is one binary search.
constexpr Message kCatalogue[] = {
#include "i18n/catalogue.inc"
};

constexpr bool catalogue_sorted() {
  for (std::size_t i = 1; i < std::size(kCatalogue); ++i) {
    // A strict comparison, so two equal keys fail the build as well as misplaced ones.
    if (!(kCatalogue[i - 1].key < kCatalogue[i].key)) return false;
  }
  return true;
}
static_assert(catalogue_sorted(), "catalogue keys must be sorted and unique");

// Holds no German or Spanish, because callers of pick() pass those texts themselves.
struct MoreLanguages {
  std::string_view en;
  std::array<std::string_view, 3> texts;  // fr, it, zh
};

// The three-language texts in French, Italian and Chinese, found by their English text.
constexpr MoreLanguages kMoreLanguages[] = {
#include "i18n/more_languages.inc"
};

constexpr bool more_languages_sorted() {
  for (std::size_t i = 1; i < std::size(kMoreLanguages); ++i) {
    if (!(kMoreLanguages[i - 1].en < kMoreLanguages[i].en)) return false;
  }
  return true;
}
static_assert(more_languages_sorted(), "the table of more languages must be sorted by its English texts");

// `en` in French, Italian or Chinese when the table holds it; else `en` itself.
std::string_view in_more_languages(std::string_view en, Lang lang) {
  // Any language but French and Italian lands in the Chinese column, so this must be called only
  // for fr, it and zh, as pick() does.
  std::size_t column = lang == Lang::fr ? 0 : lang == Lang::it ? 1 : 2;
  const auto* end = std::end(kMoreLanguages);
  const auto* it = std::lower_bound(std::begin(kMoreLanguages), end, en,
                                    [](const MoreLanguages& m, std::string_view k) { return m.en < k; });
  // lower_bound gives the first entry not less than `en`, which may be a different text, so
  // equality is checked too.
  if (it == end || it->en != en) return en;
  return it->texts[column];
}

}  // namespace

std::string_view code(Lang lang) { return kCodes[static_cast<std::size_t>(lang)]; }

std::optional<Lang> from_code(std::string_view c) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The position is the enum value: "fr" is found at index 3, which is Lang::fr. Case matters,
    // so "FR" gives none.
    if (kCodes[i] == c) return static_cast<Lang>(i);
  }
  return std::nullopt;
}

Lang system_language() {
  // A system language without texts here ends up as English.
  return from_code(util::language_for_locale(util::system_ui_locale())).value_or(Lang::en);
}

Lang resolve_setting(std::string_view setting) {
  return from_code(util::resolve_language(setting)).value_or(Lang::en);
}

Lang current_language() {
  // Relaxed order is enough, since the byte stands alone and no other data is published through
  // it.
  std::uint8_t v = g_current.load(std::memory_order_relaxed);
  if (v != kUnset) return static_cast<Lang>(v);
  auto sys = static_cast<std::uint8_t>(system_language());
  // Only an unset value is filled; an apply step that won the race keeps its choice.
  if (g_current.compare_exchange_strong(v, sys, std::memory_order_relaxed)) return static_cast<Lang>(sys);
  return static_cast<Lang>(v);
}

void set_current_language(Lang lang) { g_current.store(static_cast<std::uint8_t>(lang), std::memory_order_relaxed); }

std::optional<std::string_view> text(std::string_view key, Lang lang) {
  const auto* end = std::end(kCatalogue);
  const auto* it = std::lower_bound(std::begin(kCatalogue), end, key,
                                    [](const Message& m, std::string_view k) { return m.key < k; });
  if (it == end || it->key != key) return std::nullopt;
  // The view points into the constant table and stays valid for the life of the process.
  return it->texts[static_cast<std::size_t>(lang)];
}

std::optional<std::string_view> text(std::string_view key) { return text(key, current_language()); }

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out(templ);
  std::size_t n = 0;
  // One pass per value, each replacing every occurrence of its placeholder: "{0} of {1}" with "2"
  // and "5" becomes "2 of {1}", then "2 of 5".
  for (std::string_view value : values) {
    const std::string placeholder = "{" + std::to_string(n++) + "}";
    std::string next;
    std::size_t from = 0;
    for (auto pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, from)) {
      next.append(out, from, pos - from);
      next.append(value);
      // Going on after the placeholder in `out`, while the value goes to `next`, keeps a value
      // that contains its own placeholder from being expanded without end.
      from = pos + placeholder.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

std::string message(std::string_view key, std::initializer_list<std::string_view> values) {
  auto t = text(key);
  // An unknown key skips both the filling and util::error_text, so the caller sees the bare key.
  return t ? util::error_text(key, fill(*t, values)) : std::string(key);
}

std::size_t catalogue_size() { return std::size(kCatalogue); }

// `index` must be below catalogue_size(); it is not checked.
std::string_view catalogue_key(std::size_t index) { return kCatalogue[index].key; }

std::string_view pick(std::string_view en, std::string_view de, std::string_view es) {
  return pick(en, de, es, current_language());
}

std::string_view pick(std::string_view en, std::string_view de, std::string_view es, Lang lang) {
  switch (lang) {
    case Lang::de: return de;
    case Lang::es: return es;
    case Lang::en: return en;
    // Only fr, it and zh get here, the languages in_more_languages has columns for.
    default: return in_more_languages(en, lang);
  }
}

std::size_t more_languages_size() { return std::size(kMoreLanguages); }

std::string_view more_languages_text(std::size_t index, Lang lang) {
  // `index` must be below more_languages_size(). Spanish also gets the English text, as the table
  // has no column for it.
  const MoreLanguages& m = kMoreLanguages[index];
  switch (lang) {
    case Lang::fr: return m.texts[0];
    case Lang::it: return m.texts[1];
    case Lang::zh: return m.texts[2];
    default: return m.en;
  }
}

// Tells whether `n` takes the singular form. Zero is singular in French but plural in German,
// English, Spanish and Italian; Chinese does not use a separate singular, so it is false even for
// 1.
bool plural_one(std::uint64_t n, Lang lang) {
  switch (lang) {
    case Lang::fr:
      return n <= 1;
    case Lang::zh:
      return false;
    default:
      return n == 1;
  }
}

}  // namespace velk::i18n
