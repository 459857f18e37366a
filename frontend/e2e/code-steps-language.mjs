#!/usr/bin/env node
// End to end, a code turn's steps in the user's language, in the real program, headless, in a
// fresh home with the sandbox, its model a scripted local model server. With the window in German
// the agent reads main.py, tries to change a file in plan mode (refused) and runs `sleep 90`,
// which the user stops: every step's state and every text the core wrote about a step is German.
//   node e2e/code-steps-language.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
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
if (!fs.existsSync(velk)) skipOrFail("e2e code-steps-language", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e code-steps-language");

/** Every step of the conversation as the page shows it: tool, state pill, shown output. */
const stepsOnPage = (page) =>
  page.$$eval("[data-testid=messages] .code-msg-tool", (els) =>
    els.map((el) => ({
      tool: el.querySelector("summary strong")?.textContent ?? "",
      state: el.querySelector("summary .code-pill")?.textContent ?? "",
      output: el.querySelector(".code-output")?.textContent ?? "",
    })),
  );

try {
  model = await startStubModel([
    '<read path="main.py"/>',
    "<bash>touch notes.txt</bash>",
    "<bash>sleep 90</bash>",
    "Nothing more to do.",
  ]);
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  const set = await invokeDirect(program, "set_settings", {
    patch: { language: "de", onboarding_completed: true, notifications: false, native_tools: false, ollama_base_url: model.url },
  });
  assert.equal(set.status, 200, `set_settings answered ${JSON.stringify(set)}`);
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("a German session in a Python folder runs on the scripted model in plan mode", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-steps");
    await page.click("[data-testid=new-folder-form] [data-template=python]");
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 60000 });
    await page.click("[data-testid=new-session]");
    await page.waitForSelector("[data-testid=code-session]");
    await page.fill("[data-testid=session-model-typed]", "1:stub-model");
    await page.press("[data-testid=session-model-typed]", "Enter");
    await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=session-model] option")].some((o) => o.selected && o.value === "1:stub-model"));
    await page.selectOption("[data-testid=session-mode]", "plan");
    await page.waitForFunction(() => document.querySelector("[data-testid=session-mode]")?.value === "plan");
    await page.fill("[data-testid=code-prompt]", "Sieh dir das Projekt an.");
    await page.click("[data-testid=code-send]");
  }, { needed: true });

  await step("the user stops the running sleep", async () => {
    await page.waitForFunction(
      () => [...document.querySelectorAll("[data-testid=messages] .code-msg-tool.code-state-running")].some((el) => el.textContent.includes("sleep 90")),
      null,
      { timeout: 120000 },
    );
    // The composer's stop button stands beside the steer button while the turn runs.
    await page.click("[data-testid=code-steer] + button");
    await page.waitForSelector("[data-testid=code-send]", { timeout: 60000 });
    await until(async () => (await stepsOnPage(page)).length === 3 && !(await page.$("[data-testid=messages] .code-state-running")), "the three steps at rest");
  }, { needed: true });

  await step("every step's state and every text about a step is German", async () => {
    const steps = await stepsOnPage(page);
    assert.deepEqual(steps, [
      { tool: "read", state: "erledigt", output: steps[0].output },
      { tool: "bash", state: "abgelehnt", output: "Im Planmodus wird noch nichts geändert: der Agent legt zuerst seinen Plan vor." },
      { tool: "bash", state: "Fehler", output: "Von dir angehalten." },
    ]);
    assert.match(steps[0].output, /Hello from VELK Code/, "the read step shows the file");
    const notes = await page.$$eval("[data-testid=messages] .code-msg-note", (els) => els.map((el) => el.textContent));
    assert.ok(notes.includes("Angehalten."), `the turn's end is told in German: ${JSON.stringify(notes)}`);
    // Nothing of the core's English wording is left anywhere in the conversation.
    const all = await page.textContent("[data-testid=messages]");
    for (const english of ["done", "error", "denied", "running", "pending", "Stopped", "Plan mode", "Present your plan"])
      assert.ok(!new RegExp(`\\b${english}\\b`).test(all), `"${english}" on the German page: ${all}`);
  });

  await page.screenshot({ path: path.resolve(here, "..", "..", "build", "e2e-code-steps-language.png") });
  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e code-steps-language: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  model?.server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
