#!/usr/bin/env node
// End to end: the real program, headless, driven in Debian's Chromium. Opens Tasks, finds a chat
// by a word of its answer, creates and switches a project, enters a provider key, switches the
// language, changes a setting, quits through the title bar, starts again with the same home and checks
// that both were kept; in the heartbeat view creates, pauses and deletes a heartbeat and lets the
// assistant fill one in; in the code view creates a project folder and a session, changes its files in the file pane
// (new folder, rename, copy, delete) and finds folder and session again after the restart. Screenshots go to ../build/e2e-chat.png, e2e-code.png, e2e-code-terminal.png and
// e2e-settings.png.
//   node e2e/run.mjs          the real program (../build/velk-testing: the tests' build of ../build/velk; skips only when it does not exist)
//   node e2e/run.mjs --mock   the same steps against e2e/mock-core.mjs, for work on the page
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./browser.mjs";
import http from "node:http";
import { invokeDirect, makeHome, startProgram } from "./program.mjs";
import { skipOrFail } from "./skip.mjs";
import { startStubModel } from "./stub-model.mjs";

// OpenRouter on loopback: its key-information answer and an empty model list; it records the
// keys it was shown.
function startStubOpenRouter() {
  const keys = [];
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "application/json");
    if (req.url === "/api/v1/key") {
      keys.push(req.headers.authorization ?? "");
      res.end(JSON.stringify({ data: { label: "e2e-label", is_free_tier: true, usage: 0.5, limit: 10 } }));
      return;
    }
    res.end(JSON.stringify({ data: [] }));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, keys, url: `http://127.0.0.1:${server.address().port}` })));
}

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, "..", "..", "build");
const velk = process.env.VELK_BINARY ?? path.join(buildDir, "velk-testing");
const mock = process.argv.includes("--mock");

if (!mock && !fs.existsSync(velk)) skipOrFail("e2e", `${velk} does not exist; build the program first (make build).`);

const shot = (name) => path.join(buildDir, mock ? `e2e-mock-${name}.png` : `e2e-${name}.png`);
const programLaunch = (home) =>
  mock
    ? { command: process.execPath, args: [path.join(here, "mock-core.mjs"), "--state", path.join(home, "mock-settings.json"), "--log", path.join(home, ".velk", "logs", "velk.log")], home }
    : { command: velk, args: ["--headless"], home, sandbox: true };

const home = makeHome();
let browser = null;
let program = null;
let openrouter = null;
const problems = [];

function watch(page) {
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    const text = m.text();
    if (/Content[- ]Security[- ]Policy|Refused to (load|execute|apply|connect|frame)/i.test(text)) problems.push(`policy: ${text}`);
  });
}

async function openPage(url) {
  const page = await browser.context.newPage();
  watch(page);
  await page.goto(url);
  await page.waitForSelector("[data-testid=chat-view]", { timeout: 15000 });
  return page;
}

async function step(name, fn) {
  process.stdout.write(`e2e: ${name} … `);
  await fn();
  console.log("ok");
}

async function quitThroughTitleBar(page, prog) {
  await page.click("[data-testid=quit]");
  const status = await prog.waitExit(20000);
  assert.equal(status.code, 0, `exit status after quit: ${JSON.stringify(status)}`);
}

try {
  fs.mkdirSync(buildDir, { recursive: true });
  browser = await launchBrowser();

  openrouter = mock ? null : await startStubOpenRouter();
  if (openrouter) process.env.VELK_ENDPOINT_OPENROUTER = openrouter.url;
  program = await startProgram(programLaunch(home));
  let page;

  await step("the page loads under the program's security policy", async () => {
    page = await openPage(program.url);
    // The token left the address bar; later requests ride on the cookie and the header.
    assert.ok(!page.url().includes("token="), `token still in the address: ${page.url()}`);
    const title = await page.title();
    assert.equal(title, "VELK");
  });

  await step("the settings answer through the bridge", async () => {
    const got = await invokeDirect(program, "get_settings");
    assert.equal(got.status, 200, JSON.stringify(got.body));
    assert.equal(typeof got.body, "object");
  });

  await step("screenshot of the chat view", async () => {
    await page.screenshot({ path: shot("chat") });
  });

  if (!mock) {
    await step("Tasks opens with the core's activity answer, inside the window", async () => {
      await page.click("[data-testid=nav-tasks]");
      await page.waitForSelector("[data-testid=tasks-view]");
      assert.equal(await page.locator("[data-testid=view-failed]").count(), 0);
      assert.equal(await page.locator("[data-testid=new-chat]").count(), 1);
      await page.click("[data-testid=nav-tasks]");
    });

    await step("the chat view shows the chat agent's MCP servers (none configured)", async () => {
      await page.waitForSelector("[data-testid=mcp-status] >> text=no servers configured", { timeout: 30000 });
      assert.equal(await page.locator("[data-testid=mcp-status-failed]").count(), 0);
    });

    await step("the sidebar finds a chat by a word of its answer", async () => {
      const now = Date.now();
      const saved = await invokeDirect(program, "save_chat", {
        chat: {
          id: "e2e-chat",
          title: "Holiday planning",
          project: "default",
          created: now,
          updated: now,
          turns: [{ prompt: "Where should we go?", answer: "Take the night train to Lisbon and stay by the harbour.", ts: now }],
        },
      });
      assert.equal(saved.status, 200, JSON.stringify(saved.body));
      await page.fill("[data-testid=chat-search]", "harbour");
      await page.waitForSelector("[data-testid=chat-list] >> text=Holiday planning");
      await page.fill("[data-testid=chat-search]", "");
    });

    await step("a task sent from the chat view shows its steps and the answer", async () => {
      const model = await startStubModel([
        "Thought: look around\nAction: run_command\nAction Input: echo e2e > e2e.txt",
        "Thought: done\nFinal Answer: The file **e2e.txt** is written.",
      ]);
      try {
        const patched = await invokeDirect(program, "set_settings", {
          patch: { ollama_base_url: model.url, native_tools: false, notifications: false, announce_secs: 0, next_suggestions: false },
        });
        assert.equal(patched.status, 200, JSON.stringify(patched.body));
        const chosen = await invokeDirect(program, "set_chat_choice", { model: "1:stub-model", effort: "high" });
        assert.equal(chosen.status, 200, JSON.stringify(chosen.body));
        await page.click("[data-testid=new-chat]");
        await page.fill("[data-testid=composer]", "Write e2e.txt");
        await page.click("[data-testid=send]");
        await page.waitForSelector("[data-testid=answer] strong >> text=e2e.txt", { timeout: 30000 });
        // Once the run is over its steps fold away under "Steps"; the person opens them.
        await page.waitForSelector("[data-testid=send]");
        await page.waitForFunction(() => !document.querySelector("[data-testid=step-list][open]"));
        await page.click("[data-testid=step-list] summary");
        await page.waitForSelector("[data-testid=step] >> text=run_command");
        await page.waitForSelector("[data-testid=step] >> text=echo e2e > e2e.txt");
        assert.ok(model.requests.length >= 2, `model calls: ${model.requests.length}`);
        assert.ok(model.requests[0].body.includes("Goal: Write e2e.txt"));
        const state = await invokeDirect(program, "get_agent_state");
        assert.equal(state.body.status, "completed", JSON.stringify(state.body));
        await page.screenshot({ path: shot("agent") });
      } finally {
        model.server.close();
      }
    });

    await step("a failed step's lesson shows in the chat view as a notice", async () => {
      const model = await startStubModel([
        "Thought: read it\nAction: run_command\nAction Input: cat /no/such/e2e-notes.txt",
        "Reflection: The notes are not in the root folder.\nRule: Look for notes in ~/Uploads first.\nThought: answer\nFinal Answer: The notes file does not exist.",
      ]);
      try {
        const patched = await invokeDirect(program, "set_settings", { patch: { ollama_base_url: model.url } });
        assert.equal(patched.status, 200, JSON.stringify(patched.body));
        await page.click("[data-testid=new-chat]");
        await page.fill("[data-testid=composer]", "Read my notes file");
        await page.click("[data-testid=send]");
        await page.waitForSelector("[data-testid=run-notice][data-kind=lesson] >> text=Lesson learned: Look for notes in ~/Uploads first.", {
          timeout: 30000,
        });
        await page.waitForSelector("[data-testid=answer] >> text=The notes file does not exist.");
        await page.screenshot({ path: shot("lesson") });
      } finally {
        model.server.close();
      }
    });

    await step("the heartbeat view creates a heartbeat, lists its next run, pauses and deletes it", async () => {
      await page.click("[data-testid=nav-heartbeats]");
      await page.waitForSelector("[data-testid=heartbeats-view]");
      await page.click("[data-testid=hb-add]");
      await page.fill("[data-testid=hb-name]", "E2E digest");
      await page.fill("[data-testid=hb-prompt]", "Summarise the news of the day.");
      await page.fill("[data-testid=hb-minutes]", "90");
      await page.click("[data-testid=hb-save]");
      const row = page.locator("[data-testid^=heartbeat-]", { hasText: "E2E digest" });
      await row.waitFor();
      let listed = await invokeDirect(program, "list_heartbeats");
      const saved = listed.body.find((h) => h.name === "E2E digest");
      assert.ok(saved && typeof saved.next_run === "number", JSON.stringify(listed.body));
      assert.ok(saved.next_run > Date.now() + 89 * 60000, `next run ${saved.next_run}`);
      assert.match(await row.locator("[data-testid=hb-next]").textContent(), /^next run /);
      await page.screenshot({ path: shot("heartbeats") });

      await row.locator("[data-testid=hb-toggle]").click();
      await page.waitForFunction(
        (id) => document.querySelector(`[data-testid=heartbeat-${id}] [data-testid=hb-next]`)?.textContent === "paused",
        saved.id,
      );
      listed = await invokeDirect(program, "list_heartbeats");
      assert.equal(listed.body.find((h) => h.id === saved.id)?.enabled, false, JSON.stringify(listed.body));

      page.once("dialog", (d) => d.accept());
      await row.locator("[data-testid=hb-delete]").click();
      await row.waitFor({ state: "detached" });
      listed = await invokeDirect(program, "list_heartbeats");
      assert.deepEqual(listed.body, []);
    });

    await step("the heartbeat assistant asks, then fills the form for the person to confirm", async () => {
      const model = await startStubModel([
        JSON.stringify({ question: "At what time?", options: ["07:00", "08:00"] }),
        JSON.stringify({
          summary: "Checks the site every weekday morning.",
          heartbeat: { name: "Site check", prompt: "Open example.org and report errors.", schedule: { kind: "weekly", days: [0, 1, 2, 3, 4], time: "08:00" }, effort: "low" },
        }),
      ]);
      const before = (await invokeDirect(program, "get_settings")).body;
      try {
        const patched = await invokeDirect(program, "set_settings", { patch: { ollama_base_url: model.url, routing_mode: "local", local_model: "stub-model" } });
        assert.equal(patched.status, 200, JSON.stringify(patched.body));
        await page.click("[data-testid=hb-assist]");
        await page.fill("[data-testid=hb-assist-input]", "Check example.org on weekday mornings");
        await page.click("[data-testid=hb-assist-send]");
        await page.click("[data-testid=hb-options] >> text=08:00");
        await page.waitForSelector("[data-testid=heartbeat-editor]");
        assert.equal(await page.inputValue("[data-testid=hb-name]"), "Site check");
        assert.equal(await page.textContent("[data-testid=hb-summary]"), "Proposal: Checks the site every weekday morning.");
        assert.equal(model.requests.length, 2);
        const second = JSON.parse(model.requests[1].body).messages.map((m) => m.content);
        assert.deepEqual(second.slice(1), ["Check example.org on weekday mornings", "At what time?", "08:00"]);
        await page.click("[data-testid=hb-save]");
        await page.locator("[data-testid^=heartbeat-]", { hasText: "Site check" }).waitFor();
        const listed = await invokeDirect(program, "list_heartbeats");
        const site = listed.body.find((h) => h.name === "Site check");
        assert.deepEqual(site?.schedule, { kind: "weekly", days: [0, 1, 2, 3, 4], time: "08:00" });
        assert.equal((await invokeDirect(program, "delete_heartbeat", { id: site.id })).status, 200);
      } finally {
        await invokeDirect(program, "set_settings", { patch: { routing_mode: before.routing_mode, local_model: before.local_model } });
        model.server.close();
      }
      await page.click("[data-testid=nav-heartbeats]");
    });

    await step("a project is created, becomes active, and the window switches back", async () => {
      await page.click("[data-testid=manage-projects]");
      await page.fill("[data-testid=project-name]", "Garden");
      await page.click("[data-testid=project-create]");
      await page.waitForFunction(() => {
        const select = document.querySelector("[data-testid=project-select]");
        return select && select.selectedOptions[0]?.textContent === "Garden";
      });
      let listed = await invokeDirect(program, "list_projects");
      assert.equal(listed.body.find((p) => p.active)?.name, "Garden", JSON.stringify(listed.body));
      await page.screenshot({ path: shot("projects") });
      await page.click("[data-testid=close-projects]");
      const general = listed.body.find((p) => p.is_default).id;
      await page.selectOption("[data-testid=project-select]", general);
      for (let i = 0; i < 50; i++) {
        listed = await invokeDirect(program, "list_projects");
        if (listed.body.find((p) => p.active)?.id === general) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(listed.body.find((p) => p.active)?.id, general, JSON.stringify(listed.body));
    });

    await step("a provider key is entered in the AI tab and kept masked", async () => {
      await page.click("[data-testid=open-settings]");
      await page.click("[data-tab=ai]");
      await page.fill("[data-testid=key-openrouter]", "sk-or-e2e-key-12345678");
      await page.click("[data-testid=key-save-openrouter]");
      await page.waitForSelector("[data-testid=key-state-openrouter] >> text=5678");
      const got = await invokeDirect(program, "get_settings");
      assert.equal(got.body.api_keys.openrouter, "••••5678");
      assert.ok(!JSON.stringify(got.body).includes("sk-or-e2e-key"), "the key left the core unmasked");
      await page.screenshot({ path: shot("keys") });
      await page.click("[data-testid=close-settings]");
    });

    await step("the AI tab checks the OpenRouter key and shows the client's state; the Security tab the local API token", async () => {
      await page.click("[data-testid=open-settings]");
      await page.click("[data-tab=ai]");
      await page.click("[data-testid=openrouter-check]");
      const result = page.locator("[data-testid=openrouter-check-result]");
      await result.waitFor();
      assert.equal(await result.getAttribute("data-code"), "OK");
      assert.match(await result.innerText(), /e2e-label/);
      // The stored key, the only one OpenRouter saw (the rate-limit rows ask it as well).
      assert.ok(openrouter.keys.length > 0 && openrouter.keys.every((k) => k === "Bearer sk-or-e2e-key-12345678"), JSON.stringify(openrouter.keys));
      await page.waitForSelector("[data-testid=client-key-hint] >> text=5678");
      assert.equal(await page.locator("[data-testid=client-key-source]").innerText(), "settings");
      await page.click("[data-testid=models-free]");
      await page.waitForSelector("[data-testid=model-lists]");

      // The local API is one of the security settings.
      await page.click("[data-tab=security]");
      const local = page.locator("[data-testid=local-api]");
      await local.scrollIntoViewIfNeeded();
      // The box follows the settings as saved, so it turns on once the core has stored the switch.
      await page.click("[data-testid=local-api-switch]");
      await page.waitForSelector("[data-testid=local-api-switch]:checked");
      await page.click("[data-testid=local-api-show]");
      const shown = (await page.locator("[data-testid=local-api-token]").innerText()).trim();
      assert.match(shown, /^[0-9a-f]{64}$/);
      const tokenFile = path.join(home, ".velk", "local-api.token");
      assert.equal(fs.readFileSync(tokenFile, "utf8").trim(), shown);
      assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
      const got = await invokeDirect(program, "get_settings");
      assert.equal(got.body.local_api, true);
      await page.screenshot({ path: shot("providers"), fullPage: true });
      await page.click("[data-testid=close-settings]");
    });

    await step("the memory and skills tabs work on the vault and the skill store", async () => {
      await page.click("[data-testid=open-settings]");
      await page.click("[data-tab=memory]");
      await page.waitForSelector("[data-testid=memory-vault-path]");
      await page.click("[role=tab] >> text=Core");
      await page.waitForSelector("[data-testid=memory-note]");
      await page.fill("[data-testid=memory-search]", "Zusammenarbeit Benutzer");
      await page.waitForSelector("[data-testid=memory-note][data-id='00 Kern/Zusammenarbeit.md']");
      await page.waitForSelector("[data-testid=memory-upkeep]");
      await page.screenshot({ path: shot("memory") });
      await page.click("[data-tab=skills]");
      await page.waitForSelector("[data-testid=skill-url]");
      await page.screenshot({ path: shot("skills") });
      await page.click("[data-testid=close-settings]");
    });

    await step("the Poolnet tab shows this node and saves the buying switch", async () => {
      await page.click("[data-testid=open-settings]");
      await page.click("[data-tab=mesh]");
      const id = await page.textContent("[data-testid=mesh-node-id]");
      assert.match(id ?? "", /^[0-9a-f]{64}$/);
      await page.waitForSelector("[data-testid=mesh-offer-state]");
      await page.click("[data-testid=tab-mesh] input[type=checkbox] >> nth=0");
      let saved = false;
      for (let i = 0; i < 100 && !saved; i++) {
        saved = (await invokeDirect(program, "get_settings")).body.mesh_use === true;
        if (!saved) await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(saved, "the buying switch was not saved");
      await page.waitForSelector("[data-testid=tab-mesh] input[type=checkbox]:checked");
      await page.screenshot({ path: shot("mesh") });
      await page.click("[data-testid=close-settings]");
    });
  }

  if (!mock) await step("the code view: a first-time user creates a folder and starts a session", async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-view]");
    await page.fill("[data-testid=folder-name]", "e2e-app", { timeout: 30000 });
    await page.click("[data-template=python]");
    await page.click("[data-testid=create-folder]");
    await page.waitForSelector("[data-testid=folder-pane]", { timeout: 30000 });
    await page.waitForSelector("[data-testid=files-pane] [data-path='main.py']", { timeout: 30000 });
    await page.click("[data-testid=new-session]");
    await page.waitForSelector("[data-testid=code-session]");
    await page.waitForSelector("[data-testid=code-folders] [data-folder=e2e-app]");
    await page.waitForSelector("[data-testid=code-folders] [data-session]");
    // The session's background processes: none yet, answered by the sandbox.
    await page.click("[data-testid=code-session] [data-tab=processes]");
    await page.waitForSelector("[data-testid=jobs] >> text=No background processes in this session.", { timeout: 30000 });
    await page.click("[data-testid=code-session] [data-tab=conversation]");
    await page.screenshot({ path: shot("code") });
    const listed = await invokeDirect(program, "code_call", { method: "sessions", params: { folder: "e2e-app" } });
    assert.equal(listed.status, 200, JSON.stringify(listed.body));
    assert.equal(listed.body.length, 1);
    // The folder's git panel and a terminal in the window's terminal emulator.
    await page.click("[data-testid=code-folders] [data-folder=e2e-app]");
    await page.click("[data-tab=git]");
    await page.waitForSelector("[data-testid=git-panel] [data-file='main.py']", { timeout: 30000 });
    await page.click("[data-tab=terminal]");
    await page.click("[data-testid=new-terminal]");
    await page.waitForSelector("[data-testid=terminal-pane] .xterm", { timeout: 30000 });
    await page.click("[data-testid=terminal-pane] .xterm");
    await page.keyboard.type("ls\r");
    await page
      .waitForFunction(() => document.querySelector("[data-testid=terminal-pane] .xterm-rows")?.textContent?.includes("main.py"), null, { timeout: 60000 })
      .catch(async (err) => {
        const shown = await page.evaluate(() => document.querySelector("[data-testid=terminal-pane] .xterm-rows")?.textContent ?? "(no rows)");
        throw new Error(`the terminal never listed main.py; it shows: ${JSON.stringify(shown)} (${err.message})`);
      });
    await page.screenshot({ path: shot("code-terminal") });
    await page.click("[data-testid=surface-switch] [data-value=chat]");
    await page.waitForSelector("[data-testid=chat-view]");
  });

  if (!mock) await step("the code view's file pane: a new folder, rename, copy and delete, each asked of the sandbox", async () => {
    const read = (path) => invokeDirect(program, "code_call", { method: "read_text", params: { folder: "e2e-app", path } });
    const apply = async (value) => {
      await page.fill("[data-testid=fs-path]", value);
      await page.click("[data-testid=fs-apply]");
    };
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.click("[data-testid=code-folders] [data-folder=e2e-app]");
    await page.click("[data-testid=folder-pane] [data-tab=overview]");
    const tree = "[data-testid=files-pane]";
    await page.waitForSelector(`${tree} [data-path='main.py']`, { timeout: 30000 });
    await page.click("[data-testid=new-dir]");
    await apply("lib");
    await page.waitForSelector(`${tree} [data-path='lib']`, { timeout: 30000 });
    // The open file is renamed into the new folder; the viewer follows it.
    await page.click(`${tree} [data-path='main.py']`);
    await page.click("[data-testid=rename-entry]");
    await apply("lib/app.py");
    await page.waitForSelector(`${tree} [data-path='main.py']`, { state: "detached", timeout: 30000 });
    await page.waitForSelector("[data-testid=file-viewer] >> text=lib/app.py", { timeout: 30000 });
    assert.equal((await read("lib/app.py")).status, 200);
    assert.notEqual((await read("main.py")).status, 200, "main.py is still there after the rename");
    // The folder is copied whole.
    await page.click(`${tree} [data-path='lib']`);
    await page.click("[data-testid=copy-entry]");
    await apply("lib-copy");
    await page.waitForSelector(`${tree} [data-path='lib-copy']`, { timeout: 30000 });
    const copied = await read("lib-copy/app.py");
    assert.equal(copied.status, 200, JSON.stringify(copied.body));
    assert.match(copied.body.content, /Hello from VELK Code/);
    // A rename onto a name that is taken is refused with the sandbox's word and changes nothing.
    await page.click(`${tree} [data-path='lib-copy']`);
    await page.click("[data-testid=rename-entry]");
    await apply("lib");
    await page.waitForSelector("[data-testid=fs-error] >> text=already exists", { timeout: 30000 });
    await page.press("[data-testid=fs-path]", "Escape");
    assert.equal((await read("lib-copy/app.py")).status, 200);
    // Deleting asks first.
    await page.click("[data-testid=delete-entry]");
    await page.waitForSelector("text=Delete the folder “lib-copy” with everything in it?");
    await page.click("[data-testid=delete-entry-yes]");
    await page.waitForSelector(`${tree} [data-path='lib-copy']`, { state: "detached", timeout: 30000 });
    assert.notEqual((await read("lib-copy/app.py")).status, 200, "lib-copy is still there after the delete");
    assert.equal((await read("lib/app.py")).status, 200);
    await page.screenshot({ path: shot("code-files") });
    await page.click("[data-testid=surface-switch] [data-value=chat]");
    await page.waitForSelector("[data-testid=chat-view]");
  });

  await step("switch the language to German", async () => {
    await page.click("[data-testid=open-settings]");
    await page.click("[data-tab=appearance]");
    await page.waitForSelector("[data-testid=language-select]");
    await page.selectOption("[data-testid=language-select]", "de");
    await page.waitForFunction(() => document.documentElement.lang === "de");
    await page.waitForSelector("text=Darstellung");
  });

  await step("change a setting: the dark theme", async () => {
    await page.click("[data-testid=theme-switch] [data-value=dark]");
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await page.waitForSelector("[data-testid=theme-switch] [data-value=dark][aria-checked=true]");
  });

  await step("the core holds both", async () => {
    const got = await invokeDirect(program, "get_settings");
    assert.equal(got.status, 200);
    assert.equal(got.body.language, "de");
    assert.equal(got.body.ui_theme, "dark");
  });

  await step("screenshot of the settings", async () => {
    await page.screenshot({ path: shot("settings") });
  });

  await step("the title bar's close button ends the program", async () => {
    await page.click("[data-testid=close-settings]");
    await quitThroughTitleBar(page, program);
    await page.close();
  });

  await step("after a restart with the same home, language and theme are kept", async () => {
    program = await startProgram(programLaunch(home));
    page = await openPage(program.url);
    await page.waitForFunction(() => document.documentElement.lang === "de" && document.documentElement.dataset.theme === "dark");
    await page.waitForSelector("text=Neuer Chat");
    const got = await invokeDirect(program, "get_settings");
    assert.equal(got.body.language, "de");
    assert.equal(got.body.ui_theme, "dark");
  });

  if (!mock) await step("after the restart the code view lists the folder and its session", async () => {
    await page.click("[data-testid=surface-switch] [data-value=code]");
    await page.waitForSelector("[data-testid=code-folders] [data-folder=e2e-app]", { timeout: 30000 });
    await page.waitForSelector("[data-testid=code-folders] [data-session]");
    await page.click("[data-testid=code-folders] [data-session]");
    await page.waitForSelector("[data-testid=code-session]");
    await page.click("[data-testid=surface-switch] [data-value=chat]");
  });

  await step("quit again", async () => {
    await quitThroughTitleBar(page, program);
  });

  assert.deepEqual(problems, [], "the page reported problems");
  console.log(`e2e: passed${mock ? " (mock core)" : ""}; screenshots ${shot("chat")}, ${shot("code")}, ${shot("settings")}`);
} catch (err) {
  console.log("FAILED");
  console.error(err instanceof Error ? err.stack : err);
  if (problems.length) console.error("page problems:\n" + problems.join("\n"));
  if (program) console.error("--- program output ---\n" + program.output().slice(-6000));
  process.exitCode = 1;
} finally {
  program?.kill();
  openrouter?.server.close();
  await browser?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
