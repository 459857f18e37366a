// Reads the notice of one store as a running program's window shows it, in Debian's Chromium, for
// the process test that made it: waits for the notice of VELK_NOTICE_STORE under the title bar and
// prints one line "store-notice: " followed by { lang, title, text, buttons } as JSON (lang: the
// page's language).
// The program's page address comes in VELK_PAGE_URL ("http://127.0.0.1:<port>/?token=<token>").
import { inProgramWindow } from "./browser.mjs";

const store = process.env.VELK_NOTICE_STORE;

await inProgramWindow("store-notice", async (page) => {
  const notice = page.locator(`[data-testid=store-notice][data-store="${store}"]`);
  await notice.waitFor();
  const shown = await notice.evaluate((n) => ({
    lang: document.documentElement.lang,
    title: n.querySelector("strong")?.textContent ?? "",
    text: n.querySelector("[data-testid=store-notice-text]")?.textContent ?? "",
    buttons: [...n.querySelectorAll("button")].map((b) => b.textContent),
  }));
  console.log("store-notice: " + JSON.stringify(shown));
}, { needs: ["VELK_NOTICE_STORE"] });
