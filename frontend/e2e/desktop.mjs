#!/usr/bin/env node
// End to end with the real sandbox: the program starts the sandbox desktop from the desktop panel,
// the panel frames the live desktop (noVNC through the viewer door), a screenshot of the panel
// goes to ../build/e2e-desktop.png, files dropped on the desktop land in the folder under the drop
// point (../build/e2e-desktop-drop.png): a drop on a file manager window that a scripted agent
// opened goes into its folder, a drop beside the desktop's picture into the sandbox's desktop
// folder; and stop_desktop ends the session. The viewer port is a free one of this run
// (VELK_DESKTOP_PORT), which the page's frame policy names: the browser enforces it.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM } from "./browser.mjs";
import { invokeDirect, makeHome, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
for (const need of [velk, "/usr/bin/Xvnc", "/usr/bin/xfce4-session", "/usr/bin/websockify", "/usr/bin/bwrap"]) {
  if (!fs.existsSync(need)) skipOrFail("e2e desktop", `${need} does not exist (make build; scripts/install-deps).`);
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// A local model server (its wire protocol on loopback) that plays a scripted agent: it makes a
// folder and opens it in the desktop's file manager, then answers.
const FOLDER = "/home/velk/DropTarget";
function startStubModel() {
  const replies = [
    `Thought: make the folder\nAction: run_command\nAction Input: mkdir -p ${FOLDER}`,
    `Thought: show it\nAction: open_file\nAction Input: ${FOLDER}`,
    "Thought: done\nFinal Answer: The folder is open.",
  ];
  let calls = 0;
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const reply = (value) => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (req.url === "/api/tags") return reply({ models: [{ name: "stub-model:latest" }] });
      if (req.url === "/api/show") return reply({ capabilities: ["completion"] });
      if (req.url === "/api/version") return reply({ version: "0.5.0" });
      if (req.url === "/api/chat") {
        const content = replies[Math.min(calls++, replies.length - 1)];
        return reply({ model: "stub-model", message: { role: "assistant", content }, done: true, done_reason: "stop" });
      }
      res.writeHead(404);
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const home = makeHome();
const port = await freePort();
let program = null;
let browser = null;
let model = null;
try {
  // The real sandbox: the e2e environment without its no-sandbox marker.
  program = await startProgram({ command: "/usr/bin/env", args: ["-u", "VELK_TEST_NO_SANDBOX", `VELK_DESKTOP_PORT=${port}`, velk, "--headless"], home });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 840 } });
  const page = await context.newPage();
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]", { timeout: 20000 });
  if (!(await page.$("[data-testid=desktop-panel]"))) await page.click("button[aria-label=Desktop]");
  await page.waitForSelector("[data-testid=desktop-panel]");
  const startButton = await page.$("[data-testid=desktop-panel] .btn-primary");
  if (startButton) await startButton.click();
  process.stdout.write("e2e desktop: starting the sandbox desktop … ");
  await page.waitForSelector("[data-testid=desktop-frame]", { timeout: 240000 });
  const frame = await (await page.$("[data-testid=desktop-frame]")).contentFrame();
  await frame.waitForSelector("#screen canvas", { timeout: 60000 });
  await frame.waitForFunction(() => getComputedStyle(document.getElementById("msg")).display === "none", null, { timeout: 60000 });
  // Let Xfce draw its panel and desktop.
  await page.waitForTimeout(6000);
  console.log("ok");
  fs.mkdirSync(buildDir, { recursive: true });
  await page.screenshot({ path: path.join(buildDir, "e2e-desktop.png") });

  // A file dropped on the live desktop: the viewer hands it to the window, which asks the core for
  // the folder under the drop point and copies the file there. The window records where the viewer
  // said each drop landed on the desktop (none for a drop beside its picture).
  await page.evaluate(() => {
    window.__dropsAt = [];
    window.addEventListener("message", (e) => {
      if (e.data && e.data.type === "velk_drop_batch") window.__dropsAt.push(e.data.at ?? null);
    });
  });
  const dropsAt = () => page.evaluate(() => window.__dropsAt);
  // Drops at a point of the desktop's picture (desktop pixels), beside the picture, or ("centre of
  // the next size") at the centre of the first picture after the desktop changes size, in the same
  // frame. Answers the point aimed at.
  const drop = (name, text, where) =>
    frame.evaluate(
      ([n, t, w]) =>
        new Promise((resolve, reject) => {
          const first = document.querySelector("#screen canvas");
          const was = `${first.width}x${first.height}`;
          const end = Date.now() + 90000;
          const go = () => {
            const canvas = document.querySelector("#screen canvas");
            if (w === "centre of the next size" && `${canvas.width}x${canvas.height}` === was) {
              if (Date.now() > end) return reject(new Error(`the desktop kept its size ${was}`));
              return requestAnimationFrame(go);
            }
            const p = w === "centre of the next size" ? { x: Math.floor(canvas.width / 2), y: Math.floor(canvas.height / 2) } : w;
            const dt = new DataTransfer();
            dt.items.add(new File([t], n, { type: "text/plain" }));
            const r = canvas.getBoundingClientRect();
            // The canvas holds the desktop at its own size (its width and height in pixels).
            const x = p === "beside" ? r.left - 5 : r.left + ((p.x + 0.5) / canvas.width) * r.width;
            const y = p === "beside" ? r.top + r.height / 2 : r.top + ((p.y + 0.5) / canvas.height) * r.height;
            canvas.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, clientX: x, clientY: y, bubbles: true, cancelable: true }));
            resolve(p);
          };
          go();
        }),
      [name, text, where],
    );
  const noteSays = (text) => page.waitForSelector(`[data-testid=desktop-drop-note] >> text=${text}`, { timeout: 60000 });
  process.stdout.write("e2e desktop: files dropped on the desktop … ");
  const off = await invokeDirect(program, "set_settings", { patch: { desktop_file_exchange: false } });
  assert.equal(off.status, 200, JSON.stringify(off.body));
  await drop("refused.txt", "not copied", { x: 10, y: 10 });
  await noteSays("Settings → Security");
  const exchange = await invokeDirect(program, "set_settings", { patch: { desktop_file_exchange: true } });
  assert.equal(exchange.status, 200, JSON.stringify(exchange.body));

  // The scripted agent opens a folder in the file manager; the drop lands on its window.
  model = await startStubModel();
  const modelUrl = `http://127.0.0.1:${model.address().port}`;
  const patched = await invokeDirect(program, "set_settings", {
    patch: { ollama_base_url: modelUrl, local_enabled: true, local_model: "stub-model", native_tools: false, notifications: false, announce_secs: 0, next_suggestions: false, verification_cycles: 0 },
  });
  assert.equal(patched.status, 200, JSON.stringify(patched.body));
  assert.equal((await invokeDirect(program, "set_chat_choice", { model: "1:stub-model", effort: "high" })).status, 200);
  const started = await invokeDirect(program, "start_agent_task", { prompt: "Open a folder for my files", chat: "c-drop", allowAll: true });
  assert.equal(started.status, 200, JSON.stringify(started.body));
  const until = async (what, probe, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await probe();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out: ${what}`);
      await new Promise((r) => setTimeout(r, 100)); // the next look, until the deadline
    }
  };
  await until("the agent's task", async () => (await invokeDirect(program, "get_agent_state")).body.status === "completed", 120000);
  // Where the file manager's window lies: the core names the folder under a point of the desktop.
  // The panel fits the desktop to its size meanwhile: a round of probes counts only when the
  // desktop kept its size through it.
  const desktopSize = () =>
    frame.evaluate(() => {
      const canvas = document.querySelector("#screen canvas");
      return `${canvas.width}x${canvas.height}`;
    });
  const target = await until("the file manager's window", async () => {
    const before = await desktopSize();
    const [w, h] = before.split("x").map(Number);
    for (const fy of [0.5, 0.4, 0.6, 0.3, 0.7]) {
      for (const fx of [0.5, 0.4, 0.6, 0.3, 0.7]) {
        const p = { x: Math.floor(w * fx), y: Math.floor(h * fy) };
        const folder = await invokeDirect(program, "desktop_drop_target", { x: p.x, y: p.y, fallback: "/home/velk/Desktop" });
        if (folder.body === FOLDER) return (await desktopSize()) === before ? p : null;
      }
    }
    return null;
  }, 60000);
  await drop("dropped.txt", "hello from the drop", target);
  await noteSays("copied to ~/DropTarget");
  const atTarget = (await dropsAt()).at(-1);
  assert.ok(atTarget && Math.abs(atTarget.x - target.x) <= 2 && Math.abs(atTarget.y - target.y) <= 2,
    `${JSON.stringify(atTarget)} for ${JSON.stringify(target)}`);
  const sandboxHome = path.join(home, ".velk", "sandbox", "home", "velk");
  assert.equal(fs.readFileSync(path.join(sandboxHome, "DropTarget", "dropped.txt"), "utf8"), "hello from the drop");
  await page.screenshot({ path: path.join(buildDir, "e2e-desktop-drop.png") });

  // A drop the moment the desktop has changed size lands where it was aimed on the new size: the
  // window is made taller (the panel stays beside the main view, whose room it keeps), the panel
  // fits the desktop to it, and the drop follows the first picture of the new size at once.
  const dropsBefore = (await dropsAt()).length;
  await page.setViewportSize({ width: 1240, height: 1000 });
  const aimed = await drop("resized.txt", "after the resize", "centre of the next size");
  await until("the drop after the resize", async () => (await dropsAt()).length > dropsBefore, 60000);
  const atResized = (await dropsAt()).at(-1);
  assert.ok(atResized && Math.abs(atResized.x - aimed.x) <= 2 && Math.abs(atResized.y - aimed.y) <= 2,
    `after the resize: ${JSON.stringify(atResized)} for ${JSON.stringify(aimed)}`);
  await until("the file dropped after the resize", async () =>
    ["DropTarget", "Desktop"].some((d) => fs.existsSync(path.join(sandboxHome, d, "resized.txt"))), 60000);

  // Beside the picture: no point of the desktop, so the desktop folder.
  const dropsBeforeBeside = (await dropsAt()).length;
  await drop("beside.txt", "dropped beside", "beside");
  await until("the drop beside the picture", async () => (await dropsAt()).length > dropsBeforeBeside, 60000);
  await noteSays("copied to ~/Desktop");
  assert.equal((await dropsAt()).at(-1), null);
  const listed = await until("beside.txt on the desktop", async () => {
    const l = await invokeDirect(program, "list_sandbox_dir", { path: "/home/velk/Desktop" });
    assert.equal(l.status, 200, JSON.stringify(l.body));
    return l.body.some((e) => e.name === "beside.txt") ? l : null;
  }, 60000);
  assert.ok(!listed.body.some((e) => e.name === "refused.txt" || e.name === "dropped.txt"), JSON.stringify(listed.body));
  console.log("ok");

  const stopped = await invokeDirect(program, "stop_desktop");
  assert.equal(stopped.status, 200);
  const status = await invokeDirect(program, "get_desktop_status");
  assert.equal(status.body.state, "stopped");
  console.log(`e2e desktop: passed; screenshot ${path.join(buildDir, "e2e-desktop.png")}`);
} catch (e) {
  console.error("e2e desktop: FAILED", e);
  if (program) console.error(program.output());
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  if (model) model.close();
  if (program) {
    await fetch(`${program.origin}/quit`, { method: "POST", headers: { "X-Velk-Token": program.token } }).catch(() => undefined);
    await program.waitExit(30000).catch(() => program.kill());
  }
  fs.rmSync(home, { recursive: true, force: true });
}
