#!/usr/bin/env node
// End to end, a picture that goes with a chat message, in the real program, headless, driven in
// Debian's Chromium with a scripted local model on loopback that sees pictures: a file that is no
// picture is refused, a picture dropped on the chat waits above the composer and is taken off
// again, a pasted one goes with the message, the model gets it as the task's image with the note
// that the user attached it, and the chat shows it with the sent message beside the answer.
//   node e2e/chat-picture.mjs   the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e chat-picture", `${velk} does not exist; build the program first (make build).`);

// A picture of one pixel, as a file would bring it.
const PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e chat-picture");
const ok = (name, args) => expectOk(program, name, args);

// Files carried the way a drag from the file manager or a paste carries them.
const carry = (page, files) =>
  page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    return dt;
  }, files);

async function dropOnChat(page, files) {
  const dt = await carry(page, files);
  await page.dispatchEvent("[data-testid=chat-view]", "dragenter", { dataTransfer: dt });
  await page.dispatchEvent("[data-testid=chat-view]", "dragover", { dataTransfer: dt });
  await page.dispatchEvent("[data-testid=chat-view]", "drop", { dataTransfer: dt });
}

async function pasteIntoComposer(page, files) {
  const dt = await carry(page, files);
  await page.evaluate((data) => {
    const box = document.querySelector("[data-testid=composer]");
    box.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, dt);
}

try {
  browser = await launchBrowser({ viewport: { width: 1000, height: 700 } });
  model = await startStubModel(["Thought: I see it\nFinal Answer: A single pixel."], { capabilities: ["completion", "vision"] });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await ok("set_settings", {
    patch: {
      language: "en",
      onboarding_completed: true,
      notifications: false,
      announce_secs: 0,
      next_suggestions: false,
      native_tools: false,
      ollama_base_url: model.url,
    },
  });
  await ok("set_chat_choice", { model: "1:stub-model", effort: "high" });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");

  await step("a file that is no picture, dropped on the chat, is refused and adds nothing", async () => {
    await dropOnChat(page, [{ name: "notes.txt", type: "text/plain", b64: btoa("some notes") }]);
    const problem = await page.waitForSelector("[data-testid=composer-picture-problem]");
    assert.equal((await problem.innerText()).trim(), "“notes.txt” is not a picture. Only a picture (PNG, JPEG, WebP or GIF) can go with a message.");
    assert.equal(await page.locator("[data-testid=composer-picture]").count(), 0);
    // The page stayed the chat: the browser did not open the file itself.
    assert.equal(new URL(page.url()).origin, new URL(program.url).origin);
  });

  await step("a picture dropped on the chat waits above the composer and can be taken off again", async () => {
    await dropOnChat(page, [{ name: "pixel.png", type: "image/png", b64: PIXEL }]);
    const thumb = page.locator("[data-testid=composer-picture] img");
    await thumb.waitFor();
    assert.equal(await thumb.getAttribute("src"), `data:image/png;base64,${PIXEL}`);
    assert.equal(await page.locator("[data-testid=composer-picture-problem]").count(), 0);
    await page.getByRole("button", { name: "Remove the picture" }).click();
    await until(async () => (await page.locator("[data-testid=composer-picture]").count()) === 0, "the thumbnail to go", 10000);
  });

  await step("a pasted picture goes with the message: the model sees it as the user's, the chat shows it", async () => {
    await pasteIntoComposer(page, [{ name: "pasted.png", type: "image/png", b64: PIXEL }]);
    await page.locator("[data-testid=composer-picture] img").waitFor();
    await page.fill("[data-testid=composer]", "What is in this picture?");
    await page.click("[data-testid=send]");
    await page.locator("[data-testid=answer]", { hasText: "A single pixel." }).waitFor();
    assert.equal(await page.locator("[data-testid=composer-picture]").count(), 0, "the composer is empty again");
    assert.equal(await page.locator("[data-testid=turn-picture]").getAttribute("src"), `data:image/png;base64,${PIXEL}`);
    assert.equal(model.requests.length, 1, "one model call");
    const messages = JSON.parse(model.requests[0].body).messages;
    const task = messages.filter((m) => m.role === "user").at(-1);
    assert.ok(task.content.includes("Goal: What is in this picture?\n\n[The user attached a picture to this message.]"), task.content);
    assert.deepEqual(task.images, [PIXEL], "the picture went to the model with the task");
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e chat-picture: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
