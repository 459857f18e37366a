/*
 * Text helpers for the desktop code: Unicode-aware lower-casing and label comparison, strict
 * number parsing, trimming and shortening, and the translated labels of actions. Text is walked
 * one decoded character at a time, and bytes that do not decode are tolerated rather than
 * rejected. The functions keep no state of their own, but tr and action_label depend on the
 * current interface language, so the same call can give another text after a language change.
 */
#include "desktop/words.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <limits>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/error_text.hpp"

namespace velk::desktop {
namespace {

using Row = std::array<std::string_view, 6>;  // de, en, es, fr, it, zh
struct Action {
  std::string_view code;
  Row row;
};

// The rows are indexed by the value of i18n::Lang, so their columns must keep its order. A "{0}"
// takes the argument of action_label; rows without one, such as act_undo, ignore it.
constexpr Action kActions[] = {
    {"act_click", {"Klick: {0}", "Click: {0}", "Clic: {0}", "Clic : {0}", "Clic: {0}", "单击：{0}"}},
    {"act_screenshot", {"Screenshot", "Screenshot", "Captura de pantalla", "Capture d’écran", "Screenshot", "截图"}},
    {"act_open", {"Öffne {0}", "Opening {0}", "Abriendo {0}", "Ouverture de {0}", "Apertura di {0}", "正在打开 {0}"}},
    {"act_scroll_down",
     {"Scrolle nach unten", "Scrolling down", "Desplazando hacia abajo", "Défilement vers le bas",
      "Scorrimento in basso", "向下滚动"}},
    {"act_scroll_up",
     {"Scrolle nach oben", "Scrolling up", "Desplazando hacia arriba", "Défilement vers le haut",
      "Scorrimento in alto", "向上滚动"}},
    {"act_key", {"Taste: {0}", "Key: {0}", "Tecla: {0}", "Touche : {0}", "Tasto: {0}", "按键：{0}"}},
    {"act_type", {"Tippe: {0}", "Type: {0}", "Escribiendo: {0}", "Saisie : {0}", "Digitazione: {0}", "输入：{0}"}},
    {"act_point", {"Zeigt auf: {0}", "Points at: {0}", "Señala: {0}", "Montre : {0}", "Indica: {0}", "指向：{0}"}},
    {"act_launch_browser",
     {"Starte Browser: {0}", "Starting browser: {0}", "Iniciando el navegador: {0}", "Démarrage du navigateur : {0}",
      "Avvio del browser: {0}", "正在启动浏览器：{0}"}},
    {"act_cookie_banner",
     {"Cookie-Banner geschlossen: „{0}“", "Cookie banner closed: \"{0}\"", "Banner de cookies cerrado: «{0}»",
      "Bannière de cookies fermée : \"{0}\"", "Banner dei cookie chiuso: \"{0}\"", "已关闭 Cookie 横幅：\"{0}\""}},
    {"act_undo", {"Rückgängig gemacht", "Undone", "Deshecho", "Annulé", "Annullato", "已撤销"}},
    {"address_bar",
     {"Adressleiste", "Address bar", "Barra de direcciones", "Barre d’adresse", "Barra degli indirizzi", "地址栏"}},
};

// Letters and numbers of any script count, so "é" and "中" do. Combining marks do not and act as
// separators in normalize_label.
bool alnum(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: return false;
  }
}

}  // namespace

std::string trim(std::string_view text) { return std::string(helpers::trim(text)); }

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(text, i, len);
    // A real U+FFFD takes three bytes in UTF-8, so a length of 1 means a byte that did not decode.
    // It is copied unchanged instead of being turned into a replacement character.
    if (c == 0xFFFD && len == 1) {
      out.push_back(text[i]);
    } else {
      helpers::append_char(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    i += len;
  }
  return out;
}

// Lower-cases, then turns each run of other characters into one space: "  Save-As… (2)" becomes
// "save as 2".
std::string normalize_label(std::string_view text) {
  const std::string low = lower(text);
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < low.size();) {
    std::size_t len = 0;
    char32_t c = helpers::decode_char(low, i, len);
    const bool keep = !(c == 0xFFFD && len == 1) && alnum(c);
    if (keep) {
      // The space is written only once another kept character follows, so none appears at the
      // start or the end.
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(low, i, len);
    } else {
      space = true;
    }
    i += len;
  }
  return out;
}

std::string squeeze(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::size_t char_count(std::string_view text) { return helpers::char_count(text); }

// The ellipsis comes on top of max: "abcdef" with max 3 gives "abc…", four characters.
std::string truncate_chars(std::string_view text, std::size_t max) {
  if (helpers::char_count(text) <= max) return std::string(text);
  return std::string(helpers::first_chars(text, max)) + "…";
}

std::optional<std::int32_t> parse_i32(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    // Stops long before v can overflow. The limit is one above the int32 maximum so that
    // "-2147483648" passes; the positive "2147483648" is turned away after the sign is applied.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (t[0] == '-') v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Repeats until a pass removes nothing, so nested marks go in whatever order they stand: '"x"'
// loses the apostrophes in the first pass and the quotes in the second.
std::string strip_chars(std::string_view text, std::initializer_list<std::string_view> set) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (auto s : set) {
      if (!s.empty() && text.starts_with(s)) {
        text.remove_prefix(s.size());
        changed = true;
      }
      if (!s.empty() && text.ends_with(s)) {
        text.remove_suffix(s.size());
        changed = true;
      }
    }
  }
  return std::string(text);
}

// The argument order is English, German, Spanish, unlike the table rows, which begin with German.
std::string_view tr(std::string_view en, std::string_view de, std::string_view es) { return i18n::pick(en, de, es); }

// In English, act_click with "✕ Notes" is filled to "Click: ✕ Notes" before it goes through
// util::error_text.
std::string action_label(std::string_view code, std::string_view arg) {
  const auto lang = static_cast<std::size_t>(i18n::current_language());
  for (const auto& a : kActions) {
    if (a.code == code) return util::error_text(code, i18n::fill(a.row[lang], {arg}));
  }
  // An unknown code gives the bare argument, which is empty if the caller passed none.
  return std::string(arg);
}

}  // namespace velk::desktop
