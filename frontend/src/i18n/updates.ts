// Texts of the program's self-update in Settings → About, in the six languages. English is the
// reference.
import type { LangCode } from "./lang";

export const updatesEn = {
  "updates.title": "Updates",
  "updates.check": "Check for updates",
  "updates.checking": "Checking…",
  "updates.upToDate": "VELK is up to date.",
  "updates.available": "Version {0} is available.",
  "updates.notes": "What’s new",
  "updates.install": "Install and restart",
  "updates.skip": "Skip this version",
  "updates.skipped": "You chose to skip version {0}.",
  "updates.showOffer": "Show the offer",
  "updates.downloading": "Downloading… {0}",
  "updates.installing": "Installing…",
  "updates.auto": "Check for updates automatically",
  "updates.autoHint": "At start-up VELK asks the update server whether a newer version exists.",
  "updates.checkedAt": "Last checked: {0}",
} as const;

export type UpdatesKey = keyof typeof updatesEn;
type UpdatesCatalogue = Record<UpdatesKey, string>;

const de: UpdatesCatalogue = {
  "updates.title": "Updates",
  "updates.check": "Nach Updates suchen",
  "updates.checking": "Suche läuft…",
  "updates.upToDate": "VELK ist auf dem neuesten Stand.",
  "updates.available": "Version {0} ist verfügbar.",
  "updates.notes": "Neuerungen",
  "updates.install": "Installieren und neu starten",
  "updates.skip": "Diese Version überspringen",
  "updates.skipped": "Du hast Version {0} übersprungen.",
  "updates.showOffer": "Angebot anzeigen",
  "updates.downloading": "Wird heruntergeladen… {0}",
  "updates.installing": "Wird installiert…",
  "updates.auto": "Automatisch nach Updates suchen",
  "updates.autoHint": "Beim Start fragt VELK den Update-Server, ob es eine neuere Version gibt.",
  "updates.checkedAt": "Zuletzt gesucht: {0}",
};

const es: UpdatesCatalogue = {
  "updates.title": "Actualizaciones",
  "updates.check": "Buscar actualizaciones",
  "updates.checking": "Buscando…",
  "updates.upToDate": "VELK está actualizado.",
  "updates.available": "La versión {0} está disponible.",
  "updates.notes": "Novedades",
  "updates.install": "Instalar y reiniciar",
  "updates.skip": "Omitir esta versión",
  "updates.skipped": "Elegiste omitir la versión {0}.",
  "updates.showOffer": "Mostrar la oferta",
  "updates.downloading": "Descargando… {0}",
  "updates.installing": "Instalando…",
  "updates.auto": "Buscar actualizaciones automáticamente",
  "updates.autoHint": "Al iniciarse, VELK pregunta al servidor de actualizaciones si hay una versión más reciente.",
  "updates.checkedAt": "Última búsqueda: {0}",
};

const fr: UpdatesCatalogue = {
  "updates.title": "Mises à jour",
  "updates.check": "Rechercher des mises à jour",
  "updates.checking": "Recherche…",
  "updates.upToDate": "VELK est à jour.",
  "updates.available": "La version {0} est disponible.",
  "updates.notes": "Nouveautés",
  "updates.install": "Installer et redémarrer",
  "updates.skip": "Ignorer cette version",
  "updates.skipped": "Vous avez choisi d’ignorer la version {0}.",
  "updates.showOffer": "Afficher l’offre",
  "updates.downloading": "Téléchargement… {0}",
  "updates.installing": "Installation…",
  "updates.auto": "Rechercher automatiquement les mises à jour",
  "updates.autoHint": "Au démarrage, VELK demande au serveur de mise à jour si une version plus récente existe.",
  "updates.checkedAt": "Dernière recherche : {0}",
};

const it: UpdatesCatalogue = {
  "updates.title": "Aggiornamenti",
  "updates.check": "Controlla aggiornamenti",
  "updates.checking": "Controllo in corso…",
  "updates.upToDate": "VELK è aggiornato.",
  "updates.available": "È disponibile la versione {0}.",
  "updates.notes": "Novità",
  "updates.install": "Installa e riavvia",
  "updates.skip": "Salta questa versione",
  "updates.skipped": "Hai scelto di saltare la versione {0}.",
  "updates.showOffer": "Mostra l’offerta",
  "updates.downloading": "Download in corso… {0}",
  "updates.installing": "Installazione in corso…",
  "updates.auto": "Controlla automaticamente gli aggiornamenti",
  "updates.autoHint": "All’avvio VELK chiede al server di aggiornamento se esiste una versione più recente.",
  "updates.checkedAt": "Ultimo controllo: {0}",
};

const zh: UpdatesCatalogue = {
  "updates.title": "更新",
  "updates.check": "检查更新",
  "updates.checking": "正在检查……",
  "updates.upToDate": "VELK 已是最新版本。",
  "updates.available": "版本 {0} 可用。",
  "updates.notes": "新内容",
  "updates.install": "安装并重启",
  "updates.skip": "跳过此版本",
  "updates.skipped": "你已选择跳过版本 {0}。",
  "updates.showOffer": "显示此更新",
  "updates.downloading": "正在下载……{0}",
  "updates.installing": "正在安装……",
  "updates.auto": "自动检查更新",
  "updates.autoHint": "启动时 VELK 会询问更新服务器是否有更新的版本。",
  "updates.checkedAt": "上次检查：{0}",
};

export const updatesTexts: Record<LangCode, UpdatesCatalogue> = { en: updatesEn, de, es, fr, it, zh };
