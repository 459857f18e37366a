#!/usr/bin/env node
// End to end with the real sandbox: the program starts the sandbox desktop from the desktop panel,
// the panel frames the live desktop (noVNC through the viewer door), a screenshot of the panel
// goes to ../build/e2e-desktop.png, and stop_desktop ends the session. The viewer port is a free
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
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk");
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
