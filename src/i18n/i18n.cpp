#include "i18n/i18n.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "util/language.hpp"

namespace velk::i18n {
namespace {

constexpr std::array<std::string_view, 6> kCodes = {"de", "en", "es", "fr", "it", "zh"};

constexpr std::array<LangAttributes, 6> kAttributes = {{
    {"de_DE.UTF-8", "de", "German"},
    {"en_US.UTF-8", "en-US", "English"},
    {"es_ES.UTF-8", "es", "Spanish"},
    {"fr_FR.UTF-8", "fr", "French"},
    {"it_IT.UTF-8", "it", "Italian"},
    {"zh_CN.UTF-8", "zh-CN", "Simplified Chinese"},
}};

constexpr std::uint8_t kUnset = 0xFF;
std::atomic<std::uint8_t> g_current{kUnset};

struct Message {
  std::string_view key;
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Sorted by key (checked below) so a lookup is one binary search.
constexpr Message kCatalogue[] = {
    {"empty_prompt",
     {"Die Nachricht ist leer.", "The message is empty.", "El mensaje está vacío.", "Le message est vide.",
      "Il messaggio è vuoto.", "消息为空。"}},
    {"empty_task",
     {"Die Aufgabe ist leer.", "The task is empty.", "La tarea está vacía.", "La tâche est vide.",
      "L’attività è vuota.", "任务为空。"}},
    {"file_exchange_off",
     {"Der Dateiaustausch mit dem Live-Desktop ist in den Einstellungen ausgeschaltet.",
      "File exchange with the live desktop is switched off in the settings.",
      "El intercambio de archivos con el escritorio en directo está desactivado en los ajustes.",
      "L’échange de fichiers avec le bureau en direct est désactivé dans les paramètres.",
      "Lo scambio di file con il desktop dal vivo è disattivato nelle impostazioni.",
      "与实时桌面的文件交换已在设置中关闭。"}},
    {"file_too_large",
     {"Die Datei ist größer als 50 MB.", "The file is larger than 50 MB.", "El archivo supera los 50 MB.",
      "Le fichier dépasse 50 Mo.", "Il file supera i 50 MB.", "文件超过 50 MB。"}},
    {"local_model_ready",
     {"{0} ist installiert und als lokales Modell aktiv.", "{0} is installed and active as the local model.",
      "{0} está instalado y activo como modelo local.", "{0} est installé et actif comme modèle local.",
      "{0} è installato e attivo come modello locale.", "{0} 已安装并作为本地模型启用。"}},
    {"project_not_found",
     {"Das Projekt wurde nicht gefunden.", "The project was not found.", "No se encontró el proyecto.",
      "Le projet est introuvable.", "Il progetto non è stato trovato.", "未找到该项目。"}},
    {"route_reason",
     {"Begründung: {0}", "Reason: {0}", "Motivo: {0}", "Raison : {0}", "Motivo: {0}", "原因：{0}"}},
    {"tray_open", {"VELK öffnen", "Open VELK", "Abrir VELK", "Ouvrir VELK", "Apri VELK", "打开 VELK"}},
    {"tray_quit", {"VELK beenden", "Quit VELK", "Salir de VELK", "Quitter VELK", "Esci da VELK", "退出 VELK"}},
    {"uninstaller_failed",
     {"Der Deinstaller konnte nicht gestartet werden: {0}", "The uninstaller could not be started: {0}",
      "No se pudo iniciar el desinstalador: {0}",
      "Le programme de désinstallation n’a pas pu être lancé : {0}",
      "Impossibile avviare il programma di disinstallazione: {0}", "无法启动卸载程序：{0}"}},
    {"uninstaller_only_installed",
     {"Der Deinstaller ist nur in der installierten Version verfügbar.",
      "The uninstaller is only available in the installed version.",
      "El desinstalador solo está disponible en la versión instalada.",
      "Le programme de désinstallation n’est disponible que dans la version installée.",
      "Il programma di disinstallazione è disponibile solo nella versione installata.",
      "卸载程序仅在安装版中可用。"}},
};

constexpr bool catalogue_sorted() {
  for (std::size_t i = 1; i < std::size(kCatalogue); ++i) {
    if (!(kCatalogue[i - 1].key < kCatalogue[i].key)) return false;
  }
  return true;
}
static_assert(catalogue_sorted(), "catalogue keys must be sorted and unique");

}  // namespace

std::string_view code(Lang lang) { return kCodes[static_cast<std::size_t>(lang)]; }

std::optional<Lang> from_code(std::string_view c) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == c) return static_cast<Lang>(i);
  }
  return std::nullopt;
}

const LangAttributes& attributes(Lang lang) { return kAttributes[static_cast<std::size_t>(lang)]; }

Lang system_language() {
  return from_code(util::language_for_locale(util::system_ui_locale())).value_or(Lang::en);
}

Lang resolve_setting(std::string_view setting) {
  return from_code(util::resolve_language(setting)).value_or(Lang::en);
}

Lang current_language() {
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
  return it->texts[static_cast<std::size_t>(lang)];
}

std::optional<std::string_view> text(std::string_view key) { return text(key, current_language()); }

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out(templ);
  std::size_t n = 0;
  for (std::string_view value : values) {
    const std::string placeholder = "{" + std::to_string(n++) + "}";
    std::string next;
    std::size_t from = 0;
    for (auto pos = out.find(placeholder); pos != std::string::npos; pos = out.find(placeholder, from)) {
      next.append(out, from, pos - from);
      next.append(value);
      from = pos + placeholder.size();
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

std::string message(std::string_view key, std::initializer_list<std::string_view> values) {
  auto t = text(key);
  return t ? fill(*t, values) : std::string(key);
}

std::string_view pick(std::string_view en, std::string_view de, std::string_view es) {
  switch (current_language()) {
    case Lang::de: return de;
    case Lang::es: return es;
    default: return en;
  }
}

std::string_view pick(std::string_view en, std::string_view de) {
  return current_language() == Lang::de ? de : en;
}

}  // namespace velk::i18n
