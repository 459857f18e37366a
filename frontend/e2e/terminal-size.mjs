#!/usr/bin/env node
// End to end, the code view's terminal against the shell behind it, in the real program,
// headless, in a fresh home with the sandbox, driven in Debian's Chromium at 1280×800:
// - a 70-character command shows as typed (one line of the shell, wrapped only at the screen's
//   edge), and runs;
// - `stty size` gives the rows and columns the screen shows (a line as long as the shell's
//   width fills one row exactly), at the start and again after the browser's viewport shrinks;
// - after the page is loaded again, the shell that still runs comes back as the pane's terminal
//   and takes commands (nothing is opened anew).
//   node e2e/terminal-size.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e terminal-size", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
const problems = [];

// A failed check does not hide the outcome of the ones after it; the terminal must have opened.
const { step, failed } = checkList("e2e terminal-size");

/** The rows the terminal's screen shows, as text (the emulator draws blanks as no-break spaces). */
function screenRows(page) {
  return page.evaluate(() =>
    [...(document.querySelector("[data-testid=terminal-pane] .xterm-rows")?.children ?? [])].map((row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd()),
  );
}

/** Waits until the screen's rows satisfy `test`, and gives them; says what it showed otherwise. */
async function rowsWhen(page, test, what, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const rows = await screenRows(page);
    const found = test(rows);
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`the screen never showed ${what}; it shows:\n${rows.join("\n")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Clears the screen, types `command` and Enter, and gives the rows once `done` holds for them. */
async function run(page, command, done, what) {
  // Whatever an earlier check left typed goes first (without an interrupt, which would also drop
  // what is typed next).
  await page.keyboard.press("Control+U");
  await page.keyboard.type("clear\r");
  await rowsWhen(page, (rows) => rows.filter((r) => r !== "").length === 1 && /\$$/.test(rows[0]) && rows, "a cleared screen");
  await page.keyboard.type(command + "\r");
  return rowsWhen(page, (rows) => done(rows) && rows, what);
}

/** The command has ended: the last row that is not blank is the prompt again. */
const prompted = (rows) => /\$$/.test(rows.filter((r) => r !== "").at(-1) ?? "");

/** What `stty size` answers in the terminal, checked against the rows and columns on screen. */
async function sizeMatchesScreen(page) {
  const answer = /^\d+ \d+$/;
  const rows = await run(page, "stty size", (r) => r.some((line) => answer.test(line)) && prompted(r), "the answer of stty size");
  const [shellRows, shellCols] = rows.find((line) => answer.test(line)).split(" ").map(Number);
  assert.equal(rows.length, shellRows, `stty size says ${shellRows} rows; the screen has ${rows.length}`);
  // A line one character longer than the shell's width: the screen's rows hold exactly that width.
  const lines = await run(page, `printf 'x%.0s' $(seq ${shellCols + 1}); echo`, (r) => r.some((line) => /^x+$/.test(line)) && prompted(r), "the long line");
  const shown = lines.filter((line) => /^x+$/.test(line)).map((line) => line.length);
  assert.deepEqual(shown, [shellCols, 1], `stty size says ${shellCols} columns; a line of ${shellCols + 1} shows as rows of ${JSON.stringify(shown)}`);
  return { shellRows, shellCols };
}

/** The same check, again until the shell has taken a new size (it learns it a moment after the screen). */
async function sizeMatchesScreenSoon(page, ms = 60000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      return await sizeMatchesScreen(page);
    } catch (err) {
      if (Date.now() > deadline) throw err;
    }
  }
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("a terminal opens in a new folder", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-term");
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 30000 });
    await page.click("[data-tab=terminal]");
    await page.click("[data-testid=new-terminal]");
    await page.waitForSelector("[data-testid=terminal-pane] .xterm");
    await page.click("[data-testid=terminal-pane] .xterm");
    await rowsWhen(page, (rows) => rows.some((r) => /\$$/.test(r)), "the shell's prompt");
  }, { needed: true });

  // The pane is 89 columns wide at 1280×800 and the prompt takes 36 of them: prompt and command
  // make one line of the shell that the screen wraps at its edge, and nowhere else.
  await step("a 70-character command shows as typed, on one line of the shell", async () => {
    const command = "echo " + "abcdefghijklm".repeat(5);
    assert.equal(command.length, 70);
    await page.keyboard.press("Control+U");
    await page.keyboard.type("clear\r");
    const [prompt] = await rowsWhen(page, (rows) => rows.filter((r) => r !== "").length === 1 && /\$$/.test(rows[0]) && rows, "a cleared screen");
    const line = `${prompt} ${command}`;
    await page.keyboard.type(command);
    const typed = (rows) => rows.filter((r) => r !== "");
    await rowsWhen(
      page,
      (rows) => {
        const shown = typed(rows);
        return shown.join("") === line && shown.slice(0, -1).every((r) => r.length === shown[0].length);
      },
      `"${line}" as typed, wrapped only at the screen's edge`,
      30000,
    );
    await page.keyboard.type("\r");
    await rowsWhen(page, (rows) => rows.includes("abcdefghijklm".repeat(5)), "the command's output");
  });

  await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-terminal-size.png") });

  await step("stty size gives the rows and columns on screen", async () => {
    const first = await sizeMatchesScreen(page);
    console.log(`(${first.shellRows} rows, ${first.shellCols} columns) `);
  });

  await step("after the viewport shrinks, stty size still gives the rows and columns on screen", async () => {
    const before = await page.evaluate(() => document.querySelector("[data-testid=terminal-pane] .xterm-screen")?.getBoundingClientRect().width ?? 0);
    await page.setViewportSize({ width: 1000, height: 720 });
    await page
      .waitForFunction((w) => (document.querySelector("[data-testid=terminal-pane] .xterm-screen")?.getBoundingClientRect().width ?? w) < w, before)
      .catch(() => {
        throw new Error(`the terminal's screen kept its width of ${before} px when the viewport shrank`);
      });
    const after = await sizeMatchesScreenSoon(page);
    console.log(`(${after.shellRows} rows, ${after.shellCols} columns) `);
  });

  await step("after a reload the running shell comes back and takes commands", async () => {
    await page.reload();
    await page.waitForSelector("[data-testid=chat-view], [data-testid=code-view]");
    if (!(await page.$("[data-testid=code-view]"))) {
      await page.click("[data-testid=surface-switch] [data-value=code]");
      await page.waitForSelector("[data-testid=code-view]");
    }
    await page.click("[data-folder=e2e-term]");
    await page.waitForSelector("[data-testid=folder-pane]");
    await page.click("[data-tab=terminal]");
    await page.waitForSelector("[data-testid=terminal-pane] .xterm");
    const tabs = await page.locator("[data-testid=terminal-pane] [role=tab]").count();
    assert.equal(tabs, 1, `the pane shows ${tabs} terminals after the reload`);
    await page.click("[data-testid=terminal-pane] .xterm");
    await page.keyboard.type("echo back-after-$((40 + 2))\r");
    await rowsWhen(page, (rows) => rows.includes("back-after-42"), "the command's output after the reload");
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e terminal-size: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
