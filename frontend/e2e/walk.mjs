#!/usr/bin/env node
// End to end: a new user's walk through every place of the window, in every language it offers
// (English, German, French, Spanish, Italian, Chinese), at 1280×800, at 1280×800 with the live
// desktop beside the main view, and at 800×600, light and dark, on the real program (headless, its
// real sandbox, a code session's model a scripted local model server). At each place the page is
// checked: every control says what it does (a visible text, a label or a name of its own), no
// control or text is cut off or sticks out of the window, no box scrolls sideways, no two controls
// lie on each other, no text lies under a control, and no name is cut to less than a few letters.
// Each page is in one language: no text of the window's own in another one shows (fixed lists of
// tell-tale words below, for English, German and French), French speaks to the user as "vous"
// throughout, no count is written with a "(s)" plural, times follow the language's clock (no "AM"
// on a German page), no date is the raw ISO text, no synced folder is named by its internal id, and
// the numbers are written as the language writes them; on the German pages no record field is
// named by its bare key; every error a page shows that names a settings place ("Settings → …")
// names a tab and a section the window has. A code session holds a turn (a file read and an
// answer) and shows a file, and beside the live desktop the Code view keeps a width to work in.
// A screenshot of each place goes to ../build/e2e-walk/<language>-<theme>-<width>[-desktop]-<place>.png.
//   node e2e/walk.mjs        the real program (../build/velk-testing: the tests' build of ../build/velk; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { settle as twoFrames, until } from "./checks.mjs";
import { invokeDirect, makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e walk", `${velk} does not exist; build the program first (make build).`);
const shots = process.env.VELK_WALK_SHOTS ?? path.join(buildDir, "e2e-walk");

// Every language at every size, English, German and French in both themes; with the desktop open
// the main view is narrower than in the 800 px window. The settings dialog covers the window
// whatever lies under it, so beside the desktop the walk leaves it out.
const PASSES = [
  { lang: "en", theme: "light", width: 1280, height: 800 },
  { lang: "de", theme: "dark", width: 1280, height: 800 },
  { lang: "fr", theme: "light", width: 1280, height: 800 },
  { lang: "es", theme: "light", width: 1280, height: 800 },
  { lang: "it", theme: "light", width: 1280, height: 800 },
  { lang: "zh", theme: "light", width: 1280, height: 800 },
  { lang: "en", theme: "dark", width: 800, height: 600 },
  { lang: "de", theme: "light", width: 800, height: 600 },
  { lang: "fr", theme: "dark", width: 800, height: 600 },
  { lang: "es", theme: "dark", width: 800, height: 600 },
  { lang: "it", theme: "dark", width: 800, height: 600 },
  { lang: "zh", theme: "dark", width: 800, height: 600 },
  ...["en", "de", "fr", "es", "it", "zh"].map((lang) => ({ lang, theme: "dark", width: 1280, height: 800, desk: true })),
];

// The fewest letters of a cut name that must stay in view (of a shorter name, all of it); a Chinese
// character says as much as a few Latin letters.
const NAME_MIN_LETTERS = 4;
const NAME_MIN_HAN = 2;

// The narrowest the Code view's working column may get beside the live desktop.
const CODE_MIN_WIDTH = 360;

// The folders a sync run keeps, by the ids the core names them with (a project's memory as
// "memory:<project id>"): none of them may reach the page as it is.
const SYNC_ROOTS = ["chats", "state", "code", "skills", "profile", "activity", "memory:default", "home", "settings"];

// Texts of the window's own in English that a German page must never show: the names of its
// parts, its notes and the failures it used to pass on in English.
const ENGLISH_ONLY = [
  "Settings",
  "Saved",
  "Loading",
  "Something went wrong",
  "Try again",
  "not signed in",
  "New session",
  "You answered",
  "More settings",
  "Restore defaults",
  "Provider keys",
  "Paid models",
  "Local models",
  "Shared network",
  "Check for updates",
  "Checking for updates failed",
  "Couldn't connect",
  "Open folder",
  "Send a file to the sandbox",
  "While you were away",
  "Stop everything",
  "Answer style",
  "Your own styles",
  "Earnings forecast",
  "Hardware virtualisation",
  "Live desktop",
  "Safety",
  "Personal",
  "Learning",
  "Team mode",
  "Regular expression",
  "Match case",
  "Search in the code folder",
  "Node id",
  "Signed in",
  "Sign in",
  "Welcome to VELK",
  "No model can answer yet",
  "Set up a model",
  "Set up models",
  "Very high",
  "Free models",
  "Model watch",
  "Check now",
  "New models",
  "Learned routes",
  "Forget what was learned",
  "Model id",
  "No model picked",
  "Automatic",
  "fitting model",
  "Memory of the project",
  "Code sessions",
  "Task history",
  "conflicts",
  "not a chat",
  "changed files",
  "dropped items",
];

// Words of the window's own German texts that an English page must never show (whole words, case
// as written), besides the letters ä, ö, ü and ß, which no English text of the window has.
const GERMAN_ONLY = [
  "Einstellungen",
  "Gespeichert",
  "Schritt",
  "Schritte",
  "Abbrechen",
  "Speichern",
  "Fehler",
  "Modell",
  "Modelle",
  "Aufgabe",
  "Sitzung",
  "Ordner",
  "nicht",
  "keine",
  "jetzt",
  "und",
  "oder",
  "mit",
  "der",
  "das",
  "ja",
  "nein",
  "Tokens je",
];

// Words of the window's own French texts that no English or German page shows (whole words),
// besides the letters é, è, ê, à and ç, which no English text of the window has.
const FRENCH_ONLY = [
  "Paramètres",
  "Réglages",
  "Enregistrer",
  "Enregistré",
  "Annuler",
  "Fermer",
  "Ouvrir",
  "Chargement",
  "dossier",
  "fichier",
  "fichiers",
  "modèle",
  "modèles",
  "tâche",
  "tâches",
  "bac à sable",
  "Aucun",
  "Aucune",
  "avec",
  "pour",
  "vous",
  "votre",
  "les",
  "une",
];

// Words of the window's own German texts that a French page must never show.
const GERMAN_ON_FRENCH = GERMAN_ONLY.filter((w) => !["ja"].includes(w)).concat(["Einstellungen öffnen", "Ordner", "Datei", "Dateien"]);

// French speaks to the user as "vous": these forms of "tu" give a page that mixes the two away.
const FRENCH_TU = ["tu", "toi", "ton", "ta", "tes", "Tu", "Ton", "Ta", "Tes", "t’", "t'"];

// …and so do these imperatives of "tu" where a line or a sentence begins with one.
const FRENCH_TU_IMPERATIVE = /(^|\n|[.!?:]\s+)(Résume|Trouve|Écris|Dépose|Choisis|Saisis|Clique|Ouvre ton|Essaie) /u;

// The languages' own names, which the language menu shows on every page.
const LANGUAGE_NAMES = ["English", "Deutsch", "Español", "Français", "Italiano", "简体中文"];

// Numbers written the other language's way: on an English page a decimal comma ("0,4") or an
// amount before its dollar sign ("0.4 $"); on a German page a decimal point before a unit
// ("1.5 GB", "0.4 $") or a dollar sign before the amount ("$0.4").
const NUMBER_FORMS = {
  en: [/\d,\d{1,2}(?![\d,])/u, /\d ?\$/u],
  de: [/\d\.\d{1,2} ?(?:\$|%|[KMGT]B\b)/u, /\$ ?\d/u],
  fr: [/\d\.\d{1,2} ?(?:\$|%|[KMGT]o\b)/u, /\$ ?\d/u],
};

// Forms that no page of any language may show: a count with "(s)" (or "(en)", "(e)", "(x)") for
// its plural, a raw ISO time, and a synced memory folder by its id.
const NO_PAGE_FORMS = [
  [/(?<!http)\p{L}\((?:s|es|en|e|n|x)\)(?!\p{L})/u, "a plural written with brackets"],
  [/\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/u, "a raw ISO date"],
  [/\bmemory:[\w-]+/u, "a synced folder named by its id"],
];
// A clock time with AM or PM, on a page whose language writes the 24-hour clock.
const TWELVE_HOUR = /\b\d{1,2}:\d{2}\s?(?:AM|PM)\b/u;

/** The places in `text` where `phrase` stands as a whole word (or words). */
function hasWord(text, phrase) {
  return new RegExp(`(^|[^\\p{L}])${phrase.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}($|[^\\p{L}])`, "u").test(text);
}

const around = (text, index) => text.slice(Math.max(0, index - 20), index + 20).replace(/\s+/g, " ");

/** The other languages' words and numbers, and the forms no page may show, on a page of `lang`. */
function foreignOn(lang, shown) {
  let text = shown;
  for (const name of LANGUAGE_NAMES) text = text.split(name).join(" ");
  const out = [];
  const words = (list, what) => {
    for (const phrase of list) if (hasWord(text, phrase)) out.push(`${what}: “${phrase}”`);
  };
  const letters = (re, what) => {
    const m = re.exec(text);
    if (m) out.push(`${what}: “${around(text, m.index)}”`);
  };
  if (lang === "de") {
    words(ENGLISH_ONLY, "English on a German page");
    words(FRENCH_ONLY.filter((w) => w !== "les"), "French on a German page");
    letters(/[éèêàç]/u, "French on a German page");
  }
  if (lang === "en") {
    words(GERMAN_ONLY, "German on an English page");
    words(FRENCH_ONLY, "French on an English page");
    letters(/[äöüÄÖÜß]/u, "German on an English page");
    letters(/[éèêàç]/u, "French on an English page");
  }
  if (lang === "fr") {
    words(ENGLISH_ONLY, "English on a French page");
    words(GERMAN_ON_FRENCH, "German on a French page");
    letters(/[äöüÄÖÜß]/u, "German on a French page");
    for (const form of FRENCH_TU) {
      // "t’" stands before a word, the others stand alone.
      const after = /['’]$/.test(form) ? "\\p{L}" : "($|[^\\p{L}])";
      const m = new RegExp(`(^|[^\\p{L}])${form}${after}`, "u").exec(text);
      if (m) out.push(`“${form}” on a French page that says “vous”: “${around(text, m.index)}”`);
    }
    letters(FRENCH_TU_IMPERATIVE, "an imperative of “tu” on a French page that says “vous”");
    // The window's settings are "Paramètres" throughout.
    words(["Réglages"], "a second name for the settings on a French page (“Paramètres”)");
  }
  if (lang !== "en") letters(TWELVE_HOUR, `a 12-hour clock on a ${lang} page`);
  for (const form of NUMBER_FORMS[lang] ?? []) {
    const m = form.exec(text);
    if (m) out.push(`a number written the other language's way on a ${lang} page: “${around(text, m.index)}”`);
  }
  for (const [form, what] of NO_PAGE_FORMS) {
    const m = form.exec(text);
    if (m) out.push(`${what}: “${around(text, m.index)}”`);
  }
  return out;
}

/** What a page shows in words: its visible text, its errors, and the record fields named by key. */
function readPage() {
  const errors = Array.from(document.querySelectorAll("[role=alert], .field-error, .notice-error, .code-error, .text-error, .save-error"))
    .filter((el) => el.getBoundingClientRect().width > 0)
    .map((el) => (el.textContent || "").trim())
    .filter(Boolean);
  const rawFields = Array.from(document.querySelectorAll("[data-raw-field]")).map((el) => el.getAttribute("data-raw-field"));
  // Each synced folder's name as its row shows it, beside the id the core gave the folder.
  const syncNames = Array.from(document.querySelectorAll("[data-testid^=sync-root-]")).map((tr) => ({
    id: tr.getAttribute("data-testid").slice("sync-root-".length),
    name: (tr.querySelector("td")?.textContent ?? "").trim(),
  }));
  // The browser's own time field writes the browser's clock, whatever the page's language.
  const timeFields = document.querySelectorAll("input[type=time]").length;
  return { text: document.body.innerText, errors, rawFields, syncNames, timeFields };
}

/** The settings places a text names, as [language word, rest of the text]. */
function namedPlaces(text) {
  const out = [];
  for (const m of text.matchAll(/(Settings|Einstellungen|Paramètres|Réglages) ?→ ?/g)) out.push(text.slice(m.index + m[0].length));
  return out;
}

// What the page shows at one place, checked in the page itself.
function inspect({ minLetters, minHan }) {
  const problems = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const s = getComputedStyle(el);
    return s.visibility !== "hidden" && s.display !== "none" && Number(s.opacity) > 0.01;
  };
  const describe = (el) => {
    const id = el.getAttribute("data-testid");
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `<${el.tagName.toLowerCase()}${id ? ` data-testid=${id}` : ""}${el.className && typeof el.className === "string" ? ` class="${el.className}"` : ""}>${text ? ` "${text}"` : ""}`;
  };
  const nameOf = (el) => {
    const aria = el.getAttribute("aria-label");
    if (aria && aria.trim()) return aria.trim();
    const by = el.getAttribute("aria-labelledby");
    if (by) {
      const t = by
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? "")
        .join(" ")
        .trim();
      if (t) return t;
    }
    if (el.labels && el.labels.length) {
      const t = Array.from(el.labels)
        .map((l) => l.textContent ?? "")
        .join(" ")
        .trim();
      if (t) return t;
    }
    const title = el.getAttribute("title");
    if (title && title.trim()) return title.trim();
    const tag = el.tagName.toLowerCase();
    const textual = tag === "button" || tag === "a" || tag === "summary" || ["button", "tab", "link", "menuitem", "option"].includes(el.getAttribute("role") ?? "");
    if (textual) {
      const t = (el.textContent || "").trim();
      if (t) return t;
      const img = el.querySelector("img[alt]");
      if (img && img.getAttribute("alt")) return img.getAttribute("alt");
    }
    return "";
  };
  const controls = Array.from(
    document.querySelectorAll("button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio]"),
  ).filter((el) => visible(el) && !el.closest("[aria-hidden=true]") && !el.closest(".xterm") && !el.closest("[inert]"));

  // Every control says what it does.
  for (const el of controls) {
    if (el.tagName === "INPUT" && ["radio", "checkbox"].includes(el.type) && el.closest("label")) continue;
    if (!nameOf(el)) problems.push(`no name: ${describe(el)}`);
  }

  // Nothing sticks out of the window or is cut off by the box it sits in.
  if (document.scrollingElement.scrollWidth > window.innerWidth + 1)
    problems.push(`the page is wider than the window (${document.scrollingElement.scrollWidth} px)`);
  // No box scrolls sideways: what it holds fits its width (a code listing, a terminal and the
  // live desktop's picture aside, which scroll on purpose).
  for (const el of document.querySelectorAll("body *")) {
    const s = getComputedStyle(el);
    if (s.overflowX !== "auto" && s.overflowX !== "scroll") continue;
    if (el.scrollWidth <= el.clientWidth + 1 || !visible(el)) continue;
    if (el.closest("pre, textarea, .xterm, .code-block, .code-viewer, iframe, .desktop-frame, [data-scrolls-sideways]")) continue;
    // Named with what sticks out: the innermost element past the box's right edge.
    const edge = el.getBoundingClientRect().left + el.clientWidth + 1;
    let wide = null;
    for (const c of el.querySelectorAll("*")) if (c.getBoundingClientRect().right > edge && visible(c)) wide = c;
    problems.push(`scrolls sideways: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})${wide ? `, past its edge: ${describe(wide)}` : ""}`);
  }
  const clipper = (el) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") return p;
    }
    return null;
  };
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.right > window.innerWidth + 1 || r.left < -1) {
      // A control scrolled out of a scrolling box is fine; one that the window itself cuts is not.
      const c = clipper(el);
      const s = c ? getComputedStyle(c) : null;
      const scrolls = s && (s.overflowX === "auto" || s.overflowX === "scroll");
      if (!scrolls) problems.push(`outside the window: ${describe(el)}`);
    }
    // A button's or tab's text that does not fit its box.
    if ((el.tagName === "BUTTON" || el.getAttribute("role") === "tab") && el.scrollWidth > el.clientWidth + 2 && getComputedStyle(el).textOverflow !== "ellipsis")
      problems.push(`text cut: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
    // A button whose text wraps out of its height.
    if (el.tagName === "BUTTON" && el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 2)
      problems.push(`text spills out of its button: ${describe(el)} (${el.scrollHeight} > ${el.clientHeight})`);
  }
  // A menu whose chosen entry does not fit its box (the arrow takes the right of it).
  const measure = document.createElement("canvas").getContext("2d");
  for (const el of document.querySelectorAll("select")) {
    if (!visible(el) || el.selectedIndex < 0) continue;
    const s = getComputedStyle(el);
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const text = el.options[el.selectedIndex].text;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (measure.measureText(text).width > room + 1) problems.push(`text cut: ${describe(el)} shows “${text}” in ${Math.round(room)} px`);
  }
  // Labels, headings and short texts that their box cuts without an ellipsis.
  for (const el of document.querySelectorAll("label, h1, h2, h3, h4, .field-text, .field-hint, .panel-title, .panel-status, .pill, th, td")) {
    if (!visible(el)) continue;
    const s = getComputedStyle(el);
    if ((s.overflowX === "hidden" || s.overflowX === "clip") && el.scrollWidth > el.clientWidth + 2 && s.textOverflow !== "ellipsis")
      problems.push(`text cut: ${describe(el)}`);
  }

  // No control lies under another one: the control on top at each control's middle is itself (or
  // its own part). With a dialog open only the dialog's controls count, and a popup (a menu the
  // user opened over the page) covers what lies under it on purpose; a control scrolled out of its
  // scrolling box is not looked at.
  const modal = document.querySelector("[aria-modal=true]");
  const selector = "button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio]";
  const inView = (el, x, y) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const r = p.getBoundingClientRect();
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false;
    }
    return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
  };
  for (const el of controls) {
    if (modal && !modal.contains(el)) continue;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (!inView(el, x, y)) continue;
    const top = document.elementFromPoint(x, y);
    if (!top || top === el || el.contains(top) || top.contains(el)) continue;
    if (el.labels && Array.from(el.labels).some((l) => l.contains(top))) continue;
    const other = top.closest(selector);
    const popup = top.closest("[role=dialog]");
    if (popup && !popup.contains(el)) continue;
    if (other && other !== el && !other.contains(el) && !el.contains(other)) problems.push(`covered: ${describe(el)} lies under ${describe(other)}`);
  }

  // No text lies under a control: at points along each line of a text, what is on top is the text's
  // own element (or one around it), never a control that does not hold the text. Only the dialog's
  // texts count with a dialog open; a popup covers the page on purpose; a text scrolled or cut out
  // of its box is not looked at where it does not show.
  const shownAt = (el, x, y) => {
    for (let p = el; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const r = p.getBoundingClientRect();
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false;
    }
    return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
  };
  const told = new Set();
  const range = document.createRange();
  const texts = document.createTreeWalker(modal ?? document.body, NodeFilter.SHOW_TEXT);
  for (let node = texts.nextNode(); node; node = texts.nextNode()) {
    const words = (node.textContent || "").trim();
    const host = node.parentElement;
    if (!words || !host || host.closest("[aria-hidden=true], .xterm, [inert], script, style, option, .visually-hidden")) continue;
    const hs = getComputedStyle(host);
    if (hs.visibility === "hidden" || Number(hs.opacity) <= 0.01) continue;
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width < 2 || r.height < 2) continue;
      const y = r.top + r.height / 2;
      for (const f of [0.05, 0.3, 0.5, 0.7, 0.95]) {
        const x = r.left + r.width * f;
        if (!shownAt(host, x, y)) continue;
        const top = document.elementFromPoint(x, y);
        if (!top || top === host || top.contains(host) || host.contains(top)) continue;
        const popup = top.closest("[role=dialog], [role=menu], [role=listbox], [role=tooltip]");
        if (popup && !popup.contains(host)) continue;
        const over = top.closest(selector);
        if (!over || over.contains(host)) continue;
        const key = `${describe(host)}|${describe(over)}`;
        if (told.has(key)) continue;
        told.add(key);
        problems.push(`text under a control: “${words.slice(0, 40)}” of ${describe(host)} lies under ${describe(over)}`);
      }
    }
  }

  // No name is cut to less than a few letters: a text that its box ends with an ellipsis keeps the
  // first letters of it in view (all of a short one); a box squeezed to nothing shows none.
  for (const el of document.querySelectorAll("body *")) {
    const s = getComputedStyle(el);
    if (s.textOverflow !== "ellipsis" || (s.overflowX !== "hidden" && s.overflowX !== "clip")) continue;
    if (modal && !modal.contains(el)) continue;
    const text = (el.textContent || "").trim().replace(/\s+/g, " ");
    if (!text || el.getClientRects().length === 0 || s.visibility === "hidden") continue;
    if (el.closest("[aria-hidden=true], .xterm, [inert], .visually-hidden")) continue;
    if (el.scrollWidth <= el.clientWidth + 1) continue;
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - measure.measureText("…").width;
    let fits = 0;
    while (fits < text.length && measure.measureText(text.slice(0, fits + 1)).width <= room) fits++;
    const han = /\p{Script=Han}/u.test(text);
    const letters = (t) => t.replace(/[^\p{L}\p{N}]/gu, "").length;
    const need = Math.min(letters(text), han ? minHan : minLetters);
    if (letters(text.slice(0, fits)) < need)
      problems.push(`name cut: ${describe(el)} shows “${text.slice(0, fits)}…” of “${text.slice(0, 40)}” in ${Math.max(0, Math.round(room))} px`);
  }
  return problems;
}

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const found = [];
// Per language: each settings tab's name and the words it shows (headings, labels, buttons).
const places = {};
// Per language: the errors the pages showed, with the place they were seen.
const errorsSeen = {};
const pageProblems = [];

// The commands the page has asked the core and not yet had answered.
const asking = new Set();

/** Waits until the page has shown what it was doing: every command it asked answered, no spinner
 * left (the live desktop's aside), every animation that ends ended, and two frames drawn after that
 * with nothing new asked. */
async function settle(page) {
  await until(async () => {
    if (asking.size > 0) return false;
    const still = await page.evaluate(async () => {
      const ending = document.getAnimations().filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
      await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // The live desktop starts and shows its screen on its own time, apart from the page's.
      return Array.from(document.querySelectorAll(".spinner")).some((el) => el.getBoundingClientRect().width > 0 && !el.closest("[data-testid=desktop-panel]"));
    });
    await twoFrames(page);
    return !still && asking.size === 0;
  }, "the page to settle (commands answered, spinners gone)", 60000);
}

try {
  fs.mkdirSync(shots, { recursive: true });
  browser = await launchBrowser({ viewport: { width: PASSES[0].width, height: PASSES[0].height } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  // The code session's model: it reads the folder's main file, then answers.
  model = await startStubModel(['I look at the code first.\n<read path="main.py"/>', "The file main.py prints a greeting."]);
  const modelSet = await invokeDirect(program, "set_settings", { patch: { ollama_base_url: model.url, native_tools: false, notifications: false } });
  assert.equal(modelSet.status, 200, JSON.stringify(modelSet.body));
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => pageProblems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);
  const isCommand = (req) => new URL(req.url()).pathname.startsWith("/invoke/");
  page.on("request", (req) => isCommand(req) && asking.add(req));
  for (const end of ["requestfinished", "requestfailed"]) page.on(end, (req) => asking.delete(req));
  // A new page asks nothing yet that the old one asked.
  page.on("framenavigated", (frame) => frame === page.mainFrame() && asking.clear());

  // Something to show in the chat list and a conversation, as a user has after a first task.
  const now = Date.now();
  const saved = await invokeDirect(program, "save_chat", {
    chat: {
      id: "walk-chat",
      title: "Holiday planning",
      project: "default",
      created: now,
      updated: now,
      turns: [{ prompt: "Where should we go in May?", answer: "Take the night train to **Lisbon** and stay by the harbour.", ts: now }],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // A second project, so the sidebar shows its menu of projects.
  const created = await invokeDirect(program, "create_project", { name: "Garden", description: "", activate: false });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const listed = await invokeDirect(program, "list_projects", {});
  const garden = (Array.isArray(listed.body) ? listed.body : []).find((p) => p.name === "Garden")?.id;
  assert.ok(garden, `the project Garden is listed: ${JSON.stringify(listed.body)}`);
  // A heartbeat on a weekly schedule, so the list shows a time of day and the next run.
  const beat = await invokeDirect(program, "save_heartbeat", {
    heartbeat: { id: "", project: "default", name: "Morning news", prompt: "Read the morning news", enabled: true, schedule: { kind: "weekly", days: [0, 1, 2, 3, 4], time: "14:05" } },
  });
  assert.equal(beat.status, 200, JSON.stringify(beat.body));

  // The sync panel lists a folder once a run has synced it, for an account signed in, and this
  // walk has no cloud: the page gets the core's answers with the account signed in and a run of
  // every folder a sync keeps (a project's memory among them), with two conflicts and a chat that
  // does not read as one.
  await browser.context.route("**/invoke/cloud_status", async (route) => {
    const real = await route.fetch();
    const body = await real.json().catch(() => ({}));
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...body, logged_in: true, email: "ada@example.com", plan: "free", enabled: true }) });
  });
  await browser.context.route("**/invoke/cloud_sync_state", async (route) => {
    const real = await route.fetch();
    const body = await real.json().catch(() => ({}));
    const at = Date.now() - 60_000;
    const row = (root, over = {}) => ({ root, folder: `/data/${root}`, at, uploaded: 1, downloaded: 2, deleted: 0, conflicts: 0, conflictCopies: [], unreadable: [], error: "", ...over });
    const roots = [...SYNC_ROOTS, `memory:${garden}`].map((root) =>
      root === "chats"
        ? row(root, { conflicts: 2, conflictCopies: [{ path: "c1 (Cloud).json", of: "c1.json", side: "cloud" }], damaged: [{ path: "c2.json", side: "local", reason: "not a chat" }] })
        : row(root),
    );
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...body, roots }) });
  });

  let folderMade = false;
  for (const { lang, theme, width, height, desk = false } of PASSES) {
    {
      const size = `${width}${desk ? "-desktop" : ""}`;
      const sizeName = `${width}×${height}${desk ? " beside the desktop" : ""}`;
      await page.setViewportSize({ width, height });
      const patched = await invokeDirect(program, "set_settings", { patch: { language: lang, ui_theme: theme } });
      assert.equal(patched.status, 200, JSON.stringify(patched.body));
      await page.goto(program.url);
      await page.waitForSelector("[data-testid=chat-view]");
      await page.waitForFunction(([l, t]) => document.documentElement.lang === l && document.documentElement.dataset.theme === t, [lang, theme]);
      // Beside the desktop every place is seen with the panel open.
      if (desk) {
        await page.click("[data-testid=toggle-desktop]");
        await page.waitForSelector("[data-testid=desktop-panel]");
      }

      const visit = async (place, open, close) => {
        process.stdout.write(`e2e walk: ${lang} ${theme} ${size} ${place} … `);
        await open();
        await settle(page);
        const problems = await page.evaluate(inspect, { minLetters: NAME_MIN_LETTERS, minHan: NAME_MIN_HAN });
        const words = await page.evaluate(readPage);
        problems.push(...foreignOn(lang, words.text));
        if (lang !== "en") for (const key of words.rawFields) problems.push(`a field named by its key: ${key}`);
        for (const { id, name } of words.syncNames)
          if (name === id || SYNC_ROOTS.includes(name) || /^memory:/.test(name)) problems.push(`a synced folder named by its id: ${name}`);
        if (words.timeFields > 0) problems.push("a time field that writes the browser's clock, not the page's");
        for (const e of words.errors) (errorsSeen[lang] ??= []).push({ place, text: e });
        await page.screenshot({ path: path.join(shots, `${lang}-${theme}-${size}-${place}.png`) });
        for (const p of problems) found.push(`${lang} ${theme} ${sizeName} ${place}: ${p}`);
        console.log(problems.length ? `${problems.length} problem(s)` : "ok");
        if (close) await close();
      };
      const settings = async (tab) => {
        if (!(await page.$("[data-testid=settings]"))) await page.click("[data-testid=open-settings]");
        await page.click(`[data-tab=${tab}]`);
        await page.waitForSelector("[data-testid=settings] [role=tabpanel] .spinner", { state: "detached" }).catch(() => undefined);
      };

      await visit("chat", async () => {});
      await visit("model-menu", async () => {
        await page.click("[data-testid=model-menu]");
        await page.waitForSelector("[data-testid=model-menu-pop]");
      }, async () => {
        await page.keyboard.press("Escape");
        await page.waitForSelector("[data-testid=model-menu-pop]", { state: "detached" });
      });
      await visit("conversation", async () => {
        await page.click("[data-testid=chat-list] >> text=Holiday planning");
        await page.waitForSelector("[data-testid=answer]");
      });
      await visit("tasks", () => page.click("[data-testid=nav-tasks]"), () => page.click("[data-testid=nav-tasks]"));
      await visit("heartbeats", async () => {
        await page.click("[data-testid=nav-heartbeats]");
        await page.waitForSelector("[data-testid=heartbeats-view]");
      });
      await visit("heartbeat-editor", async () => {
        await page.click("[data-testid=hb-add]");
        await page.waitForSelector("[data-testid=heartbeat-editor]");
        // The weekly form, with its days and its time of day.
        await page.selectOption("[data-testid=hb-kind]", "weekly");
        await page.waitForSelector("[data-testid=hb-time]");
      }, async () => {
        await page.click("[data-testid=nav-heartbeats]");
      });
      await visit("projects", async () => {
        await page.click("[data-testid=manage-projects]");
        await page.waitForSelector("[data-testid=project-name]");
      }, () => page.click("[data-testid=close-projects]"));
      if (!desk)
        await visit("desktop", async () => {
          await page.click("[data-testid=toggle-desktop]");
          await page.waitForSelector("[data-testid=desktop-panel]");
        }, () => page.click("[data-testid=toggle-desktop]"));
      for (const tab of desk ? [] : ["agent", "ai", "appearance", "cloud", "connectors", "desktop", "memory", "mesh", "skills", "security", "system", "about"]) {
        await visit(`settings-${tab}`, () => settings(tab));
        // The tab's expert settings, behind its fold.
        const fold = await page.$("[data-testid=more-settings] > summary");
        if (fold)
          await visit(
            `settings-${tab}-more`,
            async () => {
              await fold.click();
              await fold.evaluate((el) => el.scrollIntoView({ block: "start" }));
            },
            () => fold.click(),
          );
        const name = await page.$eval(`[data-tab=${tab}]`, (el) => (el.textContent || "").trim());
        const shown = await page.$$eval("[data-testid=settings] [role=tabpanel] :is(h2, h3, h4, label, button, summary, .field-label)", (els) =>
          els.map((el) => (el.textContent || "").trim()).filter(Boolean),
        );
        (places[lang] ??= {})[name] = [...new Set([...((places[lang] ?? {})[name] ?? []), ...shown])];
      }
      if (!desk) await page.click("[data-testid=close-settings]");

      await visit("code-start", async () => {
        await page.click("[data-testid=surface-switch] [data-value=code]");
        await page.waitForSelector("[data-testid=code-view]");
        if (!folderMade) await page.waitForSelector("[data-testid=folder-name]");
      });
      if (!folderMade) {
        await page.fill("[data-testid=folder-name]", "walk-app");
        await page.click("[data-template=python]");
        await page.click("[data-testid=create-folder]");
        await page.waitForSelector("[data-testid=folder-pane]");
        await page.click("[data-testid=new-session]");
        // A turn on the scripted model: a step that reads the main file, then the answer.
        await page.waitForSelector("[data-testid=code-session]");
        await page.fill("[data-testid=session-model-typed]", "1:stub-model");
        await page.press("[data-testid=session-model-typed]", "Enter");
        await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=session-model] option")].some((o) => o.selected && o.value === "1:stub-model"));
        await page.fill("[data-testid=code-prompt]", "What does main.py do?");
        await page.click("[data-testid=code-send]");
        await page.waitForFunction(() => document.querySelector("[data-testid=messages]")?.textContent?.includes("The file main.py prints a greeting."), null, { timeout: 120000 });
        // The turn has ended once the prompt field sends again rather than steers.
        await page.waitForSelector("[data-testid=code-send]", { timeout: 120000 });
        folderMade = true;
      } else {
        await page.click("[data-testid=code-folders] [data-session]");
      }
      await page.waitForSelector("[data-testid=code-session]");
      await visit("code-session", async () => {
        await page.waitForFunction(() => document.querySelector("[data-testid=messages]")?.textContent?.includes("main.py"));
      });
      for (const row of ["compact", "side", "preview"]) {
        await visit(`code-${row}`, () => page.click(`[data-testid=${row}-toggle]`), () => page.click(`[data-testid=${row}-toggle]`));
      }
      // A file of the folder open in the session's Files tab.
      await visit(
        "code-file",
        async () => {
          await page.click("[data-testid=code-session] [role=tab][data-tab=files]");
          await page.click("[data-testid=files-pane] [data-path='main.py']");
          await page.waitForFunction(() => document.querySelector("[data-testid=files-pane]")?.textContent?.includes("Hello from VELK Code"));
        },
        () => page.click("[data-testid=code-session] [role=tab][data-tab=conversation]"),
      );
      await visit("code-folder", async () => {
        await page.click("[data-testid=code-folders] [data-folder=walk-app]");
        await page.waitForSelector("[data-testid=folder-pane]");
      });
      // The live desktop beside a code session: the session keeps a width to work in.
      await page.click("[data-testid=code-folders] [data-session]");
      await page.waitForSelector("[data-testid=code-session]");
      await visit(
        "code-desktop",
        async () => {
          if (!desk) {
            await page.click("[data-testid=toggle-desktop]");
            await page.waitForSelector("[data-testid=desktop-panel]");
          }
          const shown = await page.$eval(".code-main", (el) => Math.round(el.getBoundingClientRect().width));
          if (shown < CODE_MIN_WIDTH) found.push(`${lang} ${theme} ${sizeName} code-desktop: the Code view is ${shown} px wide beside the desktop (at least ${CODE_MIN_WIDTH})`);
        },
        desk ? undefined : () => page.click("[data-testid=toggle-desktop]"),
      );
      await page.click("[data-testid=surface-switch] [data-value=chat]");
    }
  }

  // Every settings place an error names is a tab of the window in its language, and a further
  // step names something that tab shows.
  for (const [lang, list] of Object.entries(errorsSeen)) {
    for (const { place, text } of list) {
      for (const rest of namedPlaces(text)) {
        const tab = Object.keys(places[lang] ?? {})
          .filter((name) => rest.startsWith(name))
          .sort((a, b) => b.length - a.length)[0];
        if (!tab) {
          found.push(`${lang} ${place}: an error names a settings tab that does not exist: “${text}”`);
          continue;
        }
        const after = rest.slice(tab.length);
        if (!/^ ?→ ?/.test(after)) continue;
        const next = after.replace(/^ ?→ ?/, "").replace(/^[“„"«]/, "");
        if (!places[lang][tab].some((w) => w.length > 1 && next.startsWith(w))) found.push(`${lang} ${place}: an error names a place ${tab} does not show: “${text}”`);
      }
    }
  }
  console.log(`e2e walk: ${Object.values(errorsSeen).flat().length} error text(s) checked for the places they name`);

  await quitProgram(program);
  assert.deepEqual(pageProblems, [], "the page reported problems");
  assert.deepEqual(found, [], `the walk found ${found.length} problem(s):\n${found.join("\n")}`);
  console.log(`e2e walk: passed; screenshots in ${shots}`);
} catch (err) {
  reportFailure(err, program);
} finally {
  program?.kill();
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
