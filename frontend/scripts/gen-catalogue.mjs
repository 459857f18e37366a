#!/usr/bin/env node
// Writes src/settings/catalog/entries.ts from the core's settings catalogue
// (src/settings/catalogue.cpp): the settings window lays itself out from the same document the
// core compiles, one entry per line.
//   node scripts/gen-catalogue.mjs [path/to/catalogue.cpp]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceFile = process.argv[2] ?? path.resolve(here, "..", "..", "src", "settings", "catalogue.cpp");
const outFile = path.resolve(here, "..", "src", "settings", "catalog", "entries.ts");

/** The catalogue's entries, parsed out of the raw string literal that holds the document. */
export function parseCatalogue(text) {
  const m = /R"CATALOGUE\(([\s\S]*?)\)CATALOGUE"/.exec(text);
  if (!m) throw new Error("no catalogue document (R\"CATALOGUE(…)CATALOGUE\") found");
  const entries = JSON.parse(m[1]);
  if (!Array.isArray(entries)) throw new Error("the catalogue document is not an array");
  return entries;
}

export function renderCatalogue(entries) {
  let o = "";
  o += "// The settings catalogue: for each setting the window shows, its group, tab, tier, kind of\n";
  o += "// control, choices or range, unit, default and flags.\n";
  o += "// Written by scripts/gen-catalogue.mjs from the core's catalogue; do not edit by hand.\n";
  o += 'import type { CatalogueEntry } from "./types";\n\n';
  o += "export const CATALOGUE: readonly CatalogueEntry[] = [\n";
  for (const e of entries) o += `  ${JSON.stringify(e)},\n`;
  o += "];\n";
  return o;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const entries = parseCatalogue(fs.readFileSync(sourceFile, "utf8"));
  fs.writeFileSync(outFile, renderCatalogue(entries));
  console.log(`${entries.length} settings → ${path.relative(process.cwd(), outFile)}`);
}
