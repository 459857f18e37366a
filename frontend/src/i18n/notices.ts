// Texts around the notices of files a store could not read (what could not be read and where the
// copy is comes from the core, in the user's language), in the six languages. English is the
// reference.
import type { LangCode } from "./lang";

export const noticesEn = {
  "notices.title": "VELK could not read a file",
  "notices.openFolder": "Show the copy",
  "notices.dismiss": "Dismiss",
  "notices.list": "Files VELK could not read",
} as const;

export type NoticesKey = keyof typeof noticesEn;
type NoticesCatalogue = Record<NoticesKey, string>;

const de: NoticesCatalogue = {
  "notices.title": "VELK konnte eine Datei nicht lesen",
  "notices.openFolder": "Kopie zeigen",
  "notices.dismiss": "Ausblenden",
  "notices.list": "Dateien, die VELK nicht lesen konnte",
};

const es: NoticesCatalogue = {
  "notices.title": "VELK no pudo leer un archivo",
  "notices.openFolder": "Mostrar la copia",
  "notices.dismiss": "Descartar",
  "notices.list": "Archivos que VELK no pudo leer",
};

const fr: NoticesCatalogue = {
  "notices.title": "VELK n’a pas pu lire un fichier",
  "notices.openFolder": "Afficher la copie",
  "notices.dismiss": "Masquer",
  "notices.list": "Fichiers que VELK n’a pas pu lire",
};

const it: NoticesCatalogue = {
  "notices.title": "VELK non è riuscito a leggere un file",
  "notices.openFolder": "Mostra la copia",
  "notices.dismiss": "Ignora",
  "notices.list": "File che VELK non è riuscito a leggere",
};

const zh: NoticesCatalogue = {
  "notices.title": "VELK 无法读取一个文件",
  "notices.openFolder": "显示副本",
  "notices.dismiss": "关闭",
  "notices.list": "VELK 无法读取的文件",
};

export const noticesTexts: Record<LangCode, NoticesCatalogue> = { en: noticesEn, de, es, fr, it, zh };
