// The desktop panel's own texts in the six interface languages.
import type { LangCode } from "../i18n";

export type DesktopTextKey =
  | "stop"
  | "phase.stopped"
  | "phase.starting"
  | "phase.installing"
  | "phase.running"
  | "phase.error"
  | "root.title"
  | "root.body"
  | "root.folder"
  | "root.yes"
  | "root.no"
  | "root.pkexec"
  | "undo"
  | "undo.title"
  | "undone"
  | "undone.none"
  | "mode.watch"
  | "mode.control"
  | "mode.title"
  | "drop.copying"
  | "drop.copyingOne"
  | "drop.done"
  | "drop.doneOne"
  | "drop.failed"
  | "drop.big"
  | "size.title"
  | "keys.refused"
  | "full"
  | "full.leave"
  | "full.title"
  | "local.only";

const TEXTS: Record<LangCode, Record<DesktopTextKey, string>> = {
  en: {
    stop: "Stop desktop",
    "phase.stopped": "Stopped",
    "phase.starting": "Starting",
    "phase.installing": "Installing",
    "phase.running": "Running",
    "phase.error": "Error",
    "root.title": "Administrator rights requested",
    "root.body": "A program in the sandbox wants to run this command as root:",
    "root.folder": "In folder {0}",
    "root.yes": "Allow once",
    "root.no": "Refuse",
    "root.pkexec": "(asked through pkexec)",
    undo: "Undo agent edits ({0})",
    "undo.title": "Presses ctrl+z in every window the agent typed into, newest first",
    undone: "Undone in: {0}",
    "undone.none": "Nothing could be undone.",
    "mode.watch": "Watching",
    "mode.control": "Controlling",
    "mode.title": "Switch between watching the desktop and working on it yourself (keys, mouse, paste)",
    "drop.copying": "Copying {0} dropped items into the sandbox …",
    "drop.copyingOne": "Copying {0} dropped item into the sandbox …",
    "drop.done": "{0} dropped items copied to {1}.",
    "drop.doneOne": "{0} dropped item copied to {1}.",
    "drop.failed": "The drop could not be copied into the sandbox: {0} Check that file exchange is on (Settings → Security → “File exchange with the live desktop”) and drop again.",
    "drop.big": "{0} is larger than 50 MB and was left out. Put it into the sandbox another way, for example let the agent download it.",
    "size.title": "Size of the live desktop in pixels",
    "keys.refused": "These keys stay with your own desktop and do not reach the live desktop: {0} ({1}).",
    full: "Full screen",
    "full.leave": "Leave full screen",
    "full.title": "Show the live desktop on the whole screen (F11 in the desktop, Esc to leave)",
    "local.only": "Only on this computer: {0}. These programs are not from the system's package sources, so VELK cannot set them up again elsewhere.",
  },
  de: {
    stop: "Desktop stoppen",
    "phase.stopped": "Gestoppt",
    "phase.starting": "Startet",
    "phase.installing": "Installiert",
    "phase.running": "Läuft",
    "phase.error": "Fehler",
    "root.title": "Administratorrechte angefragt",
    "root.body": "Ein Programm in der Sandbox möchte diesen Befehl als root ausführen:",
    "root.folder": "Im Ordner {0}",
    "root.yes": "Einmal erlauben",
    "root.no": "Ablehnen",
    "root.pkexec": "(über pkexec angefragt)",
    undo: "Änderungen des Agenten rückgängig ({0})",
    "undo.title": "Drückt Strg+Z in jedem Fenster, in das der Agent getippt hat, das neueste zuerst",
    undone: "Rückgängig gemacht in: {0}",
    "undone.none": "Nichts konnte rückgängig gemacht werden.",
    "mode.watch": "Zuschauen",
    "mode.control": "Steuern",
    "mode.title": "Zwischen Zuschauen und eigenem Arbeiten auf dem Desktop wechseln (Tasten, Maus, Einfügen)",
    "drop.copying": "{0} abgelegte Einträge werden in die Sandbox kopiert …",
    "drop.copyingOne": "{0} abgelegter Eintrag wird in die Sandbox kopiert …",
    "drop.done": "{0} abgelegte Einträge nach {1} kopiert.",
    "drop.doneOne": "{0} abgelegter Eintrag nach {1} kopiert.",
    "drop.failed": "Die abgelegten Dateien konnten nicht in die Sandbox kopiert werden: {0} Prüfe, ob der Dateiaustausch an ist (Einstellungen → Sicherheit → „Dateiaustausch mit dem Live-Desktop“), und lege sie erneut ab.",
    "drop.big": "{0} ist größer als 50 MB und wurde ausgelassen. Bring die Datei auf anderem Weg in die Sandbox, zum Beispiel lass den Agenten sie herunterladen.",
    "size.title": "Größe des Live-Desktops in Pixeln",
    "keys.refused": "Diese Tasten bleiben bei deinem eigenen Desktop und erreichen den Live-Desktop nicht: {0} ({1}).",
    full: "Vollbild",
    "full.leave": "Vollbild verlassen",
    "full.title": "Den Live-Desktop auf dem ganzen Bildschirm zeigen (F11 im Desktop, Esc zum Verlassen)",
    "local.only": "Nur auf diesem Computer: {0}. Diese Programme stammen nicht aus den Paketquellen des Systems, darum kann VELK sie anderswo nicht neu einrichten.",
  },
  es: {
    stop: "Detener escritorio",
    "phase.stopped": "Detenido",
    "phase.starting": "Iniciando",
    "phase.installing": "Instalando",
    "phase.running": "En ejecución",
    "phase.error": "Error",
    "root.title": "Se solicitan derechos de administrador",
    "root.body": "Un programa del sandbox quiere ejecutar este comando como root:",
    "root.folder": "En la carpeta {0}",
    "root.yes": "Permitir una vez",
    "root.no": "Rechazar",
    "root.pkexec": "(solicitado mediante pkexec)",
    undo: "Deshacer cambios del agente ({0})",
    "undo.title": "Pulsa Ctrl+Z en cada ventana en la que escribió el agente, la más reciente primero",
    undone: "Deshecho en: {0}",
    "undone.none": "No se pudo deshacer nada.",
    "mode.watch": "Observando",
    "mode.control": "Controlando",
    "mode.title": "Cambiar entre observar el escritorio y trabajar en él tú mismo (teclas, ratón, pegar)",
    "drop.copying": "Copiando {0} elementos soltados al sandbox …",
    "drop.copyingOne": "Copiando {0} elemento soltado al sandbox …",
    "drop.done": "{0} elementos soltados copiados en {1}.",
    "drop.doneOne": "{0} elemento soltado copiado en {1}.",
    "drop.failed": "No se pudo copiar lo soltado al sandbox: {0} Comprueba que el intercambio de archivos esté activado (Ajustes → Seguridad → «Intercambio de archivos con el escritorio en vivo») y vuelve a soltarlo.",
    "drop.big": "{0} supera los 50 MB y se ha omitido. Llévalo al sandbox de otra forma, por ejemplo pide al agente que lo descargue.",
    "size.title": "Tamaño del escritorio en vivo en píxeles",
    "keys.refused": "Estas teclas se quedan en tu propio escritorio y no llegan al escritorio en vivo: {0} ({1}).",
    full: "Pantalla completa",
    "full.leave": "Salir de pantalla completa",
    "full.title": "Mostrar el escritorio en vivo en toda la pantalla (F11 en el escritorio, Esc para salir)",
    "local.only": "Solo en este ordenador: {0}. Estos programas no vienen de los repositorios del sistema, así que VELK no puede volver a instalarlos en otro lugar.",
  },
  fr: {
    stop: "Arrêter le bureau",
    "phase.stopped": "Arrêté",
    "phase.starting": "Démarrage",
    "phase.installing": "Installation",
    "phase.running": "En marche",
    "phase.error": "Erreur",
    "root.title": "Droits d’administrateur demandés",
    "root.body": "Un programme du bac à sable veut exécuter cette commande en tant que root :",
    "root.folder": "Dans le dossier {0}",
    "root.yes": "Autoriser une fois",
    "root.no": "Refuser",
    "root.pkexec": "(demandé via pkexec)",
    undo: "Annuler les saisies de l’agent ({0})",
    "undo.title": "Envoie Ctrl+Z à chaque fenêtre où l’agent a tapé, la plus récente d’abord",
    undone: "Annulé dans : {0}",
    "undone.none": "Rien n’a pu être annulé.",
    "mode.watch": "Observation",
    "mode.control": "Contrôle",
    "mode.title": "Passer de l’observation du bureau au travail direct (touches, souris, coller)",
    "drop.copying": "Copie de {0} éléments déposés dans le bac à sable …",
    "drop.copyingOne": "Copie de {0} élément déposé dans le bac à sable …",
    "drop.done": "{0} éléments déposés copiés dans {1}.",
    "drop.doneOne": "{0} élément déposé copié dans {1}.",
    "drop.failed": "Le dépôt n’a pas pu être copié dans le bac à sable : {0} Vérifiez que l’échange de fichiers est activé (Paramètres → Sécurité → « Échange de fichiers avec le bureau en direct ») et déposez à nouveau.",
    "drop.big": "{0} dépasse 50 Mo et a été ignoré. Mettez-le dans le bac à sable autrement, par exemple en le faisant télécharger par l’agent.",
    "size.title": "Taille du bureau en direct en pixels",
    "keys.refused": "Ces touches restent à votre propre bureau et n’atteignent pas le bureau en direct : {0} ({1}).",
    full: "Plein écran",
    "full.leave": "Quitter le plein écran",
    "full.title": "Afficher le bureau en direct sur tout l’écran (F11 dans le bureau, Échap pour quitter)",
    "local.only": "Uniquement sur cet ordinateur : {0}. Ces programmes ne viennent pas des sources de paquets du système, VELK ne peut donc pas les réinstaller ailleurs.",
  },
  it: {
    stop: "Ferma il desktop",
    "phase.stopped": "Fermato",
    "phase.starting": "Avvio",
    "phase.installing": "Installazione",
    "phase.running": "In esecuzione",
    "phase.error": "Errore",
    "root.title": "Richiesti diritti di amministratore",
    "root.body": "Un programma nella sandbox vuole eseguire questo comando come root:",
    "root.folder": "Nella cartella {0}",
    "root.yes": "Consenti una volta",
    "root.no": "Rifiuta",
    "root.pkexec": "(richiesto tramite pkexec)",
    undo: "Annulla le modifiche dell’agente ({0})",
    "undo.title": "Preme Ctrl+Z in ogni finestra in cui l’agente ha scritto, dalla più recente",
    undone: "Annullato in: {0}",
    "undone.none": "Non è stato possibile annullare nulla.",
    "mode.watch": "Osservazione",
    "mode.control": "Controllo",
    "mode.title": "Passa dall’osservare il desktop al lavorarci tu (tasti, mouse, incolla)",
    "drop.copying": "Copia di {0} elementi rilasciati nella sandbox …",
    "drop.copyingOne": "Copia di {0} elemento rilasciato nella sandbox …",
    "drop.done": "{0} elementi rilasciati copiati in {1}.",
    "drop.doneOne": "{0} elemento rilasciato copiato in {1}.",
    "drop.failed": "Impossibile copiare nella sandbox ciò che è stato rilasciato: {0} Verifica che lo scambio di file sia attivo (Impostazioni → Sicurezza → «Scambio di file con il desktop dal vivo») e rilascia di nuovo.",
    "drop.big": "{0} supera i 50 MB ed è stato escluso. Portalo nella sandbox in un altro modo, per esempio fallo scaricare all’agente.",
    "size.title": "Dimensioni del desktop dal vivo in pixel",
    "keys.refused": "Questi tasti restano al tuo desktop e non raggiungono il desktop dal vivo: {0} ({1}).",
    full: "Schermo intero",
    "full.leave": "Esci dallo schermo intero",
    "full.title": "Mostra il desktop dal vivo su tutto lo schermo (F11 nel desktop, Esc per uscire)",
    "local.only": "Solo su questo computer: {0}. Questi programmi non provengono dalle sorgenti dei pacchetti del sistema, quindi VELK non può reinstallarli altrove.",
  },
  zh: {
    stop: "停止桌面",
    "phase.stopped": "已停止",
    "phase.starting": "正在启动",
    "phase.installing": "正在安装",
    "phase.running": "正在运行",
    "phase.error": "错误",
    "root.title": "请求管理员权限",
    "root.body": "沙盒中的程序想以 root 身份运行此命令：",
    "root.folder": "在文件夹 {0} 中",
    "root.yes": "允许一次",
    "root.no": "拒绝",
    "root.pkexec": "（通过 pkexec 请求）",
    undo: "撤销代理的编辑（{0}）",
    "undo.title": "在代理输入过的每个窗口中按 Ctrl+Z，最新的优先",
    undone: "已撤销：{0}",
    "undone.none": "没有可撤销的内容。",
    "mode.watch": "观看中",
    "mode.control": "控制中",
    "mode.title": "在观看桌面和自己操作（键盘、鼠标、粘贴）之间切换",
    "drop.copying": "正在将 {0} 个拖放项复制到沙盒……",
    "drop.copyingOne": "正在将 {0} 个拖放项复制到沙盒……",
    "drop.done": "已将 {0} 个拖放项复制到 {1}。",
    "drop.doneOne": "已将 {0} 个拖放项复制到 {1}。",
    "drop.failed": "无法将拖放的内容复制到沙盒：{0} 请确认文件交换已开启（设置 → 安全 → “与实时桌面交换文件”），然后重新拖放。",
    "drop.big": "{0} 大于 50 MB，已跳过。请用其他方式放入沙盒，例如让代理下载它。",
    "size.title": "实时桌面的像素尺寸",
    "keys.refused": "这些按键留在你自己的桌面，不会到达实时桌面：{0}（{1}）。",
    full: "全屏",
    "full.leave": "退出全屏",
    "full.title": "在整个屏幕上显示实时桌面（在桌面中按 F11，按 Esc 退出）",
    "local.only": "仅在此电脑上：{0}。这些程序不是来自系统的软件源，因此 VELK 无法在其他地方重新安装它们。",
  },
};

export function desktopText(lang: LangCode, key: DesktopTextKey, ...params: string[]): string {
  let text = (TEXTS[lang] ?? TEXTS.en)[key] ?? TEXTS.en[key];
  params.forEach((p, i) => (text = text.replace(`{${i}}`, p)));
  return text;
}

export const DESKTOP_TEXT_LANGS = Object.keys(TEXTS) as LangCode[];
export const DESKTOP_TEXT_KEYS = Object.keys(TEXTS.en) as DesktopTextKey[];
export function hasText(lang: LangCode, key: DesktopTextKey): boolean {
  return typeof TEXTS[lang]?.[key] === "string" && TEXTS[lang][key].length > 0;
}
