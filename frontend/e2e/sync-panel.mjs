// Reads the file sync's panel of a running program as its user sees it, in Debian's Chromium: the
// settings opened, the VELK Cloud tab, and every folder's row once the panel has loaded. Prints one
// line "sync-panel: " followed by the rows as JSON, for the process test that set up the runs:
//   [{ root, name, conflicts, copies: [{ side, text }], damaged: [{ side, text }], text }]
// The program's page address comes in VELK_PAGE_URL ("http://127.0.0.1:<port>/?token=<token>").
import { inProgramWindow } from "./browser.mjs";

await inProgramWindow("sync-panel", async (page) => {
  await page.click("[data-testid=open-settings]");
  await page.click("[data-tab=cloud]");
  await page.waitForSelector("[data-testid=cloud-sync] [data-testid^=sync-root-]");
  const rows = await page.$$eval("[data-testid=cloud-sync] [data-testid^=sync-root-]", (trs) =>
    trs.map((tr) => ({
      root: tr.getAttribute("data-testid").slice("sync-root-".length),
      name: tr.querySelector("td")?.textContent ?? "",
      conflicts: tr.querySelector("[data-testid=sync-conflict-count]")?.getAttribute("data-count") ?? "",
      copies: [...tr.querySelectorAll("[data-copy-side]")].map((e) => ({ side: e.getAttribute("data-copy-side"), text: e.textContent })),
      damaged: [...tr.querySelectorAll("[data-damaged-side]")].map((e) => ({ side: e.getAttribute("data-damaged-side"), text: e.textContent })),
      text: tr.textContent,
    })),
  );
  console.log("sync-panel: " + JSON.stringify(rows));
}, { timeout: 60000 });
