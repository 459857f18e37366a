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
