#!/usr/bin/env node
// End to end, what the Tasks page and the away card say against what happened, in the real
// program, headless, in a fresh home, driven in Debian's Chromium at 1280×800, with a scripted
// model on loopback:
// - the Tasks page still lists the user's tasks after the window was minimised, the page reloaded
//   and the away card's "Got it" pressed (each of which moves the log's seen mark);
// - heartbeat runs that end while the chat shows are marked seen as they end, and after a quit
//   from the window and a restart no "While you were away" card lists them;
// - runs that end while the window is minimised and a quit by SIGTERM: after a restart the card
//   lists each of them and the Tasks page marks exactly those "New";
// - the runs of an absence stay on the card and marked "New" until the card is read, across a
//   look at the Tasks page, a reload and a restart, while a run watched meanwhile counts as seen.
//   node e2e/tasks-away.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, settle, until } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e tasks-away", `${velk} does not exist; build the program first (make build).`);

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];

const { step, failed } = checkList("e2e tasks-away");
const ok = (name, args) => expectOk(program, name, args);

/** The entries of the activity log, read from the files the core writes in the home. */
function logEntries() {
  const dir = path.join(home, ".velk", "activity");
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir)
    .filter((n) => n.endsWith(".json") && n !== "_seen.json")
    .flatMap((n) => {
      try {
        return [JSON.parse(fs.readFileSync(path.join(dir, n), "utf8"))];
      } catch {
        return [];
      }
    });
}

/** The time up to which the log counts as seen, from its file in the home. */
function seenTime() {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, ".velk", "activity", "_seen.json"), "utf8")).seen ?? 0;
  } catch {
    return 0;
  }
}

/** One task run by the agent in chat `chat`, over once the log holds its entry. */
async function runTask(chat, prompt) {
  const before = logEntries().filter((e) => e.chat === chat).length;
  await ok("start_agent_task", { prompt, chat });
  await until(() => logEntries().filter((e) => e.chat === chat).length > before, `the log entry of "${prompt}"`);
}

/** The window minimised or shown again, as the page sees it. */
async function setShown(page, shown) {
  await page.evaluate((state) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => state === "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  }, shown ? "visible" : "hidden");
}

/** The titles the Tasks page lists, once it has loaded; back on the chat afterwards. */
async function tasksShown(page) {
  await page.click("[data-testid=nav-tasks]");
  await page.waitForSelector("[data-testid=tasks-view] .rows, [data-testid=tasks-view] .empty");
  const titles = await page.locator("[data-testid=tasks-view] .row-title").allTextContents();
  const empty = await page.locator("[data-testid=tasks-view] .empty").allTextContents();
  await page.click("[data-testid=nav-tasks]");
  await page.waitForSelector("[data-testid=chat-view]");
  return { titles, empty: empty.join(" ") };
}

async function openChat(page) {
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  model = await startStubModel(["Thought: done\nFinal Answer: Done."]);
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
      away_summary: true,
      away_minutes: 0,
    },
  });
  await ok("set_chat_choice", { model: "1:stub-model", effort: "high" });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  const tasks = ["Sort the holiday photos", "Book the night train", "Draft the garden plan"];
  await step("the Tasks page keeps the earlier tasks after a minimise, a reload and Got it", async () => {
    await openChat(page);
    for (const [i, title] of tasks.entries()) await runTask(`e2e-task-${i}`, title);
    // Newest first.
    const expectAll = (shown, after, newer = []) =>
      assert.deepEqual(shown.titles, [...newer, ...[...tasks].reverse()], `after ${after} the Tasks page shows ${JSON.stringify(shown)}`);
    expectAll(await tasksShown(page), "the runs");

    // Minimised and shown again: the seen mark moves past all three.
    await setShown(page, false);
    await setShown(page, true);
    expectAll(await tasksShown(page), "a minimise");

    await page.reload();
    await page.waitForSelector("[data-testid=chat-view]");
    expectAll(await tasksShown(page), "a reload");

    // A heartbeat runs while the window is minimised; back, the away card lists it; "Got it".
    await setShown(page, false);
    await runTask("hb-e2e-news", "Read the morning news");
    await setShown(page, true);
    const card = page.locator("[data-testid=away-card]");
    await card.waitFor();
    assert.match(await card.textContent(), /Read the morning news/);
    await card.locator("[data-testid=away-seen]").click();
    await card.waitFor({ state: "detached" });
    expectAll(await tasksShown(page), "Got it", ["Read the morning news"]);
  });

  await step("heartbeat runs that end while the chat shows are marked seen as they end", async () => {
    await openChat(page);
    for (let i = 0; i < 5; i++) await runTask("hb-e2e-inbox", "Check the inbox");
    // Each run's start has the window look at the log, which holds the runs before it by then.
    const runs = logEntries().filter((e) => e.chat === "hb-e2e-inbox").sort((a, b) => a.ts - b.ts);
    await until(() => seenTime() >= runs[3].ts, () => `the seen time to pass the fourth run (it is ${seenTime()}, the run ${runs[3].ts})`, 30000);
  });

  await step("quit from the window with the chat shown, start again: no away card for the watched runs", async () => {
    await page.click("[data-testid=quit]");
    const status = await program.waitExit(30000);
    assert.equal(status.code, 0, `exit status after quit: ${JSON.stringify(status)}`);

    program = await startProgram({ command: velk, args: ["--headless"], home });
    // The card reads the log once the chat shows; what it decided is on the page two frames later.
    const read = page.waitForResponse((r) => r.url().includes("/invoke/activity_since"));
    await openChat(page);
    await read;
    await settle(page);
    const card = page.locator("[data-testid=away-card]");
    assert.equal(await card.count(), 0, `the away card lists what was watched: ${await card.textContent().catch(() => "")}`);
  });

  await step("quit by SIGTERM while minimised, start again: the card counts the runs that ended while hidden, the Tasks page marks exactly those New", async () => {
    await openChat(page);
    // Hidden, the page marks the log seen up to now; what ends after that is what the user missed.
    const hideMarked = page.waitForResponse((r) => r.url().includes("/invoke/activity_seen"));
    await setShown(page, false);
    await hideMarked;
    const hidden = ["Water the plants", "Call the plumber", "Renew the parking permit"];
    for (const [i, title] of hidden.entries()) await runTask(`e2e-hidden-${i}`, title);
    process.kill(program.pid, "SIGTERM");
    const status = await program.waitExit(30000);
    assert.equal(status.code, 0, `exit status after SIGTERM: ${JSON.stringify(status)}`);

    program = await startProgram({ command: velk, args: ["--headless"], home });
    await openChat(page);
    const card = page.locator("[data-testid=away-card]");
    await card.waitFor();
    const lines = await card.locator("li").allTextContents();
    console.log(`  the away card after the restart: ${lines.length} lines`);
    assert.equal(lines.length, hidden.length, `the card lists ${JSON.stringify(lines)}`);
    for (const title of hidden) assert.ok(lines.some((l) => l.includes(title)), `the card lists ${title}: ${JSON.stringify(lines)}`);

    // The Tasks page, with the card not yet read: exactly the runs of the absence are new.
    await page.click("[data-testid=nav-tasks]");
    await page.waitForSelector("[data-testid=tasks-view] .rows");
    const marked = await page.locator("[data-testid=tasks-view] .row[data-new] .row-title").allTextContents();
    console.log(`  the Tasks page marks ${marked.length} runs new`);
    assert.deepEqual([...marked].sort(), [...hidden].sort(), "the runs marked New");
    await page.click("[data-testid=nav-tasks]");
    await page.waitForSelector("[data-testid=chat-view]");
  });

  // The runs of one absence, read with the card, the Tasks page and a restart in between.
  const absent = ["Pay the electricity bill", "Order the birthday cake"];
  const watched = "Answer the school email";
  const card = page.locator("[data-testid=away-card]");
  const cardLines = async () => {
    await card.waitFor();
    return (await card.locator("li").allTextContents()).map((l) => absent.concat(watched).find((t) => l.includes(t)) ?? l);
  };
  /** The titles the Tasks page marks New; back on the chat afterwards. */
  const markedNew = async () => {
    await page.click("[data-testid=nav-tasks]");
    await page.waitForSelector("[data-testid=tasks-view] .rows");
    const marked = await page.locator("[data-testid=tasks-view] .row[data-new] .row-title").allTextContents();
    await page.click("[data-testid=nav-tasks]");
    await page.waitForSelector("[data-testid=chat-view]");
    return marked.sort();
  };

  await step("back after a minimise: the card lists the absence's runs, also after a look at the Tasks page, which marks exactly them New", async () => {
    await openChat(page);
    // What the restart's card listed is read.
    if ((await card.count()) > 0) {
      await card.locator("[data-testid=away-seen]").click();
      await card.waitFor({ state: "detached" });
    }
    const hideMarked = page.waitForResponse((r) => r.url().includes("/invoke/activity_seen"));
    await setShown(page, false);
    await hideMarked;
    for (const [i, title] of absent.entries()) await runTask(`e2e-absent-${i}`, title);
    await setShown(page, true);
    assert.deepEqual((await cardLines()).sort(), [...absent].sort(), "the card after the return");
    assert.deepEqual(await markedNew(), [...absent].sort(), "the runs marked New");
    await settle(page);
    assert.equal(await card.count(), 1, "the card is still there after the Tasks page");
    assert.deepEqual((await cardLines()).sort(), [...absent].sort(), "the card after the Tasks page");
  });

  await step("a run watched after the return is seen: not New, and a reload's card lists only the absence", async () => {
    await runTask("e2e-watched", watched);
    const run = logEntries().find((e) => e.title === watched);
    await until(() => seenTime() >= run.ts, () => `the seen time to pass the watched run (it is ${seenTime()}, the run ${run.ts})`, 30000);
    assert.deepEqual(await markedNew(), [...absent].sort(), "the runs marked New with the watched one");
    const read = page.waitForResponse((r) => r.url().includes("/invoke/activity_since"));
    await page.reload();
    await page.waitForSelector("[data-testid=chat-view]");
    await read;
    assert.deepEqual((await cardLines()).sort(), [...absent].sort(), "the card after a reload");
    assert.deepEqual(await markedNew(), [...absent].sort(), "the runs marked New after a reload");
  });

  await step("a restart keeps the absence to read; Got it clears the card and the New marks for good", async () => {
    process.kill(program.pid, "SIGTERM");
    const status = await program.waitExit(30000);
    assert.equal(status.code, 0, `exit status after SIGTERM: ${JSON.stringify(status)}`);
    program = await startProgram({ command: velk, args: ["--headless"], home });
    await openChat(page);
    assert.deepEqual((await cardLines()).sort(), [...absent].sort(), "the card after the restart");
    assert.deepEqual(await markedNew(), [...absent].sort(), "the runs marked New after the restart");
    await card.locator("[data-testid=away-seen]").click();
    await card.waitFor({ state: "detached" });
    assert.deepEqual(await markedNew(), [], "the runs marked New after Got it");
    const read = page.waitForResponse((r) => r.url().includes("/invoke/activity_since"));
    await page.reload();
    await page.waitForSelector("[data-testid=chat-view]");
    await read;
    await settle(page);
    assert.equal(await card.count(), 0, "no card after Got it and a reload");
    assert.deepEqual(await markedNew(), [], "the runs marked New after Got it and a reload");
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e tasks-away: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
