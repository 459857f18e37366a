/*
 * Holds the sandbox's user messages in a table fixed at compile time and turns a key into a
 * finished sentence. A lookup finds the key by binary search, picks the column of the wanted
 * language, falls back to English where that column is empty, and fills the placeholders. The
 * plain lookup returns the table's wording; the message path sends the filled sentence on through
 * the adaptation to the active runtime, with the key as its code. The binary search depends on the
 * order of the table, which is checked during the build. Nothing here changes at run time, so
 * lookups need no lock.
 */
#include "sandbox/texts.hpp"

#include <algorithm>
#include <array>

#include "runtime/runtime.hpp"
#include "util/error_text.hpp"

namespace velk::sandbox {
namespace {

// One row of the table. Both members are views of string literals, which live as long as the
// program, so a row owns no memory and the whole table can be constexpr. A view of a temporary
// string must not be put here.
struct Entry {
  // Callers pass this name as a plain string, so renaming a key does not break the build: a caller
  // with the old name would show the user the bare key instead of a sentence.
  std::string_view key;
  // The position is the numeric value of i18n::Lang, because text_in casts the language straight
  // to an index. A new language, or another order in that enum, needs the same change here and in
  // each row; the array's index operator does not check the range. The English slot must be
  // filled, since it is the last fallback: if it were empty too, the user would get an empty
  // message.
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh; empty: the English text
};

// Sorted by key (checked below).
constexpr Entry kTexts[] = {
    {"command_cut_short",
     {"die Sandbox hat den Vorgang vor seinem Ende abgebrochen (Code {0})",
      "the sandbox ended it before it was done (code {0})",
      "el sandbox lo interrumpió antes de terminar (código {0})",
      "le bac à sable l’a interrompu avant la fin (code {0})",
      "la sandbox lo ha interrotto prima della fine (codice {0})",
      "沙盒在完成前中断了它（代码 {0}）"}},
    {"download_failed",
     {"Download fehlgeschlagen: {0}",
      "Download failed: {0}",
      "Descarga fallida: {0}",
      "Échec du téléchargement : {0}",
      "Download non riuscito: {0}",
      "下载失败：{0}"}},
    {"file_missing",
     {"Die Datei {0} gibt es nicht. Lege sie zuerst mit write_file an (write_file {0} ::: <inhalt>) oder prüfe den "
      "Namen mit run_command ls.",
      "The file {0} does not exist. Create it first with write_file (write_file {0} ::: <content>) or check the name "
      "with run_command ls.",
      "", "", "", ""}},
    {"handover_too_large",
     {"{0} ist zu groß für die Übergabe ({1} MB, höchstens {2} MB). Packe sie (z. B. zip) oder teile sie auf.",
      "{0} is too large to hand over ({1} MB, at most {2} MB). Compress it (e.g. zip) or split it.", "", "", "", ""}},
    {"invalid_filename",
     {"Ungültiger Dateiname.", "Invalid file name.", "Nombre de archivo no válido.", "Nom de fichier non valide.",
      "Nome file non valido.", "文件名无效。"}},
    {"invalid_packages", {"Ungültige Paketnamen: '{0}'", "Invalid package names: '{0}'", "", "", "", ""}},
    {"invalid_path",
     {"Ungültiger Pfad '{0}'. Nutze relative Pfade (landen in {1}), ~/… (z. B. ~/Desktop/datei.txt) oder /tmp/….",
      "Invalid path '{0}'. Use relative paths (they land in {1}), ~/… (e.g. ~/Desktop/file.txt) or /tmp/….", "", "",
      "", ""}},
    {"not_set_up",
     {"Die VELK-Sandbox ({0}) ist nicht eingerichtet. Einstellungen → System → Sandbox einrichten.",
      "The VELK sandbox ({0}) is not set up. Settings → System → Set up the sandbox.", "", "", "", ""}},
    {"only_wsl_resize",
     {"Nur eine WSL-Sandbox lässt sich hier vergrößern.", "Only a WSL sandbox can be resized here.",
      "Solo un sandbox WSL se puede redimensionar aquí.", "", "", ""}},
    {"read_bytes_failed",
     {"Die Datei konnte nicht gelesen werden: {0}", "The file could not be read: {0}", "No se pudo leer el archivo: {0}",
      "Le fichier n’a pas pu être lu : {0}", "Impossibile leggere il file: {0}", "无法读取文件：{0}"}},
    {"runtime_install_exit",
     {"Die Installation wurde mit Code {0} beendet. {1}",
      "The installation ended with code {0}. {1}",
      "La instalación terminó con el código {0}. {1}",
      "L’installation s’est terminée avec le code {0}. {1}",
      "L’installazione è terminata con il codice {0}. {1}",
      "安装以代码 {0} 结束。{1}"}},
    {"runtime_installed",
     {"Die Laufzeit der Sandbox ist installiert.",
      "The sandbox runtime has been installed.",
      "Se ha instalado el entorno de ejecución de la sandbox.",
      "L’environnement d’exécution du bac à sable a été installé.",
      "Il runtime della sandbox è stato installato.",
      "沙盒运行环境已安装。"}},
    {"sandbox_backing_up",
     {"Sichere den Workspace der alten Sandbox …", "Backing up the workspace of the old sandbox …",
      "Haciendo una copia de seguridad del workspace de la sandbox antigua …",
      "Sauvegarde de l’espace de travail de l’ancien bac à sable …",
      "Backup dello spazio di lavoro della vecchia sandbox …", "正在备份旧沙盒的工作区……"}},
    {"sandbox_backup_failed",
     {"Der Workspace der alten Sandbox konnte nicht gesichert werden; sie bleibt unverändert. {0}",
      "The workspace of the old sandbox could not be backed up; the old sandbox was left unchanged. {0}",
      "No se pudo hacer una copia de seguridad del workspace de la sandbox antigua; la sandbox antigua no se ha modificado. {0}",
      "L’espace de travail de l’ancien bac à sable n’a pas pu être sauvegardé ; l’ancien bac à sable est resté inchangé. {0}",
      "Impossibile salvare lo spazio di lavoro della vecchia sandbox; la vecchia sandbox è rimasta invariata. {0}",
      "无法备份旧沙盒的工作区；旧沙盒保持不变。{0}"}},
    {"sandbox_build_failed",
     {"Einrichtung fehlgeschlagen (Schritt „{0}“): {1}",
      "Setup failed (step “{0}”): {1}",
      "La configuración falló (paso «{0}»): {1}",
      "Échec de la configuration (étape « {0} ») : {1}",
      "Configurazione non riuscita (passo «{0}»): {1}",
      "设置失败（步骤“{0}”）：{1}"}},
    {"sandbox_busy",
     {"Die Einrichtung läuft bereits.", "Setup is already running.", "La configuración ya está en curso.",
      "La configuration est déjà en cours.", "La configurazione è già in corso.", "设置已在进行中。"}},
    {"sandbox_checksum_mismatch",
     {"Die Prüfsumme von {2} stimmt nicht (erwartet {0}, erhalten {1}). Der Download wurde verworfen.",
      "The checksum of {2} does not match (expected {0}, got {1}). The download was discarded.",
      "La suma de verificación de {2} no coincide (esperada {0}, obtenida {1}). La descarga se ha descartado.",
      "La somme de contrôle de {2} ne correspond pas (attendue {0}, obtenue {1}). Le téléchargement a été abandonné.",
      "Il checksum di {2} non corrisponde (atteso {0}, ottenuto {1}). Il download è stato scartato.",
      "{2} 的校验和不匹配（应为 {0}，实际为 {1}）。下载已丢弃。"}},
    {"sandbox_created",
     {"{0} ist eingerichtet.",
      "{0} is set up.",
      "{0} está configurado.",
      "{0} est configuré.",
      "{0} è configurato.",
      "{0} 已设置。"}},
    {"sandbox_downloading",
     {"Lade das Ubuntu-24.04-Basissystem ({0} von {1} MB) …", "Downloading the Ubuntu 24.04 base system ({0} of {1} MB) …",
      "Descargando el sistema base Ubuntu 24.04 ({0} de {1} MB) …",
      "Téléchargement du système de base Ubuntu 24.04 ({0} sur {1} Mo) …",
      "Download del sistema base Ubuntu 24.04 ({0} di {1} MB) …", "正在下载 Ubuntu 24.04 基础系统（{0} / {1} MB）……"}},
    {"sandbox_exists",
     {"Die Sandbox ist bereits eingerichtet.",
      "The sandbox is already set up.",
      "La sandbox ya está configurada.",
      "Le bac à sable est déjà configuré.",
      "La sandbox è già configurata.",
      "沙盒已设置。"}},
    {"sandbox_import_failed",
     {"wsl --import fehlgeschlagen: {0}",
      "wsl --import failed: {0}",
      "wsl --import falló: {0}",
      "wsl --import a échoué : {0}",
      "wsl --import non riuscito: {0}",
      "wsl --import 失败：{0}"}},
    {"sandbox_importing",
     {"Importiere die Sandbox in WSL2 …", "Importing the sandbox into WSL2 …", "Importando la sandbox en WSL2 …",
      "Importation du bac à sable dans WSL2 …", "Importazione della sandbox in WSL2 …", "正在将沙盒导入 WSL2……"}},
    {"sandbox_incomplete",
     {"Die Einrichtung wurde unterbrochen und kann fortgesetzt werden.", "Setup was interrupted and can be resumed.",
      "La configuración se interrumpió y puede reanudarse.", "La configuration a été interrompue et peut reprendre.",
      "La configurazione è stata interrotta e può riprendere.", "设置已中断，可以继续。"}},
    {"sandbox_legacy",
     {"Veraltetes System ({0}) – Umstieg auf {1} erforderlich.", "Outdated system ({0}) – switching to {1} is required.",
      "Sistema obsoleto ({0}): es necesario cambiar a {1}.", "Système obsolète ({0}) : le passage à {1} est nécessaire.",
      "Sistema obsoleto ({0}): è necessario passare a {1}.", "系统已过时（{0}），需要切换到 {1}。"}},
    {"sandbox_no_answer",
     {"Die Sandbox antwortet nicht.",
      "The sandbox does not answer.",
      "La sandbox no responde.",
      "Le bac à sable ne répond pas.",
      "La sandbox non risponde.",
      "沙盒没有响应。"}},
    {"sandbox_not_answering",
     {"Die Sandbox antwortet nicht. Starte VELK neu und versuche es noch einmal oder wähle „Neu installieren“; es wurde nichts entfernt.",
      "The sandbox does not answer. Restart VELK and try again, or choose “Reinstall”; nothing was removed.",
      "La sandbox no responde. Reinicia VELK e inténtalo de nuevo, o elige «Reinstalar»; no se ha eliminado nada.",
      "Le bac à sable ne répond pas. Redémarre VELK et réessaie, ou choisis « Réinstaller » ; rien n’a été supprimé.",
      "La sandbox non risponde. Riavvia VELK e riprova, oppure scegli «Reinstalla»; non è stato rimosso nulla.",
      "沙盒没有响应。请重启 VELK 后重试，或选择“重新安装”；没有删除任何内容。"}},
    {"sandbox_not_checked",
     {"Noch nicht geprüft.", "Not checked yet.", "Aún no comprobado.", "Pas encore vérifié.", "Non ancora controllato.",
      "尚未检查。"}},
    {"sandbox_not_installed",
     {"Sandbox nicht installiert.", "Sandbox not installed.", "Sandbox no instalada.", "Bac à sable non installé.",
      "Sandbox non installata.", "沙盒未安装。"}},
    {"sandbox_outdated",
     {"{0} – eine neuere Systemversion ist verfügbar.", "{0} – a newer system version is available.",
      "{0}: hay una versión más reciente del sistema.", "{0} – une version plus récente du système est disponible.",
      "{0} – è disponibile una versione più recente del sistema.", "{0} – 有更新的系统版本。"}},
    {"sandbox_ready",
     {"Bereit: {0}.", "Ready: {0}.", "Lista: {0}.", "Prêt : {0}.", "Pronto: {0}.", "就绪：{0}。"}},
    {"sandbox_restore_failed",
     {"Der Workspace konnte nicht übernommen werden. Die Sicherung liegt unter {0}. {1}",
      "The workspace could not be restored. The backup is at {0}. {1}",
      "No se pudo restaurar el workspace. La copia de seguridad está en {0}. {1}",
      "L’espace de travail n’a pas pu être restauré. La sauvegarde se trouve dans {0}. {1}",
      "Impossibile ripristinare lo spazio di lavoro. Il backup si trova in {0}. {1}",
      "无法恢复工作区。备份位于 {0}。{1}"}},
    {"sandbox_restoring",
     {"Übernehme den Workspace in das neue System …", "Moving the workspace into the new system …",
      "Trasladando el workspace al nuevo sistema …", "Déplacement de l’espace de travail vers le nouveau système …",
      "Spostamento dello spazio di lavoro nel nuovo sistema …", "正在将工作区移至新系统……"}},
    {"sandbox_step_cleanup",
     {"Räume auf …", "Cleaning up …", "Limpiando …", "Nettoyage …", "Pulizia …", "正在清理……"}},
    {"sandbox_step_configure",
     {"Richte Sprachen, Zeitzone und Benutzer ein …", "Setting up languages, time zone and user …",
      "Configurando idiomas, zona horaria y usuario …",
      "Configuration des langues, du fuseau horaire et de l’utilisateur …",
      "Configurazione di lingue, fuso orario e utente …", "正在设置语言、时区和用户……"}},
    {"sandbox_step_desktop",
     {"Richte den Mint-Xfce-Desktop ein …", "Setting up the Mint Xfce desktop …",
      "Configurando el escritorio Mint Xfce …", "Configuration du bureau Mint Xfce …",
      "Configurazione del desktop Mint Xfce …", "正在设置 Mint Xfce 桌面……"}},
    {"sandbox_step_packages",
     {"Installiere Xfce-Desktop, Chromium und Werkzeuge …", "Installing the Xfce desktop, Chromium and tools …",
      "Instalando el escritorio Xfce, Chromium y herramientas …",
      "Installation du bureau Xfce, de Chromium et des outils …",
      "Installazione del desktop Xfce, di Chromium e degli strumenti …", "正在安装 Xfce 桌面、Chromium 和工具……"}},
    {"sandbox_step_prepare",
     {"Bereite das Basissystem vor …", "Preparing the base system …", "Preparando el sistema base …",
      "Préparation du système de base …", "Preparazione del sistema base …", "正在准备基础系统……"}},
    {"sandbox_step_repos",
     {"Binde die Paketquellen von Linux Mint 22.3 ein …", "Adding the Linux Mint 22.3 package sources …",
      "Añadiendo los repositorios de Linux Mint 22.3 …", "Ajout des sources de paquets Linux Mint 22.3 …",
      "Aggiunta delle sorgenti Linux Mint 22.3 …", "正在添加 Linux Mint 22.3 软件源……"}},
    {"sandbox_step_upgrade",
     {"Wandle das System in Linux Mint um …", "Turning the system into Linux Mint …",
      "Convirtiendo el sistema en Linux Mint …", "Transformation du système en Linux Mint …",
      "Trasformazione del sistema in Linux Mint …", "正在将系统转换为 Linux Mint……"}},
    {"sandbox_verifying",
     {"Prüfe die Prüfsumme des Basissystems …", "Verifying the checksum of the base system …",
      "Comprobando la suma de verificación del sistema base …",
      "Vérification de la somme de contrôle du système de base …", "Verifica del checksum del sistema base …",
      "正在验证基础系统校验和……"}},
    {"upload_failed",
     {"Hochladen fehlgeschlagen: {0}", "Upload failed: {0}", "No se pudo subir: {0}", "Échec de l’envoi : {0}",
      "Caricamento non riuscito: {0}", "上传失败：{0}"}},
    {"vm_no_hypervisor",
     {"QEMU konnte auf diesem Computer keine virtuelle Maschine starten. Installiere die Pakete qemu-system-x86 und qemu-utils; mit KVM (/dev/kvm) läuft sie deutlich schneller.",
      "QEMU could not start a virtual machine on this computer. Install the packages qemu-system-x86 and qemu-utils; with KVM (/dev/kvm) it runs much faster.",
      "QEMU no pudo iniciar una máquina virtual en este ordenador. Instala los paquetes qemu-system-x86 y qemu-utils; con KVM (/dev/kvm) funciona mucho más rápido.",
      "QEMU n’a pas pu démarrer de machine virtuelle sur cet ordinateur. Installe les paquets qemu-system-x86 et qemu-utils ; avec KVM (/dev/kvm), elle est bien plus rapide.",
      "QEMU non è riuscito ad avviare una macchina virtuale su questo computer. Installa i pacchetti qemu-system-x86 e qemu-utils; con KVM (/dev/kvm) è molto più veloce.",
      "QEMU 无法在此电脑上启动虚拟机。请安装 qemu-system-x86 和 qemu-utils 软件包；有 KVM（/dev/kvm）时运行会快得多。"}},
    {"vm_no_image",
     {"Für diese VELK-Version gibt es noch kein fertiges VM-Abbild. Die Sandbox bleibt, wie sie ist.",
      "No prebuilt VM image is published for this VELK version yet. The sandbox stays as it is.",
      "Aún no hay una imagen de VM lista para esta versión de VELK. La sandbox se queda como está.",
      "Aucune image de VM prête n’est encore publiée pour cette version de VELK. Le bac à sable reste tel quel.",
      "Per questa versione di VELK non è ancora pubblicata un’immagine VM pronta. La sandbox resta com’è.",
      "此 VELK 版本尚未发布预构建的虚拟机镜像。沙盒保持不变。"}},
    {"write_failed",
     {"Schreiben fehlgeschlagen: {0}", "Writing failed: {0}", "No se pudo escribir: {0}", "Échec de l’écriture : {0}",
      "Scrittura non riuscita: {0}", "写入失败：{0}"}},
    {"wsl_install_cancelled",
     {"Installation abgebrochen oder Administratorrechte verweigert. {0}",
      "Installation cancelled or administrator rights denied. {0}",
      "Instalación cancelada o permisos de administrador denegados. {0}",
      "Installation annulée ou droits d’administrateur refusés. {0}",
      "Installazione annullata o diritti di amministratore negati. {0}",
      "安装已取消或管理员权限被拒绝。{0}"}},
    {"wsl_launch_failed",
     {"Der Installer mit Administratorrechten konnte nicht gestartet werden: {0}",
      "The installer with administrator rights could not be started: {0}",
      "No se pudo iniciar el instalador con permisos de administrador: {0}",
      "Le programme d’installation avec droits d’administrateur n’a pas pu être démarré : {0}",
      "Impossibile avviare il programma di installazione con diritti di amministratore: {0}",
      "无法以管理员权限启动安装程序：{0}"}},
};

// Compares each key with the one before it, starting at index 1 so that i - 1 is valid. Being
// constexpr, it can run inside the static_assert below and costs nothing when the program runs.
constexpr bool sorted() {
  for (std::size_t i = 1; i < std::size(kTexts); ++i) {
    // The comparison is strict, so a key that appears twice fails as well as one out of place. It
    // goes by character code, where the underscore (95) comes before the small letters (from 97):
    // "runtime_install_exit" therefore stands before "runtime_installed", as '_' is less than 'e'.
    if (!(kTexts[i - 1].key < kTexts[i].key)) return false;
  }
  return true;
}
// A row added in the wrong place stops the build here. Without this check the binary search could
// miss keys that are present, and users would see key names in place of sentences.
static_assert(sorted(), "sandbox texts must be sorted by key");

}  // namespace

// Returns a new string in the given language, whatever the current one is. The values are matched
// by position: the first replaces {0}, the second {1}. Their order is therefore part of each key's
// contract and need not be the order in the sentence. For "sandbox_checksum_mismatch" the caller
// passes the expected sum, the received sum and the file name, although the English text names the
// file, {2}, first.
std::string text_in(i18n::Lang lang, std::string_view key, std::initializer_list<std::string_view> values) {
  const auto* end = std::end(kTexts);
  // Finds the first row whose key is not less than the wanted one. That is only the place where
  // the key would stand, not proof that it is there: "sandbox_bu" lands on the row
  // "sandbox_build_failed".
  const auto* it = std::lower_bound(std::begin(kTexts), end, key, [](const Entry& e, std::string_view k) { return e.key < k; });
  // The end test must come first, because a key behind the last row, such as "zzz", leaves nothing
  // to dereference. An unknown key comes back unchanged and its values are dropped, so any detail
  // passed in them does not reach the user.
  if (it == end || it->key != key) return std::string(key);
  // The view points into the table and no text is copied until fill builds the result. The index
  // is the bare enum value, so lang has to be one of the six languages the rows are laid out for.
  std::string_view t = it->texts[static_cast<std::size_t>(lang)];
  // Works slot by slot, not row by row: "only_wsl_resize" has a Spanish text, so Spanish gets its
  // own sentence while French, Italian and Chinese get the English one. A missing translation is
  // therefore left as an empty string, never as a copy of the English text.
  if (t.empty()) t = it->texts[static_cast<std::size_t>(i18n::Lang::en)];
  // Filling comes after the choice of language, so a fallback text gets the same values as a
  // translated one. With "50" and "200" the English "sandbox_downloading" reads "(50 of 200 MB)".
  return i18n::fill(t, values);
}

// Reads the current language anew on each call, so a switch takes effect with the next text. A
// string already returned keeps its language; whoever stores one and shows it later shows the old
// language, while storing the key and the values avoids that.
std::string text(std::string_view key, std::initializer_list<std::string_view> values) {
  return text_in(i18n::current_language(), key, values);
}

// Takes a finished sentence, so it also serves texts that do not come from the table, such as an
// error reported by a command. The code does not select a text here; it only tells the adaptation
// which message it is dealing with, and some codes are exempt from it.
std::string error_text(std::string_view code, std::string t) {
  runtime::active_kind();  // makes sure the texts know the runtime in use
  // The result of the call above is not needed, but the call has to stay in front of this one: the
  // adaptation depends on the runtime already being determined.
  return util::error_text(code, t);
}

// Use this for what the window shows and text where the table's own wording is wanted. The
// placeholders are filled before the adaptation runs, so runtime names inside a passed value, for
// example in a command's error output, are part of the string that gets adapted.
std::string message(std::string_view key, std::initializer_list<std::string_view> values) {
  // The key does double duty as the code. Renaming a key can therefore also change whether its
  // text is exempt from the adaptation, not just which row is found. An unknown key passes through
  // here too, as its own text.
  return error_text(key, text(key, values));
}

}  // namespace velk::sandbox
