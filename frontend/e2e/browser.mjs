// Debian's Chromium driven through playwright-core, with a fresh profile per run and no
// background traffic.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.VELK_E2E_CHROMIUM ?? "/usr/bin/chromium";

export async function launchBrowser({ viewport = { width: 1280, height: 840 } } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velk-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    reducedMotion: "reduce",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
  });
  const close = async () => {
    await context.close().catch(() => undefined);
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

/**
 * Runs `look(page)` in a running program's window, for the process test that started the program
 * (its page address in VELK_PAGE_URL, "http://127.0.0.1:<port>/?token=<token>"), once the chat
 * view shows. `needs` names further variables the script reads; a missing one ends it with 2, a
 * failure of the look is printed and ends it with 1. The browser is always closed.
 */
export async function inProgramWindow(script, look, { needs = [], timeout = 120000 } = {}) {
  const missing = ["VELK_PAGE_URL", ...needs].filter((name) => !process.env[name]);
  if (missing.length > 0) {
    console.error(`${script}: ${missing.join(" and ")} must be set`);
    process.exit(2);
  }
  let browser = null;
  try {
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    page.setDefaultTimeout(timeout);
    await page.goto(process.env.VELK_PAGE_URL);
    await page.waitForSelector("[data-testid=chat-view]");
    await look(page);
  } catch (err) {
    console.error(err instanceof Error ? err.stack : err);
    process.exitCode = 1;
  } finally {
    if (browser) await browser.close();
  }
}
