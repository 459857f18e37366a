// The forms the window writes counts, times, dates, costs and synced folders in, per language, and
// the French texts' one way of speaking to the user.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { formatClock, formatCost, formatDateTime, localeOf, makeI18n, pluralKey, type LangCode } from "./index";
import { codeText } from "../views/code/texts";
import { workspaceText } from "../views/code/workspaceTexts";
import { sandboxText } from "../sandbox/texts";
import { skillsText } from "../settings/skills/texts";
import { desktopText } from "../components/desktopTexts";
import { hourNames } from "../views/HeartbeatsView";
import { formatCost as estimateCost } from "../settings/skills/logic";
import { movedText, syncReason, syncRootName } from "../settings/tabs/CloudSyncPanel";
import { modelDescription } from "../settings/panels/local/descriptions";
import { currentLabel, readChoices } from "../models/choices";
import { modelText } from "../models/texts";

const LANGS: LangCode[] = ["en", "de", "es", "fr", "it", "zh"];

describe("plural forms", () => {
  it("picks the language's form for the count, and no text of a count writes its plural in brackets", () => {
    const cases: [LangCode, number, string][] = [
      ["en", 1, "1 changed file"],
      ["en", 0, "0 changed files"],
      ["en", 2, "2 changed files"],
      ["de", 1, "1 geänderte Datei"],
      ["de", 3, "3 geänderte Dateien"],
      // French counts 0 and 1 as one.
      ["fr", 0, "0 fichier modifié"],
      ["fr", 1, "1 fichier modifié"],
      ["fr", 2, "2 fichiers modifiés"],
    ];
    for (const [lang, n, text] of cases) expect(codeText(lang, pluralKey(localeOf(lang), n, "changesOne", "changes"), n), `${lang} ${n}`).toBe(text);
    // A session's requests.
    expect(codeText("en", pluralKey("en-US", 1, "tokensOne", "tokens"), 1, 1709)).toBe("1 request · 1709 tokens");
    expect(codeText("fr", pluralKey("fr-FR", 2, "tokensOne", "tokens"), 2, 10)).toBe("2 requêtes · 10 jetons");
    expect(desktopText("en", pluralKey("en-US", 1, "drop.doneOne", "drop.done"), "1", "~/Desktop")).toBe("1 dropped item copied to ~/Desktop.");
    expect(desktopText("de", pluralKey("de-DE", 4, "drop.copyingOne", "drop.copying"), "4")).toBe("4 abgelegte Einträge werden in die Sandbox kopiert …");
    const bracketed = /\p{L}\((?:s|es|en|e|n|x|i)\)(?!\p{L})|\p{L}\/i\b/u;
    for (const lang of LANGS) {
      for (const key of ["changes", "changesOne", "damaged", "damagedOne"] as const) expect(codeText(lang, key, 2, "a"), `${lang} ${key}`).not.toMatch(bracketed);
      for (const key of ["drop.copying", "drop.copyingOne", "drop.done", "drop.doneOne"] as const) expect(desktopText(lang, key, "2", "b"), `${lang} ${key}`).not.toMatch(bracketed);
    }
  });
});

describe("times and dates", () => {
  it("writes a time of day in the language's clock", () => {
    const cases: [string, string, string][] = [
      ["en-US", "02:12", "2:12 AM"],
      ["en-US", "14:05", "2:05 PM"],
      ["de-DE", "02:12", "02:12"],
      ["de-DE", "14:05", "14:05"],
      ["fr-FR", "14:05", "14:05"],
      // Not a time of day: as it came.
      ["de-DE", "25:00", "25:00"],
      ["de-DE", "soon", "soon"],
    ];
    for (const [locale, hhmm, text] of cases) expect(formatClock(locale, hhmm), `${locale} ${hhmm}`).toBe(text);
  });

  it("names the hours of the time menu as the language does: 24-hour in German and French", () => {
    expect(hourNames("en-US").slice(0, 3)).toEqual(["12 AM", "1 AM", "2 AM"]);
    expect(hourNames("de-DE")[14]).toMatch(/^14/);
    for (const locale of ["de-DE", "fr-FR"]) expect(hourNames(locale).join(" "), locale).not.toMatch(/AM|PM/);
    expect(hourNames("de-DE")).toHaveLength(24);
  });

  it("writes git's ISO time as a local date and time in the user's language", () => {
    const iso = "2026-12-30T03:12:44+00:00";
    const de = formatDateTime("de-DE", iso);
    expect(de).not.toContain("T03");
    expect(de).toMatch(/^\d{2}\.\d{2}\.2026, \d{2}:\d{2}$/);
    expect(formatDateTime("en-US", iso)).toMatch(/^[A-Z][a-z]{2} \d{1,2}, 2026, \d{1,2}:\d{2} (AM|PM)$/);
    expect(formatDateTime("fr-FR", Date.parse(iso))).not.toMatch(/AM|PM/);
    expect(formatDateTime("en-US", "not a date")).toBe("not a date");
  });
});

describe("costs", () => {
  it("writes one run's cost the same way wherever it shows", () => {
    // One cost, as the Tasks page, the heartbeat list and the skills' estimate show it.
    expect(formatCost("en-US", 0.0014)).toBe("$0.0014");
    expect(formatCost("en-US", 0.0125)).toBe("$0.013");
    expect(estimateCost(0.0014, "en-US")).toBe(formatCost("en-US", 0.0014));
    expect(estimateCost(0.25, "de-DE")).toBe(formatCost("de-DE", 0.25));
    expect(formatCost("de-DE", 0.0014)).toBe("0,0014\u00a0$");
    // Below a cent: two significant digits, never "$0.000".
    expect(formatCost("en-US", 0.00042)).toBe("$0.00042");
  });
});

describe("synced folders", () => {
  const projects = new Map([["a1b2c3d4e5f6", "Garden"]]);
  it("names every folder a run syncs in the user's language, a project's memory by the project", () => {
    const ids = ["chats", "state", "code", "skills", "profile", "activity", "memory:default", "home", "settings", "memory:a1b2c3d4e5f6"];
    for (const lang of LANGS) {
      const { t } = makeI18n(lang);
      const names = ids.map((id) => syncRootName(t, id, projects));
      for (const [i, name] of names.entries()) {
        expect(name, `${lang} ${ids[i]}`).not.toBe(ids[i]);
        expect(name, `${lang} ${ids[i]}`).not.toMatch(/memory:|^(state|activity|code|profile)$/);
      }
      expect(new Set(names).size, lang).toBe(ids.length);
    }
    const de = makeI18n("de").t;
    expect(syncRootName(de, "state", projects)).toBe("Heartbeats");
    expect(syncRootName(de, "memory:default", projects)).toBe("Gedächtnis");
    expect(syncRootName(de, "memory:a1b2c3d4e5f6", projects)).toBe("Gedächtnis des Projekts „Garden“");
    // A project no longer listed: its id, still said to be a project's memory.
    expect(syncRootName(makeI18n("en").t, "memory:0000", projects)).toBe("Memory of the project “0000”");
  });

  it("puts the reasons a run gives into the user's language and keeps a system's own text", () => {
    const fr = makeI18n("fr").t;
    const cases: [string, string][] = [
      ["not a chat", "pas une conversation"],
      ["not a heartbeat list: missing field `id` at line 1 column 5", "pas une liste de heartbeats : missing field `id` at line 1 column 5"],
      ["cloud entry: bad path", "entrée du cloud : chemin non valide"],
      ["vault.enc is not text", "vault.enc n’est pas du texte"],
      ["Permission denied", "Permission denied"],
    ];
    for (const [why, text] of cases) expect(syncReason(fr, why), why).toBe(text);
    expect(syncReason(makeI18n("de").t, "not a chat")).toBe("kein Chat");
  });
});

describe("the model chip", () => {
  it("names the automatic choices in the page's language, whatever language the core's list came in", () => {
    // The list as the core answered it before a switch to French.
    const list = readChoices({ models: [{ id: "", label: "Automatic (fitting model)", tier: 0 }, { id: "fast", label: "Automatic (fast)", tier: 0 }] }).models;
    const fr = (key: Parameters<typeof modelText>[1], ...p: (string | number)[]) => modelText("fr", key, ...p);
    expect(currentLabel(fr, list, "")).toBe("Automatique (modèle adapté)");
    expect(currentLabel(fr, list, "fast")).toBe("Automatique (rapide)");
    const code = readChoices({ models: [{ id: "", label: "Automatisch (bestes Coding-Modell)", tier: 0 }] }, "code").models;
    expect(currentLabel((key, ...p) => modelText("en", key, ...p), code, "")).toBe("Automatic (best coding model)");
  });
});

describe("local models", () => {
  it("describes a model in the page's language, and gives no English text on another page", () => {
    const library = "Gemma 4 – frontier performance at every size, understands images and audio.";
    expect(modelDescription("en", "gemma4:12b", library)).toBe(library);
    expect(modelDescription("de", "gemma4:12b", library)).toBe("Gemma 4 – Spitzenleistung in jeder Größe, versteht Bilder und Audio.");
    expect(modelDescription("fr", "gemma4", library)).toContain("comprend les images");
    // A family the window has no words for: the library's English stays off a French page.
    expect(modelDescription("fr", "newfamily:7b", "A new family.")).toBe("");
  });
});

// Every French table of the window's texts: the blocks that follow "fr" in the sources.
function frenchTexts(): { where: string; text: string }[] {
  const root = path.resolve(__dirname, "..");
  const out: { where: string; text: string }[] = [];
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) {
        const src = fs.readFileSync(p, "utf8");
        for (const m of src.matchAll(/(?:const fr\b[^=\n]*=\s*\{|\bfr\s*:\s*\{)/g)) {
          let depth = 0;
          let i = m.index + m[0].length - 1;
          const start = i;
          for (; i < src.length; i++) {
            const c = src[i];
            if (c === '"' || c === "`") {
              for (i++; i < src.length && src[i] !== c; i++) if (src[i] === "\\") i++;
            } else if (c === "{") depth++;
            else if (c === "}" && --depth === 0) break;
          }
          for (const s of src.slice(start, i).matchAll(/"((?:[^"\\]|\\.)*)"|`((?:[^`\\]|\\.)*)`/g)) {
            const text = s[1] ?? s[2] ?? "";
            if (/\s/.test(text)) out.push({ where: path.relative(root, p), text });
          }
        }
      }
    }
  };
  walk(root);
  return out;
}

describe("French", () => {
  it("speaks to the user as vous in every text", () => {
    const texts = frenchTexts();
    expect(texts.length).toBeGreaterThan(900);
    // The pronouns of "tu", and its imperatives where a sentence begins with one.
    const tu = /(^|[^\p{L}])(tu|toi|ton|ta|tes|te)([^\p{L}]|$)|(^|[^\p{L}])t[’']\p{L}/iu;
    const imperative = /(^|[.!?:;]\s+)(Dépose|Choisis|Saisis|Clique|Appuie sur|Écris|Résume|Trouve|Ouvre ton|Essaie) /u;
    const mixed = texts.filter(({ text }) => tu.test(text) || imperative.test(text)).map(({ where, text }) => `${where}: ${text}`);
    expect(mixed).toEqual([]);
  });
});

describe("the sync panel's moved counts", () => {
  it("writes each count in its own plural form", () => {
    const cases: [LangCode, [number, number, number], string][] = [
      ["en", [1, 2, 0], "1 up, 2 down, 0 deleted"],
      ["es", [1, 2, 0], "1 subido, 2 descargados, 0 borrados"],
      ["es", [2, 1, 1], "2 subidos, 1 descargado, 1 borrado"],
      // French counts 0 and 1 as one.
      ["fr", [1, 0, 3], "1 envoyé, 0 reçu, 3 supprimés"],
      ["it", [1, 5, 1], "1 caricato, 5 scaricati, 1 eliminato"],
      ["de", [1, 2, 1], "1 hoch, 2 herunter, 1 gelöscht"],
      ["zh", [1, 2, 0], "上传 1，下载 2，删除 0"],
    ];
    for (const [lang, [uploaded, downloaded, deleted], text] of cases) expect(movedText(makeI18n(lang), { uploaded, downloaded, deleted }), lang).toBe(text);
  });
});

describe("the two kinds of project", () => {
  it("names the Code view's code folders apart from the sidebar's projects in every language", () => {
    for (const lang of LANGS) {
      const { t } = makeI18n(lang);
      const project = t("sidebar.projects");
      const folders = codeText(lang, "projects");
      expect(folders, lang).not.toBe(t("projects.title"));
      // Not a word of the project's name (nor "project" itself) in the Code view's names of its folders.
      for (const text of [folders, codeText(lang, "firstTitle"), codeText(lang, "search"), workspaceText(lang, "scopeProject"), workspaceText(lang, "scopeUser")])
        expect(text.toLowerCase(), `${lang}: ${text}`).not.toContain(project.toLowerCase().slice(0, 6));
      // The sidebar says what its project holds and that the code folders are apart.
      expect(t("sidebar.projectHint").toLowerCase(), lang).toContain(folders.toLowerCase());
    }
  });
});

describe("counts of packages and skills", () => {
  it("takes the form the count asks for", () => {
    const one = (lang: LangCode, n: number, a: Parameters<typeof skillsText>[1], b: Parameters<typeof skillsText>[1]) => skillsText(lang, pluralKey(localeOf(lang), n, a, b), n);
    expect(sandboxText("en", pluralKey("en-US", 1, "updatedOne", "updated"), "1")).toBe("1 package updated.");
    expect(sandboxText("it", pluralKey("it-IT", 3, "updatedOne", "updated"), "3")).toBe("3 pacchetti aggiornati.");
    expect(skillsText("es", "votes", one("es", 1, "goodOne", "goodMany"), one("es", 2, "notGoodOne", "notGoodMany"))).toBe("1 bueno · 2 no buenos");
    expect(skillsText("fr", "applied", one("fr", 1, "improvedOne", "improvedMany"), one("fr", 4, "removedOne", "removedMany"))).toBe("1 amélioré, 4 supprimés.");
  });
});
