import { describe, expect, it } from "vitest";
import { LANGUAGES, allKeys, catalogueKeys, countText, makeI18n, resolveLanguage, toLangCode, translate, type LangCode } from "./index";
import { choiceDetail } from "../models/choices";
import { modelText } from "../models/texts";
import { more, moreEn } from "./more";
import { agentEn, agentTexts } from "./agent";
import { checksEn, checksTexts } from "./checks";
import { updatesEn, updatesTexts } from "./updates";
import { cloudEn, cloudTexts } from "./cloud";
import { syncEn, syncTexts } from "./sync";
import { reportsEn, reportsTexts } from "./reports";
import { meshEn, meshTexts } from "./mesh";
import { reachEn, reachTexts } from "./reach";
import { noticesEn, noticesTexts } from "./notices";
import { en } from "./en";
import { de } from "./de";
import { es } from "./es";
import { fr } from "./fr";
import { it as itCat } from "./it";
import { zh } from "./zh";

const catalogues = { de, es, fr, it: itCat, zh } as Record<string, Record<string, string>>;
const placeholders = (s: string) => (s.match(/\{\d+\}/g) ?? []).sort().join(",");

describe("catalogues", () => {
  it("names the six languages with their own names and locales", () => {
    expect(LANGUAGES.map((l) => [l.code, l.name, l.locale])).toEqual([
      ["en", "English", "en-US"],
      ["de", "Deutsch", "de-DE"],
      ["es", "Español", "es-ES"],
      ["fr", "Français", "fr-FR"],
      ["it", "Italiano", "it-IT"],
      ["zh", "简体中文", "zh-CN"],
    ]);
  });

  for (const [code, cat] of Object.entries(catalogues)) {
    it(`${code} has every English text, non-empty, with the same placeholders`, () => {
      expect(Object.keys(cat).sort()).toEqual(Object.keys(en).sort());
      expect(catalogueKeys(code as LangCode).length).toBe(Object.keys(en).length);
      for (const [k, v] of Object.entries(en)) {
        expect(cat[k].trim(), `${code}:${k}`).not.toBe("");
        expect(placeholders(cat[k]), `${code}:${k}`).toBe(placeholders(v));
      }
    });
  }

  it("the added texts exist in every language with the same placeholders", () => {
    for (const l of LANGUAGES) {
      const cat = more[l.code] as Record<string, string>;
      expect(Object.keys(cat).sort()).toEqual(Object.keys(moreEn).sort());
      for (const [k, v] of Object.entries(moreEn)) {
        expect(cat[k].trim(), `${l.code}:${k}`).not.toBe("");
        expect(placeholders(cat[k]), `${l.code}:${k}`).toBe(placeholders(v));
      }
      expect(allKeys(l.code).length).toBe(
        Object.keys(en).length + Object.keys(moreEn).length + Object.keys(agentEn).length + Object.keys(checksEn).length +
          Object.keys(updatesEn).length + Object.keys(cloudEn).length + Object.keys(syncEn).length + Object.keys(reportsEn).length +
          Object.keys(meshEn).length + Object.keys(reachEn).length + Object.keys(noticesEn).length,
      );
      const updates = updatesTexts[l.code] as Record<string, string>;
      for (const [k, v] of Object.entries(updatesEn)) {
        expect(updates[k]?.trim(), `${l.code}:${k}`).toBeTruthy();
        expect(placeholders(updates[k]), `${l.code}:${k}`).toBe(placeholders(v));
      }
      const checks = checksTexts[l.code] as Record<string, string>;
      for (const [k, v] of Object.entries(checksEn)) {
        expect(checks[k]?.trim(), `${l.code}:${k}`).toBeTruthy();
        expect(placeholders(checks[k]), `${l.code}:${k}`).toBe(placeholders(v));
      }
      for (const [texts, reference] of [
        [cloudTexts[l.code], cloudEn],
        [reportsTexts[l.code], reportsEn],
        [meshTexts[l.code], meshEn],
        [reachTexts[l.code], reachEn],
        [noticesTexts[l.code], noticesEn],
      ] as [Record<string, string>, Record<string, string>][]) {
        expect(Object.keys(texts).sort()).toEqual(Object.keys(reference).sort());
        for (const [k, v] of Object.entries(reference)) {
          expect(texts[k]?.trim(), `${l.code}:${k}`).toBeTruthy();
          expect(placeholders(texts[k]), `${l.code}:${k}`).toBe(placeholders(v));
        }
      }
      const sync = syncTexts[l.code] as Record<string, string>;
      expect(Object.keys(sync).sort()).toEqual(Object.keys(syncEn).sort());
      for (const [k, v] of Object.entries(syncEn)) {
        expect(sync[k]?.trim(), `${l.code}:${k}`).toBeTruthy();
        expect(placeholders(sync[k]), `${l.code}:${k}`).toBe(placeholders(v));
      }
    }
    expect(translate("fr", "projects.notes", 3)).toBe("3 notes");
  });

  it("fills placeholders and leaves missing ones visible", () => {
    expect(translate("de", "chat.step", 3)).toBe("Schritt 3");
    expect(translate("zh", "heartbeats.every", 15)).toBe("每 15 分钟");
    expect(translate("en", "chat.step")).toBe("Step {0}");
  });
});

describe("language choice", () => {
  const cases: [string | null | undefined, string | null | undefined, string | null | undefined, LangCode][] = [
    ["de", "en", "fr-FR", "de"],
    ["zh", null, null, "zh"],
    ["auto", "it", "fr-FR", "it"],
    ["", "es", "de", "es"],
    [undefined, undefined, "fr-CA", "fr"],
    ["auto", "pt", "pt-BR", "en"],
    ["de-CH", "en", null, "de"],
    ["DE_de", "en", null, "de"],
    ["pt", "fr", null, "fr"],
    ["dex", "en", null, "en"],
  ];
  for (const [setting, core, browser, want] of cases) {
    it(`setting ${String(setting)}, core ${String(core)}, browser ${String(browser)} → ${want}`, () => {
      expect(resolveLanguage(setting, core, browser)).toBe(want);
    });
  }

  it("reads language codes strictly", () => {
    expect(toLangCode("zh-CN")).toBe("zh");
    expect(toLangCode("english")).toBeNull();
    expect(toLangCode("")).toBeNull();
  });
});

describe("the agent's texts", () => {
  it("exist in every language with the same placeholders", () => {
    const placeholders = (t: string) => (t.match(/\{\d\}/g) ?? []).sort().join(",");
    for (const l of LANGUAGES) {
      const cat = agentTexts[l.code] as Record<string, string>;
      expect(Object.keys(cat).sort()).toEqual(Object.keys(agentEn).sort());
      for (const [k, v] of Object.entries(agentEn)) {
        expect(cat[k].trim(), `${l.code}:${k}`).not.toBe("");
        expect(placeholders(cat[k]), `${l.code}:${k}`).toBe(placeholders(v));
      }
    }
  });
});

describe("numbers and counts in the user's language", () => {
  it.each([
    ["en", 1, "1 step"],
    ["en", 2, "2 steps"],
    ["en", 1234, "1,234 steps"],
    ["de", 1, "1 Schritt"],
    ["de", 1234, "1.234 Schritte"],
    ["fr", 0, "0 étape"],
    ["fr", 3, "3 étapes"],
  ] as [LangCode, number, string][])("%s: %d steps read “%s”", (lang, n, want) => {
    expect(countText(makeI18n(lang), n, "chat.stepsCountOne", "chat.stepsCount")).toBe(want);
  });

  it.each([
    ["en", "400,000 tokens · $0.4 / $1.25 per million tokens"],
    ["de", "400.000 Tokens · 0,4 $ / 1,25 $ je Million Tokens"],
  ] as [LangCode, string][])("%s: a model menu entry writes its numbers one way", (lang, want) => {
    const i18n = makeI18n(lang);
    const detail = choiceDetail((key, ...p) => modelText(lang, key, ...p), { id: "2:x/y", label: "Y", tier: 2, context: 400000, priceIn: 0.4, priceOut: 1.25 }, i18n.locale);
    expect(detail).toBe(want);
  });
});
