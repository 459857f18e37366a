#!/usr/bin/env node
// End to end, a repository the git guard refuses, in the real program, headless, in a fresh home
// with the sandbox, the window in French. A folder below `.git/modules` whose name holds a line
// break is one the guard cannot list, so no git of the project runs: the code view's git panel
// says so in the user's language (not "no repository", and no empty lists that pass for a
// repository with nothing in it), and so do the window's other looks at it. A pipe left where a
// settings file git reads should be is named there at once, rather than waited on.
//   node e2e/git-refused.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList } from "./checks.mjs";
import { endProgram, invokeDirect, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e git-refused", `${velk} does not exist; build the program first (make build).`);

const REFUSED = "VELK empêche git de s’exécuter ici";
const home = makeHome();
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e git-refused");

/** The terminal's rows as text (the emulator draws blanks as no-break spaces). */
const screen = (page) => page.evaluate(() => (document.querySelector("[data-testid=terminal-pane] .xterm-rows")?.textContent ?? "").replace(/\u00a0/g, " "));

/** Types `command` in the folder's terminal and waits until its output shows `mark`. */
async function inTerminal(page, command, mark) {
  await page.click("[data-tab=terminal]");
  if (!(await page.$("[data-testid=terminal-pane] .xterm"))) await page.click("[data-testid=new-terminal]");
  await page.waitForSelector("[data-testid=terminal-pane] .xterm");
  await page.click("[data-testid=terminal-pane] .xterm");
  await page.keyboard.type(`${command} && echo ${mark}-$((20 + 1))\r`);
  await page.waitForFunction((m) => document.querySelector("[data-testid=terminal-pane] .xterm-rows")?.textContent?.includes(m), `${mark}-21`, { timeout: 60000 }).catch(async (err) => {
    throw new Error(`the terminal never showed ${mark}-21; it shows: ${JSON.stringify(await screen(page))} (${err.message})`);
  });
}

/** Opens the folder's git panel afresh (it looks at the repository each time it opens). */
async function openGit(page) {
  await page.click("[data-tab=terminal]");
  await page.click("[data-tab=git]");
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  const set = await invokeDirect(program, "set_settings", { patch: { language: "fr", onboarding_completed: true, notifications: false } });
  assert.equal(set.status, 200, `set_settings answered ${JSON.stringify(set)}`);
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("a new folder (a repository from the start) shows its branch in the git panel", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-odd");
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 60000 });
    await inTerminal(page, "echo hi > a.txt", "ready");
    await openGit(page);
    await page.waitForSelector("[data-testid=git-panel] [data-testid=git-branch]", { timeout: 60000 });
    await page.waitForSelector("[data-testid=git-panel] [data-file='a.txt']", { timeout: 60000 });
  }, { needed: true });

  await step("with a line break in a folder's name below .git/modules the panel says git does not run, in French", async () => {
    await inTerminal(page, "mkdir -p .git/modules/$'a\\nb'", "odd");
    await openGit(page);
    const alert = page.locator("[data-testid=folder-pane] .code-error[role=alert]");
    await alert.waitFor({ timeout: 60000 });
    const text = await alert.textContent();
    assert.ok(text.includes(REFUSED), `the panel says: ${text}`);
    assert.equal(await page.$("[data-testid=git-init]"), null, "the panel offers to make a repository where one is");
    assert.equal(await page.$("[data-testid=git-branch]"), null, "the panel still shows a branch");
  });

  await step("the window's other looks at the repository say the same, none answers an empty list", async () => {
    for (const method of ["git_log", "git_branches", "git_diff", "git_remote", "git_check"]) {
      const answer = await invokeDirect(program, "code_call", { method, params: { folder: "e2e-odd" } });
      const said = JSON.stringify(answer.body);
      assert.notEqual(answer.status, 200, `${method} answered ${said}`);
      assert.ok(said.includes(REFUSED), `${method} answered ${said}`);
    }
  });

  await step("a pipe a task leaves where a settings file git reads should be: the panel names it at once, in French", async () => {
    // A repository a task makes itself, whose settings include a pipe, made before any guard holds it.
    await inTerminal(page, "mkdir ~/code/e2e-piped && cd ~/code/e2e-piped && git init -q && git config include.path extra && mkfifo .git/extra && cd ~/code/e2e-odd", "piped");
    await page.goto(program.url);
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.click("[data-testid=code-folders] [data-folder=e2e-piped]", { timeout: 60000 });
    await openGit(page);
    const alert = page.locator("[data-testid=folder-pane] .code-error[role=alert]", { hasText: "n’est pas un fichier ordinaire" });
    await alert.waitFor({ timeout: 20000 });
    const text = await alert.textContent();
    assert.ok(text.includes("/e2e-piped/.git/extra"), `the panel says: ${text}`);
  });

  await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-git-refused.png") });
  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e git-refused: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
