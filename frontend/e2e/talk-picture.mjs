#!/usr/bin/env node
// End to end, a spoken turn's camera picture for a model that does not see pictures, in the real
// program, headless, driven in Debian's Chromium at 800×600 with a scripted local model on loopback
// (its server names no picture capability): the model hears the words with no word about a camera
// and no picture, and the chat shows the user, beside the answer, that the picture was not sent and
// which model does not see it, with the route step's reason, in English, French, Italian and Chinese.
//   node e2e/talk-picture.mjs   the real program (../build/velk-testing, or VELK_BINARY; skips only when it does not exist)
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import { checkList, expectOk } from "./checks.mjs";
import { endProgram, makeHome, quitProgram, reportFailure, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) skipOrFail("e2e talk-picture", `${velk} does not exist; build the program first (make build).`);

// A picture of one pixel, as the window's camera would hand one over.
const PICTURE = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const home = makeHome();
let browser = null;
let program = null;
let model = null;
const problems = [];
const { step, failed } = checkList("e2e talk-picture");
const ok = (name, args) => expectOk(program, name, args);

try {
  browser = await launchBrowser({ viewport: { width: 800, height: 600 } });
  model = await startStubModel(["It sounds like a quiet morning."]);
  program = await startProgram({ command: velk, args: ["--headless"], home });
  await ok("set_settings", {
    patch: {
      language: "en",
      onboarding_completed: true,
      notifications: false,
      announce_secs: 0,
      next_suggestions: false,
      native_tools: false,
      ollama_base_url: model.url,
    },
  });
  await ok("set_chat_choice", { model: "1:stub-model", effort: "high" });
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.setDefaultTimeout(60000);
  await page.goto(program.url);
  await page.waitForSelector("[data-testid=chat-view]");

  // The notice and the route step's reason in the user's language, whichever it is.
  const languages = [
    ["en", "The camera picture was not sent: stub-model does not see pictures.", "Model picked by you"],
    ["fr", "L’image de la caméra n’a pas été envoyée : stub-model ne voit pas les images.", "Modèle choisi par toi"],
    ["it", "L’immagine della fotocamera non è stata inviata: stub-model non vede le immagini.", "Modello scelto da te"],
    ["zh", "摄像头画面没有发送：stub-model 看不到图片。", "你选择的模型"],
  ];
  for (const [language, shownNotice, reason] of languages) {
    await step(`${language}: a camera picture the model does not see: not announced to it, and the chat says why and which model it used`, async () => {
      await ok("set_settings", { patch: { language } });
      await page.goto(program.url);
      await page.waitForSelector("[data-testid=chat-view]");
      const asked = model.requests.length;
      await ok("set_talk_image", { image: PICTURE });
      await page.fill("[data-testid=composer]", "[velk:talk]\n\nwhat do you see");
      await page.click("[data-testid=send]");
      const notice = page.locator("[data-testid=run-notice][data-kind=picture_dropped]").last();
      await notice.waitFor();
      const text = (await notice.innerText()).trim();
      console.log(`  the chat shows: ${text}`);
      assert.equal(text, shownNotice);
      await page.waitForSelector("[data-testid=send]");
      assert.ok(model.requests.length > asked, "the model was asked");
      const said = JSON.parse(model.requests[asked].body).messages.at(-1);
      assert.equal(said.content, "what do you see", `the model heard ${JSON.stringify(said.content)}`);
      assert.equal(said.images, undefined, "no picture went to the model");
      const route = page.locator("[data-testid=step]", { has: page.locator(".step-tool", { hasText: /^route$/ }) }).last();
      const routeText = await route.textContent();
      assert.ok(routeText.includes(reason), `the route step reads ${JSON.stringify(routeText)}`);
    });
  }

  assert.deepEqual(failed, [], "checks that failed");
  assert.deepEqual(problems, [], "the page reported problems");
  await quitProgram(program);
  console.log("e2e talk-picture: passed");
} catch (err) {
  reportFailure(err, program);
} finally {
  await endProgram(program);
  model?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
