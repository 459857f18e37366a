#pragma once
// Texts the core shows to the user, in the six interface languages. One process-wide current
// language picks them; it is unset at start, filled from the system's language on first use and
// replaced by every settings apply step (set_current_language).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace velk::i18n {

// In the order of every per-language table.
enum class Lang : std::uint8_t { de, en, es, fr, it, zh };

inline constexpr Lang kAllLanguages[] = {Lang::de, Lang::en, Lang::es, Lang::fr, Lang::it, Lang::zh};

// "de", "en", ...
std::string_view code(Lang lang);
// The language of an exact two-letter code ("de"), else none. Use util::language_code first for
// free-form input ("de-AT", " EN ").
std::optional<Lang> from_code(std::string_view code);

// The system's interface language (read on every call).
Lang system_language();
// The language a value of the setting `language` stands for: a code names its language; empty,
// "auto" and unknown values follow the system.
Lang resolve_setting(std::string_view setting);

// The current language; when still unset it is filled from the system first. Lock-free.
Lang current_language();
// Only the settings apply step calls this.
void set_current_language(Lang lang);

// Catalogue message `key` in the current (or the given) language; none for an unknown key.
std::optional<std::string_view> text(std::string_view key);
std::optional<std::string_view> text(std::string_view key, Lang lang);

// Replaces "{0}", "{1}", ... in order by the values; placeholders without a value stay.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> values);

// The catalogue message of `key`, filled and passed through util::error_text: the form every
// failure text takes before it reaches the window. An unknown key gives the key itself.
std::string message(std::string_view key, std::initializer_list<std::string_view> values = {});

// The catalogue's keys, in sorted order (for checks that every key has all six texts).
std::size_t catalogue_size();
std::string_view catalogue_key(std::size_t index);

// Texts kept beside their code in German, English and Spanish, with French, Italian and Chinese
// from one table found by the English text (English where the table lacks it).
std::string_view pick(std::string_view en, std::string_view de, std::string_view es);
std::string_view pick(std::string_view en, std::string_view de, std::string_view es, Lang lang);
// The table of French, Italian and Chinese texts, by place: the English text for en and de.
std::size_t more_languages_size();
std::string_view more_languages_text(std::size_t index, Lang lang);

}  // namespace velk::i18n
