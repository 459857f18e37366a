#!/usr/bin/env node
// End to end, a message the user sends while a scheduled task (a heartbeat) runs, in the real
// program, headless, in a fresh home, driven in Debian's Chromium at 1280×800, with a scripted
// local model on loopback that holds the heartbeat's answer until the test lets it go: the chat
// says which scheduled task runs and that the message starts when it has finished, with no error;
// once the heartbeat's run ends, the message starts by itself and is answered. A second message
// that waits is taken back with "Don't send" and never reaches the model.
//   node e2e/heartbeat-wait.mjs     the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk, until } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e heartbeat-wait", `${velk} does not exist; build the program first (make build).`);

const HEARTBEAT_TASK = "Check the garden sensors";
const USER_TASK = "What is the capital of France";
const SECOND_TASK = "Book a table for two";

/** A local model server whose answers to the heartbeat's task wait until `release()` is called. */
function startHeldModel() {
  const requests = [];
  let held = [];
  const answer = (res, content) => {
    res.setHeader("Content-Type", "application/json");
    res.end(JSON.stringify({ model: "stub-model", message: { role: "assistant", content }, done: true }));
  };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/api/chat") {
        res.setHeader("Content-Type", "application/json");
        res.end(req.url === "/api/version" ? JSON.stringify({ version: "0.0.0" }) : JSON.stringify({ models: [] }));
        return;
      }
      const text = JSON.parse(body).messages.map((m) => m.content).join("\n");
      const task = [HEARTBEAT_TASK, USER_TASK, SECOND_TASK].find((t) => text.includes(t)) ?? "";
      requests.push(task);
      if (task === HEARTBEAT_TASK) held.push(() => answer(res, "Thought: done\nFinal Answer: The sensors are fine."));
      else answer(res, "Thought: done\nFinal Answer: Paris is the capital.");
    });
  });
  const release = () => {
    const now = held;
    held = [];
    now.forEach((send) => send());
  };
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, release, held: () => held.length, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e heartbeat-wait");
const ok = (name, args) => expectOk(program, name, args);

/** Starts the heartbeat's run now and waits until the model holds its request. */
async function heartbeatRunning(id) {
  await ok("heartbeat_run_now", { id });
  await until(() => model.held() > 0, "the heartbeat's request at the model");
  await until(async () => (await ok("get_agent_state", {})).status === "running", "the agent running the heartbeat");
}

try {
  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  model = await startHeldModel();
  program = await startProgram({ command: velk, args: ["--headless"], home, env: { VELK_HEARTBEAT_TICK_MS: "200" } });
  await ok("set_settings", {
    patch: {
      language: "en",
      onboarding_completed: true,
      notifications: false,
      announce_secs: 0,
      next_suggestions: false,
      native_tools: false,
      ollama_base_url: model.url,
      away_summary: false,
    },
  });
  await ok("set_chat_choice", { model: "1:stub-model", effort: "high" });
  const saved = await ok("save_heartbeat", { heartbeat: { name: "Garden check", prompt: HEARTBEAT_TASK, schedule: { kind: "interval", minutes: 600 } } });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");

  await step("a message sent while the heartbeat runs waits for it, says so, then starts and is answered", async () => {
    await heartbeatRunning(saved.id);
    await page.fill("[data-testid=composer]", USER_TASK);
    await page.click("[data-testid=send]");
    const waiting = page.locator("[data-testid=waiting-behind] p");
    await page.waitForSelector("[data-testid=waiting-behind] p, .turn [role=alert]");
    assert.equal(await page.locator(".turn [role=alert]").count(), 0, `the chat says: ${await page.locator(".turn [role=alert]").allInnerTexts()}`);
    assert.equal(
      (await waiting.innerText()).trim(),
      "The scheduled task “Garden check” is running right now. Your message starts as soon as it has finished.",
    );
    assert.equal(await page.locator(".turn [role=alert]").count(), 0, `an error in the chat: ${await page.locator(".turn [role=alert]").allInnerTexts()}`);
    assert.deepEqual(model.requests, [HEARTBEAT_TASK], "only the heartbeat reached the model while it ran");
    model.release();
    const answer = page.locator(".turn").last().locator("[data-testid=answer]");
    await answer.waitFor();
    assert.match(await answer.innerText(), /Paris is the capital\./);
    assert.equal(await page.locator("[data-testid=waiting-behind]").count(), 0, "the waiting note went with the start");
    assert.deepEqual(model.requests.slice(0, 2), [HEARTBEAT_TASK, USER_TASK], "the message went after the heartbeat");
  });

  await step("a waiting message taken back with Don't send never reaches the model", async () => {
    await page.waitForSelector("[data-testid=send]");
    await heartbeatRunning(saved.id);
    await page.fill("[data-testid=composer]", SECOND_TASK);
    await page.click("[data-testid=send]");
    await page.locator("[data-testid=waiting-behind]").waitFor();
    await page.click("[data-testid=dont-wait]");
    await page.locator("[data-testid=waiting-behind]").waitFor({ state: "detached" });
    model.release();
    await until(async () => (await ok("get_agent_state", {})).status !== "running", "the heartbeat's run to end");
    // What the end of that run would have started comes before the next message's answer.
    await page.waitForSelector("[data-testid=send]");
    await page.fill("[data-testid=composer]", USER_TASK);
    await page.click("[data-testid=send]");
    await until(async () => (await page.locator("[data-testid=answer]").count()) >= 2, "the next message's answer");
    assert.ok(!model.requests.includes(SECOND_TASK), `the model was asked ${JSON.stringify(model.requests)}`);
    assert.equal(model.requests.at(-1), USER_TASK, `the model was asked ${JSON.stringify(model.requests)}`);
  });

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e heartbeat-wait: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
