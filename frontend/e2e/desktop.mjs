#!/usr/bin/env node
// End to end with the real sandbox: the program starts the sandbox desktop from the desktop panel,
// the panel frames the live desktop (noVNC through the viewer door), a screenshot of the panel
// goes to ../build/e2e-desktop.png, a file dropped on the desktop lands on the sandbox's desktop
// (../build/e2e-desktop-drop.png), and stop_desktop ends the session. The viewer port is a free
// one of this run (VELK_DESKTOP_PORT); the page's frame policy names the default port, so this
// browser context does not enforce the policy.
import assert from "node:assert/strict";
import fs from "node:fs";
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

const home = makeHome();
const port = await freePort();
let program = null;
let browser = null;
try {
  // The real sandbox: the e2e environment without its no-sandbox marker.
  program = await startProgram({ command: "/usr/bin/env", args: ["-u", "VELK_TEST_NO_SANDBOX", `VELK_DESKTOP_PORT=${port}`, velk, "--headless"], home });
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
  const context = await browser.newContext({ bypassCSP: true, viewport: { width: 1280, height: 840 } });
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
  // the folder under the drop point and copies the file there. With file exchange switched off the
  // window says where to switch it on.
  const drop = (name, text) =>
    frame.evaluate(
      ([n, t]) => {
        const dt = new DataTransfer();
        dt.items.add(new File([t], n, { type: "text/plain" }));
        const target = document.getElementById("screen");
        const r = target.getBoundingClientRect();
        target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, clientX: r.left + 40, clientY: r.top + 40, bubbles: true, cancelable: true }));
      },
      [name, text],
    );
  process.stdout.write("e2e desktop: a file dropped on the desktop … ");
  const off = await invokeDirect(program, "set_settings", { patch: { desktop_file_exchange: false } });
  assert.equal(off.status, 200, JSON.stringify(off.body));
  await drop("refused.txt", "not copied");
  await page.waitForSelector("[data-testid=desktop-drop-note] >> text=Settings → Security", { timeout: 60000 });
  const exchange = await invokeDirect(program, "set_settings", { patch: { desktop_file_exchange: true } });
  assert.equal(exchange.status, 200, JSON.stringify(exchange.body));
  await drop("dropped.txt", "hello from the drop");
  await page.waitForSelector("[data-testid=desktop-drop-note] >> text=copied to ~/Desktop", { timeout: 60000 });
  const listed = await invokeDirect(program, "list_sandbox_dir", { path: "/home/velk/Desktop" });
  assert.equal(listed.status, 200, JSON.stringify(listed.body));
  assert.ok(listed.body.some((e) => e.name === "dropped.txt" && e.size === "hello from the drop".length), JSON.stringify(listed.body));
  assert.ok(!listed.body.some((e) => e.name === "refused.txt"), JSON.stringify(listed.body));
  assert.equal(fs.readFileSync(path.join(home, ".velk", "sandbox", "home", "velk", "Desktop", "dropped.txt"), "utf8"), "hello from the drop");
  await page.screenshot({ path: path.join(buildDir, "e2e-desktop-drop.png") });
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
  if (program) {
    await fetch(`${program.origin}/quit`, { method: "POST", headers: { "X-Velk-Token": program.token } }).catch(() => undefined);
    await program.waitExit(30000).catch(() => program.kill());
  }
  fs.rmSync(home, { recursive: true, force: true });
}
