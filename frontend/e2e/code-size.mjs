#!/usr/bin/env node
// End to end, the code view keeps its files usable in a small window and beside the live desktop,
// in the real program, headless, in a fresh home with the sandbox, driven in Debian's Chromium: a
// project folder with a file open, at 800×600, at 1280×800 with the desktop beside the view and at
// 800×600 with the desktop under it. At each size the open file has a box of its own height and
// nothing scrolls sideways, and the view is never a strip; "Stop everything" stands apart from the
// view's own buttons. Screenshots go to ../build/e2e-code-size-<size>.png.
//   node e2e/code-size.mjs   the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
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
if (!fs.existsSync(velk)) skipOrFail("e2e code-size", `${velk} does not exist; build the program first (make build).`);

const FOLDER = "e2e-sizes";
const home = makeHome();
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e code-size");

// Sizes of what the checks look at, in CSS pixels.
const measure = (page) =>
  page.evaluate(() => {
    const box = (sel) => {
      const e = document.querySelector(sel);
      if (!e) return null;
      const b = e.getBoundingClientRect();
      return { x: b.x, y: b.y, w: b.width, h: b.height, right: b.right, bottom: b.bottom, sideways: e.scrollWidth - e.clientWidth };
    };
    const style = (sel) => {
      const e = document.querySelector(sel);
      return e ? getComputedStyle(e).backgroundColor : null;
    };
    return {
      layout: box(".code-layout"),
      main: box(".code-main"),
      files: box("[data-testid=files-pane]"),
      viewer: box("[data-testid=file-viewer]"),
      content: box("[data-testid=file-content]"),
      panel: box(".desktop-panel"),
      appMain: box(".app-body > .main"),
      page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      refresh: box("[data-testid=code-refresh]"),
      stop: box("[data-testid=code-emergency-stop]"),
      refreshColour: style("[data-testid=code-refresh]"),
      stopColour: style("[data-testid=code-emergency-stop]"),
    };
  });

function checkFiles(m, where) {
  for (const part of ["layout", "main", "files", "viewer", "content"]) assert.ok(m[part], `${where}: ${part} is on the page`);
  assert.ok(m.content.h >= 300, `${where}: the open file's box is ${Math.round(m.content.h)} px high`);
  assert.ok(m.content.w >= 300, `${where}: the open file's box is ${Math.round(m.content.w)} px wide`);
  for (const part of ["main", "files", "viewer", "content"]) assert.ok(m[part].sideways <= 1, `${where}: ${part} scrolls sideways by ${m[part].sideways} px`);
  assert.ok(m.page <= 1, `${where}: the page scrolls sideways by ${m.page} px`);
  assert.ok(m.layout.h >= 400, `${where}: the code view is a strip of ${Math.round(m.layout.h)} px`);
  assert.ok(m.layout.w >= 500, `${where}: the code view is ${Math.round(m.layout.w)} px wide`);
}

try {
  browser = await launchBrowser({ viewport: { width: 800, height: 600 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  await expectOk(program, "set_settings", { patch: { language: "en", onboarding_completed: true, notifications: false } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
  const shot = (name) => page.screenshot({ path: path.resolve(here, "..", "..", "build", `e2e-code-size-${name}.png`) });

  await step("a project folder with its file open", async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", FOLDER);
    await page.click("[data-template=python]");
    await page.click("[data-testid=create-folder]");
    const main = page.locator("[data-testid=files-pane] [data-path='main.py']");
    await main.waitFor({ timeout: 90000 });
    await main.click();
    await page.locator("[data-testid=file-content]", { hasText: "Hello from VELK Code" }).waitFor();
  }, { needed: true });

  await step("800×600: the open file has its height and nothing scrolls sideways; Stop everything stands apart", async () => {
    await settle(page);
    const m = await measure(page);
    await shot("800x600");
    checkFiles(m, "800×600");
    // Opened under the tree, the file comes into sight.
    assert.ok(m.content.y >= 0 && m.content.bottom <= 600 + 1, `800×600: the open file is out of sight (${Math.round(m.content.y)}–${Math.round(m.content.bottom)} px)`);
    assert.ok(m.refresh && m.stop, "Refresh and Stop everything are in the head");
    assert.notEqual(m.stopColour, m.refreshColour, "Stop everything looks like the other buttons");
    // Apart: a clear gap on the same line, or a line of its own.
    const sameLine = Math.abs(m.stop.y - m.refresh.y) < 4;
    assert.ok(!sameLine || m.stop.x - m.refresh.right >= 12, `Stop everything is ${Math.round(m.stop.x - m.refresh.right)} px from Refresh`);
  });

  await step("1280×800 with the desktop beside: the view gives way and keeps its file usable", async () => {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click("[data-testid=toggle-desktop]");
    await page.locator(".desktop-panel").waitFor();
    await settle(page);
    const m = await measure(page);
    await shot("1280x800-desktop");
    assert.ok(m.panel.x >= m.appMain.right - 1, "the desktop stands beside the view");
    checkFiles(m, "1280×800 with the desktop");
  });

  await step("800×600 with the desktop under the view: no strip, the file keeps its height", async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    await settle(page);
    const m = await measure(page);
    await shot("800x600-desktop");
    assert.ok(m.panel.y >= m.appMain.bottom - 1, "the desktop goes under the view");
    checkFiles(m, "800×600 with the desktop");
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e code-size: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
