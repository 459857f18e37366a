#!/usr/bin/env node
// End to end, the window keeps what the user made, in the real program, headless, in a fresh home
// with the sandbox, driven in Debian's Chromium:
// - an unsaved edit in the code view's file editor stays through the chat and back, another file
//   and back, and a reload of the page; the file is marked as changed; closing it asks, and only a
//   yes throws the edit away (the file in the sandbox unchanged); a saved edit reaches the sandbox;
// - the code view has the emergency stop of the chat within reach;
// - a chat's delete asks, and a no keeps it;
// - the picture button beside the chat's composer, reached with the keyboard, takes a picture and
//   refuses a file that is no picture by its name.
// A screenshot of the editor with its edit goes to ../build/e2e-keeps-draft.png.
//   node e2e/keeps.mjs   the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e keeps", `${velk} does not exist; build the program first (make build).`);

// A picture of one pixel, as a file would bring it.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const FOLDER = "e2e-drafts";
const DRAFT = "print('a draft the window keeps')\n";

const home = makeHome();
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e keeps");
const ok = (name, args) => expectOk(program, name, args);
const readFile = async (p) => (await ok("code_call", { method: "read_text", params: { folder: FOLDER, path: p } })).content;

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  await ok("set_settings", { patch: { language: "en", onboarding_completed: true, notifications: false } });
  const now = Date.now();
  for (const [id, title] of [["e2e-keep-1", "Trip notes"], ["e2e-keep-2", "Shopping list"]])
    await ok("save_chat", { chat: { id, title, project: "default", created: now, updated: now, turns: [{ id: `${id}-t`, prompt: title, answer: "Noted.", ts: now, done: true }] } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");

  const tree = "[data-testid=files-pane]";
  const file = (p) => page.locator(`${tree} [data-path='${p}']`);
  const editor = page.locator("[data-testid=file-editor]");
  const toCode = async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
  };
  let original = "";

  await step("a project folder with two files in the sandbox", async () => {
    await toCode();
    await page.fill("[data-testid=folder-name]", FOLDER);
    await page.click("[data-template=python]");
    await page.click("[data-testid=create-folder]");
    await file("main.py").waitFor({ timeout: 90000 });
    await page.click("[data-testid=new-file]");
    await page.fill("[data-testid=fs-path]", "notes.md");
    await page.click("[data-testid=fs-apply]");
    await file("notes.md").waitFor({ timeout: 90000 });
    original = await readFile("main.py");
    assert.match(original, /Hello from VELK Code/);
  }, { needed: true });

  await step("an edit stays through the chat and back and through another file, marked as changed", async () => {
    await file("main.py").click();
    await page.click("[data-testid=edit-file]");
    await editor.fill(DRAFT);
    // The only other place with a stop used to be the chat: there and back.
    await page.click("[data-testid=surface-switch] [data-value=chat]");
    await page.waitForSelector("[data-testid=chat-view]");
    await toCode();
    await page.click(`[data-testid=code-folders] [data-folder=${FOLDER}]`);
    await file("main.py").click();
    await until(async () => (await editor.count()) === 1 && (await editor.inputValue()) === DRAFT, "the editor to hold the edit after the chat", 30000);
    await file("notes.md").click();
    await page.locator("[data-testid=file-viewer] .code-path", { hasText: "notes.md" }).waitFor();
    assert.equal(await editor.count(), 0, "another file opens as it is, not in the editor");
    await file("main.py").click();
    await until(async () => (await editor.count()) === 1 && (await editor.inputValue()) === DRAFT, "the editor to hold the edit after another file", 30000);
    assert.equal(await readFile("main.py"), original, "nothing was written to the sandbox");
    await page.locator("[data-testid=draft-mark]", { hasText: "Unsaved changes" }).waitFor();
    await file("main.py").locator("[data-testid=draft-dot]", { hasText: "Unsaved changes" }).waitFor();
    assert.equal(await file("notes.md").locator("[data-testid=draft-dot]").count(), 0);
    await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-keeps-draft.png") });
  });

  await step("a reload of the page opens the code view where it was, with the edit", async () => {
    await page.reload();
    await page.waitForSelector("[data-testid=code-view]");
    await until(async () => (await editor.count()) === 1 && (await editor.inputValue()) === DRAFT, "the editor to hold the edit after the reload", 30000);
    await page.locator("[data-testid=draft-mark]").waitFor();
  });

  await step("closing the file asks; no keeps the edit, yes throws it away and leaves the file as it was", async () => {
    await page.click("[data-testid=close-file]");
    const ask = page.locator("[data-testid=close-file-ask]");
    await ask.waitFor();
    assert.ok((await ask.innerText()).includes("Close “main.py” and throw away its unsaved changes?"), await ask.innerText());
    await page.click("[data-testid=close-file-no]");
    assert.equal(await editor.inputValue(), DRAFT);
    await page.click("[data-testid=close-file]");
    await page.click("[data-testid=close-file-yes]");
    await page.waitForSelector("[data-testid=file-viewer]", { state: "detached" });
    assert.equal(await file("main.py").locator("[data-testid=draft-dot]").count(), 0);
    await file("main.py").click();
    await page.locator("[data-testid=file-content]", { hasText: "Hello from VELK Code" }).waitFor();
    assert.equal(await readFile("main.py"), original);
  });

  await step("a saved edit reaches the sandbox and is no draft any more", async () => {
    await page.click("[data-testid=edit-file]");
    await editor.fill(DRAFT);
    await page.click("[data-testid=save-file]");
    await page.locator("[data-testid=file-content]", { hasText: "a draft the window keeps" }).waitFor();
    assert.equal(await readFile("main.py"), DRAFT);
    assert.equal(await page.locator("[data-testid=draft-mark]").count(), 0);
  });

  await step("the code view's stop is the chat's emergency stop", async () => {
    await page.click("[data-testid=code-emergency-stop]");
    await page.locator("[data-testid=stop-banner]").waitFor({ timeout: 90000 });
    assert.equal(await page.locator("[data-testid=code-view]").count(), 1, "the user is still in the code view");
  });

  await step("a chat's delete asks; no keeps it, yes deletes it", async () => {
    await page.click("[data-testid=surface-switch] [data-value=chat]");
    const row = page.locator("[data-testid=chat-list] li", { hasText: "Trip notes" });
    await row.waitFor();
    const asked = [];
    let answer = false;
    const onDialog = (d) => {
      asked.push(d.message());
      void (answer ? d.accept() : d.dismiss());
    };
    page.on("dialog", onDialog);
    try {
      // The trash shows on the row under the pointer.
      await row.hover();
      await row.getByRole("button", { name: "Delete chat" }).click();
      await until(() => asked.length === 1, "the question", 30000);
      assert.equal(asked[0], "Delete the chat “Trip notes”? It cannot be brought back.");
      const kept = await ok("list_chats", {});
      assert.ok(kept.some((c) => c.id === "e2e-keep-1"), "the chat is still stored after a no");
      assert.equal(await row.count(), 1);
      answer = true;
      // With the keyboard this time: the chat's row, then its trash.
      await row.locator(".chat-item").focus();
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Delete chat");
      await page.keyboard.press("Enter");
      await row.waitFor({ state: "detached" });
      await until(async () => !(await ok("list_chats", {})).some((c) => c.id === "e2e-keep-1"), "the chat to be deleted", 30000);
      assert.ok((await ok("list_chats", {})).some((c) => c.id === "e2e-keep-2"), "the other chat stays");
    } finally {
      page.off("dialog", onDialog);
    }
  });

  await step("the picture button, reached with the keyboard, refuses a file that is no picture by name and takes a picture", async () => {
    await page.click("[data-testid=new-chat]");
    await page.focus("[data-testid=composer]");
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    assert.equal(focused, "Attach a picture");
    // The button opens the file chooser from the keyboard (focused, Enter).
    const button = page.getByRole("button", { name: "Attach a picture" });
    const choose = async (files) => {
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), button.press("Enter")]);
      await chooser.setFiles(files);
    };
    await choose({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("some notes") });
    const problem = page.locator("[data-testid=composer-picture-problem]");
    await problem.waitFor();
    assert.equal((await problem.innerText()).trim(), "“notes.txt” is not a picture. Only a picture (PNG, JPEG, WebP or GIF) can go with a message.");
    assert.equal(await page.locator("[data-testid=composer-picture]").count(), 0);
    await choose({ name: "pixel.png", mimeType: "image/png", buffer: Buffer.from(PIXEL, "base64") });
    const thumb = page.locator("[data-testid=composer-picture] img");
    await thumb.waitFor();
    assert.equal(await thumb.getAttribute("src"), `data:image/png;base64,${PIXEL}`);
    assert.equal(await problem.count(), 0);
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e keeps: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
