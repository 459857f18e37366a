import { describe, expect, it } from "vitest";
import { currentVote, formatCost, installArgs, needsReplaceConfirm, nextVote, packageBadges, verdictsToApply, voteId, type PackageInfo, type Preview, type Ratings, type Verdict } from "./logic";
import { skillsText, skillsTextKeys } from "./texts";

const pkg = (over: Partial<PackageInfo> = {}): PackageInfo => ({
  version: "1",
  author: "a",
  authorKey: "",
  permissions: [],
  domains: [],
  digest: "d",
  signed: "none",
  reviewed: false,
  revoked: false,
  ...over,
});
const verdict = (slug: string, action: string): Verdict => ({ slug, action, into: "", reason: "", grade: 5, name: "", description: "", body: "", pending: false, locked: false });

describe("skills tab logic", () => {
  it("votes once per skill and takes a repeated thumb back", () => {
    expect(voteId("report-writer")).toBe("skill-report-writer");
    expect(voteId("Odd Folder.x")).toMatch(/^skill-Odd_Folder_x$/);
    expect(voteId("a".repeat(100))).toHaveLength(80);
    const ratings: Ratings = { votes: { "skill-a": { slugs: ["a"], up: true, ts: 1 } }, totals: {} };
    expect(currentVote(ratings, "a")).toBe(true);
    expect(currentVote(ratings, "b")).toBeNull();
    expect(currentVote(null, "a")).toBeNull();
    expect(nextVote(true, true)).toBeNull();
    expect(nextVote(true, false)).toBe(false);
    expect(nextVote(null, true)).toBe(true);
  });

  it("shows the package's trust as badges", () => {
    expect(packageBadges(null)).toEqual([]);
    expect(packageBadges(pkg())).toEqual(["package.none"]);
    expect(packageBadges(pkg({ signed: "valid", reviewed: true }))).toEqual(["package.valid", "reviewed"]);
    expect(packageBadges(pkg({ signed: "invalid", revoked: true }))).toEqual(["package.invalid", "revoked"]);
  });

  it("installs exactly what the preview showed and asks before replacing", () => {
    const p: Preview = { name: "X", description: "", text: "T", files: [], url: "https://u", package: null, digest: "D", existing: null };
    expect(needsReplaceConfirm(p)).toBe(false);
    expect(installArgs(p, false)).toEqual({ url: "https://u", expected: "T", digest: "D", replace: false });
    expect(needsReplaceConfirm({ ...p, existing: { slug: "x", name: "X", source: "user" } })).toBe(true);
  });

  it("applies only accepted verdicts that change something", () => {
    const all = [verdict("a", "keep"), verdict("b", "delete"), verdict("c", "improve"), verdict("d", "merge")];
    expect(verdictsToApply(all, new Set(["a", "b", "d"])).map((v) => v.slug)).toEqual(["b", "d"]);
    expect(verdictsToApply(all, new Set())).toEqual([]);
  });

  it("formats an estimate only when there is one", () => {
    expect(formatCost(null, "en-US")).toBeNull();
    expect(formatCost(Number.NaN, "en-US")).toBeNull();
    expect(formatCost(0.25, "en-US")).toBe("$0.250");
  });

  it("has every text in all six languages", () => {
    const keys = skillsTextKeys("en").sort();
    for (const lang of ["de", "es", "fr", "it", "zh"] as const) expect(skillsTextKeys(lang).sort()).toEqual(keys);
    expect(skillsText("en", "replaceQuestion", "X", "user")).toBe("A skill “X” from user already has this name. Replace it?");
  });
});
