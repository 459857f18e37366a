#!/usr/bin/env node
// End to end, the model choice as a newcomer meets it: the real program, headless, in a fresh home
// whose only model route is an OpenAI key, driven in Debian's Chromium. The key's provider is a
// loopback stub speaking OpenAI's chat completions with server-sent events; OpenRouter's public
// model catalogue is a stub too. In the window the user follows the first-run card to the AI tab,
// enters the key, turns paid models on and picks the provider's model, completes the
// introduction, picks the model in the chat's menu, sends a message and sees the answer arrive in
// pieces before it ends (native tool calls on, as by default); a code session on "Automatic"
// answers through the same key. Screenshots of the model menu in English and German, light and
// dark, go to ../build/e2e-models-*.png.
//   node e2e/models.mjs       the real program (../build/velk-testing: the tests' build of ../build/velk; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { startOpenAiStub } from "./openai-stub.mjs";
import { invokeDirect, makeHome, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e-models", `${velk} does not exist; build the program first (make build).`);
const shot = (name) => path.join(buildDir, `e2e-models-${name}.png`);

const CHAT_PIECES = ["Hello", " from", " the", " OpenAI", " stub,", " piece", " by", " piece."];
const CHAT_ANSWER = CHAT_PIECES.join("");
const CODE_ANSWER = "The code session answered through the same key.";

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`)));


// OpenRouter's public model catalogue, which names the paid models and their prices.
function startCatalogueStub() {
  const model = (id, name, prompt, completion) => ({
    id,
    name,
    context_length: 1047576,
    created: 5,
    pricing: { prompt, completion },
    architecture: { input_modalities: ["text"], output_modalities: ["text"] },
    supported_parameters: ["tools", "tool_choice"],
  });
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/api/v1/models")) {
      // As OpenRouter's own list, it holds free models too; they need an OpenRouter key this user lacks.
      const free = model("meta-llama/llama-3.3-70b-instruct:free", "Meta: Llama 3.3 70B (free)", "0", "0");
      res.end(JSON.stringify({ data: [free, model("openai/gpt-4.1", "OpenAI: GPT-4.1", "0.000002", "0.000008"), model("openai/gpt-4.1-mini", "OpenAI: GPT-4.1 Mini", "0.0000004", "0.0000016")] }));
      return;
    }
    res.statusCode = 401;
    res.end(JSON.stringify({ error: { message: "no key" } }));
  });
  return listen(server).then((url) => ({ server, url }));
}

async function step(name, fn) {
  process.stdout.write(`e2e-models: ${name} … `);
  await fn();
  console.log("ok");
}

const home = makeHome();
let browser = null;
let program = null;
let openai = null;
let catalogue = null;
const problems = [];

try {
  fs.mkdirSync(buildDir, { recursive: true });
  // A streamed answer comes one content piece at a time with a pause between them; the words
  // depend on what the user asked.
  openai = await startOpenAiStub({
    pause: 400,
    pieces: (json) => {
      const said = JSON.stringify(json.messages ?? []);
      return said.includes("E2E-CHAT") ? CHAT_PIECES : said.includes("E2E-CODE") ? [CODE_ANSWER] : ["OK."];
    },
  });
  catalogue = await startCatalogueStub();
  const closed = "http://127.0.0.1:9";
  program = await startProgram({
    command: velk,
    args: ["--headless"],
    home,
    sandbox: true,
    env: {
      VELK_ENDPOINT_OPENAI: openai.url,
      VELK_ENDPOINT_OPENROUTER: catalogue.url,
      VELK_ENDPOINT_ANTHROPIC: closed,
      VELK_ENDPOINT_GEMINI: closed,
      VELK_ENDPOINT_XAI: closed,
      VELK_ENDPOINT_CEREBRAS: closed,
      VELK_ENDPOINT_MISTRAL: closed,
      VELK_ENDPOINT_GITHUB: closed,
      VELK_ENDPOINT_OLLAMA: closed,
    },
  });
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));

  await step("a fresh home: the first-run card says no model can answer yet", async () => {
    // Quiet extras of a task that are not what this run shows (as the chat walk does).
    const set = await invokeDirect(program, "set_settings", { patch: { language: "en", ui_theme: "light", notifications: false, announce_secs: 0, verification_cycles: 0, next_suggestions: false, local_enabled: false } });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    const settings = (await invokeDirect(program, "get_settings")).body;
    assert.equal(settings.onboarding_completed, false);
    assert.equal(settings.native_tools, true, "native tool calls are on by default");
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=first-run-state] >> text=No model can answer yet.", { timeout: 30000 });
    await page.screenshot({ path: shot("first-run") });
  });

  await step("the card leads to the AI tab, where the key goes in and paid models are turned on and picked", async () => {
    await page.click("[data-testid=first-run-setup]");
    await page.waitForSelector("[data-testid=tab-ai]");
    await page.fill("[data-testid=key-openai]", "sk-e2e-openai-key-1234");
    await page.click("[data-testid=key-save-openai]");
    await page.waitForSelector("[data-testid=key-state-openai] >> text=1234");
    const paid = page.locator("[data-testid=paid-models]");
    await paid.scrollIntoViewIfNeeded();
    // The switch is a protected setting: it asks before it changes.
    const paidSwitch = paid.locator("[data-setting=paid_enabled]");
    await paidSwitch.locator("[role=switch]").click();
    await paidSwitch.locator("[data-testid=guard-change]").click();
    await paidSwitch.locator("[role=switch][aria-checked=true]").waitFor();
    await page.selectOption("[data-testid=paid-provider]", "openai");
    await page.waitForSelector("[data-testid=paid-model] option[value='openai/gpt-4.1']", { state: "attached", timeout: 30000 });
    await page.selectOption("[data-testid=paid-model]", "openai/gpt-4.1");
    await page.waitForSelector("[data-testid=route-paid][data-ready=true]", { timeout: 30000 });
    const s = (await invokeDirect(program, "get_settings")).body;
    assert.equal(s.paid_enabled, true);
    assert.equal(s.paid_provider, "openai");
    assert.equal(s.paid_model, "openai/gpt-4.1");
    assert.equal(s.api_keys.openai, "••••1234");
    await paid.screenshot({ path: shot("paid-panel") });
    await page.click("[data-testid=close-settings]");
  });

  await step("the card now names the paid route, and Start completes the introduction", async () => {
    await page.waitForSelector("[data-testid=first-run-state] >> text=Ready to answer with: Paid models.", { timeout: 30000 });
    await page.click("[data-testid=first-run-done]");
    await page.waitForSelector("[data-testid=first-run]", { state: "detached" });
    assert.equal((await invokeDirect(program, "get_settings")).body.onboarding_completed, true);
  });

  await step("the chat's menu lists the key's model under Paid, in words, and the pick is stored", async () => {
    await page.click("[data-testid=model-menu]");
    const item = page.locator("[data-testid=model-menu-list] [data-choice='3:openai/gpt-4.1']");
    await item.waitFor({ timeout: 30000 });
    const group = await page.locator("[data-testid=model-menu-list] [data-tier='3']").getAttribute("aria-label");
    assert.equal(group, "Paid");
    const menuText = await page.locator("[data-testid=model-menu-list]").innerText();
    assert.doesNotMatch(menuText, /\b[1-4]:/, `a tier prefix shows in the menu: ${menuText}`);
    await page.screenshot({ path: shot("menu-en-light") });
    await item.click();
    await page.waitForSelector("[data-testid=model-menu][data-choice='3:openai/gpt-4.1']");
    assert.equal((await invokeDirect(program, "get_settings")).body.chat_model, "3:openai/gpt-4.1");
  });

  await step("a message's answer arrives in pieces before it ends, with native tool calls on", async () => {
    // Every text the answer shows while the turn runs, in order.
    await page.evaluate(() => {
      const w = window;
      w.__seen = [];
      const look = () => {
        const all = document.querySelectorAll("[data-testid=answer]");
        const el = all[all.length - 1];
        if (!el) return;
        const text = el.querySelector("[data-testid=markdown]")?.textContent ?? "";
        const streaming = el.classList.contains("is-streaming");
        const last = w.__seen[w.__seen.length - 1];
        if (!last || last.text !== text || last.streaming !== streaming) w.__seen.push({ text, streaming });
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const before = openai.requests.length;
    await page.fill("[data-testid=composer]", "E2E-CHAT Say hello, please.");
    await page.click("[data-testid=send]");
    await page.waitForFunction((full) => {
      const all = document.querySelectorAll("[data-testid=answer]");
      const el = all[all.length - 1];
      return el && !el.classList.contains("is-streaming") && el.textContent.includes(full);
    }, CHAT_ANSWER, { timeout: 60000 });
    const seen = await page.evaluate(() => window.__seen);
    const partial = seen.filter((s) => s.streaming && s.text && s.text !== CHAT_ANSWER).map((s) => s.text);
    assert.ok(partial.length >= 2, `the answer did not grow in the window before it ended: ${JSON.stringify(seen)}`);
    for (const p of partial) assert.ok(CHAT_ANSWER.startsWith(p), `a piece that is not the answer's beginning: ${p}`);
    const asked = openai.requests.slice(before).find((r) => JSON.stringify(r.json.messages).includes("E2E-CHAT"));
    assert.ok(asked, "the OpenAI stub was not asked");
    assert.equal(asked.auth, "Bearer sk-e2e-openai-key-1234");
    assert.equal(asked.json.stream, true);
    assert.ok(Array.isArray(asked.json.tools) && asked.json.tools.length > 0, "the request carried no native tools");
    await page.screenshot({ path: shot("chat-answer") });
  });

  await step("a code session on Automatic answers through the same key", async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-models", { timeout: 30000 });
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 60000 });
    await page.click("[data-testid=new-session]");
    await page.waitForSelector("[data-testid=code-session]");
    const field = page.locator("[data-testid=session-model]");
    assert.equal(await field.inputValue(), "");
    assert.match(await field.locator("option:checked").innerText(), /^Automatic/);
    await page.waitForSelector("[data-testid=session-model] option[value='3:openai/gpt-4.1']", { state: "attached", timeout: 30000 });
    const before = openai.requests.length;
    await page.fill("[data-testid=code-prompt]", "E2E-CODE Say hello from the code view.");
    await page.click("[data-testid=code-send]");
    await page.waitForSelector(`[data-testid=messages] >> text=${CODE_ANSWER}`, { timeout: 90000 });
    // The turn ends: the session is ready again.
    await page.waitForSelector("[data-testid=session-status].pill-muted", { timeout: 60000 });
    const asked = openai.requests.slice(before).find((r) => JSON.stringify(r.json.messages).includes("E2E-CODE"));
    assert.ok(asked, "the code session's turn did not reach the OpenAI stub");
    assert.equal(asked.auth, "Bearer sk-e2e-openai-key-1234");
    await page.screenshot({ path: shot("code-automatic") });
    await page.click("[data-testid=surface-switch] [data-value=chat]");
    await page.waitForSelector("[data-testid=chat-view]");
  });

  for (const [lang, theme] of [
    ["en", "dark"],
    ["de", "light"],
    ["de", "dark"],
  ]) {
    await step(`the model menu in ${lang}, ${theme}`, async () => {
      await invokeDirect(program, "set_language", { language: lang });
      await invokeDirect(program, "set_ui_theme", { theme });
      await page.reload();
      await page.waitForFunction(([l, t]) => document.documentElement.lang === l && document.documentElement.dataset.theme === t, [lang, theme], { timeout: 30000 });
      await page.click("[data-testid=model-menu]");
      await page.waitForSelector("[data-testid=model-menu-list] [data-choice='3:openai/gpt-4.1']", { timeout: 30000 });
      const group = await page.locator("[data-testid=model-menu-list] [data-tier='3']").getAttribute("aria-label");
      assert.equal(group, lang === "de" ? "Bezahlt" : "Paid");
      await page.screenshot({ path: shot(`menu-${lang}-${theme}`) });
      await page.keyboard.press("Escape");
    });
  }

  assert.deepEqual(problems, [], "the page reported problems");
  console.log(`e2e-models: passed; screenshots ${shot("menu-*")}`);
} catch (err) {
  console.log("FAILED");
  console.error(err instanceof Error ? err.stack : err);
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  if (program) console.error("--- program output ---\n" + program.output().slice(-8000));
  process.exitCode = 1;
} finally {
  program?.kill();
  await program?.waitExit(20000).catch(() => undefined);
  openai?.server.close();
  catalogue?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
