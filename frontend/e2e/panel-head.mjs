#!/usr/bin/env node
// End to end, the desktop panel's header in the real program, headless, driven in Debian's Chromium
// at 1280×800: with the desktop running and the agent's edits to undo (the header at its fullest),
// docked left and right, watching and controlling, in each of the window's six languages, every
// part of the header lies inside it and the header is not wider than the panel. The desktop's
// state is the one thing given to the page (this machine has no sandbox desktop to run): its
// status and the count of edits, as the core answers them, and its fit to the panel's size. The German header goes to
// ../build/e2e-panel-head.png.
//   node e2e/panel-head.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, settle } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e panel-head", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e panel-head");

/** What of the header sticks out of it (each part's text and by how many pixels), or nothing. */
function overflow(page) {
  return page.evaluate(() => {
    const head = document.querySelector("[data-testid=desktop-panel] .panel-head");
    const panel = document.querySelector("[data-testid=desktop-panel]");
    if (!head || !panel) return ["no header"];
    const box = head.getBoundingClientRect();
    const out = [];
    if (head.scrollWidth > head.clientWidth + 1) out.push(`the header scrolls: ${head.scrollWidth} of ${head.clientWidth} px`);
    if (box.right > panel.getBoundingClientRect().right + 0.5) out.push("the header is wider than the panel");
    for (const el of head.querySelectorAll("button, .panel-title, .panel-status")) {
      const r = el.getBoundingClientRect();
      const name = (el.textContent || el.getAttribute("aria-label") || el.className).trim();
      const past = Math.max(r.right - box.right, box.left - r.left, r.bottom - box.bottom, box.top - r.top);
      if (past > 0.5) out.push(`${name}: ${Math.round(past)} px outside`);
      // A part cut short keeps no text hidden away from the user.
      if (el.scrollWidth > el.clientWidth + 1 && !el.title) out.push(`${name}: its text is cut (${el.scrollWidth} of ${el.clientWidth} px)`);
    }
    return out;
  });
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await expectOk(program, "set_settings", { patch: { onboarding_completed: true, language: "en" } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);
  await page.route("**/invoke/get_desktop_status", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ state: "running", message: "", viewer_url: "", width: 1280, height: 800 }) }),
  );
  // The panel's size goes to the core, which answers with an event that carries its own desktop's
  // state ("stopped" on this machine): that would take the given state back between two clicks.
  await page.route("**/invoke/fit_desktop", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "null" }));
  await page.route("**/invoke/desktop_edits_count", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "3" }));

  for (const language of ["en", "de", "es", "fr", "it", "zh"]) {
    await step(`${language}: the header holds all its parts, docked left and right, watching and controlling`, async () => {
      await expectOk(program, "set_settings", { patch: { language } });
      await page.goto(program.url);
      await page.waitForSelector("[data-testid=chat-view]");
      if ((await page.locator("[data-testid=desktop-panel]").count()) === 0) await page.click("[data-testid=toggle-desktop]");
      await page.waitForSelector("[data-testid=desktop-undo]");
      const found = [];
      for (const dock of ["dock-right", "dock-left"]) {
        const dockButton = page.locator("[data-testid=desktop-panel] .panel-actions .icon-btn").nth(dock === "dock-left" ? 0 : 1);
        await dockButton.click();
        await page.waitForSelector(`[data-testid=desktop-panel].${dock}`);
        for (const mode of ["watching", "controlling"]) {
          await settle(page);
          for (const p of await overflow(page)) found.push(`${dock}, ${mode}: ${p}`);
          await page.click("[data-testid=desktop-mode]");
        }
      }
      if (language === "de") await page.locator("[data-testid=desktop-panel] .panel-head").screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-panel-head.png") });
      assert.deepEqual(found, [], "parts of the header outside it");
    });
  }

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e panel-head: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
