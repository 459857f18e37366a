// Texts of the file sync's place in the VELK Cloud settings, in the six languages. English is the reference.
import type { LangCode } from "./index";

export const syncEn = {
  "sync.title": "File sync",
  "sync.none": "No sync has run yet.",
  "sync.root": "Folder",
  "sync.lastRun": "Last run",
  "sync.moved": "Moved",
  "sync.movedCounts": "{0} up, {1} down, {2} deleted",
  "sync.conflicts": "Conflicts",
  "sync.openCopy": "Open the cloud's copy",
  "sync.error": "Problem: {0}",
  "sync.unreadable": "Could not be read: {0}",
  "sync.refresh": "Refresh",
  "sync.homeRoot": "Sandbox home",
  "sync.copyInHome": "The cloud's copy is in the sandbox home: {0}",
} as const;

export type SyncKey = keyof typeof syncEn;
type SyncCatalogue = Record<SyncKey, string>;

const de: SyncCatalogue = {
  "sync.title": "Dateiabgleich",
  "sync.none": "Es lief noch kein Abgleich.",
  "sync.root": "Ordner",
  "sync.lastRun": "Letzter Lauf",
  "sync.moved": "Bewegt",
  "sync.movedCounts": "{0} hoch, {1} herunter, {2} gelöscht",
  "sync.conflicts": "Konflikte",
  "sync.openCopy": "Kopie aus der Cloud öffnen",
  "sync.error": "Problem: {0}",
  "sync.unreadable": "Nicht lesbar: {0}",
  "sync.refresh": "Aktualisieren",
  "sync.homeRoot": "Sandbox-Home",
  "sync.copyInHome": "Die Kopie aus der Cloud liegt im Sandbox-Home: {0}",
};
const es: SyncCatalogue = {
  "sync.title": "Sincronización de archivos",
  "sync.none": "Aún no se ha sincronizado nada.",
  "sync.root": "Carpeta",
  "sync.lastRun": "Última ejecución",
  "sync.moved": "Movido",
  "sync.movedCounts": "{0} subidos, {1} descargados, {2} borrados",
  "sync.conflicts": "Conflictos",
  "sync.openCopy": "Abrir la copia de la nube",
  "sync.error": "Problema: {0}",
  "sync.unreadable": "No se pudo leer: {0}",
  "sync.refresh": "Actualizar",
  "sync.homeRoot": "Inicio del sandbox",
  "sync.copyInHome": "La copia de la nube está en el inicio del sandbox: {0}",
};
const fr: SyncCatalogue = {
  "sync.title": "Synchronisation des fichiers",
  "sync.none": "Aucune synchronisation n'a encore eu lieu.",
  "sync.root": "Dossier",
  "sync.lastRun": "Dernière exécution",
  "sync.moved": "Transféré",
  "sync.movedCounts": "{0} envoyés, {1} reçus, {2} supprimés",
  "sync.conflicts": "Conflits",
  "sync.openCopy": "Ouvrir la copie du cloud",
  "sync.error": "Problème : {0}",
  "sync.unreadable": "Illisible : {0}",
  "sync.refresh": "Actualiser",
  "sync.homeRoot": "Dossier personnel du bac à sable",
  "sync.copyInHome": "La copie du cloud se trouve dans le dossier personnel du bac à sable : {0}",
};
const it: SyncCatalogue = {
  "sync.title": "Sincronizzazione file",
  "sync.none": "Nessuna sincronizzazione eseguita finora.",
  "sync.root": "Cartella",
  "sync.lastRun": "Ultima esecuzione",
  "sync.moved": "Trasferiti",
  "sync.movedCounts": "{0} caricati, {1} scaricati, {2} eliminati",
  "sync.conflicts": "Conflitti",
  "sync.openCopy": "Apri la copia del cloud",
  "sync.error": "Problema: {0}",
  "sync.unreadable": "Illeggibile: {0}",
  "sync.refresh": "Aggiorna",
  "sync.homeRoot": "Home della sandbox",
  "sync.copyInHome": "La copia del cloud si trova nella home della sandbox: {0}",
};
const zh: SyncCatalogue = {
  "sync.title": "文件同步",
  "sync.none": "尚未进行过同步。",
  "sync.root": "文件夹",
  "sync.lastRun": "上次运行",
  "sync.moved": "已传输",
  "sync.movedCounts": "上传 {0}，下载 {1}，删除 {2}",
  "sync.conflicts": "冲突",
  "sync.openCopy": "打开云端副本",
  "sync.error": "问题：{0}",
  "sync.unreadable": "无法读取：{0}",
  "sync.refresh": "刷新",
  "sync.homeRoot": "沙盒主目录",
  "sync.copyInHome": "云端副本位于沙盒主目录中：{0}",
};

export const syncTexts: Record<LangCode, SyncCatalogue> = { en: syncEn, de, es, fr, it, zh };
