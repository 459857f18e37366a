// The model choices as the core lists them (`chat_models` and the code view's "models"), read into
// the entries the menus show: the route in words, never the tier prefix of the id.
import type { ModelText, ModelTextKey } from "./texts";

export interface Choice {
  /** What the core takes back: "" automatic, "fast", else a tier digit, ":" and the model. */
  id: string;
  label: string;
  /** 0 automatic, 1 this computer, 2 free, 3 paid, 4 shared network. */
  tier: number;
  context?: number;
  priceIn?: number | null;
  priceOut?: number | null;
  /** The prices are what the program counts with for a model no price list names. */
  priceAssumed?: boolean;
  tokensIn?: number | null;
  tokensOut?: number | null;
  /** An automatic entry of the chat's list or of a code session's ("best coding model"). */
  auto?: "chat" | "code";
}

export interface ChoiceList {
  models: Choice[];
  routing: string;
  paid: boolean;
  source: string;
}

export const TIERS = [0, 1, 2, 4, 3] as const;

export const EFFORTS = ["low", "medium", "high", "xhigh", "ultra"] as const;
export type Effort = (typeof EFFORTS)[number];

const EFFORT_KEYS: Record<Effort, ModelTextKey> = {
  low: "effortLow",
  medium: "effortMedium",
  high: "effortHigh",
  xhigh: "effortXhigh",
  ultra: "effortUltra",
};

export function effortWord(mt: ModelText, effort: string): string {
  return (EFFORTS as readonly string[]).includes(effort) ? mt(EFFORT_KEYS[effort as Effort]) : effort;
}

export function tierWord(mt: ModelText, tier: number): string {
  const key = (["tier0", "tier1", "tier2", "tier3", "tier4"] as const)[tier];
  return key ? mt(key) : String(tier);
}

const num = (v: unknown): number | null | undefined => (typeof v === "number" && Number.isFinite(v) ? v : v === null ? null : undefined);

/** The core's answer as a list; entries without a text id are left out. */
export function readChoices(answer: unknown, kind: "chat" | "code" = "chat"): ChoiceList {
  const o = (answer ?? {}) as Record<string, unknown>;
  const raw = Array.isArray(o.models) ? o.models : [];
  const models: Choice[] = [];
  for (const item of raw) {
    if (!item || typeof item !== "object") continue;
    const m = item as Record<string, unknown>;
    if (typeof m.id !== "string") continue;
    const tier = typeof m.tier === "number" ? m.tier : tierOf(m.id);
    const label = typeof m.label === "string" && m.label.trim() ? m.label : modelOf(m.id) || m.id;
    const c: Choice = { id: m.id, label, tier };
    if (m.id === "" || m.id === "fast") c.auto = kind;
    if (typeof m.context === "number") c.context = m.context;
    if ("price_in" in m) c.priceIn = num(m.price_in);
    if ("price_out" in m) c.priceOut = num(m.price_out);
    if (m.price_assumed === true) c.priceAssumed = true;
    if ("tokens_in" in m) c.tokensIn = num(m.tokens_in);
    if ("tokens_out" in m) c.tokensOut = num(m.tokens_out);
    models.push(c);
  }
  return {
    models,
    routing: typeof o.routing === "string" ? o.routing : "auto",
    paid: o.paid === true,
    source: typeof o.source === "string" ? o.source : "",
  };
}

/** The tier an id names: 0 for the automatic ones, 4 for a shared-network model. */
export function tierOf(id: string): number {
  if (id === "" || id === "fast" || id === "auto") return 0;
  if (id.startsWith("3:mesh:")) return 4;
  const m = /^([123]):./.exec(id);
  return m ? Number(m[1]) : 0;
}

/** The model an id names, without its tier prefix ("3:openai/gpt-4.1" gives "openai/gpt-4.1"). */
export function modelOf(id: string): string {
  return /^[0-9]:/.test(id) ? id.slice(2) : id;
}

/** The entries of one route, in the core's order. */
export function byTier(list: Choice[], tier: number): Choice[] {
  return list.filter((c) => c.tier === tier);
}

/** A price in dollars per million tokens, to a tenth of a cent, written as the user's language
 *  writes numbers (0.4 in English, 0,4 in German); "—" when unknown. */
export const usd = (v: number | null | undefined, locale: string) =>
  v === null || v === undefined || !Number.isFinite(v) ? "—" : new Intl.NumberFormat(locale, { maximumFractionDigits: 3 }).format(Math.round(v * 1000) / 1000);

/** The line under an entry's name: its context and its price, where known; an assumed price is
 *  said to be one. */
export function choiceDetail(mt: ModelText, c: Choice, locale?: string): string {
  const parts: string[] = [];
  if (c.context && c.context > 0) parts.push(mt("context", c.context.toLocaleString(locale)));
  if (c.priceIn !== undefined || c.priceOut !== undefined) parts.push(mt(c.priceAssumed ? "priceAssumed" : "price", usd(c.priceIn, locale ?? "en-US"), usd(c.priceOut, locale ?? "en-US")));
  else if (c.tokensIn !== undefined || c.tokensOut !== undefined) parts.push(mt("tokensPrice", usd(c.tokensIn, locale ?? "en-US"), usd(c.tokensOut, locale ?? "en-US")));
  return parts.join(" · ");
}

/** What the menu's button says for the stored choice: the entry's label, or, for a model the
 *  list no longer holds, its id without the prefix and its route in words. */
/** A choice as the window names it: the automatic ones in the window's own words, so that they
 *  follow a switch of language at once, a model by the name its route gives it. */
export function choiceLabel(mt: ModelText, c: Choice): string {
  if (c.auto && c.id === "fast") return mt("autoFast");
  if (c.auto && c.id === "") return mt(c.auto === "code" ? "autoCoding" : "autoFitting");
  return c.label;
}

export function currentLabel(mt: ModelText, list: Choice[], stored: string): string {
  const id = stored.trim();
  const hit = list.find((c) => c.id === id);
  if (hit) return hit.tier === 0 ? choiceLabel(mt, hit) : `${hit.label} · ${tierWord(mt, hit.tier)}`;
  if (id === "" || id === "auto") {
    const auto = list.find((c) => c.id === "");
    return auto ? choiceLabel(mt, auto) : mt("tier0");
  }
  return `${modelOf(id.startsWith("3:mesh:") ? id.slice(2) : id)} · ${tierWord(mt, tierOf(id))}`;
}
