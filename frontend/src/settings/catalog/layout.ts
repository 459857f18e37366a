// Where each setting of the catalogue sits in the window: the catalogue names the settings page
// by its own words ("model", "local", "shared" …); the window's tabs group them a little wider.
import type { TabId } from "../SettingsView";
import { CATALOGUE } from "./entries";
import type { SectionId } from "./texts/types";
import type { CatalogueEntry, CatalogueTab } from "./types";

export const WINDOW_TAB: Record<CatalogueTab, TabId> = {
  model: "ai",
  local: "ai",
  shared: "mesh",
  agent: "agent",
  memory: "memory",
  desktop: "desktop",
  system: "system",
  security: "security",
  appearance: "appearance",
  about: "about",
};

/** Settings that a panel of their tab shows with its own control, beside the rest of its work;
 *  the catalogue does not draw them a second time. The value names the panel. */
export const DRAWN_BY_PANEL: Readonly<Record<string, string>> = {
  mesh_use: "MeshTab",
  mesh_verified_only: "MeshTab",
  mesh_offer: "MeshTab",
  mesh_ac_only: "MeshTab",
  mesh_max_temp: "MeshTab",
  mesh_idle_only: "MeshTab",
  mesh_slots: "MeshTab",
  local_enabled: "LocalModelsPanel",
  paid_enabled: "PaidModelsPanel",
  paid_budget_usd: "PaidModelsPanel",
  paid_daily_budget_usd: "PaidModelsPanel",
  answer_style: "StylesPanel",
  realtime_voice: "VoicePanel",
  local_api: "LocalApiPanel",
  auto_update_check: "UpdateSection",
};

/** Settings of the record outside the catalogue that the window draws the same way: the blocked
 *  file types, which the agent's texts send the user to, and the record's other keys a user
 *  changes that no panel sets. Defaults are the record's own. */
export const EXTRA_ENTRIES: readonly CatalogueEntry[] = [
  { key: "file_blacklist", group: "safety", tab: "security", tier: "expert", kind: "list", default: [] },
  { key: "free_providers_off", group: "models", tab: "model", tier: "expert", kind: "list", default: [] },
  { key: "mesh_models", group: "shared", tab: "shared", tier: "expert", kind: "list", default: [] },
  { key: "side_input", group: "work", tab: "agent", tier: "basic", kind: "switch", default: true },
  { key: "subagent_model", group: "work", tab: "agent", tier: "expert", kind: "text", default: "" },
  { key: "skill_rating_share", group: "limits", tab: "memory", tier: "basic", kind: "switch", default: false },
  { key: "memory_vault_path", group: "limits", tab: "memory", tier: "basic", kind: "text", default: "" },
  { key: "keep_awake", group: "desktop", tab: "desktop", tier: "basic", kind: "switch", default: true },
  {
    key: "desktop_resolution",
    group: "desktop",
    tab: "desktop",
    tier: "expert",
    kind: "choice",
    options: ["auto", "1280x720", "1280x960", "1440x900", "1600x900", "1600x1200", "1680x1050", "1920x1080", "1920x1200", "2560x1440"],
    default: "auto",
  },
  { key: "free_external_actions", group: "safety", tab: "security", tier: "expert", kind: "switch", default: false },
  { key: "chat_context_bar", group: "me", tab: "appearance", tier: "basic", kind: "switch", default: false },
  { key: "away_summary", group: "me", tab: "appearance", tier: "basic", kind: "switch", default: true },
  { key: "away_minutes", group: "me", tab: "appearance", tier: "basic", kind: "choice", options: ["5", "10", "30", "60", "180"], default: 10 },
];

export const ALL_ENTRIES: readonly CatalogueEntry[] = [...CATALOGUE, ...EXTRA_ENTRIES];

export function sectionOf(e: CatalogueEntry): SectionId {
  if (e.tab === "local") return "local";
  if (e.tab === "memory" && e.group === "limits") return "learning";
  return e.group;
}

export function windowTabOf(e: CatalogueEntry): TabId {
  return WINDOW_TAB[e.tab];
}

/** A setting the settings window leaves to the chat: on the phone it sits in the settings; on
 *  this computer the chat's model menu sets it with the model (set_chat_choice), and the core
 *  takes it from no other command. */
export function chatOwned(e: CatalogueEntry): boolean {
  return e.phoneOnly === true;
}

/** The settings the catalogue draws on a tab, in catalogue order. */
export function drawnOn(tab: TabId): CatalogueEntry[] {
  return ALL_ENTRIES.filter((e) => windowTabOf(e) === tab && !(e.key in DRAWN_BY_PANEL) && !chatOwned(e));
}

/** Every setting a tab shows, through the catalogue's controls or a panel's own: what a restore
 *  of the tab's defaults sets back. */
export function settingsOfTab(tab: TabId): CatalogueEntry[] {
  return ALL_ENTRIES.filter((e) => windowTabOf(e) === tab && !chatOwned(e));
}

/** The entries of one tier on a tab, in sections ordered by their first setting. */
export function sectionsOf(tab: TabId, tier: "basic" | "expert"): { id: SectionId; entries: CatalogueEntry[] }[] {
  const out: { id: SectionId; entries: CatalogueEntry[] }[] = [];
  for (const e of drawnOn(tab)) {
    if (e.tier !== tier) continue;
    const id = sectionOf(e);
    const found = out.find((s) => s.id === id);
    if (found) found.entries.push(e);
    else out.push({ id, entries: [e] });
  }
  return out;
}

export function entryOf(key: string): CatalogueEntry | undefined {
  return ALL_ENTRIES.find((e) => e.key === key);
}

/** The entry of a setting a panel draws itself; a key the catalogue lacks is a fault of the code. */
export function catalogued(key: string): CatalogueEntry {
  const e = entryOf(key);
  if (!e) throw new Error(`${key} is not in the settings catalogue`);
  return e;
}
