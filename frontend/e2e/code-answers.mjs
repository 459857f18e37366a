#!/usr/bin/env node
// End to end, the code agent's question and plan answered in the code view, in the real program,
// headless, in a fresh home with the sandbox, its model a scripted local model server:
// - the agent's <ask> waits in the conversation with an answer field; the typed answer reaches the
//   model as "The user answered: …";
// - in plan mode its <plan> waits with the approvals; "work on its own" reaches the model as the
//   approval with the note, and the session's mode becomes "auto".
//   node e2e/code-answers.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, until } from "./checks.mjs";
import { endProgram, invokeDirect, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e code-answers", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e code-answers");

/** The text of every chat request the model was sent, oldest first. */
const sentTexts = () => model.requests.map((r) => r.body);

try {
  model = await startStubModel([
    "<ask>Which port should the server use?</ask>",
    "<plan>1. Serve the page on the port the user chose.</plan>",
    "The plan is approved; nothing else to do in this test.",
  ]);
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  const set = await invokeDirect(program, "set_settings", {
    patch: { language: "en", onboarding_completed: true, notifications: false, native_tools: false, ollama_base_url: model.url },
  });
  assert.equal(set.status, 200, `set_settings answered ${JSON.stringify(set)}`);
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("a session in a new folder runs on the scripted model in plan mode", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-answers");
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 60000 });
    await page.click("[data-testid=new-session]");
    await page.waitForSelector("[data-testid=code-session]");
    await page.fill("[data-testid=session-model-typed]", "1:stub-model");
    await page.press("[data-testid=session-model-typed]", "Enter");
    await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=session-model] option")].some((o) => o.selected && o.value === "1:stub-model"));
    await page.selectOption("[data-testid=session-mode]", "plan");
    await page.waitForFunction(() => document.querySelector("[data-testid=session-mode]")?.value === "plan");
    await page.fill("[data-testid=code-prompt]", "Serve the page.");
    await page.click("[data-testid=code-send]");
  }, { needed: true });

  await step("the question waits with its answer field, and the answer reaches the model", async () => {
    await page.waitForSelector("[data-testid=question-answer]", { timeout: 90000 });
    await page.fill("[data-testid=question-text]", "8080, please");
    await page.click("[data-testid=question-send]");
    await until(() => sentTexts().some((t) => t.includes("The user answered: 8080, please")), "the answer in a model request");
  }, { needed: true });

  await step("the plan waits with its approvals; working on its own reaches the model with the note", async () => {
    await page.waitForSelector("[data-testid=plan-answer]", { timeout: 90000 });
    await page.fill("[data-testid=plan-answer] input", "keep it small");
    await page.click("[data-testid=plan-approve_auto]");
    await until(
      () => sentTexts().some((t) => t.includes("The user approved the plan. Their note: keep it small Plan mode is over")),
      "the approval in a model request",
    );
    await page.waitForFunction(() => document.querySelector("[data-testid=session-mode]")?.value === "auto", null, { timeout: 30000 });
    await page.waitForFunction(() => !document.querySelector("[data-testid=plan-answer]") && !document.querySelector("[data-testid=question-answer]"));
  });

  await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-code-answers.png") });
  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e code-answers: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  model?.server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
