#include "util/language.hpp"

#include <array>
#include <cstdlib>

namespace velk::util {
namespace {

constexpr std::array<std::string_view, 6> kLanguages = {"de", "en", "es", "fr", "it", "zh"};

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> language_code(std::string_view text) {
  std::string_view s = trim(text);
  s = trim(s.substr(0, s.find_first_of("_-")));
  std::string code = lower_ascii(s);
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
    if (!v.empty()) return std::string(v);
  }
  return {};
}

std::string language_for_locale(std::string_view locale) {
  std::string_view s = trim(locale);
  s = s.substr(0, s.find_first_of("_-.@"));
  std::string primary = lower_ascii(s);
  for (auto known : {"zh", "de", "es", "fr", "it"}) {
    if (primary == known) return primary;
  }
  return "en";
}

std::string resolve_language(std::string_view setting, std::string_view system_locale) {
  if (!trim(setting).empty() && setting != "auto") {
    if (auto code = language_code(setting)) return *code;
  }
  return language_for_locale(system_locale);
}

std::string resolve_language(std::string_view setting) {
  return resolve_language(setting, system_ui_locale());
}

}  // namespace velk::util
