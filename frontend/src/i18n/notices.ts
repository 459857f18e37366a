// Texts around the notices of files a store could not read (what could not be read and where the
// copy is comes from the core, in the user's language) and of MCP server files that do not read,
// in the six languages. English is the reference.
import type { LangCode } from "./lang";

export const noticesEn = {
  "notices.title": "VELK could not read a file",
  "notices.openFolder": "Show the copy",
  "notices.openFileFolder": "Show the file's folder",
  "notices.dismiss": "Dismiss",
  "notices.list": "Files VELK could not read",
  "notices.heldBack": "Until the good copy is back from the cloud, VELK sends nothing of this file. Dismissing only hides this notice.",
  "notices.keepThis": "Send this computer's version",
  "notices.keepThisQuestion": "Send this computer's version of {0} over the one in your account? Every computer of your account then takes this version, and the copy in the cloud is replaced. Nothing of it is held back any more.",
  "notices.restoredTitle": "Restored from the cloud",
  "notices.mcpTitle": "An MCP file cannot be read",
  "notices.mcpText": "VELK cannot read the MCP server file {0}. The servers it listed keep running until the file reads again.",
  "notices.mcpList": "MCP files VELK cannot read",
  "notices.movedTitle": "VELK moved an entry aside",
  "notices.openMoved": "Show the moved entry",
} as const;

export type NoticesKey = keyof typeof noticesEn;
type NoticesCatalogue = Record<NoticesKey, string>;

const de: NoticesCatalogue = {
  "notices.title": "VELK konnte eine Datei nicht lesen",
  "notices.openFolder": "Kopie zeigen",
  "notices.openFileFolder": "Ordner der Datei zeigen",
  "notices.dismiss": "Ausblenden",
  "notices.list": "Dateien, die VELK nicht lesen konnte",
  "notices.heldBack": "Bis die gute Kopie aus der Cloud zurück ist, sendet VELK nichts von dieser Datei. Ausblenden blendet nur diesen Hinweis aus.",
  "notices.keepThis": "Version dieses Computers senden",
  "notices.keepThisQuestion": "Willst du die Version von {0} auf diesem Computer über die in deinem Konto senden? Alle Computer deines Kontos übernehmen dann diese Version, und die Kopie in der Cloud wird ersetzt. Nichts davon wird mehr zurückgehalten.",
  "notices.restoredTitle": "Aus der Cloud wiederhergestellt",
  "notices.mcpTitle": "Eine MCP-Datei ist nicht lesbar",
  "notices.mcpText": "VELK kann die MCP-Serverdatei {0} nicht lesen. Die Server, die sie aufführte, laufen weiter, bis die Datei wieder lesbar ist.",
  "notices.mcpList": "MCP-Dateien, die VELK nicht lesen kann",
  "notices.movedTitle": "VELK hat einen Eintrag beiseitegelegt",
  "notices.openMoved": "Beiseitegelegten Eintrag zeigen",
};

const es: NoticesCatalogue = {
  "notices.title": "VELK no pudo leer un archivo",
  "notices.openFolder": "Mostrar la copia",
  "notices.openFileFolder": "Mostrar la carpeta del archivo",
  "notices.dismiss": "Descartar",
  "notices.list": "Archivos que VELK no pudo leer",
  "notices.heldBack": "Hasta que la copia buena vuelva de la nube, VELK no envía nada de este archivo. Descartar solo oculta este aviso.",
  "notices.keepThis": "Enviar la versión de este ordenador",
  "notices.keepThisQuestion": "¿Enviar la versión de {0} de este ordenador sobre la de tu cuenta? Todos los ordenadores de tu cuenta tomarán esta versión y la copia de la nube se reemplazará. Ya no se retiene nada de ella.",
  "notices.restoredTitle": "Restaurado desde la nube",
  "notices.mcpTitle": "No se puede leer un archivo MCP",
  "notices.mcpText": "VELK no puede leer el archivo de servidores MCP {0}. Los servidores que enumeraba siguen en marcha hasta que el archivo vuelva a poder leerse.",
  "notices.mcpList": "Archivos MCP que VELK no puede leer",
  "notices.movedTitle": "VELK ha apartado una entrada",
  "notices.openMoved": "Mostrar la entrada apartada",
};

const fr: NoticesCatalogue = {
  "notices.title": "VELK n’a pas pu lire un fichier",
  "notices.openFolder": "Afficher la copie",
  "notices.openFileFolder": "Afficher le dossier du fichier",
  "notices.dismiss": "Masquer",
  "notices.list": "Fichiers que VELK n’a pas pu lire",
  "notices.heldBack": "Tant que la bonne copie n’est pas revenue du cloud, VELK n’envoie rien de ce fichier. Masquer ne fait que cacher cet avis.",
  "notices.keepThis": "Envoyer la version de cet ordinateur",
  "notices.keepThisQuestion": "Voulez-vous envoyer la version de {0} de cet ordinateur à la place de celle de votre compte ? Tous les ordinateurs de votre compte prendront alors cette version, et la copie du cloud sera remplacée. Plus rien n’en est retenu.",
  "notices.restoredTitle": "Restauré depuis le cloud",
  "notices.mcpTitle": "Un fichier MCP est illisible",
  "notices.mcpText": "VELK ne peut pas lire le fichier de serveurs MCP {0}. Les serveurs qu’il listait continuent de tourner jusqu’à ce que le fichier soit de nouveau lisible.",
  "notices.mcpList": "Fichiers MCP que VELK ne peut pas lire",
  "notices.movedTitle": "VELK a mis une entrée de côté",
  "notices.openMoved": "Afficher l’entrée mise de côté",
};

const it: NoticesCatalogue = {
  "notices.title": "VELK non è riuscito a leggere un file",
  "notices.openFolder": "Mostra la copia",
  "notices.openFileFolder": "Mostra la cartella del file",
  "notices.dismiss": "Ignora",
  "notices.list": "File che VELK non è riuscito a leggere",
  "notices.heldBack": "Finché la copia buona non torna dal cloud, VELK non invia nulla di questo file. Ignora nasconde solo questo avviso.",
  "notices.keepThis": "Invia la versione di questo computer",
  "notices.keepThisQuestion": "Inviare la versione di {0} di questo computer al posto di quella del tuo account? Tutti i computer del tuo account prenderanno questa versione e la copia nel cloud verrà sostituita. Nulla verrà più trattenuto.",
  "notices.restoredTitle": "Ripristinato dal cloud",
  "notices.mcpTitle": "Un file MCP non è leggibile",
  "notices.mcpText": "VELK non riesce a leggere il file dei server MCP {0}. I server che elencava restano in esecuzione finché il file non torna leggibile.",
  "notices.mcpList": "File MCP che VELK non riesce a leggere",
  "notices.movedTitle": "VELK ha spostato da parte una voce",
  "notices.openMoved": "Mostra la voce spostata",
};

const zh: NoticesCatalogue = {
  "notices.title": "VELK 无法读取一个文件",
  "notices.openFolder": "显示副本",
  "notices.openFileFolder": "显示文件所在的文件夹",
  "notices.dismiss": "关闭",
  "notices.list": "VELK 无法读取的文件",
  "notices.heldBack": "在云端的完好副本恢复之前，VELK 不会发送此文件的任何内容。关闭只会隐藏此通知。",
  "notices.keepThis": "发送此电脑的版本",
  "notices.keepThisQuestion": "要用此电脑上的 {0} 版本覆盖你账户中的版本吗？你账户的所有电脑都将采用此版本，云端的副本将被替换。此后不再保留任何内容。",
  "notices.restoredTitle": "已从云端恢复",
  "notices.mcpTitle": "无法读取一个 MCP 文件",
  "notices.mcpText": "VELK 无法读取 MCP 服务器文件 {0}。在该文件重新可读之前，其中列出的服务器会继续运行。",
  "notices.mcpList": "VELK 无法读取的 MCP 文件",
  "notices.movedTitle": "VELK 已将一个条目移到一旁",
  "notices.openMoved": "显示被移开的条目",
};

export const noticesTexts: Record<LangCode, NoticesCatalogue> = { en: noticesEn, de, es, fr, it, zh };
