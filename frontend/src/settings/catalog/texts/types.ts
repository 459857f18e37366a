// The words of the settings drawn from the catalogue: each setting's name, one line of help and
// the names of its choices, the sections' titles and the controls' own texts.

/** Where a setting sits inside its tab: its group, or for the local model's settings "local",
 *  and on the memory tab the learning switches ("learning"). */
export type SectionId = "models" | "costs" | "shared" | "work" | "limits" | "desktop" | "safety" | "me" | "local" | "learning";

export interface SettingText {
  label: string;
  hint: string;
  /** For a choice: the name of each value it offers. */
  options?: Record<string, string>;
}

export interface CatalogueTexts {
  sections: Record<SectionId, string>;
  /** The fold at the end of a tab that holds its expert settings. */
  more: string;
  moreHint: string;
  keys: Record<string, SettingText>;
  /** {0} the setting's name, {1} the new value. */
  guardAsk: string;
  /** The same question where no phone is paired: {0} the setting's name, {1} the new value. */
  guardAskPlain: string;
  /** {0} the protected settings a restore of defaults changes. */
  restoreGuarded: string;
  guardChange: string;
  guardKeep: string;
  on: string;
  off: string;
  /** {0} lowest, {1} highest. */
  numberRange: string;
  wholeRange: string;
  listAdd: string;
  /** {0} the entry. */
  listRemove: string;
  listEmpty: string;
  listNew: string;
  /** {0} the core's reason. */
  failed: string;
  /** A change kept in another form than the one entered: {0} the value as stored. */
  savedAs: string;
  /** A list change of which some entries were not kept: {0} those entries. */
  notKept: string;
}
