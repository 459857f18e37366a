#!/usr/bin/env node
// End to end, files of the data folder that do not read, in the real program, headless, in a fresh
// home, its window in Debian's Chromium at 1280×800: the settings (a vault.enc that is no text), a
// chat cut off, the project list, the heartbeat list, a code session and the link to VELK Cloud
// (cloud.json) that do not parse. The window opened after the start shows, for each, what could
// not be read and where the copy is, in English and, once the user picks it, in German; each copy
// holds the file as it was; a dismissed notice is gone from the window and from the core.
//   node e2e/damaged.mjs     the real program (../build/velk-testing; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e damaged", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
const data = path.join(home, ".velk");
let browser = null;
let program = null;
const problems = [];
const { step, failed } = checkList("e2e damaged");
const ok = (name, args) => expectOk(program, name, args);

// What a crash, a full disk or a bad copy leaves behind, before the program's first start.
const damaged = {
  settings: { file: path.join(data, "vault.enc"), bytes: Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d]) },
  chat: { file: path.join(data, "chats", "c-trip.json"), bytes: Buffer.from('{"id":"c-trip","title":"Trip to Lisbon","turns":[{"prompt":"Fli') },
  projects: { file: path.join(data, "projects.json"), bytes: Buffer.from('{\n  "active": "a1b2c3d4e5f6",\n  "projects": [\n    {\n      "id": "def') },
  heartbeats: { file: path.join(data, "heartbeats.json"), bytes: Buffer.from('[\n  {\n    "id": "0a1b2c3d4e5f",\n    "name": "Morn') },
  code_session: { file: path.join(data, "code", "sessions", "0123456789ab.json"), bytes: Buffer.from('{"id":"0123456789ab","folder":"demo","title":"Par') },
  cloud_link: { file: path.join(data, "cloud.json"), bytes: Buffer.from('{"server": "https://cloud.example/", "tok') },
};
for (const { file, bytes } of Object.values(damaged)) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
}
fs.writeFileSync(path.join(data, "chats", "c-good.json"), '{"id":"c-good","title":"Kept","turns":[],"updated":2}');

/** The notices on the page: store → text. */
async function shown(page) {
  return page.$$eval("[data-testid=store-notice]", (items) =>
    Object.fromEntries(items.map((i) => [i.getAttribute("data-store"), i.querySelector("[data-testid=store-notice-text]")?.textContent ?? ""])),
  );
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await ok("set_settings", { patch: { language: "en", onboarding_completed: true, notifications: false } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("the window opened after the start says, in English, what could not be read and where each copy is", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    const stores = Object.keys(damaged).sort();
    let seen = {};
    const texts = await until(async () => {
      seen = await shown(page);
      return Object.keys(seen).sort().join() === stores.join() ? seen : null;
    }, () => `notices for ${stores.join(", ")}; the page shows ${JSON.stringify(seen)}`, 60000);
    const listed = await ok("list_notices", {});
    assert.equal(listed.length, stores.length, JSON.stringify(listed));
    const starts = {
      settings: "The settings could not be read (vault.enc). VELK started with its default settings.",
      chat: "A chat could not be read and is missing from the list (c-trip.json).",
      projects: "The project list could not be read (projects.json); only the project “General” is left.",
      heartbeats: "The heartbeat list could not be read (heartbeats.json); the heartbeats in it are not scheduled.",
      code_session: "A code session could not be read and is missing from the list (0123456789ab.json).",
      cloud_link: "This computer's link to VELK Cloud could not be read (cloud.json): this computer is signed out of VELK Cloud until you sign in again.",
    };
    for (const n of listed) {
      assert.equal(n.file, damaged[n.store].file, n.store);
      assert.equal(texts[n.store], `${starts[n.store]} A copy of the file is kept at ${n.copy}.`, n.store);
      // The copy is where the window says, and holds the file as it was.
      assert.deepEqual(fs.readFileSync(n.copy), damaged[n.store].bytes, `the copy of ${n.store} at ${n.copy}`);
    }
    assert.equal((await page.locator("[data-testid=store-notice]").first().textContent())?.includes("VELK could not read a file"), true);
    // The chat list shows the chat that reads, not the one cut off.
    assert.equal(await page.locator("text=Trip to Lisbon").count(), 0);
  });

  await step("in German once the user picks it", async () => {
    await ok("set_settings", { patch: { language: "de" } });
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view]");
    let seen = {};
    const texts = await until(async () => {
      seen = await shown(page);
      return seen.settings?.startsWith("Die Einstellungen") && Object.keys(seen).length === Object.keys(damaged).length ? seen : null;
    }, () => `German notices; the page shows ${JSON.stringify(seen)}`);
    const listed = await ok("list_notices", {});
    const starts = {
      settings: "Die Einstellungen konnten nicht gelesen werden (vault.enc). VELK hat mit den Standardeinstellungen begonnen.",
      chat: "Ein Chat konnte nicht gelesen werden und fehlt in der Liste (c-trip.json).",
      projects: "Die Projektliste konnte nicht gelesen werden (projects.json); nur das Projekt „General“ ist geblieben.",
      heartbeats: "Die Heartbeat-Liste konnte nicht gelesen werden (heartbeats.json); die Heartbeats darin sind nicht eingeplant.",
      code_session: "Eine Code-Sitzung konnte nicht gelesen werden und fehlt in der Liste (0123456789ab.json).",
      cloud_link: "Die Verbindung dieses Computers mit VELK Cloud konnte nicht gelesen werden (cloud.json): Dieser Computer ist bei VELK Cloud abgemeldet, bis du dich wieder anmeldest.",
    };
    for (const n of listed) assert.equal(texts[n.store], `${starts[n.store]} Eine Kopie der Datei liegt unter ${n.copy}.`, n.store);
    const first = page.locator("[data-testid=store-notice]").first();
    assert.equal((await first.textContent())?.includes("VELK konnte eine Datei nicht lesen"), true);
    assert.equal(await first.getByRole("button", { name: "Ausblenden" }).count(), 1);
  });

  await step("a dismissed notice is gone from the window and from the core", async () => {
    const chat = page.locator("[data-testid=store-notice][data-store=chat]");
    await chat.locator("[data-testid=store-notice-dismiss]").click();
    await chat.waitFor({ state: "detached" });
    const listed = await ok("list_notices", {});
    assert.deepEqual(listed.map((n) => n.store).sort(), ["cloud_link", "code_session", "heartbeats", "projects", "settings"]);
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=store-notice]");
    assert.equal(await page.locator("[data-testid=store-notice]").count(), 5);
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e damaged: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  program?.kill();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
