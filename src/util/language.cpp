/*
 * Reduces a setting or a locale name to one of six language codes. resolve_language tries
 * language_code first, which may answer none, then language_for_locale, which falls back to
 * English, so there is a result for any input. The environment is read afresh on each call.
 */
#include "util/language.hpp"

#include <array>
#include <cstdlib>

#include "util/ascii.hpp"

namespace velk::util {
namespace {

constexpr std::array<std::string_view, 6> kLanguages = {"de", "en", "es", "fr", "it", "zh"};

}  // namespace

std::optional<std::string> language_code(std::string_view text) {
  std::string_view s = util::trim_ascii(text);
  // Without a separator the whole text stays. The second trim is for input like " it -IT", where
  // the cut leaves "it ".
  s = util::trim_ascii(s.substr(0, s.find_first_of("_-")));
  std::string code = util::lower_ascii(s);
  for (auto known : kLanguages) {
    if (code == known) return code;
  }
  return std::nullopt;
}

std::string system_ui_locale() {
  // LANGUAGE is a priority list ("de:en"); its first entry counts.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view v(value);
    v = v.substr(0, v.find(':'));
    // A value such as ":en" has an empty first entry; the next variable is tried, not "en".
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::string language_for_locale(std::string_view locale) {
  std::string_view s = util::trim_ascii(locale);
  // Also cuts the encoding and modifier, so "C.UTF-8" becomes "c" and ends as English.
  s = s.substr(0, s.find_first_of("_-.@"));
  std::string primary = util::lower_ascii(s);
  for (auto known : {"zh", "de", "es", "fr", "it"}) {
    if (primary == known) return primary;
  }
  return "en";
}

std::string resolve_language(std::string_view setting, std::string_view system_locale) {
  if (!util::trim_ascii(setting).empty() && setting != "auto") {
    if (auto code = language_code(setting)) return *code;
  }
  return language_for_locale(system_locale);
}

std::string resolve_language(std::string_view setting) {
  return resolve_language(setting, system_ui_locale());
}

}  // namespace velk::util
