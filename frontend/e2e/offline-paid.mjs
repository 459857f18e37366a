#!/usr/bin/env node
// End to end, a paid model without OpenRouter's catalogue: the real program, headless, in a fresh
// home whose only model route is an OpenAI key, OpenRouter out of reach (nothing listens on its
// address). The key's provider is a loopback stub speaking OpenAI's API: its model list and its
// chat completions with server-sent events. Driven in Debian's Chromium at 1280×800, the chat's
// model menu offers the provider's paid models as the provider's own list names them, read with
// the user's key: the model picked is one that only that list holds (the program's built-in list
// does not know it). It is stored, and a message sent with it is answered through the key by it.
//   node e2e/offline-paid.mjs   the real program (../build/velk-testing; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { startOpenAiStub } from "./openai-stub.mjs";
import { invokeDirect, makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e offline paid", `${velk} does not exist; build the program first (make build).`);

const KEY = "sk-e2e-offline-key-5678";
// Named by the stub's model list alone: a program that fell back to its built-in list would not offer it.
const OWN_ONLY = "gpt-e2e-own-list-only";
const PICK = `3:openai/${OWN_ONLY}`;
const ANSWER = "Answered by the provider's own model through the key.";



async function step(name, fn) {
  process.stdout.write(`e2e offline paid: ${name} … `);
  await fn();
  console.log("ok");
}

async function ok(name, args) {
  const r = await invokeDirect(program, name, args);
  assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
  return r.body;
}

const home = makeHome();
let browser = null;
let program = null;
let openai = null;
const problems = [];

try {
  // The list holds the kinds of models a real one holds besides text ones.
  openai = await startOpenAiStub({
    models: ["gpt-4.1", OWN_ONLY, "gpt-4.1-mini", "text-embedding-3-small", "tts-1"],
    key: KEY,
    pieces: (json) => [JSON.stringify(json.messages ?? []).includes("E2E-OFFLINE") ? ANSWER : "OK."],
  });
  // Nothing listens on port 9: OpenRouter's catalogue, the other providers and the local model
  // server are all out of reach, as on a machine whose only way out is the OpenAI key.
  const closed = "http://127.0.0.1:9";
  program = await startProgram({
    command: velk,
    args: ["--headless"],
    home,
    env: {
      VELK_ENDPOINT_OPENAI: openai.url,
      VELK_ENDPOINT_OPENROUTER: closed,
      VELK_ENDPOINT_ANTHROPIC: closed,
      VELK_ENDPOINT_GEMINI: closed,
      VELK_ENDPOINT_XAI: closed,
      VELK_ENDPOINT_CEREBRAS: closed,
      VELK_ENDPOINT_MISTRAL: closed,
      VELK_ENDPOINT_GITHUB: closed,
      VELK_ENDPOINT_OLLAMA: closed,
    },
  });
  // The key and the paid route as the AI tab stores them; quiet extras of a task that are not
  // what this run shows.
  await ok("set_settings", {
    patch: {
      language: "en",
      ui_theme: "light",
      onboarding_completed: true,
      notifications: false,
      announce_secs: 0,
      verification_cycles: 0,
      next_suggestions: false,
      local_enabled: false,
      api_keys: { openai: KEY },
      paid_provider: "openai",
    },
  });
  // Paid models are a protected setting: on through the bridge, as the AI tab's switch does once asked.
  await ok("set_settings", { patch: { paid_enabled: true } });
  const settings = await ok("get_settings", {});
  assert.equal(settings.paid_enabled, true, "paid models are on");

  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("the chat's model menu offers the provider's paid models under Paid", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=model-menu]");
    const list = page.locator("[data-testid=model-menu-list]");
    await list.waitFor();
    const item = list.locator(`[data-choice='${PICK}']`);
    // The list reaches the page with the menu's first read; a menu that has nothing to offer says so instead.
    await item.waitFor({ timeout: 30000 }).catch(async () => {
      throw new Error(`no "${PICK}" in the chat's model menu, which says: ${JSON.stringify(await list.innerText())}`);
    });
    assert.equal(await list.locator("[data-tier='3']").getAttribute("aria-label"), "Paid");
    // The menu's entry came from the provider's own list, and that list was asked with the user's key.
    const lists = openai.requests.filter((r) => r.json === null);
    assert.ok(lists.length > 0, "the provider's own model list was never read");
    for (const r of lists) assert.equal(r.auth, `Bearer ${KEY}`, `the model list was asked without the key: ${r.path}`);
    await item.click();
    await page.waitForSelector(`[data-testid=model-menu][data-choice='${PICK}']`);
    assert.equal((await ok("get_settings", {})).chat_model, PICK);
  });

  await step("a message sent with the picked model is answered through the key", async () => {
    const before = openai.requests.length;
    await page.fill("[data-testid=composer]", "E2E-OFFLINE Say who answers, please.");
    await page.click("[data-testid=send]");
    await page.waitForFunction(
      (full) => {
        const all = document.querySelectorAll("[data-testid=answer]");
        const el = all[all.length - 1];
        return el && !el.classList.contains("is-streaming") && el.textContent.includes(full);
      },
      ANSWER,
      { timeout: 90000 },
    );
    const asked = openai.requests.slice(before).find((r) => r.json && JSON.stringify(r.json.messages).includes("E2E-OFFLINE"));
    assert.ok(asked, "the OpenAI stub was not asked");
    assert.equal(asked.auth, `Bearer ${KEY}`);
    assert.equal(asked.json.model, OWN_ONLY, `the request named another model: ${asked.json.model}`);
    const lists = openai.requests.filter((r) => r.json === null);
    for (const r of lists) assert.equal(r.auth, `Bearer ${KEY}`, `the model list was asked without the key: ${r.path}`);
    console.log(`(the provider's model list was read ${lists.length} time(s), each with the key) `);
  });

  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e offline paid: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  if (program && !program.exited()) {
    program.kill();
    await program.waitExit(20000).catch(() => undefined);
  }
  await browser?.close();
  openai?.server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
