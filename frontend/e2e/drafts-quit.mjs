#!/usr/bin/env node
// End to end, unsaved edits of the code view outlive the program, in the real program, headless,
// in a fresh home with the sandbox, driven in Debian's Chromium:
// - quitting with two unsaved files asks and names both; Cancel keeps the program running;
// - "Quit anyway" ends it, and after a start in the same home both edits are back in the editor;
// - an edit made just before the program is killed (kill -9) is back after the next start too.
// A screenshot of the question goes to ../build/e2e-drafts-quit.png.
//   node e2e/drafts-quit.mjs   the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { endProgram, invokeDirect, makeHome, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e drafts-quit", `${velk} does not exist; build the program first (make build).`);

const FOLDER = "e2e-quit";
const MAIN = "print('kept across a quit')\n";
const NOTES = "# notes kept across a quit\n";
const LATE = "print('kept across a kill')\n";

const home = makeHome();
let browser = null;
let program = null;
let page = null;
const problems = [];
const { step, failed } = checkList("e2e drafts-quit");
const ok = (name, args) => expectOk(program, name, args);
const readFile = async (p) => (await ok("code_call", { method: "read_text", params: { folder: FOLDER, path: p } })).content;

const start = async () => {
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
};
const tree = "[data-testid=files-pane]";
const file = (p) => page.locator(`${tree} [data-path='${p}']`);
const editor = () => page.locator("[data-testid=file-editor]");
const openFolder = async () => {
  await page.click("[data-testid=surface-switch] [data-value=code]");
  await page.waitForSelector("[data-testid=code-view]");
  await page.click(`[data-testid=code-folders] [data-folder=${FOLDER}]`);
  await file("main.py").waitFor({ timeout: 90000 });
};
const edit = async (p, text) => {
  await file(p).click();
  if ((await editor().count()) === 0) await page.click("[data-testid=edit-file]");
  await editor().fill(text);
};
const editorHolds = (p, text) =>
  until(
    async () => {
      await file(p).click();
      return (await editor().count()) === 1 && (await editor().inputValue()) === text;
    },
    `the editor of ${p} to hold its edit`,
    30000,
  );

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  await start();
  await ok("set_settings", { patch: { language: "en", onboarding_completed: true, notifications: false } });

  await step("a project folder with two files in the sandbox, both edited and not saved", async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", FOLDER);
    await page.click("[data-template=python]");
    await page.click("[data-testid=create-folder]");
    await file("main.py").waitFor({ timeout: 90000 });
    await page.click("[data-testid=new-file]");
    await page.fill("[data-testid=fs-path]", "notes.md");
    await page.click("[data-testid=fs-apply]");
    await file("notes.md").waitFor({ timeout: 90000 });
    await edit("main.py", MAIN);
    await edit("notes.md", NOTES);
    await file("main.py").locator("[data-testid=draft-dot]").waitFor();
    await file("notes.md").locator("[data-testid=draft-dot]").waitFor();
  }, { needed: true });

  await step("quitting asks and names both files; Cancel keeps the program running", async () => {
    await page.click("[data-testid=quit]");
    const ask = page.locator("[data-testid=quit-ask]");
    await ask.waitFor({ timeout: 30000 });
    const names = await ask.locator("[data-testid=quit-ask-file]").allInnerTexts();
    assert.deepEqual(names.map((n) => n.trim()), [`${FOLDER}/main.py`, `${FOLDER}/notes.md`]);
    assert.match(await ask.innerText(), /unsaved/i);
    await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-drafts-quit.png") });
    await page.click("[data-testid=quit-ask-no]");
    await ask.waitFor({ state: "detached" });
    assert.equal(program.exited(), null, "the program still runs after Cancel");
    assert.equal((await invokeDirect(program, "get_app_info", {})).status, 200);
    assert.equal(await editor().inputValue(), NOTES, "the edit is still in the editor");
  }, { needed: true });

  await step("Quit anyway ends the program; after a start both edits are back, the files unchanged", async () => {
    await page.click("[data-testid=quit]");
    await page.locator("[data-testid=quit-ask]").waitFor({ timeout: 30000 });
    await page.click("[data-testid=quit-ask-yes]");
    await program.waitExit(60000);
    await page.close();
    await start();
    await openFolder();
    await file("main.py").locator("[data-testid=draft-dot]").waitFor({ timeout: 30000 });
    await file("notes.md").locator("[data-testid=draft-dot]").waitFor();
    await editorHolds("main.py", MAIN);
    await page.locator("[data-testid=draft-mark]").waitFor();
    await editorHolds("notes.md", NOTES);
    assert.match(await readFile("main.py"), /Hello from VELK Code/, "nothing was written to the sandbox");
  }, { needed: true });

  await step("an edit made just before a kill -9 is back after the next start, with the other one", async () => {
    await edit("main.py", LATE);
    // The program holds the edit once it lists it: only then can a kill no longer lose it.
    await until(async () => (await ok("list_code_drafts", {})).some((d) => d.path === "main.py" && d.text === LATE), "the program to hold the late edit", 30000);
    program.kill();
    await program.waitExit(60000);
    await page.close();
    await start();
    await openFolder();
    await editorHolds("main.py", LATE);
    await editorHolds("notes.md", NOTES);
  });

  await step("the drafts' file is the user's alone", async () => {
    const kept = path.join(home, ".velk", "drafts", "code.json");
    assert.equal(fs.statSync(kept).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(kept)).mode & 0o777, 0o700);
  });

  await step("saving one file and throwing the other away leaves no draft and quits without a question", async () => {
    await file("main.py").click();
    await page.click("[data-testid=save-file]");
    await page.locator("[data-testid=file-content]", { hasText: "kept across a kill" }).waitFor();
    await file("notes.md").click();
    await page.click("[data-testid=discard-draft]");
    await page.click("[data-testid=discard-draft-yes]");
    await until(async () => (await ok("list_code_drafts", {})).length === 0, "the program to forget both drafts", 30000);
    assert.equal(fs.existsSync(path.join(home, ".velk", "drafts", "code.json")), false, "no text of the user's files stays behind");
    await page.click("[data-testid=quit]");
    await program.waitExit(60000);
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  console.log("e2e drafts-quit: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
