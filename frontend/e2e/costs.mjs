#!/usr/bin/env node
// End to end, what the window says of costs and of the empty chat, in the real program, headless,
// in a fresh home, driven in Debian's Chromium:
// - at 800×600 a new user's empty chat (the first-run card, the title, the text and the examples)
//   shows whole, none of it cut at an edge of the chat;
// - a paid model whose price no list names (its provider's own list holds it, OpenRouter's
//   catalogue is out of reach) is counted at the provider's default prices: the task's cost on the
//   Tasks page and a heartbeat run's cost on the Heartbeats page are marked "≈", with a note saying
//   the price is assumed. The provider is a loopback stub speaking OpenAI's API.
//   node e2e/costs.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { startOpenAiStub } from "./openai-stub.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e costs", `${velk} does not exist; build the program first (make build).`);

const KEY = "sk-e2e-costs-key-2468";
// Only the provider's own list names it: no price list knows what it costs.
const UNPRICED = "gpt-e2e-unpriced";
const PICK = `3:openai/${UNPRICED}`;
const NOTE = "Counted at an assumed price: this model’s own price is not known.";



const home = makeHome();
let browser = null;
let program = null;
let openai = null;
const problems = [];
const { step, failed } = checkList("e2e costs");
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

try {
  // The task ends at once and reports its tokens but, as OpenAI does, no cost.
  openai = await startOpenAiStub({
    models: ["gpt-4.1", UNPRICED],
    pieces: () => ["Thought: done\nFinal Answer: Done."],
    usage: { prompt_tokens: 40, completion_tokens: 12, total_tokens: 52 },
  });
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
  await ok("set_settings", { patch: { language: "en", notifications: false, announce_secs: 0 } });

  browser = await launchBrowser({ viewport: { width: 800, height: 600 } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(30000);

  await step("at 800×600 a new user's empty chat shows whole, cut at no edge", async () => {
    await page.goto(program.url);
    await page.waitForSelector("[data-testid=chat-view] .chat-empty");
    // The first-run card says what is missing once the core has answered.
    await page.waitForSelector("[data-testid=first-run-state]");
    const cut = await page.evaluate(() => {
      const view = document.querySelector(".chat-scroll").getBoundingClientRect();
      const out = [];
      for (const el of document.querySelectorAll(".chat-empty h1, .chat-empty h2, .chat-empty p, .chat-empty button")) {
        const r = el.getBoundingClientRect();
        if (r.height === 0) continue;
        if (r.top < view.top - 0.5 || r.bottom > view.bottom + 0.5)
          out.push(`"${el.textContent.trim()}" spans ${Math.round(r.top)}–${Math.round(r.bottom)}, the chat shows ${Math.round(view.top)}–${Math.round(view.bottom)}`);
      }
      return out;
    });
    assert.deepEqual(cut, [], "texts of the empty chat cut at an edge");
  });

  await step("a task's cost at an assumed price is marked on the Tasks page", async () => {
    await ok("set_settings", {
      patch: {
        onboarding_completed: true,
        verification_cycles: 0,
        next_suggestions: false,
        native_tools: false,
        local_enabled: false,
        estimate_threshold_usd: 0,
        api_keys: { openai: KEY },
        paid_provider: "openai",
      },
    });
    await ok("set_settings", { patch: { paid_enabled: true } });
    await ok("set_chat_choice", { model: PICK, effort: "high" });
    await page.setViewportSize({ width: 1280, height: 800 });
    await ok("start_agent_task", { prompt: "Tidy the invoices", chat: "e2e-cost-task" });
    const entry = await until(() => logEntries().find((e) => e.chat === "e2e-cost-task"), "the task's log entry");
    assert.ok(entry.cost > 0, `the task cost nothing: ${JSON.stringify(entry)}; the stub was asked ${openai.requests.length} times`);
    assert.equal(entry.cost_assumed, true, `the log entry does not say the price was assumed: ${JSON.stringify(entry)}`);
    await page.goto(program.url);
    await page.click("[data-testid=nav-tasks]");
    const cost = page.locator("[data-testid=tasks-view] .row", { hasText: "Tidy the invoices" }).locator("[data-testid=cost]");
    await cost.waitFor();
    const text = await cost.textContent();
    console.log(`  the Tasks page says: ${text}`);
    assert.match(text, /^≈ \$0\.\d+$/, "the cost on the Tasks page");
    assert.equal(await cost.getAttribute("title"), NOTE);
  });

  await step("a heartbeat run's cost at an assumed price is marked on the Heartbeats page", async () => {
    const saved = await ok("save_heartbeat", {
      heartbeat: { name: "Invoice check", prompt: "Check the invoices", enabled: true, schedule: { kind: "interval", minutes: 60 } },
    });
    await ok("heartbeat_run_now", { id: saved.id });
    const ran = await until(async () => {
      const list = await ok("list_heartbeats", {});
      const hb = list.find((h) => h.id === saved.id);
      return hb && hb.history.length > 0 ? hb.history[0] : null;
    }, "the heartbeat's run in its history");
    assert.equal(ran.status, "completed", `the heartbeat run: ${JSON.stringify(ran)}`);
    assert.equal(ran.cost_assumed, true, `the run kept in the history does not say the price was assumed: ${JSON.stringify(ran)}`);
    await page.click("[data-testid=nav-heartbeats]");
    const cost = page.locator(`[data-testid=heartbeat-${saved.id}] [data-testid=hb-history] [data-testid=cost]`);
    await cost.waitFor();
    const text = await cost.textContent();
    console.log(`  the Heartbeats page says: ${text}`);
    assert.match(text, /^≈ \$0\.\d+$/, "the cost on the Heartbeats page");
    assert.equal(await cost.getAttribute("title"), NOTE);
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e costs: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  await browser?.close();
  openai?.server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
