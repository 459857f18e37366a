// The walk's checks of a page's words: the tell-tale words and forms of the window's languages
// that must not show on a page of another one, what a page shows in words, and the settings places
// an error names.

// The folders a sync run keeps, by the ids the core names them with (a project's memory as
// "memory:<project id>"): none of them may reach the page as it is.
export const SYNC_ROOTS = ["chats", "state", "code", "skills", "profile", "activity", "memory:default", "home", "settings"];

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
export function foreignOn(lang, shown) {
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
export function readPage() {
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
export function namedPlaces(text) {
  const out = [];
  for (const m of text.matchAll(/(Settings|Einstellungen|Paramètres|Réglages) ?→ ?/g)) out.push(text.slice(m.index + m[0].length));
  return out;
}
