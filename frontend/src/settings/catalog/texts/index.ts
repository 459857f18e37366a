import { useI18n, type LangCode } from "../../../i18n";
import { de } from "./de";
import { en } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { it } from "./it";
import type { CatalogueTexts } from "./types";
import { zh } from "./zh";

export type { CatalogueTexts, SectionId, SettingText } from "./types";

export const CATALOGUE_TEXTS: Record<LangCode, CatalogueTexts> = { en, de, es, fr, it, zh };

/** Fills "{0}", "{1}", … with the parameters. */
export function fill(text: string, ...params: (string | number)[]): string {
  return text.replace(/\{(\d+)\}/g, (m, i: string) => {
    const v = params[Number(i)];
    return v === undefined ? m : String(v);
  });
}

export function useCatalogueTexts(): CatalogueTexts {
  return CATALOGUE_TEXTS[useI18n().lang];
}
