// The shape of one entry of the settings catalogue, as the core's document writes it.
export type CatalogueGroup = "models" | "costs" | "shared" | "work" | "limits" | "desktop" | "safety" | "me";
export type CatalogueTab = "model" | "local" | "shared" | "agent" | "memory" | "desktop" | "system" | "security" | "appearance" | "about";
export type SettingKind = "switch" | "choice" | "number" | "text" | "list";

export interface CatalogueEntry {
  key: string;
  group: CatalogueGroup;
  tab: CatalogueTab;
  tier: "basic" | "expert";
  kind: SettingKind;
  /** For "choice": the values offered, in this order. */
  options?: string[];
  min?: number;
  max?: number;
  step?: number;
  /** For "number": "$", "s" or "VELK-Tokens". */
  unit?: string;
  /** For "text": a field of several lines. */
  long?: boolean;
  default: unknown;
  synced?: boolean;
  /** The phone may not change it while phone confirmation is on. */
  guarded?: boolean;
  /** On the phone it sits in the settings; on this computer it belongs to the chat. */
  phoneOnly?: boolean;
}
