#!/usr/bin/env node
// End to end: every setting of the core's settings catalogue has a control in the real program's
// settings window, drawn once, and a change made through that control is what the core's
// get_settings then answers. The catalogue is read from the core's own source, the one the
// program compiles. Each tab is opened as a user would, its "more" fold too; a protected setting
// is confirmed in the question it asks. Every tab with settings has "Restore defaults", and it puts
// back each setting the tab draws; the built-in answer styles read in the window's language. The chat's own setting (the effort) is set in the chat's model
// menu, and nowhere in the settings.
//   node e2e/settings.mjs     the real program (../build/velk-testing: the tests' build of ../build/velk; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseCatalogue } from "../scripts/gen-catalogue.mjs";
import { launchBrowser } from "./browser.mjs";
import { invokeDirect, makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e settings", `${velk} does not exist; build the program first (make build).`);
const catalogue = parseCatalogue(fs.readFileSync(path.resolve(here, "..", "..", "src", "settings", "catalogue.cpp"), "utf8"));

/** A value of the setting's kind that differs from `now`, for the controls that take typed input. */
function typedValue(entry, now) {
  if (entry.kind === "number") {
    const min = entry.min ?? 0;
    const step = entry.step ?? 1;
    return now === min ? Math.round((min + step) * 1000) / 1000 : min;
  }
  if (entry.kind === "text") return entry.key === "ollama_base_url" ? "http://127.0.0.1:11500" : `walk ${entry.key}`;
  if (entry.kind === "list") return entry.key === "stop_shortcuts" ? "Ctrl+Alt+Shift+K" : ".walk";
  return null;
}

/** Waits until get_settings holds `want` for the key (the program saves and answers in its time). */
async function settled(program, key, want) {
  const deadline = Date.now() + 30000;
  let last;
  for (;;) {
    const r = await invokeDirect(program, "get_settings", {});
    last = r.body?.[key];
    if (JSON.stringify(last) === JSON.stringify(want)) return;
    if (Date.now() > deadline) assert.fail(`${key}: get_settings answers ${JSON.stringify(last)}, the control set ${JSON.stringify(want)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Changes the catalogue setting `key` through the one control at `selector` (on `place`), as a
 *  person would, and waits until get_settings holds the new value. */
async function changeThrough(page, selector, key, place) {
  const entry = catalogue.find((e) => e.key === key);
  if (!entry) return;
  process.stdout.write(`e2e settings: ${place} ${key} … `);
  const field = page.locator(selector);
  assert.equal(await field.count(), 1, `${key}: one control on ${place}`);
  await field.scrollIntoViewIfNeeded();
  const before = (await invokeDirect(program, "get_settings", {})).body?.[key];
  let want;
  const sw = field.locator("[role=switch], input[type=checkbox]").first();
  const select = field.locator("select").first();
  const radios = field.locator("[role=radio][data-value]");
  if (entry.kind === "switch" && (await sw.count())) {
    want = before !== true;
    await sw.click();
  } else if (entry.kind === "choice" && ((await select.count()) || (await radios.count()))) {
    const menu = (await select.count()) > 0;
    const options = menu ? await select.locator("option").evaluateAll((os) => os.map((o) => o.value)) : await radios.evaluateAll((rs) => rs.map((r) => r.getAttribute("data-value")));
    const pick = options.find((o) => o !== String(before));
    assert.ok(pick !== undefined, `${key}: its control offers nothing else than ${before}`);
    want = typeof entry.default === "number" ? Number(pick) : pick;
    if (menu) await select.selectOption(pick);
    else await field.locator(`[role=radio][data-value="${pick}"]`).click();
  } else if (entry.kind === "number") {
    want = typedValue(entry, before);
    const input = field.locator("input[type=number]").first();
    await input.fill(String(want));
    await input.press("Tab");
  } else if (entry.kind === "text") {
    want = typedValue(entry, before);
    const input = field.locator("textarea, input[type=text]").first();
    await input.fill(want);
    await input.press("Tab");
  } else if (entry.kind === "list") {
    const added = typedValue(entry, before);
    want = [...(Array.isArray(before) ? before : []), added];
    await field.locator("input[type=text]").first().fill(added);
    await field.locator("input[type=text] + button").first().click();
  } else {
    assert.fail(`${key}: no control of kind ${entry.kind} in its field`);
  }
  if (entry.guarded) await field.locator("[data-testid=guard-change]").click();
  await settled(program, key, want);
  console.log("ok");
}

/** Presses the tab's "Restore defaults" and confirms it; notes in `problems` a tab without one, or
 *  a setting it draws that is not back at the core's default afterwards. */
async function restoreTab(page, tab, keys, problems) {
  process.stdout.write(`e2e settings: ${tab} restore defaults … `);
  const button = page.locator("[data-testid=settings] [role=tabpanel] [data-testid=restore-defaults]");
  if ((await button.count()) !== 1) {
    problems.push(`${tab}: ${await button.count()} "Restore defaults" buttons for ${keys.join(", ")}`);
    console.log("FAILED");
    return;
  }
  await button.scrollIntoViewIfNeeded();
  await button.click();
  await page.click("[data-testid=settings] [role=tabpanel] [data-testid=restore-yes]");
  await page.waitForSelector("[data-testid=settings] [role=tabpanel] .restore-defaults .save-ok");
  const defaults = (await invokeDirect(program, "default_settings", {})).body;
  const now = (await invokeDirect(program, "get_settings", {})).body;
  const off = keys.filter((k) => k in defaults && JSON.stringify(now[k]) !== JSON.stringify(defaults[k]));
  if (off.length > 0) problems.push(`${tab}: not restored: ${off.map((k) => `${k}=${JSON.stringify(now[k])}`).join(", ")}`);
  console.log(off.length > 0 ? "FAILED" : "ok");
}
const restoreProblems = [];

const home = makeHome();
let browser = null;
let program = null;
const pageProblems = [];

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => pageProblems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);
  const patched = await invokeDirect(program, "set_settings", { patch: { language: "en" } });
  assert.equal(patched.status, 200, JSON.stringify(patched.body));
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
  await page.click("[data-testid=open-settings]");
  const tabs = await page.$$eval("[data-testid=settings] [data-tab]", (els) => els.map((e) => e.getAttribute("data-tab")));
  assert.ok(tabs.length >= 10, `the settings have ${tabs.length} tabs`);

  const seen = new Map();
  for (const tab of tabs) {
    await page.click(`[data-tab=${tab}]`);
    await page.waitForSelector(`[data-testid=tab-${tab}]`);
    // The tab's parts load on their own; its fields are there once no part is still loading.
    await page.waitForFunction(() => !document.querySelector("[data-testid=settings] [role=tabpanel] .spinner"), null, { timeout: 30000 }).catch(() => undefined);
    const fold = await page.$("[data-testid=more-settings]:not([open]) > summary");
    if (fold) await fold.click();
    const keys = await page.$$eval("[data-testid=settings] [data-setting]", (els) => els.map((e) => e.getAttribute("data-setting")));
    for (const key of keys) {
      if (seen.has(key)) assert.fail(`${key} is drawn twice: on ${seen.get(key)} and on ${tab}`);
      seen.set(key, tab);
    }
    for (const key of new Set(keys)) await changeThrough(page, `[data-testid=settings] [data-setting="${key}"]`, key, tab);
    // Every tab with settings can put them back, and doing so puts back each one it draws.
    const own = [...new Set(keys)].filter((k) => catalogue.some((e) => e.key === k));
    if (own.length > 0) await restoreTab(page, tab, own, restoreProblems);
  }
  assert.deepEqual(restoreProblems, [], "tabs whose settings do not go back to their defaults");
  await page.click("[data-testid=close-settings]");

  // The chat's own settings sit in the chat's model menu.
  await page.click("[data-testid=model-menu]");
  await page.waitForSelector("[data-testid=model-menu-pop]");
  const chatKeys = await page.$$eval("[data-testid=model-menu-pop] [data-setting]", (els) => els.map((e) => e.getAttribute("data-setting")));
  for (const key of chatKeys) {
    if (seen.has(key)) assert.fail(`${key} is drawn twice: on ${seen.get(key)} and in the chat's model menu`);
    seen.set(key, "chat");
  }
  for (const key of new Set(chatKeys)) await changeThrough(page, `[data-testid=model-menu-pop] [data-setting="${key}"]`, key, "chat");
  for (const e of catalogue.filter((e) => e.phoneOnly)) assert.equal(seen.get(e.key), "chat", `${e.key} belongs to the chat's model menu, not to the settings window`);
  const missing = catalogue.map((e) => e.key).filter((k) => !seen.has(k));
  assert.deepEqual(missing, [], "catalogue settings without a control in the window");

  // The built-in answer styles on the Agent tab speak the window's language.
  const styleNames = {
    en: ["Normal", "Short", "Detailed", "Explaining", "Learning mode"],
    fr: ["Normal", "Court", "Détaillé", "Explicatif", "Mode apprentissage"],
    it: ["Normale", "Breve", "Dettagliato", "Esplicativo", "Modalità apprendimento"],
    zh: ["普通", "简短", "详细", "讲解", "学习模式"],
  };
  const wrongStyles = [];
  for (const [language, names] of Object.entries(styleNames)) {
    process.stdout.write(`e2e settings: the answer styles in ${language} … `);
    await invokeDirect(program, "set_settings", { patch: { language } });
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    await page.click("[data-testid=open-settings]");
    await page.click("[data-tab=agent]");
    await page.waitForSelector("#answer-style option", { state: "attached" });
    const shown = await page.$$eval("#answer-style option", (os) => os.map((o) => o.textContent.trim()));
    const ok = JSON.stringify(shown.slice(0, 5)) === JSON.stringify(names);
    if (!ok) wrongStyles.push(`${language}: ${JSON.stringify(shown)}`);
    console.log(ok ? "ok" : "FAILED");
  }
  assert.deepEqual(wrongStyles, [], "answer styles not in the window's language");
  assert.deepEqual(pageProblems, [], "the page reported problems");
  await quitProgram(program);
  console.log(`e2e settings: passed; ${seen.size} controls, each of the catalogue's ${catalogue.length} settings changed through its own`);
} catch (err) {
  reportFailure(err, program);
} finally {
  program?.kill();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
