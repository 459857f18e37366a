/*
 * Holds the desktop's fixed texts as six-column tables and looks them up by interface language.
 * Each public function chooses a row, through a switch or directly, and pick takes the column for
 * the language. The returned views point at string literals, so they stay valid for the whole run;
 * language_of alone builds a new string. Placeholders leave here unfilled, and no state is kept
 * between calls.
 */
#include "desktop/texts.hpp"

#include <array>

namespace velk::desktop {
namespace {

using Row = std::array<std::string_view, 6>;  // de, en, es, fr, it, zh

// The language's enumerator value is the column index, so the columns must keep the order of
// i18n::Lang and its values must stay within 0 to 5: operator[] does no bounds check.
std::string_view pick(const Row& row, i18n::Lang lang) { return row[static_cast<std::size_t>(lang)]; }

// A row needs all six strings. With five the code would still compile, and the last column would
// be an empty view, shown as a blank message in that language.
constexpr Row kNotStarted = {"Der Desktop ist noch nicht gestartet.", "The desktop has not been started yet.",
                             "El escritorio aún no se ha iniciado.", "Le bureau n’a pas encore démarré.",
                             "Il desktop non è ancora avviato.", "桌面尚未启动。"};
constexpr Row kChecking = {"Prüfe Desktop-Komponenten …", "Checking desktop components …",
                           "Comprobando los componentes del escritorio …", "Vérification des composants du bureau …",
                           "Controllo dei componenti del desktop …", "正在检查桌面组件……"};
constexpr Row kInstalling = {"Installiere fehlende Desktop-Komponenten …", "Installing missing desktop components …",
                             "Instalando los componentes del escritorio que faltan …",
                             "Installation des composants manquants …", "Installazione dei componenti mancanti …",
                             "正在安装缺少的桌面组件……"};
constexpr Row kStarting = {"Starte Desktop …",         "Starting desktop …",   "Iniciando el escritorio …",
                           "Démarrage du bureau …", "Avvio del desktop …", "正在启动桌面……"};
constexpr Row kRunning = {"Desktop läuft.", "Desktop is running.", "El escritorio está en ejecución.",
                          "Le bureau est en marche.", "Il desktop è in esecuzione.", "桌面正在运行。"};
constexpr Row kStopped = {"Desktop gestoppt.", "Desktop stopped.", "Escritorio detenido.",
                          "Bureau arrêté.",    "Desktop fermato.", "桌面已停止。"};
// The "{0}" is handed out as it stands; the caller has to substitute it, and each translation must
// keep it or the detail is lost in that language.
constexpr Row kInstallFailed = {"Installation fehlgeschlagen: {0}", "Installation failed: {0}",
                                "La instalación falló: {0}",         "Échec de l’installation : {0}",
                                "Installazione non riuscita: {0}",   "安装失败：{0}"};
constexpr Row kStreamTimeout = {"Der Desktop-Stream (noVNC) hat nicht rechtzeitig geantwortet.",
                                "The desktop stream (noVNC) did not respond in time.",
                                "La transmisión del escritorio (noVNC) no respondió a tiempo.",
                                "Le flux du bureau (noVNC) n’a pas répondu à temps.",
                                "Il flusso del desktop (noVNC) non ha risposto in tempo.", "桌面流（noVNC）未及时响应。"};
constexpr Row kProcessFailed = {"Der Desktop-Prozess konnte nicht gestartet werden: {0}",
                                "The desktop process could not be started: {0}",
                                "No se pudo iniciar el proceso del escritorio: {0}",
                                "Le processus du bureau n’a pas pu être démarré : {0}",
                                "Il processo del desktop non è stato avviato: {0}", "无法启动桌面进程：{0}"};
constexpr Row kConnecting = {"Verbinde mit dem Desktop …",     "Connecting to the desktop …",
                             "Conectando con el escritorio …", "Connexion au bureau …",
                             "Connessione al desktop …",       "正在连接桌面……"};
constexpr Row kReconnecting = {"Verbindung getrennt – verbinde neu …",   "Connection lost – reconnecting …",
                               "Conexión perdida: reconectando …",        "Connexion perdue, reconnexion …",
                               "Connessione persa, riconnessione …",      "连接已断开，正在重新连接……"};

// The columns match those of the message rows, so one language value picks both a text and its
// locale. language_of relies on the language and region standing before the dot.
constexpr Row kLocales = {"de_DE.UTF-8", "en_US.UTF-8", "es_ES.UTF-8", "fr_FR.UTF-8", "it_IT.UTF-8", "zh_CN.UTF-8"};
constexpr Row kBrowserTags = {"de", "en-US", "es", "fr", "it", "zh-CN"};

}  // namespace

std::string_view key_text(MessageKey key, i18n::Lang lang) {
  switch (key) {
    case MessageKey::none: return "";
    case MessageKey::not_started: return pick(kNotStarted, lang);
    case MessageKey::checking: return pick(kChecking, lang);
    case MessageKey::installing: return pick(kInstalling, lang);
    case MessageKey::starting: return pick(kStarting, lang);
    case MessageKey::running: return pick(kRunning, lang);
    case MessageKey::stopped: return pick(kStopped, lang);
  }
  // Reached only by a value that matches no enumerator. Leaving out a default label lets compilers
  // warn when a new MessageKey has no case.
  return "";
}

std::string_view text(Text which, i18n::Lang lang) {
  switch (which) {
    case Text::install_failed: return pick(kInstallFailed, lang);
    case Text::stream_timeout: return pick(kStreamTimeout, lang);
    case Text::process_failed: return pick(kProcessFailed, lang);
    case Text::viewer_connecting: return pick(kConnecting, lang);
    case Text::viewer_reconnecting: return pick(kReconnecting, lang);
  }
  return "";
}

std::string_view locale_of(i18n::Lang lang) { return pick(kLocales, lang); }

std::string language_of(i18n::Lang lang) {
  // For "zh_CN.UTF-8" the dot is at index 5, so the result is "zh_CN". A locale without a dot
  // would come back whole, since find then gives npos.
  std::string_view locale = locale_of(lang);
  return std::string(locale.substr(0, locale.find('.')));
}

std::string_view browser_tag(i18n::Lang lang) { return pick(kBrowserTags, lang); }

}  // namespace velk::desktop
