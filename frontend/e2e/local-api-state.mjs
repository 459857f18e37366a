#!/usr/bin/env node
// End to end: the local API's real state in the window, and the servers' threads after a burst.
//   - another program holds the local API's port: the program says so on its standard error (not
//     only in its log), and the Security tab shows the taken port instead of an address that would
//     reach the other program;
//   - once the other program lets the port go, the program takes it by itself; switched off, the
//     tab says so (clients are turned away), and switched on it shows where the API runs;
//   - after a burst of 300 clients on the window's bridge and on the local API, the program's
//     threads (/proc/<pid>/task) fall back near where they were.
//   node e2e/local-api-state.mjs   the real program (../build/velk-testing; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { stepper } from "./openai-steps.mjs";
import { invokeDirect, makeHome, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e local-api-state", `${velk} does not exist; build the program first (make build).`);

/** Another program on a loopback port: answers everything with its own 404. */
function holdPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer((s) => s.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;

async function waitFor(what, check, ms = 120000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) assert.fail(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** `count` clients at once, each on a connection of its own (Connection: close), all answered. */
async function burst(count, url, headers) {
  const one = () =>
    new Promise((resolve, reject) => {
      const u = new URL(url);
      const socket = net.connect(Number(u.port), u.hostname, () => {
        const head = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join("");
        socket.write(`GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\n${head}Connection: close\r\n\r\n`);
      });
      let got = "";
      socket.on("data", (d) => (got += d));
      socket.on("end", () => resolve(got));
      socket.on("error", reject);
    });
  const answers = await Promise.all(Array.from({ length: count }, one));
  for (const a of answers) assert.match(a, /^HTTP\/1\.1 \d{3}/);
}

const step = stepper("e2e local-api-state");
const home = makeHome();
let holder = await holdPort();
const apiPort = holder.address().port;
let browser = null;
let program = null;

try {
  program = await startProgram({
    command: velk,
    args: ["--headless"],
    home,
    env: { VELK_LOCAL_API_PORT: String(apiPort), VELK_LOCAL_API_RETRY_MS: "300" },
  });
  const status = async () => (await invokeDirect(program, "get_llm_status")).body?.local_api;

  await step("a taken port is the answer's state and a line on standard error", async () => {
    const taken = await waitFor("the start's outcome", async () => {
      const s = await status();
      return s && s.state !== "starting" ? s : null;
    });
    assert.equal(taken.state, "port_taken", JSON.stringify(taken));
    assert.equal(taken.port, apiPort);
    await waitFor("the line on standard error", () => program.console().includes(`[VELK] Proxy-Server: Proxy-Port ${apiPort} belegt`));
  });

  browser = await launchBrowser({ viewport: { width: 1280, height: 800 } });
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  assert.equal((await invokeDirect(program, "set_settings", { patch: { language: "en" } })).status, 200);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");
  await page.click("[data-testid=open-settings]");
  await page.click("[data-tab=security]");
  const line = page.locator("[data-testid=local-api-state]");

  await step("the Security tab shows the taken port", async () => {
    await line.scrollIntoViewIfNeeded();
    await page.waitForSelector("[data-testid=local-api-state][data-state=port_taken]");
    assert.match(await line.innerText(), new RegExp(`port ${apiPort} is taken by another program`));
    // No address while the port is another program's: it would lead there.
    assert.doesNotMatch(await page.locator("[data-testid=local-api]").innerText(), new RegExp(`127\\.0\\.0\\.1:${apiPort}`));
  });

  await step("once the port frees, the API comes up there, switched off, and the tab says so", async () => {
    await new Promise((r) => holder.close(r));
    holder = null;
    await waitFor("the API on its port", async () => (await status())?.state === "running");
    const health = await fetch(`http://127.0.0.1:${apiPort}/health`);
    // Ours now: the API is switched off, and it says so in its own words; so does the tab.
    assert.equal(health.status, 404);
    assert.match(await health.text(), /VELK: the local interface is switched off/);
    await page.waitForSelector("[data-testid=local-api-state][data-state=switched_off]", { timeout: 60000 });
    assert.match(await line.innerText(), /^Switched off/);
    assert.doesNotMatch(await page.locator("[data-testid=local-api]").innerText(), new RegExp(`127\\.0\\.0\\.1:${apiPort}`));
  });

  await step("switched on in the tab, it says where the API runs", async () => {
    await page.click("[data-testid=local-api-switch]");
    await page.waitForSelector("[data-testid=local-api-state][data-state=running]", { timeout: 60000 });
    assert.equal(await line.innerText(), `Running at http://127.0.0.1:${apiPort}/v1.`);
  });

  await browser.close();
  browser = null;

  await step("threads fall back after a burst of 300 clients on the bridge and the local API", async () => {
    const token = fs.readFileSync(path.join(home, ".velk", "local-api.token"), "utf8").trim();
    const before = threads(program.pid);
    await burst(300, `${program.origin}/invoke/get_settings`, { "X-Velk-Token": program.token });
    await burst(300, `http://127.0.0.1:${apiPort}/health`, { Authorization: `Bearer ${token}` });
    const peak = threads(program.pid);
    const after = await waitFor("the threads to fall back", () => {
      const now = threads(program.pid);
      return now <= before + 8 ? now : null;
    }, 90000).catch((e) => {
      throw new Error(`${e.message}: ${before} before, ${peak} right after, ${threads(program.pid)} now`);
    });
    console.log(`e2e local-api-state: threads ${before} before the burst, ${peak} right after, ${after} once idle`);
  });
  console.log("e2e local-api-state: passed");
} catch (err) {
  console.error("e2e local-api-state: FAILED");
  console.error(err);
  if (program) console.error(program.output());
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (holder) holder.close();
  if (program) {
    program.kill();
    await program.waitExit().catch(() => undefined);
  }
  fs.rmSync(home, { recursive: true, force: true });
}
