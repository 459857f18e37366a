#!/usr/bin/env node
// End to end: the window's Chinese pages show their characters, not empty boxes. The real program
// (headless) in Debian's Chromium at 1280×800 in Chinese: the chat view and each settings tab. Every
// Han character on the page is drawn in the page's own font and compared with a character no
// installed font has: a character drawn exactly like it has no glyph on this machine (the set-up
// installs a font with Chinese characters). The chat view goes to ../build/e2e-han-glyphs.png.
//   node e2e/han-glyphs.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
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
if (!fs.existsSync(velk)) skipOrFail("e2e han-glyphs", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e han-glyphs");

/** The page's Han characters, and those of them drawn as the missing-glyph box. */
function glyphless(page) {
  return page.evaluate(() => {
    const han = new Set(Array.from(document.body.innerText.matchAll(/\p{Script=Han}/gu), (m) => m[0]));
    const canvas = document.createElement("canvas");
    canvas.width = 48;
    canvas.height = 48;
    const g = canvas.getContext("2d", { willReadFrequently: true });
    const family = getComputedStyle(document.body).fontFamily;
    const draw = (ch) => {
      g.clearRect(0, 0, canvas.width, canvas.height);
      g.font = `32px ${family}`;
      g.fillStyle = "#000";
      g.fillText(ch, 4, 38);
      return g.getImageData(0, 0, canvas.width, canvas.height).data.join(",");
    };
    // A Mayan numeral: assigned, and in none of the fonts a Debian desktop installs.
    const box = draw("\u{1D2E0}");
    return { count: han.size, missing: [...han].filter((ch) => draw(ch) === box) };
  });
}

async function expectGlyphs(page, place) {
  await settle(page);
  const { count, missing } = await glyphless(page);
  assert.ok(count >= 10, `${place}: only ${count} Chinese characters on the page`);
  assert.equal(missing.length, 0, `${place}: ${missing.length} of ${count} Chinese characters have no glyph (${missing.slice(0, 20).join("")})`);
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await expectOk(program, "set_settings", { patch: { onboarding_completed: true, language: "zh" } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
  assert.equal(await page.getAttribute("html", "lang"), "zh", "the page's language");

  await step("the chat view's characters have glyphs", async () => {
    await expectGlyphs(page, "chat view");
    await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-han-glyphs.png") });
  });

  await page.click("[data-testid=open-settings]");
  const tabs = await page.$$eval("[data-testid=settings] [data-tab]", (els) => els.map((e) => e.getAttribute("data-tab")));
  assert.ok(tabs.length >= 3, `settings tabs: ${tabs.join(", ")}`);
  for (const tab of tabs) {
    await step(`settings, ${tab}: its characters have glyphs`, async () => {
      await page.click(`[data-testid=settings] [data-tab="${tab}"]`);
      await page.waitForSelector(`[data-testid=tab-${tab}]`);
      await expectGlyphs(page, `settings ${tab}`);
    });
  }

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e han-glyphs: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
