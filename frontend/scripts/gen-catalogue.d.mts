import type { CatalogueEntry } from "../src/settings/catalog/types";
export function parseCatalogue(text: string): CatalogueEntry[];
export function renderCatalogue(entries: readonly CatalogueEntry[]): string;
