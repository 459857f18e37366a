// Watches a running program's window, in Debian's Chromium, for the notice of an MCP server file
// that does not read, for the process test that damages the file through the program's sandbox and
// mends it again: prints "mcp-damage shown: " with the notice's title and text as JSON once the
// notice for VELK_MCP_FILE shows, then "mcp-damage gone" once it has left the page (the test writes
// the file whole again after the first line).
// The program's page address comes in VELK_PAGE_URL ("http://127.0.0.1:<port>/?token=<token>").
import { launchBrowser } from "./browser.mjs";

const url = process.env.VELK_PAGE_URL;
const file = process.env.VELK_MCP_FILE;
if (!url || !file) {
  console.error("mcp-damage: VELK_PAGE_URL and VELK_MCP_FILE must be set");
  process.exit(2);
}

let browser = null;
try {
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto(url);
  await page.waitForSelector("[data-testid=chat-view]");
  const notice = page.locator(`[data-testid=mcp-damage-notice][data-file="${file}"]`);
  await notice.waitFor();
  const shown = {
    title: await notice.locator("strong").textContent(),
    text: await notice.locator("[data-testid=mcp-damage-text]").textContent(),
  };
  console.log("mcp-damage shown: " + JSON.stringify(shown));
  await notice.waitFor({ state: "detached" });
  console.log("mcp-damage gone");
} catch (err) {
  console.error(err instanceof Error ? err.stack : err);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
}
