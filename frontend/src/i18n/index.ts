import { createContext, useContext } from "react";
import { de } from "./de";
import { en, type Catalogue, type MessageKey as BaseKey } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { it } from "./it";
import { agentTexts, type AgentKey } from "./agent";
import { checksTexts, type ChecksKey } from "./checks";
import { updatesTexts, type UpdatesKey } from "./updates";
import { cloudTexts, type CloudKey } from "./cloud";
import { syncTexts, type SyncKey } from "./sync";
import { reportsTexts, type ReportsKey } from "./reports";
import { meshTexts, type MeshKey } from "./mesh";
import { more, moreEn, type MoreKey } from "./more";
import { reachTexts, type ReachKey } from "./reach";
import { noticesTexts, type NoticesKey } from "./notices";
import { zh } from "./zh";
import type { LangCode } from "./lang";

export type MessageKey = BaseKey | MoreKey | AgentKey | ChecksKey | UpdatesKey | CloudKey | SyncKey | ReportsKey | MeshKey | ReachKey | NoticesKey;

export type { LangCode };

export interface LanguageEntry {
  code: LangCode;
  name: string;
  locale: string;
}

export const LANGUAGES: readonly LanguageEntry[] = [
  { code: "en", name: "English", locale: "en-US" },
  { code: "de", name: "Deutsch", locale: "de-DE" },
  { code: "es", name: "Español", locale: "es-ES" },
  { code: "fr", name: "Français", locale: "fr-FR" },
  { code: "it", name: "Italiano", locale: "it-IT" },
  { code: "zh", name: "简体中文", locale: "zh-CN" },
];

const BASE: Record<LangCode, Catalogue> = { en, de, es, fr, it, zh };
const CATALOGUES: Record<LangCode, Record<MessageKey, string>> = {
  en: { ...en, ...moreEn, ...agentTexts.en, ...checksTexts.en, ...updatesTexts.en, ...cloudTexts.en, ...syncTexts.en, ...reportsTexts.en, ...meshTexts.en, ...reachTexts.en, ...noticesTexts.en },
  de: { ...de, ...more.de, ...agentTexts.de, ...checksTexts.de, ...updatesTexts.de, ...cloudTexts.de, ...syncTexts.de, ...reportsTexts.de, ...meshTexts.de, ...reachTexts.de, ...noticesTexts.de },
  es: { ...es, ...more.es, ...agentTexts.es, ...checksTexts.es, ...updatesTexts.es, ...cloudTexts.es, ...syncTexts.es, ...reportsTexts.es, ...meshTexts.es, ...reachTexts.es, ...noticesTexts.es },
  fr: { ...fr, ...more.fr, ...agentTexts.fr, ...checksTexts.fr, ...updatesTexts.fr, ...cloudTexts.fr, ...syncTexts.fr, ...reportsTexts.fr, ...meshTexts.fr, ...reachTexts.fr, ...noticesTexts.fr },
  it: { ...it, ...more.it, ...agentTexts.it, ...checksTexts.it, ...updatesTexts.it, ...cloudTexts.it, ...syncTexts.it, ...reportsTexts.it, ...meshTexts.it, ...reachTexts.it, ...noticesTexts.it },
  zh: { ...zh, ...more.zh, ...agentTexts.zh, ...checksTexts.zh, ...updatesTexts.zh, ...cloudTexts.zh, ...syncTexts.zh, ...reportsTexts.zh, ...meshTexts.zh, ...reachTexts.zh, ...noticesTexts.zh },
};

/** "de", "de-CH", "DE_de" → "de"; anything outside the six → null. */
export function toLangCode(value: string | null | undefined): LangCode | null {
  if (!value) return null;
  const head = value.trim().slice(0, 2).toLowerCase();
  const rest = value.trim().slice(2);
  if (rest !== "" && !/^[-_]/.test(rest)) return null;
  return LANGUAGES.some((l) => l.code === head) ? (head as LangCode) : null;
}

/**
 * The interface language: the setting when it names one of the six languages; for "auto",
 * empty or unknown values the core's resolved language, then the browser's, then English.
 */
export function resolveLanguage(
  setting: string | null | undefined,
  coreResolved?: string | null,
  browser?: string | null,
): LangCode {
  const s = (setting ?? "").trim();
  if (s !== "" && s !== "auto") {
    const fromSetting = toLangCode(s);
    if (fromSetting) return fromSetting;
  }
  return toLangCode(coreResolved) ?? toLangCode(browser) ?? "en";
}

export function localeOf(code: LangCode): string {
  return LANGUAGES.find((l) => l.code === code)?.locale ?? "en-US";
}

/** Looks a text up and fills "{0}", "{1}", … with the parameters. */
export function translate(lang: LangCode, key: MessageKey, ...params: (string | number)[]): string {
  const text = CATALOGUES[lang]?.[key] ?? CATALOGUES.en[key] ?? key;
  return text.replace(/\{(\d+)\}/g, (m, i: string) => {
    const v = params[Number(i)];
    return v === undefined ? m : String(v);
  });
}

export type Translate = (key: MessageKey, ...params: (string | number)[]) => string;

export interface I18nValue {
  lang: LangCode;
  locale: string;
  t: Translate;
}

export function makeI18n(lang: LangCode): I18nValue {
  return { lang, locale: localeOf(lang), t: (key, ...p) => translate(lang, key, ...p) };
}

/** A number as the language writes it ("1,234.5" in English, "1.234,5" in German). */
export function formatNumber(locale: string, n: number, options?: Intl.NumberFormatOptions): string {
  return new Intl.NumberFormat(locale, options).format(n);
}

/** A share of 0 … 100 as the language writes percentages ("12.5%" in English, "12,5 %" in German). */
export function formatPercent(locale: string, percent: number, digits = 0): string {
  return formatNumber(locale, percent / 100, { style: "percent", minimumFractionDigits: digits, maximumFractionDigits: digits });
}

/** An amount in US dollars as the language writes money ("$0.013" in English, "0,013 $" in German). */
export function formatUsd(locale: string, usd: number, digits = 2): string {
  return formatNumber(locale, usd, {
    style: "currency",
    currency: "USD",
    currencyDisplay: "narrowSymbol",
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  });
}

/** A cost as the window writes every cost: money at `digits` decimals, and one below the last
 *  decimal but one (a cent at three) with two significant digits, so that a small cost keeps its
 *  size ("$0.0014", not "$0.001") and one that was there never reads as nothing ("$0.000"). */
export function formatCost(locale: string, usd: number, digits = 3): string {
  if (usd > 0 && usd < 10 ** -(digits - 1))
    return formatNumber(locale, usd, { style: "currency", currency: "USD", currencyDisplay: "narrowSymbol", maximumSignificantDigits: 2 });
  return formatUsd(locale, usd, digits);
}

/** A size in bytes as the window writes every size: decimal units ("512 B", "1.5 KB", "4.0 MB",
 *  "315 MB", "4.7 GB"), one decimal below 100 of a unit, the number as the language writes it
 *  ("4,0 MB" in German) and French's own unit letters ("4,0 Mo"). */
export function formatSize(locale: string, bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  const units = locale.toLowerCase().startsWith("fr") ? ["o", "Ko", "Mo", "Go", "To"] : ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  // 999.96 KB would read "1000.0 KB": the next unit says it.
  if (i > 0 && i < units.length - 1 && Math.round(v) >= 1000) {
    v /= 1000;
    i++;
  }
  const digits = i === 0 || Math.round(v * 10) / 10 >= 100 ? 0 : 1;
  return `${formatNumber(locale, v, { minimumFractionDigits: digits, maximumFractionDigits: digits })} ${units[i]}`;
}

/** A count with its noun in the language's plural form: the `one` text where the language's
 *  rules call the number "one" (1 in English, 0 and 1 in French), else the `other` text. */
export function countText(i18n: Pick<I18nValue, "locale" | "t">, n: number, one: MessageKey, other: MessageKey): string {
  return i18n.t(isOne(i18n.locale, n) ? one : other, formatNumber(i18n.locale, n));
}

/** Whether the language's plural rules call `n` "one" (1 in English, 0 and 1 in French). */
export function isOne(locale: string, n: number): boolean {
  return new Intl.PluralRules(locale).select(n) === "one";
}

/** Of a text's two forms (each with "{0}" for the count), the one the language's plural rules ask
 *  for `n`: for the text tables kept beside a view, whose keys are their own. */
export function pluralKey<K>(locale: string, n: number, one: K, other: K): K {
  return isOne(locale, n) ? one : other;
}

/** A time of day as schedules keep it ("HH:MM", 24-hour) written as the language writes clock
 *  times: "2:12 AM" in English, "02:12" in German and French. Anything else stays as it is. */
export function formatClock(locale: string, hhmm: string): string {
  const m = /^(\d{1,2}):(\d{2})$/.exec(hhmm.trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return hhmm;
  return new Intl.DateTimeFormat(locale, { timeStyle: "short", timeZone: "UTC" }).format(Date.UTC(2024, 0, 1, Number(m[1]), Number(m[2])));
}

/** A moment (Unix milliseconds or a date text such as git's ISO 8601) in the user's time zone, as
 *  the language writes a date with its time and its clock ("Dec 30, 2026, 3:12 AM", "30.12.2026,
 *  03:12"). A text that is no date stays as it is. */
export function formatDateTime(locale: string, when: number | string): string {
  const d = new Date(when);
  if (Number.isNaN(d.getTime())) return String(when);
  return d.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

export const I18nContext = createContext<I18nValue>(makeI18n("en"));

export function useI18n(): I18nValue {
  return useContext(I18nContext);
}

export function catalogueKeys(lang: LangCode): string[] {
  return Object.keys(BASE[lang]);
}

export function allKeys(lang: LangCode): string[] {
  return Object.keys(CATALOGUES[lang]);
}
