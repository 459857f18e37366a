// The interface languages. A file of its own, so the text tables need not import the index that
// imports them.
export type LangCode = "en" | "de" | "es" | "fr" | "it" | "zh";
