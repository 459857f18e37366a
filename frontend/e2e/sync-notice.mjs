// Presses the buttons of the sync's damage notices in a running program's window, in Debian's
// Chromium, as its user would: on the heartbeat list's notice "Show the copy", then "Send this
// computer's version", its question first cancelled, then confirmed; on the chat's notice
// "Dismiss". The page is loaded again at the end. Prints one line "sync-notice: " followed by
// what the page showed at each step, as JSON, for the process test that damaged the files and
// checks in the core and the cloud what each press did:
//   { before: [{ store, text, held, buttons }], afterDismiss: [store], cancelled: { asked, stores },
//     sent: { asked, stores },
//     reloaded: { answered: [store], shown: [store] } }
// The program's page address comes in VELK_PAGE_URL ("http://127.0.0.1:<port>/?token=<token>").
import { inProgramWindow } from "./browser.mjs";

const NOTICE = "[data-testid=store-notice]";
const notice = (page, store) => page.locator(`${NOTICE}[data-store=${store}]`);
const answered = (page, command) => page.waitForResponse((r) => new URL(r.url()).pathname === `/invoke/${command}`);
const stores = (page) => page.$$eval(NOTICE, (items) => items.map((i) => i.getAttribute("data-store")).sort());

/** Presses "Send this computer's version" on the store's notice and answers its question. */
async function send(page, store, accept) {
  const asked = new Promise((resolve) =>
    page.once("dialog", async (dialog) => {
      const message = dialog.message();
      if (accept) await dialog.accept();
      else await dialog.dismiss();
      resolve(message);
    }),
  );
  await notice(page, store).locator("[data-testid=store-notice-keep]").click();
  return asked;
}

await inProgramWindow("sync-notice", async (page) => {
  await notice(page, "chat").waitFor();
  await notice(page, "heartbeats").waitFor();
  const before = await page.$$eval(NOTICE, (items) =>
    items.map((i) => ({
      store: i.getAttribute("data-store"),
      text: i.querySelector("[data-testid=store-notice-text]")?.textContent ?? "",
      held: i.querySelector("[data-testid=store-notice-held]")?.textContent ?? "",
      buttons: [...i.querySelectorAll("button")].map((b) => b.textContent),
    })),
  );

  await notice(page, "heartbeats").getByRole("button", { name: "Show the copy" }).click();

  const dismissed = answered(page, "dismiss_notice");
  await notice(page, "chat").locator("[data-testid=store-notice-dismiss]").click();
  await notice(page, "chat").waitFor({ state: "detached" });
  await dismissed;
  const afterDismiss = await stores(page);

  const cancelledAsk = await send(page, "heartbeats", false);
  const cancelled = { asked: cancelledAsk, stores: await stores(page) };

  const kept = answered(page, "dismiss_notice");
  const sentAsk = await send(page, "heartbeats", true);
  await notice(page, "heartbeats").waitFor({ state: "detached" });
  await kept;
  const sent = { asked: sentAsk, stores: await stores(page) };

  // What the core holds: a window opened now shows neither notice.
  const listed = answered(page, "list_notices");
  await page.reload();
  await page.waitForSelector("[data-testid=chat-view]");
  // The core's answer as the page got it, and what the page then shows.
  const answer = await (await listed).json();
  const reloaded = { answered: answer.map((n) => n.store).sort(), shown: await stores(page) };

  console.log("sync-notice: " + JSON.stringify({ before, afterDismiss, cancelled, sent, reloaded }));
}, { timeout: 60000 });
