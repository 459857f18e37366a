#!/usr/bin/env node
// End to end, what the window says against what is true, in the real program, headless, in a
// fresh home, driven in Debian's Chromium at 1280×800:
// - in a project with a model of its own, the chat's model button names the project's model,
//   which is the one that answers, not the chat's own pick;
// - with no phone paired, turning on a protected setting asks a plain question that does not
//   talk about a phone;
// - runs that happen while the window is shown (five runs of one heartbeat and an answered
//   question) bring no "While you were away" card when the chat shows again.
//   node e2e/truth.mjs     the real program (../build/velk-testing; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, settle } from "./checks.mjs";
import { makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e truth", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
const problems = [];

// Each check runs on its own page load, and a failed one does not hide the others' outcome.
const { step, failed } = checkList("e2e truth");
const ok = (name, args) => expectOk(program, name, args);

/** An entry of the activity log as the core writes it, in the log's folder of the fresh home. */
function writeActivity(entry) {
  const dir = path.join(home, ".velk", "activity");
  fs.mkdirSync(dir, { recursive: true });
  const id = `${entry.ts}-pc-${Math.floor(Math.random() * 0xffff).toString(16).padStart(4, "0")}`;
  const record = { id, ts: entry.ts, kind: entry.kind, status: entry.status, title: entry.title, chat: entry.chat, session: "" };
  // The cost is a float in the record, written as the core writes one.
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(record).replace(/}$/, ',"cost":0.0,"place":"pc"}'));
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await ok("set_settings", { patch: { language: "en", ui_theme: "light", onboarding_completed: true, notifications: false } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  // First, on the first page of this run: leaving a page marks the log read, so no page may come before.
  await step("runs while the window is shown bring no away card", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    // The user last marked the log read two hours ago; since then the window has been shown.
    const now = Date.now();
    await ok("activity_seen", { at: now - 2 * 3600_000 });
    for (let i = 0; i < 5; i++) writeActivity({ ts: now + i, kind: "heartbeat", status: "completed", title: "Check the inbox", chat: "hb-inbox" });
    writeActivity({ ts: now + 5, kind: "question", status: "waiting", title: "Which folder?", chat: "c-1" });
    // Away from the chat and back, as a user looks at the task list: the window stays shown.
    await page.click("[data-testid=nav-tasks]");
    let back = false;
    const read = page.waitForResponse((r) => back && r.url().includes("/invoke/activity_since"));
    back = true;
    await page.click("[data-testid=nav-tasks]");
    await page.waitForSelector("[data-testid=chat-view]");
    const answer = await (await read).json();
    assert.equal(answer.entries?.length, 6, `the log holds the six runs: ${JSON.stringify(answer)}`);
    await settle(page);
    assert.equal(await page.locator("[data-testid=away-card]").count(), 0, "the away card shows while the window was shown all along");
  });

  await step("in a project with its own model, the chat's model button names that model", async () => {
    await ok("set_chat_choice", { model: "3:openai/gpt-4.1", effort: "high" });
    const made = await ok("create_project", { name: "Mini project", description: "", activate: true });
    const id = made?.id ?? (await ok("list_projects", {})).find((p) => p.name === "Mini project")?.id;
    assert.ok(id, `no id for the new project in ${JSON.stringify(made)}`);
    await ok("set_project_model", { id, model: "3:openai/gpt-4.1-mini", effort: "", private: false });
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    const button = page.locator("[data-testid=model-menu]");
    await button.waitFor();
    // The project's model, once the page knows the project.
    await page.waitForFunction(() => /gpt-4\.1[ -]mini/i.test(document.querySelector("[data-testid=model-menu]")?.textContent ?? ""), null, { timeout: 15000 }).catch(() => undefined);
    const label = (await button.textContent()) ?? "";
    assert.match(label, /gpt-4\.1[ -]mini/i, `the button says "${label}" while the project's GPT-4.1 Mini answers`);
    // Back to the default project: the chat's own pick answers again, and the button says so.
    const projects = await ok("list_projects", {});
    const fallback = projects.find((p) => p.id !== id);
    await ok("switch_project", { id: fallback.id });
  });

  await step("with no phone paired, a protected setting asks without talking about a phone", async () => {
    const status = await ok("cloud_status", {});
    assert.equal(status.phones ?? 0, 0, "this home has no phone paired");
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=open-settings]");
    await page.click("[data-tab=ai]");
    const field = page.locator("[data-testid=settings] [data-setting=paid_enabled]");
    await field.scrollIntoViewIfNeeded();
    await field.locator("[role=switch]").click();
    const ask = field.locator("[role=alertdialog]");
    await ask.waitFor();
    const text = (await ask.textContent()) ?? "";
    assert.doesNotMatch(text, /phone/i, `the question talks about a phone nobody paired: "${text}"`);
    assert.match(text, /Paid models/, `the question names the setting: "${text}"`);
    await field.locator("[data-testid=guard-change]").click();
    await field.locator("[role=switch][aria-checked=true]").waitFor();
    assert.equal((await ok("get_settings", {})).paid_enabled, true);
    await page.click("[data-testid=close-settings]");
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e truth: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  program?.kill();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
