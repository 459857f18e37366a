#!/usr/bin/env node
// End to end: a new user's walk through every place of the window, in every language it offers
// (English, German, French, Spanish, Italian, Chinese), at 1280×800, at 1280×800 with the live
// desktop beside the main view, and at 800×600, light and dark, on the real program (headless, its
// real sandbox, a code session's model a scripted local model server). At each place the page is
// checked: every control says what it does (a visible text, a label or a name of its own), no
// control or text is cut off or sticks out of the window, no box scrolls sideways, no two controls
// lie on each other, no text lies under a control, and no name is cut to less than a few letters.
// Each page is in one language: no text of the window's own in another one shows (fixed lists of
// tell-tale words in walk-words.mjs, for English, German and French), French speaks to the user as "vous"
// throughout, no count is written with a "(s)" plural, times follow the language's clock (no "AM"
// on a German page), no date is the raw ISO text, no synced folder is named by its internal id, and
// the numbers are written as the language writes them; on the German pages no record field is
// named by its bare key; every error a page shows that names a settings place ("Settings → …")
// names a tab and a section the window has. A code session holds a turn (a file read and an
// answer) and shows a file, and beside the live desktop the Code view keeps a width to work in.
// A screenshot of each place goes to ../build/e2e-walk/<language>-<theme>-<width>[-desktop]-<place>.png.
//   node e2e/walk.mjs        the real program (../build/velk-testing: the tests' build of ../build/velk; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { settle as twoFrames, until } from "./checks.mjs";
import { invokeDirect, makeHome, startProgram, quitProgram, reportFailure } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";
import { inspect } from "./walk-page.mjs";
import { foreignOn, namedPlaces, readPage, SYNC_ROOTS } from "./walk-words.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e walk", `${velk} does not exist; build the program first (make build).`);
const shots = process.env.VELK_WALK_SHOTS ?? path.join(buildDir, "e2e-walk");

// Every language at every size, English, German and French in both themes; with the desktop open
// the main view is narrower than in the 800 px window. The settings dialog covers the window
// whatever lies under it, so beside the desktop the walk leaves it out.
const PASSES = [
  { lang: "en", theme: "light", width: 1280, height: 800 },
  { lang: "de", theme: "dark", width: 1280, height: 800 },
  { lang: "fr", theme: "light", width: 1280, height: 800 },
  { lang: "es", theme: "light", width: 1280, height: 800 },
  { lang: "it", theme: "light", width: 1280, height: 800 },
  { lang: "zh", theme: "light", width: 1280, height: 800 },
  { lang: "en", theme: "dark", width: 800, height: 600 },
  { lang: "de", theme: "light", width: 800, height: 600 },
  { lang: "fr", theme: "dark", width: 800, height: 600 },
  { lang: "es", theme: "dark", width: 800, height: 600 },
  { lang: "it", theme: "dark", width: 800, height: 600 },
  { lang: "zh", theme: "dark", width: 800, height: 600 },
  ...["en", "de", "fr", "es", "it", "zh"].map((lang) => ({ lang, theme: "dark", width: 1280, height: 800, desk: true })),
];

// The fewest letters of a cut name that must stay in view (of a shorter name, all of it); a Chinese
// character says as much as a few Latin letters.
const NAME_MIN_LETTERS = 4;
const NAME_MIN_HAN = 2;

// The narrowest the Code view's working column may get beside the live desktop.
const CODE_MIN_WIDTH = 360;

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const found = [];
// Per language: each settings tab's name and the words it shows (headings, labels, buttons).
const places = {};
// Per language: the errors the pages showed, with the place they were seen.
const errorsSeen = {};
const pageProblems = [];

// The commands the page has asked the core and not yet had answered.
const asking = new Set();

/** Waits until the page has shown what it was doing: every command it asked answered, no spinner
 * left (the live desktop's aside), every animation that ends ended, and two frames drawn after that
 * with nothing new asked. */
async function settle(page) {
  await until(async () => {
    if (asking.size > 0) return false;
    const still = await page.evaluate(async () => {
      const ending = document.getAnimations().filter((a) => a.playState === "running" && Number.isFinite(a.effect?.getComputedTiming().endTime ?? Infinity));
      await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      // The live desktop starts and shows its screen on its own time, apart from the page's.
      return Array.from(document.querySelectorAll(".spinner")).some((el) => el.getBoundingClientRect().width > 0 && !el.closest("[data-testid=desktop-panel]"));
    });
    await twoFrames(page);
    return !still && asking.size === 0;
  }, "the page to settle (commands answered, spinners gone)", 60000);
}

try {
  fs.mkdirSync(shots, { recursive: true });
  browser = await launchBrowser({ viewport: { width: PASSES[0].width, height: PASSES[0].height } });
  program = await startProgram({ command: velk, args: ["--headless"], home, sandbox: true });
  // The code session's model: it reads the folder's main file, then answers.
  model = await startStubModel(['I look at the code first.\n<read path="main.py"/>', "The file main.py prints a greeting."]);
  const modelSet = await invokeDirect(program, "set_settings", { patch: { ollama_base_url: model.url, native_tools: false, notifications: false } });
  assert.equal(modelSet.status, 200, JSON.stringify(modelSet.body));
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => pageProblems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);
  const isCommand = (req) => new URL(req.url()).pathname.startsWith("/invoke/");
  page.on("request", (req) => isCommand(req) && asking.add(req));
  for (const end of ["requestfinished", "requestfailed"]) page.on(end, (req) => asking.delete(req));
  // A new page asks nothing yet that the old one asked.
  page.on("framenavigated", (frame) => frame === page.mainFrame() && asking.clear());

  // Something to show in the chat list and a conversation, as a user has after a first task.
  const now = Date.now();
  const saved = await invokeDirect(program, "save_chat", {
    chat: {
      id: "walk-chat",
      title: "Holiday planning",
      project: "default",
      created: now,
      updated: now,
      turns: [{ prompt: "Where should we go in May?", answer: "Take the night train to **Lisbon** and stay by the harbour.", ts: now }],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  // A second project, so the sidebar shows its menu of projects.
  const created = await invokeDirect(program, "create_project", { name: "Garden", description: "", activate: false });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const listed = await invokeDirect(program, "list_projects", {});
  const garden = (Array.isArray(listed.body) ? listed.body : []).find((p) => p.name === "Garden")?.id;
  assert.ok(garden, `the project Garden is listed: ${JSON.stringify(listed.body)}`);
  // A heartbeat on a weekly schedule, so the list shows a time of day and the next run.
  const beat = await invokeDirect(program, "save_heartbeat", {
    heartbeat: { id: "", project: "default", name: "Morning news", prompt: "Read the morning news", enabled: true, schedule: { kind: "weekly", days: [0, 1, 2, 3, 4], time: "14:05" } },
  });
  assert.equal(beat.status, 200, JSON.stringify(beat.body));

  // The sync panel lists a folder once a run has synced it, for an account signed in, and this
  // walk has no cloud: the page gets the core's answers with the account signed in and a run of
  // every folder a sync keeps (a project's memory among them), with two conflicts and a chat that
  // does not read as one.
  await browser.context.route("**/invoke/cloud_status", async (route) => {
    const real = await route.fetch();
    const body = await real.json().catch(() => ({}));
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...body, logged_in: true, email: "ada@example.com", plan: "free", enabled: true }) });
  });
  await browser.context.route("**/invoke/cloud_sync_state", async (route) => {
    const real = await route.fetch();
    const body = await real.json().catch(() => ({}));
    const at = Date.now() - 60_000;
    const row = (root, over = {}) => ({ root, folder: `/data/${root}`, at, uploaded: 1, downloaded: 2, deleted: 0, conflicts: 0, conflictCopies: [], unreadable: [], error: "", ...over });
    const roots = [...SYNC_ROOTS, `memory:${garden}`].map((root) =>
      root === "chats"
        ? row(root, { conflicts: 2, conflictCopies: [{ path: "c1 (Cloud).json", of: "c1.json", side: "cloud" }], damaged: [{ path: "c2.json", side: "local", reason: "not a chat" }] })
        : row(root),
    );
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ...body, roots }) });
  });

  let folderMade = false;
  for (const { lang, theme, width, height, desk = false } of PASSES) {
    {
      const size = `${width}${desk ? "-desktop" : ""}`;
      const sizeName = `${width}×${height}${desk ? " beside the desktop" : ""}`;
      await page.setViewportSize({ width, height });
      const patched = await invokeDirect(program, "set_settings", { patch: { language: lang, ui_theme: theme } });
      assert.equal(patched.status, 200, JSON.stringify(patched.body));
      await page.goto(program.url);
      await page.waitForSelector("[data-testid=chat-view]");
      await page.waitForFunction(([l, t]) => document.documentElement.lang === l && document.documentElement.dataset.theme === t, [lang, theme]);
      // Beside the desktop every place is seen with the panel open.
      if (desk) {
        await page.click("[data-testid=toggle-desktop]");
        await page.waitForSelector("[data-testid=desktop-panel]");
      }

      const visit = async (place, open, close) => {
        process.stdout.write(`e2e walk: ${lang} ${theme} ${size} ${place} … `);
        await open();
        await settle(page);
        const problems = await page.evaluate(inspect, { minLetters: NAME_MIN_LETTERS, minHan: NAME_MIN_HAN });
        const words = await page.evaluate(readPage);
        problems.push(...foreignOn(lang, words.text));
        if (lang !== "en") for (const key of words.rawFields) problems.push(`a field named by its key: ${key}`);
        for (const { id, name } of words.syncNames)
          if (name === id || SYNC_ROOTS.includes(name) || /^memory:/.test(name)) problems.push(`a synced folder named by its id: ${name}`);
        if (words.timeFields > 0) problems.push("a time field that writes the browser's clock, not the page's");
        for (const e of words.errors) (errorsSeen[lang] ??= []).push({ place, text: e });
        await page.screenshot({ path: path.join(shots, `${lang}-${theme}-${size}-${place}.png`) });
        for (const p of problems) found.push(`${lang} ${theme} ${sizeName} ${place}: ${p}`);
        console.log(problems.length ? `${problems.length} problem(s)` : "ok");
        if (close) await close();
      };
      const settings = async (tab) => {
        if (!(await page.$("[data-testid=settings]"))) await page.click("[data-testid=open-settings]");
        await page.click(`[data-tab=${tab}]`);
        await page.waitForSelector("[data-testid=settings] [role=tabpanel] .spinner", { state: "detached" }).catch(() => undefined);
      };

      await visit("chat", async () => {});
      await visit("model-menu", async () => {
        await page.click("[data-testid=model-menu]");
        await page.waitForSelector("[data-testid=model-menu-pop]");
      }, async () => {
        await page.keyboard.press("Escape");
        await page.waitForSelector("[data-testid=model-menu-pop]", { state: "detached" });
      });
      await visit("conversation", async () => {
        await page.click("[data-testid=chat-list] >> text=Holiday planning");
        await page.waitForSelector("[data-testid=answer]");
      });
      await visit("tasks", () => page.click("[data-testid=nav-tasks]"), () => page.click("[data-testid=nav-tasks]"));
      await visit("heartbeats", async () => {
        await page.click("[data-testid=nav-heartbeats]");
        await page.waitForSelector("[data-testid=heartbeats-view]");
      });
      await visit("heartbeat-editor", async () => {
        await page.click("[data-testid=hb-add]");
        await page.waitForSelector("[data-testid=heartbeat-editor]");
        // The weekly form, with its days and its time of day.
        await page.selectOption("[data-testid=hb-kind]", "weekly");
        await page.waitForSelector("[data-testid=hb-time]");
      }, async () => {
        await page.click("[data-testid=nav-heartbeats]");
      });
      await visit("projects", async () => {
        await page.click("[data-testid=manage-projects]");
        await page.waitForSelector("[data-testid=project-name]");
      }, () => page.click("[data-testid=close-projects]"));
      if (!desk)
        await visit("desktop", async () => {
          await page.click("[data-testid=toggle-desktop]");
          await page.waitForSelector("[data-testid=desktop-panel]");
        }, () => page.click("[data-testid=toggle-desktop]"));
      for (const tab of desk ? [] : ["agent", "ai", "appearance", "cloud", "connectors", "desktop", "memory", "mesh", "skills", "security", "system", "about"]) {
        await visit(`settings-${tab}`, () => settings(tab));
        // The tab's expert settings, behind its fold.
        const fold = await page.$("[data-testid=more-settings] > summary");
        if (fold)
          await visit(
            `settings-${tab}-more`,
            async () => {
              await fold.click();
              await fold.evaluate((el) => el.scrollIntoView({ block: "start" }));
            },
            () => fold.click(),
          );
        const name = await page.$eval(`[data-tab=${tab}]`, (el) => (el.textContent || "").trim());
        const shown = await page.$$eval("[data-testid=settings] [role=tabpanel] :is(h2, h3, h4, label, button, summary, .field-label)", (els) =>
          els.map((el) => (el.textContent || "").trim()).filter(Boolean),
        );
        (places[lang] ??= {})[name] = [...new Set([...((places[lang] ?? {})[name] ?? []), ...shown])];
      }
      if (!desk) await page.click("[data-testid=close-settings]");

      await visit("code-start", async () => {
        await page.click("[data-testid=surface-switch] [data-value=code]");
        await page.waitForSelector("[data-testid=code-view]");
        if (!folderMade) await page.waitForSelector("[data-testid=folder-name]");
      });
      if (!folderMade) {
        await page.fill("[data-testid=folder-name]", "walk-app");
        await page.click("[data-template=python]");
        await page.click("[data-testid=create-folder]");
        await page.waitForSelector("[data-testid=folder-pane]");
        await page.click("[data-testid=new-session]");
        // A turn on the scripted model: a step that reads the main file, then the answer.
        await page.waitForSelector("[data-testid=code-session]");
        await page.fill("[data-testid=session-model-typed]", "1:stub-model");
        await page.press("[data-testid=session-model-typed]", "Enter");
        await page.waitForFunction(() => [...document.querySelectorAll("[data-testid=session-model] option")].some((o) => o.selected && o.value === "1:stub-model"));
        await page.fill("[data-testid=code-prompt]", "What does main.py do?");
        await page.click("[data-testid=code-send]");
        await page.waitForFunction(() => document.querySelector("[data-testid=messages]")?.textContent?.includes("The file main.py prints a greeting."), null, { timeout: 120000 });
        // The turn has ended once the prompt field sends again rather than steers.
        await page.waitForSelector("[data-testid=code-send]", { timeout: 120000 });
        folderMade = true;
      } else {
        await page.click("[data-testid=code-folders] [data-session]");
      }
      await page.waitForSelector("[data-testid=code-session]");
      await visit("code-session", async () => {
        await page.waitForFunction(() => document.querySelector("[data-testid=messages]")?.textContent?.includes("main.py"));
      });
      for (const row of ["compact", "side", "preview"]) {
        await visit(`code-${row}`, () => page.click(`[data-testid=${row}-toggle]`), () => page.click(`[data-testid=${row}-toggle]`));
      }
      // A file of the folder open in the session's Files tab.
      await visit(
        "code-file",
        async () => {
          await page.click("[data-testid=code-session] [role=tab][data-tab=files]");
          await page.click("[data-testid=files-pane] [data-path='main.py']");
          await page.waitForFunction(() => document.querySelector("[data-testid=files-pane]")?.textContent?.includes("Hello from VELK Code"));
        },
        () => page.click("[data-testid=code-session] [role=tab][data-tab=conversation]"),
      );
      await visit("code-folder", async () => {
        await page.click("[data-testid=code-folders] [data-folder=walk-app]");
        await page.waitForSelector("[data-testid=folder-pane]");
      });
      // The live desktop beside a code session: the session keeps a width to work in.
      await page.click("[data-testid=code-folders] [data-session]");
      await page.waitForSelector("[data-testid=code-session]");
      await visit(
        "code-desktop",
        async () => {
          if (!desk) {
            await page.click("[data-testid=toggle-desktop]");
            await page.waitForSelector("[data-testid=desktop-panel]");
          }
          const shown = await page.$eval(".code-main", (el) => Math.round(el.getBoundingClientRect().width));
          if (shown < CODE_MIN_WIDTH) found.push(`${lang} ${theme} ${sizeName} code-desktop: the Code view is ${shown} px wide beside the desktop (at least ${CODE_MIN_WIDTH})`);
        },
        desk ? undefined : () => page.click("[data-testid=toggle-desktop]"),
      );
      await page.click("[data-testid=surface-switch] [data-value=chat]");
    }
  }

  // Every settings place an error names is a tab of the window in its language, and a further
  // step names something that tab shows.
  for (const [lang, list] of Object.entries(errorsSeen)) {
    for (const { place, text } of list) {
      for (const rest of namedPlaces(text)) {
        const tab = Object.keys(places[lang] ?? {})
          .filter((name) => rest.startsWith(name))
          .sort((a, b) => b.length - a.length)[0];
        if (!tab) {
          found.push(`${lang} ${place}: an error names a settings tab that does not exist: “${text}”`);
          continue;
        }
        const after = rest.slice(tab.length);
        if (!/^ ?→ ?/.test(after)) continue;
        const next = after.replace(/^ ?→ ?/, "").replace(/^[“„"«]/, "");
        if (!places[lang][tab].some((w) => w.length > 1 && next.startsWith(w))) found.push(`${lang} ${place}: an error names a place ${tab} does not show: “${text}”`);
      }
    }
  }
  console.log(`e2e walk: ${Object.values(errorsSeen).flat().length} error text(s) checked for the places they name`);

  await quitProgram(program);
  assert.deepEqual(pageProblems, [], "the page reported problems");
  assert.deepEqual(found, [], `the walk found ${found.length} problem(s):\n${found.join("\n")}`);
  console.log(`e2e walk: passed; screenshots in ${shots}`);
} catch (err) {
  reportFailure(err, program);
} finally {
  program?.kill();
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
