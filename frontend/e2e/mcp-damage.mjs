// Watches a running program's window, in Debian's Chromium, for the notice of an MCP server file
// that does not read, for the process test that damages the file through the program's sandbox and
// mends it again: prints "mcp-damage shown: " with the notice's title and text as JSON once the
// notice for VELK_MCP_FILE shows, then "mcp-damage gone" once it has left the page (the test writes
// the file whole again after the first line).
// The program's page address comes in VELK_PAGE_URL ("http://127.0.0.1:<port>/?token=<token>").
import { inProgramWindow } from "./browser.mjs";

const file = process.env.VELK_MCP_FILE;

await inProgramWindow("mcp-damage", async (page) => {
  const notice = page.locator(`[data-testid=mcp-damage-notice][data-file="${file}"]`);
  await notice.waitFor();
  const shown = {
    title: await notice.locator("strong").textContent(),
    text: await notice.locator("[data-testid=mcp-damage-text]").textContent(),
  };
  console.log("mcp-damage shown: " + JSON.stringify(shown));
  await notice.waitFor({ state: "detached" });
  console.log("mcp-damage gone");
}, { needs: ["VELK_MCP_FILE"] });
