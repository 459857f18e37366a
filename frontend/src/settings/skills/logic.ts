// What the skills tab computes from the core's answers, kept apart from the views for tests.
import { formatCost as windowCost } from "../../i18n";

export interface PackageInfo {
  version: string;
  author: string;
  authorKey: string;
  permissions: string[];
  domains: string[];
  digest: string;
  signed: "none" | "valid" | "invalid" | string;
  reviewed: boolean;
  revoked: boolean;
}

export interface Skill {
  slug: string;
  name: string;
  description: string;
  source: string;
  body: string;
  files: string[];
  updated: number;
  pending: boolean;
  package: PackageInfo | null;
}

export interface TrashEntry {
  id: string;
  slug: string;
  name: string;
  deleted: number;
}

export interface Preview {
  name: string;
  description: string;
  text: string;
  files: string[];
  url: string;
  package: PackageInfo | null;
  digest: string;
  existing: { slug: string; name: string; source: string } | null;
}

export interface Ratings {
  votes: Record<string, { slugs: string[]; up: boolean | null; ts: number }>;
  totals: Record<string, { up: number; down: number }>;
}

export interface Verdict {
  slug: string;
  action: string;
  into: string;
  reason: string;
  grade: number;
  name: string;
  description: string;
  body: string;
  pending: boolean;
  locked: boolean;
}

/** The window votes once per skill: a new vote on the same skill replaces the earlier one. */
export function voteId(slug: string): string {
  return ("skill-" + slug.replace(/[^A-Za-z0-9_-]/g, "_")).slice(0, 80);
}

/** The user's current thumb on a skill: true, false, or null for none. */
export function currentVote(ratings: Ratings | null, slug: string): boolean | null {
  const v = ratings?.votes[voteId(slug)];
  return v && v.slugs.includes(slug) ? v.up : null;
}

/** Clicking the thumb that is already set takes the vote back. */
export function nextVote(current: boolean | null, clicked: boolean): boolean | null {
  return current === clicked ? null : clicked;
}

/** The badges a package earns: its signature state, then reviewed and revoked. */
export function packageBadges(p: PackageInfo | null): ("package.valid" | "package.invalid" | "package.none" | "reviewed" | "revoked")[] {
  if (!p) return [];
  const out: ("package.valid" | "package.invalid" | "package.none" | "reviewed" | "revoked")[] = [];
  out.push(p.signed === "valid" ? "package.valid" : p.signed === "invalid" ? "package.invalid" : "package.none");
  if (p.reviewed) out.push("reviewed");
  if (p.revoked) out.push("revoked");
  return out;
}

/** The preview names a skill of another source with the same name: ask before replacing it. */
export function needsReplaceConfirm(preview: Preview): boolean {
  return preview.existing !== null && preview.existing !== undefined;
}

/** What install sends: the text and digest the user saw, and the replace answer. */
export function installArgs(preview: Preview, replace: boolean): { url: string; expected: string; digest: string; replace: boolean } {
  return { url: preview.url, expected: preview.text, digest: preview.digest, replace };
}

/** The verdicts to apply: the accepted ones that change something. */
export function verdictsToApply(verdicts: Verdict[], accepted: ReadonlySet<string>): Verdict[] {
  return verdicts.filter((v) => v.action !== "keep" && accepted.has(v.slug));
}

/** A cost in US dollars as the estimate line shows it: as the window writes every cost. */
export function formatCost(cost: number | null | undefined, locale: string): string | null {
  if (cost === null || cost === undefined || !Number.isFinite(cost)) return null;
  return windowCost(locale, cost);
}
