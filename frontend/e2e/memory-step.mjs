#!/usr/bin/env node
// End to end, the step of a note the agent keeps in memory, in the real program, headless, in a
// fresh home, driven in Debian's Chromium at 1280×800, with a scripted local model on loopback that
// asks for the note: in an English and a French window the chat's step names the note by its name,
// never by the memory vault's section folder (whose names are German on disk), and the note is in
// the vault.
//   node e2e/memory-step.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e memory-step", `${velk} does not exist; build the program first (make build).`);

const SECTION_FOLDERS = ["00 Kern", "05 Handgriffe", "10 Lektionen", "20 Aufgaben", "30 Notizen"];

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e memory-step");
const ok = (name, args) => expectOk(program, name, args);

/** The notes of the vault's notes section under the home, by file name. */
function notesOnDisk() {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (path.basename(dir) === "30 Notizen") found.push(e.name);
    }
  };
  walk(home);
  return found;
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  model = await startStubModel([
    "Thought: I keep it.\nAction: remember\nAction Input: Shopping list ::: milk, eggs, bread",
    "Thought: done\nFinal Answer: Noted.",
  ]);
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await ok("set_settings", {
    patch: {
      onboarding_completed: true,
      notifications: false,
      announce_secs: 0,
      next_suggestions: false,
      native_tools: false,
      learning: false,
      ollama_base_url: model.url,
    },
  });
  await ok("set_chat_choice", { model: "1:stub-model", effort: "high" });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);

  for (const [language, stored] of [
    ["en", "Stored in memory: Shopping list"],
    ["fr", "Extended the existing knowledge note: Shopping list"],
  ]) {
    await step(`${language}: the remember step names the note, not a German folder`, async () => {
      model.requests.length = 0;
      await ok("set_settings", { patch: { language } });
      await page.goto(program.url);
      await page.waitForSelector("[data-testid=chat-view]");
      await page.fill("[data-testid=composer]", "Remember my shopping list: milk, eggs, bread");
      await page.click("[data-testid=send]");
      await page.locator("[data-testid=answer]").last().waitFor();
      await page.waitForSelector("[data-testid=send]");
      const outcomes = await page.locator("[data-testid=step-list] [data-testid=step-outcome]").allTextContents();
      const line = outcomes.find((o) => o.includes("Shopping list"));
      assert.ok(line, `the steps say ${JSON.stringify(outcomes)}`);
      // After the words a screen reader hears first ("done: ").
      assert.equal(line.replace(/^[^:]+:\s*/, "").trim(), stored, `the step says ${JSON.stringify(line)}`);
      for (const folder of SECTION_FOLDERS) assert.ok(!outcomes.join("\n").includes(folder), `a step names ${folder}: ${JSON.stringify(outcomes)}`);
      assert.deepEqual(notesOnDisk(), ["Shopping list.md"], "the note in the vault");
    });
  }

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e memory-step: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
