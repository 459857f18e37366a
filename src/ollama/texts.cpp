/*
 * Holds the user-visible texts of the local model feature in six languages and looks them up by
 * code. The table is fixed at compile time and sorted, so find can use a binary search, and a
 * static assertion stops the build when the order is broken. text_in picks the translation for a
 * given language; text and textf use the current language, textf also fills numbered placeholders,
 * and both pass their result through util::error_text last. An unknown code comes back as its own
 * text, and has_text tells whether a code is fully translated.
 */
#include "ollama/texts.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "llm_client/texts.hpp"
#include "util/error_text.hpp"

namespace velk::ollama {
namespace {

// One message with its translations. The views point at string literals, which live as long as the
// program, so the table can be constexpr and needs no allocation or set-up at start.
struct Row {
  // The key that callers pass to text and textf. Renaming one here without changing its callers
  // does not stop the build: the lookup then misses and the user sees the bare code.
  std::string_view code;
  // The position is the numeric value of i18n::Lang, so this order and the enumeration must change
  // together. A row with fewer than six entries still compiles and leaves the remaining views
  // empty, which has_text reports. Within a row, each language must use the same placeholder
  // numbers with the same meaning, but may place them freely: source_cache puts {1} before {0} in
  // its sentence.
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Sorted by code (checked below).
constexpr Row kRows[] = {
    {"cancelled", {"Abgebrochen.", "Cancelled.", "Cancelado.", "Annulé.", "Annullato.", "已取消。"}},
    {"delete_failed",
     {"Löschen fehlgeschlagen (HTTP {0}): {1}", "Deleting failed (HTTP {0}): {1}",
      "No se pudo eliminar (HTTP {0}): {1}", "La suppression a échoué (HTTP {0}) : {1}",
      "Eliminazione non riuscita (HTTP {0}): {1}", "删除失败（HTTP {0}）：{1}"}},
    {"digest_mismatch",
     {"Das heruntergeladene Archiv passt nicht zu seiner festgelegten Prüfsumme (erwartet {0}, erhalten {1}).",
      "The downloaded archive does not match its pinned checksum (expected {0}, received {1}).",
      "El archivo descargado no coincide con su suma de verificación fijada (se esperaba {0}, se recibió {1}).",
      "L’archive téléchargée ne correspond pas à sa somme de contrôle fixée (attendu {0}, reçu {1}).",
      "L’archivio scaricato non corrisponde al suo checksum fissato (atteso {0}, ricevuto {1}).",
      "下载的归档与其固定的校验和不符（应为 {0}，实际为 {1}）。"}},
    {"download_failed",
     {"Download fehlgeschlagen: {0}", "Download failed: {0}", "La descarga falló: {0}",
      "Échec du téléchargement : {0}", "Download non riuscito: {0}", "下载失败：{0}"}},
    {"download_incomplete",
     {"Download unvollständig ({0} von {1}).", "Download incomplete ({0} of {1}).",
      "Descarga incompleta ({0} de {1}).", "Téléchargement incomplet ({0} sur {1}).",
      "Download incompleto ({0} di {1}).", "下载不完整（{0} / {1}）。"}},
    {"download_interrupted",
     {"Download unterbrochen: {0}", "Download interrupted: {0}", "Descarga interrumpida: {0}",
      "Téléchargement interrompu : {0}", "Download interrotto: {0}", "下载中断：{0}"}},
    {"download_stalled",
     {"Der Download hängt seit 60 s – abgebrochen.", "The download has been stuck for 60 s – cancelled.",
      "La descarga lleva 60 s detenida: cancelada.", "Le téléchargement est bloqué depuis 60 s – annulé.",
      "Il download è fermo da 60 s – annullato.", "下载已停滞 60 秒——已取消。"}},
    {"downloading_ollama",
     {"Lade Ollama herunter …", "Downloading Ollama …", "Descargando Ollama …", "Téléchargement d’Ollama …",
      "Download di Ollama …", "正在下载 Ollama……"}},
    {"downloading_ollama_progress",
     {"Lade Ollama herunter … {0}", "Downloading Ollama … {0}", "Descargando Ollama … {0}",
      "Téléchargement d’Ollama … {0}", "Download di Ollama … {0}", "正在下载 Ollama…… {0}"}},
    {"install_aborted",
     {"{0} Installation abgebrochen.", "{0} Installation cancelled.", "{0} Instalación cancelada.",
      "{0} Installation annulée.", "{0} Installazione annullata.", "{0} 安装已取消。"}},
    {"installing_ollama",
     {"Installiere Ollama im Hintergrund (ohne Administratorrechte) …",
      "Installing Ollama in the background (no administrator rights needed) …",
      "Instalando Ollama en segundo plano (sin permisos de administrador) …",
      "Installation d’Ollama en arrière-plan (sans droits d’administrateur) …",
      "Installazione di Ollama in background (senza diritti di amministratore) …",
      "正在后台安装 Ollama（无需管理员权限）……"}},
    {"local_model_empty",
     {"Es wurde kein lokales Modell gewählt, und es ließ sich keines empfehlen.",
      "No local model was chosen, and none could be recommended.",
      "No se eligió ningún modelo local y no se pudo recomendar ninguno.",
      "Aucun modèle local n’a été choisi et aucun n’a pu être recommandé.",
      "Nessun modello locale è stato scelto e non è stato possibile consigliarne uno.",
      "未选择本地模型，也无法推荐任何模型。"}},
    {"local_upgrade_ready",
     {"{0} ist installiert und ersetzt {1} als lokales Modell.",
      "{0} is installed and replaces {1} as the local model.",
      "{0} está instalado y sustituye a {1} como modelo local.",
      "{0} est installé et remplace {1} comme modèle local.",
      "{0} è installato e sostituisce {1} come modello locale.", "{0} 已安装，并取代 {1} 作为本地模型。"}},
    {"model_not_visible",
     {"{0} ist nach dem Download nicht in Ollama sichtbar.", "{0} is not visible in Ollama after the download.",
      "{0} no aparece en Ollama después de la descarga.",
      "{0} n’est pas visible dans Ollama après le téléchargement.",
      "{0} non è visibile in Ollama dopo il download.", "下载后 {0} 在 Ollama 中不可见。"}},
    {"models_new_title",
     {"Neue KI-Modelle", "New AI models", "Nuevos modelos de IA", "Nouveaux modèles d’IA", "Nuovi modelli IA",
      "新的 AI 模型"}},
    {"no_pinned_release",
     {"Dieses Programm kennt keine geprüfte Ollama-Version für diesen Rechner ({0}). Installiere Ollama selbst und versuche es erneut.",
      "This program knows no verified Ollama release for this computer ({0}). Install Ollama yourself and try again.",
      "Este programa no conoce ninguna versión verificada de Ollama para este equipo ({0}). Instala Ollama tú mismo y vuelve a intentarlo.",
      "Ce programme ne connaît aucune version vérifiée d’Ollama pour cet ordinateur ({0}). Installez Ollama vous-même et réessayez.",
      "Questo programma non conosce alcuna versione verificata di Ollama per questo computer ({0}). Installa Ollama da solo e riprova.",
      "本程序没有适用于这台电脑（{0}）的已验证 Ollama 版本。请自行安装 Ollama 后重试。"}},
    {"ollama_connection_lost",
     {"Verbindung zu Ollama unterbrochen: {0}", "Connection to Ollama interrupted: {0}",
      "Se interrumpió la conexión con Ollama: {0}", "Connexion à Ollama interrompue : {0}",
      "Connessione a Ollama interrotta: {0}", "与 Ollama 的连接中断：{0}"}},
    {"ollama_exe_missing",
     {"Ollama wurde installiert, aber das Programm ollama ist nicht auffindbar.",
      "Ollama was installed, but the ollama program cannot be found.",
      "Ollama se instaló, pero no se encuentra el programa ollama.",
      "Ollama a été installé, mais le programme ollama est introuvable.",
      "Ollama è stato installato, ma il programma ollama non si trova.", "Ollama 已安装，但找不到 ollama 程序。"}},
    {"ollama_no_answer",
     {"Ollama wurde gestartet, antwortet aber nicht unter {0}.",
      "Ollama was started but does not respond at {0}.", "Ollama se inició, pero no responde en {0}.",
      "Ollama a été démarré mais ne répond pas à {0}.", "Ollama è stato avviato ma non risponde su {0}.",
      "Ollama 已启动，但在 {0} 没有响应。"}},
    {"ollama_not_installed",
     {"Ollama ist nicht installiert.", "Ollama is not installed.", "Ollama no está instalado.",
      "Ollama n’est pas installé.", "Ollama non è installato.", "Ollama 未安装。"}},
    {"ollama_running",
     {"Ollama läuft.", "Ollama is running.", "Ollama está en ejecución.", "Ollama est en marche.",
      "Ollama è in esecuzione.", "Ollama 正在运行。"}},
    {"ollama_start_failed",
     {"Ollama konnte nicht gestartet werden: {0}", "Ollama could not be started: {0}",
      "No se pudo iniciar Ollama: {0}", "Ollama n’a pas pu démarrer : {0}", "Impossibile avviare Ollama: {0}",
      "无法启动 Ollama：{0}"}},
    {"ollama_still_running",
     {"Die Modelle sind aus dem Grafikspeicher entladen, aber unter {0} antwortet weiterhin ein Ollama-Server (z. B. als Dienst oder in Docker). VELK nutzt ihn nicht mehr.",
      "The models were unloaded from graphics memory, but an Ollama server still answers at {0} (e.g. as a service or in Docker). VELK no longer uses it.",
      "Los modelos se descargaron de la memoria gráfica, pero un servidor de Ollama sigue respondiendo en {0} (p. ej. como servicio o en Docker). VELK ya no lo usa.",
      "Les modèles ont été retirés de la mémoire graphique, mais un serveur Ollama répond encore à {0} (p. ex. comme service ou dans Docker). VELK ne l’utilise plus.",
      "I modelli sono stati scaricati dalla memoria grafica, ma un server Ollama risponde ancora su {0} (ad es. come servizio o in Docker). VELK non lo usa più.",
      "模型已从显存中卸载，但 {0} 上仍有一个 Ollama 服务器在响应（例如作为服务或在 Docker 中）。VELK 不再使用它。"}},
    {"ollama_unreachable",
     {"Ollama ist nicht erreichbar: {0}", "Ollama is not reachable: {0}", "No se puede acceder a Ollama: {0}",
      "Ollama est inaccessible : {0}", "Ollama non è raggiungibile: {0}", "无法访问 Ollama：{0}"}},
    {"phase_pulling_manifest",
     {"lade Manifest", "loading manifest", "cargando manifiesto", "chargement du manifeste",
      "caricamento del manifest", "正在加载清单"}},
    {"phase_success", {"fertig", "done", "listo", "terminé", "fatto", "完成"}},
    {"phase_verifying_digest",
     {"prüfe Prüfsumme", "verifying checksum", "comprobando suma de verificación",
      "vérification de la somme de contrôle", "verifica del checksum", "正在校验"}},
    {"phase_writing_manifest",
     {"schreibe Manifest", "writing manifest", "escribiendo manifiesto", "écriture du manifeste",
      "scrittura del manifest", "正在写入清单"}},
    {"preparing",
     {"Bereite vor …", "Preparing …", "Preparando …", "Préparation …", "Preparazione …", "正在准备……"}},
    {"pull_ended_early",
     {"Der Download wurde vorzeitig beendet.", "The download ended prematurely.",
      "La descarga terminó antes de tiempo.", "Le téléchargement s’est terminé prématurément.",
      "Il download è terminato prima del previsto.", "下载提前结束。"}},
    {"pull_failed",
     {"Download des Modells fehlgeschlagen (HTTP {0}): {1}", "Model download failed (HTTP {0}): {1}",
      "La descarga del modelo falló (HTTP {0}): {1}", "Échec du téléchargement du modèle (HTTP {0}) : {1}",
      "Download del modello non riuscito (HTTP {0}): {1}", "模型下载失败（HTTP {0}）：{1}"}},
    {"pull_stalled",
     {"Ollama meldet seit 2 Minuten keinen Fortschritt – abgebrochen.",
      "Ollama has reported no progress for 2 minutes – cancelled.",
      "Ollama no informa de ningún progreso desde hace 2 minutos: cancelado.",
      "Ollama n’a signalé aucun progrès depuis 2 minutes – annulé.",
      "Ollama non segnala progressi da 2 minuti – annullato.", "Ollama 已 2 分钟没有报告进度——已取消。"}},
    {"pulling",
     {"Lade {0} …", "Downloading {0} …", "Descargando {0} …", "Téléchargement de {0} …", "Download di {0} …",
      "正在下载 {0}……"}},
    {"pulling_progress",
     {"Lade {0} … {1}", "Downloading {0} … {1}", "Descargando {0} … {1}", "Téléchargement de {0} … {1}",
      "Download di {0} … {1}", "正在下载 {0}…… {1}"}},
    {"rec_cpu",
     {"Keine ausreichende GPU ({0} GB VRAM) – {1} ist das neueste Modell, das zuverlässig im Arbeitsspeicher läuft ({2} GB RAM; {3}).",
      "No sufficient GPU ({0} GB VRAM) – {1} is the newest model that runs reliably in system memory ({2} GB RAM; {3}).",
      "No hay una GPU suficiente ({0} GB de VRAM): {1} es el modelo más reciente que funciona de forma fiable en la memoria del sistema ({2} GB de RAM; {3}).",
      "Pas de GPU suffisant ({0} Go de VRAM) – {1} est le modèle le plus récent qui tourne de façon fiable en mémoire système ({2} Go de RAM ; {3}).",
      "Nessuna GPU sufficiente ({0} GB di VRAM) – {1} è il modello più recente che gira in modo affidabile nella memoria di sistema ({2} GB di RAM; {3}).",
      "没有足够的 GPU（{0} GB 显存）——{1} 是能在系统内存中稳定运行的最新模型（{2} GB 内存；{3}）。"}},
    {"rec_gpu",
     {"{0} mit {1} GB VRAM erkannt – {2} ist das neueste passende Modell und läuft komplett im Grafikspeicher ({3} GB benötigt; {4}).",
      "{0} with {1} GB VRAM detected – {2} is the newest fitting model and runs entirely in video memory ({3} GB required; {4}).",
      "Se detectó {0} con {1} GB de VRAM: {2} es el modelo adecuado más reciente y se ejecuta por completo en la memoria de vídeo ({3} GB necesarios; {4}).",
      "{0} avec {1} Go de VRAM détecté – {2} est le modèle adapté le plus récent et tourne entièrement en mémoire vidéo ({3} Go nécessaires ; {4}).",
      "{0} con {1} GB di VRAM rilevata – {2} è il modello adatto più recente e gira interamente nella memoria video ({3} GB richiesti; {4}).",
      "检测到 {0}，显存 {1} GB——{2} 是最新的合适模型，可完全在显存中运行（需要 {3} GB；{4}）。"}},
    {"rec_no_catalog",
     {"Kein Modellkatalog verfügbar.", "No model catalog available.",
      "No hay ningún catálogo de modelos disponible.", "Aucun catalogue de modèles disponible.",
      "Nessun catalogo di modelli disponibile.", "没有可用的模型目录。"}},
    {"rec_tiny",
     {"Sehr wenig Speicher ({0} GB RAM) – {1} ist das kleinste verfügbare Modell ({2}).",
      "Very little memory ({0} GB RAM) – {1} is the smallest available model ({2}).",
      "Muy poca memoria ({0} GB de RAM): {1} es el modelo más pequeño disponible ({2}).",
      "Très peu de mémoire ({0} Go de RAM) – {1} est le plus petit modèle disponible ({2}).",
      "Pochissima memoria ({0} GB di RAM) – {1} è il modello più piccolo disponibile ({2}).",
      "内存很少（{0} GB）——{1} 是可用的最小模型（{2}）。"}},
    {"setup_running",
     {"Es läuft bereits eine Installation.", "An installation is already running.",
      "Ya hay una instalación en curso.", "Une installation est déjà en cours.", "Un’installazione è già in corso.",
      "已有安装在进行中。"}},
    {"source_builtin",
     {"eingebaute Liste", "built-in list", "lista integrada", "liste intégrée", "elenco integrato", "内置列表"}},
    // {0}: the date of the cached catalogue, {1}: the library site's host name.
    {"source_cache",
     {"{1}, Stand {0}", "{1}, as of {0}", "{1}, a fecha de {0}", "{1}, état au {0}", "{1}, aggiornato al {0}",
      "{1}，截至 {0}"}},
    // {0}: the library site's host name.
    {"source_live",
     {"live von {0}", "live from {0}", "en directo desde {0}", "en direct depuis {0}", "dal vivo da {0}",
      "实时来自 {0}"}},
    {"starting_ollama",
     {"Starte Ollama …", "Starting Ollama …", "Iniciando Ollama …", "Démarrage d’Ollama …", "Avvio di Ollama …",
      "正在启动 Ollama……"}},
    {"unpack_failed",
     {"Das Ollama-Archiv konnte nicht entpackt werden: {0}", "The Ollama archive could not be unpacked: {0}",
      "No se pudo descomprimir el archivo de Ollama: {0}", "L’archive d’Ollama n’a pas pu être décompressée : {0}",
      "Impossibile estrarre l’archivio di Ollama: {0}", "无法解压 Ollama 归档：{0}"}},
    {"verifying_digest",
     {"Prüfe den Download gegen seine festgelegte SHA-256-Prüfsumme …",
      "Checking the download against its pinned SHA-256 checksum …",
      "Comprobando la descarga con su suma SHA-256 fijada …",
      "Vérification du téléchargement avec sa somme SHA-256 fixée …",
      "Verifica del download con il suo checksum SHA-256 fissato …", "正在用固定的 SHA-256 校验和检查下载……"}},
};

// Runs at compile time for the assertion below, so checking the order costs nothing when the
// program runs.
constexpr bool sorted() {
  // Starts at 1 because each row is compared with the one before it; comparing neighbours is
  // enough, since the order carries over from pair to pair.
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    // The comparison is strict, so two rows with the same code fail as well as two in the wrong
    // order. Codes compare byte by byte, and '_' comes before the small letters: "pull_stalled"
    // therefore belongs before "pulling", and "download_stalled" before "downloading_ollama". A
    // code that is the beginning of another comes first, as "pulling" does before
    // "pulling_progress".
    if (!(kRows[i - 1].code < kRows[i].code)) return false;
  }
  return true;
}
// The binary search in find relies on this order. In an unsorted table it could pass by a row that
// exists, and the user would read a code in place of a sentence. A new row must therefore go to
// its sorted place, not to the end.
static_assert(sorted(), "text codes must be sorted and unique");

// Returns the row for a code, or nullptr when there is none. The pointer leads into the constant
// table, so it stays valid and callers need not copy the row.
const Row* find(std::string_view code) {
  const auto* end = std::end(kRows);
  // Finds the first row whose code is not less than the one sought. The comparison takes a Row on
  // the left and a plain code on the right, so no Row has to be built for the search.
  const auto* it =
      std::lower_bound(std::begin(kRows), end, code, [](const Row& r, std::string_view c) { return r.code < c; });
  // lower_bound gives a position even when the code is absent, so the hit has to be confirmed.
  // "pull" lands on "pull_ended_early", which is not equal, and gives nullptr. A code that sorts
  // after "verifying_digest" gives the end, which must not be dereferenced; that is why the end is
  // tested first.
  return it != end && it->code == code ? it : nullptr;
}

}  // namespace

// Gives the translation as it stands in the table, with placeholders such as {0} unfilled and
// without the final step that text and textf add. The language is a parameter, so the result does
// not depend on the current setting.
std::string text_in(std::string_view code, i18n::Lang lang) {
  const Row* row = find(code);
  // A missing row is no error: "no_such_code" is returned as "no_such_code", so the user still
  // sees something and the mistake can be traced by that word. Callers that must tell the cases
  // apart ask has_text.
  if (!row) return std::string(code);
  // The index is not range-checked, so the language must be one of the six values 0 to 5. With the
  // table's order, 0 picks the German text and 1 the English one.
  return std::string(row->texts[static_cast<std::size_t>(lang)]);
}

// Every text takes the last step of all user texts (it leaves these unchanged: none names the
// sandbox runtime).
std::string text(std::string_view code) { return util::error_text(code, text_in(code, i18n::current_language())); }

// Values are matched to placeholders by position, the first to {0}, the second to {1}. In English,
// delete_failed with "404 Not Found" and "gone" becomes "Deleting failed (HTTP 404 Not Found):
// gone". Callers must pass as many values as the row's highest placeholder needs, in the same
// order for all languages. The values are views and are read during the call only, so temporaries
// made in the argument list are fine. util::error_text comes after the filling, so it sees the
// inserted values too.
std::string textf(std::string_view code, std::initializer_list<std::string_view> values) {
  // One pass: a value that holds "{1}" itself (a model name, say) is not filled again.
  return util::error_text(code, llm_client::fill(text_in(code, i18n::current_language()), values));
}

// Stricter than a lookup: text_in needs only the row, while this needs a text in each of the six
// languages. It does not depend on the current language.
bool has_text(std::string_view code) {
  const Row* row = find(code);
  // For an unknown code text would return the code itself, which looks like a text; here it counts
  // as missing.
  if (!row) return false;
  // One empty entry is enough for false, which catches a row written with only five translations,
  // since its sixth view is empty.
  return std::all_of(row->texts.begin(), row->texts.end(), [](std::string_view t) { return !t.empty(); });
}

}  // namespace velk::ollama
