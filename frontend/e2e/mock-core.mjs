#!/usr/bin/env node
// A stand-in for the core's window bridge, for working on the page without the real program:
// same protocol (token by query/cookie/header, Host and Origin checks, POST /invoke/<name>,
// SSE on /events, POST /quit), settings kept in memory, a simulated agent run.
// Run: node e2e/mock-core.mjs [--port N] [--dist DIR] [--state FILE] [--log FILE]; it prints the
// page address (or appends it to the log file).
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; " +
  "frame-src http://127.0.0.1:16080 http://localhost:16080; object-src 'none'; base-uri 'self'";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".json": "application/json",
};

const BUILT = new Set([
  "get_settings", "set_settings", "set_language", "set_ui_theme", "get_app_info", "get_language_info",
  "default_settings", "list_chats", "save_chat", "delete_chat", "search_chats", "list_projects",
  "start_agent_task", "cancel_agent_task", "get_agent_state", "get_agent_steps", "activity_since",
  "list_activity", "list_heartbeats", "get_desktop_status",
]);

function defaultSettings() {
  return {
    routing_mode: "auto", chat_model: "", chat_effort: "auto", max_steps: 40, autonomy: "balanced",
    next_suggestions: true, notifications: true, close_to_tray: false, user_name: "", language: "auto",
    ui_theme: "system", settings_version: 5, workspace_path: "",
  };
}

export function startMockCore({ port = 0, dist = path.join(here, "..", "dist"), agentDelayMs = 120, stateFile = null } = {}) {
  const token = crypto.randomBytes(32).toString("hex");
  const settings = defaultSettings();
  if (stateFile && fs.existsSync(stateFile)) Object.assign(settings, JSON.parse(fs.readFileSync(stateFile, "utf8")));
  const persist = () => stateFile && fs.writeFileSync(stateFile, JSON.stringify(settings));
  const chats = new Map();
  const clients = new Set();
  const activity = [];
  let agent = { status: "idle", run: "", task: "", step: 0, max_steps: 40, last_thought: "", answer: "", model: "", chat: "" };
  let steps = [];
  let runCounter = 0;
  let timers = [];
  let onQuit = () => {};

  function emit(event, payload) {
    const line = `data: ${JSON.stringify({ event, payload })}\n\n`;
    for (const res of clients) res.write(line);
  }

  function agentEvent(kind, data) {
    emit("agent-event", { kind, data });
  }

  function simulateRun(prompt, chat) {
    runCounter += 1;
    const run = `run-${runCounter}`;
    steps = [];
    agent = { ...agent, status: "running", run, task: prompt, step: 0, last_thought: "reading_memory", answer: "", model: "mock/velk-small", chat };
    agentEvent("status", agent);
    const answer = `Here is what I found about "${prompt}".\n\nThe mock core answered this message; the real agent will do the work once it is built in.`;
    const plan = [
      () => {
        const s = { step: 1, kind: "tool", thought: "Look at the workspace first.", tool: "list_files", input: "/home/velk/workspace", output: "notes.md\nreport.pdf", ok: true, model: agent.model, timestamp: new Date().toISOString().replace("Z", "+00:00"), run };
        steps.push(s);
        agentEvent("begin", { run, step: 1, tool: "list_files", input: s.input, class: "read" });
        agentEvent("step", s);
      },
      () => {
        const s = { step: 2, kind: "tool", thought: "Read the report.", tool: "read_file", input: "report.pdf", output: "12 pages", ok: true, model: agent.model, timestamp: new Date().toISOString().replace("Z", "+00:00"), run };
        steps.push(s);
        agentEvent("step", s);
      },
      ...[0.3, 0.6, 1].map((f) => () => agentEvent("delta", { answer: answer.slice(0, Math.floor(answer.length * f)) })),
      () => {
        agent = { ...agent, status: "completed", answer, step: 2 };
        agentEvent("answer", { answer });
        agentEvent("status", agent);
        activity.unshift({ id: run, ts: Date.now(), kind: "task", status: "completed", title: prompt.slice(0, 60), chat, session: "", cost: 0, place: "local" });
      },
      () => agentEvent("suggestions", { chat, run, suggestions: ["Make it shorter", "Save it as a note"] }),
    ];
    timers = plan.map((fn, i) => setTimeout(fn, agentDelayMs * (i + 1)));
  }

  const commands = {
    get_settings: () => settings,
    default_settings: () => defaultSettings(),
    set_settings: ({ patch }) => {
      if (!patch || typeof patch !== "object" || Array.isArray(patch)) throw new Error("patch is not an object");
      for (const k of Object.keys(patch)) if (!(k in settings)) throw new Error(`unknown setting ${k}`);
      Object.assign(settings, patch);
      persist();
      emit("settings-changed", null);
      return settings;
    },
    set_language: ({ language }) => {
      if (!["auto", "de", "en", "es", "fr", "it", "zh"].includes(language)) throw new Error("unknown language");
      settings.language = language;
      persist();
      return settings;
    },
    set_ui_theme: ({ theme }) => {
      settings.ui_theme = ["dark", "light", "system"].includes(theme) ? theme : "system";
      persist();
      return settings;
    },
    get_app_info: () => ({ name: "VELK", version: "1.2.10", build: "release", data_dir: "/home/user/.velk", workspace_dir: "/home/user/VELK", log_file: "/home/user/.velk/logs/velk.log", uninstaller_available: false }),
    get_language_info: () => ({ system: "en", resolved: settings.language === "auto" ? "en" : settings.language }),
    list_chats: () => [...chats.values()].sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0)),
    save_chat: ({ chat }) => {
      if (!chat || typeof chat.id !== "string" || !/^[A-Za-z0-9_-]{1,80}$/.test(chat.id)) throw new Error("invalid chat id");
      chats.set(chat.id, chat);
      return null;
    },
    delete_chat: ({ id }) => { chats.delete(id); return null; },
    search_chats: ({ query }) => [...chats.values()].filter((c) => JSON.stringify(c).toLowerCase().includes(String(query).toLowerCase())).map((c) => ({ id: c.id, title: c.title, updated: c.updated, snippet: "" })),
    list_projects: () => [{ id: "default", name: "Default", description: "", vault: "", created: 0, active: true, is_default: true, notes: 0, model: "", effort: "", private: false }],
    start_agent_task: ({ prompt, chat }) => {
      if (!prompt || !String(prompt).trim()) throw new Error("empty_prompt");
      if (["running", "waiting", "paused", "asking"].includes(agent.status)) throw new Error("agent_busy");
      simulateRun(String(prompt), chat ?? "");
      return null;
    },
    cancel_agent_task: () => {
      timers.forEach(clearTimeout);
      agent = { ...agent, status: "cancelled", answer: "Task cancelled." };
      agentEvent("answer", { answer: agent.answer });
      agentEvent("status", agent);
      return null;
    },
    get_agent_state: () => agent,
    get_agent_steps: () => steps,
    activity_since: ({ since }) => activity.filter((a) => a.ts > (since ?? 0)),
    list_activity: () => ({ entries: activity.slice(0, 100), seen: 0 }),
    list_heartbeats: () => [],
    get_desktop_status: () => ({ state: "stopped", message: "", viewer_url: "", width: 0, height: 0 }),
  };

  function authorized(req, url) {
    const host = req.headers.host;
    const addr = server.address();
    const expectHost = `127.0.0.1:${addr.port}`;
    if (host !== expectHost) return { ok: false };
    const origin = req.headers.origin;
    if (origin !== undefined && origin !== `http://${expectHost}`) return { ok: false };
    if (url.searchParams.get("token") === token) return { ok: true, setCookie: true };
    if (req.headers["x-velk-token"] === token) return { ok: true };
    const cookie = (req.headers.cookie ?? "").split(/;\s*/).find((c) => c.startsWith("velk_token="));
    if (cookie && cookie.slice("velk_token=".length) === token) return { ok: true };
    return { ok: false };
  }

  function serveAsset(res, pathname, extraHeaders) {
    let rel = pathname.replace(/^\/+/, "").replace(/\/+$/, "");
    if (rel === "") rel = "index.html";
    let file = path.join(dist, rel);
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, "index.html");
    if (!fs.existsSync(file)) {
      res.writeHead(503, { "Content-Type": "text/plain", "Content-Security-Policy": CSP, ...extraHeaders });
      res.end("front end not built");
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream", "Content-Security-Policy": CSP, ...extraHeaders });
    res.end(fs.readFileSync(file));
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const auth = authorized(req, url);
    if (!auth.ok) {
      res.writeHead(403, { "Content-Type": "text/plain", "Content-Security-Policy": CSP });
      res.end("forbidden");
      return;
    }
    const extra = auth.setCookie ? { "Set-Cookie": `velk_token=${token}; HttpOnly; SameSite=Strict; Path=/` } : {};
    if (req.method === "POST" && url.pathname.startsWith("/invoke/")) {
      const name = decodeURIComponent(url.pathname.slice("/invoke/".length));
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const send = (status, value) => {
          res.writeHead(status, { "Content-Type": "application/json", ...extra });
          res.end(JSON.stringify(value));
        };
        let args;
        try {
          args = body ? JSON.parse(body) : {};
        } catch {
          return send(422, { error: "invalid JSON arguments" });
        }
        const fn = commands[name];
        if (!fn) return send(422, { error: BUILT.has(name) || /^[a-z_]+$/.test(name) ? `Command ${name} is not available yet` : `Command ${name} not found` });
        try {
          send(200, fn(args ?? {}) ?? null);
        } catch (err) {
          send(422, { error: err.message });
        }
      });
      return;
    }
    if (req.method === "POST" && url.pathname === "/quit") {
      res.writeHead(200, extra);
      res.end();
      setTimeout(() => onQuit(), 10);
      return;
    }
    if (req.method === "GET" && url.pathname === "/events") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive", ...extra });
      res.write(": ping\n\n");
      clients.add(res);
      req.on("close", () => clients.delete(res));
      return;
    }
    serveAsset(res, url.pathname, extra);
  });

  return new Promise((resolve) => {
    server.listen(port, "127.0.0.1", () => {
      const { port: p } = server.address();
      const url = `http://127.0.0.1:${p}/?token=${token}`;
      resolve({
        url,
        token,
        port: p,
        settings,
        emit,
        onQuit: (fn) => (onQuit = fn),
        close: () =>
          new Promise((r) => {
            timers.forEach(clearTimeout);
            for (const c of clients) c.end();
            server.close(() => r());
          }),
      });
    });
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const arg = (name) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
  };
  const core = await startMockCore({
    port: Number(arg("--port") ?? 0),
    dist: arg("--dist") ? path.resolve(arg("--dist")) : undefined,
    stateFile: arg("--state") ? path.resolve(arg("--state")) : null,
  });
  core.onQuit(() => core.close().then(() => process.exit(0)));
  const logFile = arg("--log");
  if (logFile) {
    // Like the program: the address goes to the log, which is appended to across runs.
    fs.mkdirSync(path.dirname(logFile), { recursive: true });
    fs.appendFileSync(logFile, `[VELK][APP] page ${core.url}\n`);
  } else {
    console.log(`[VELK] page: ${core.url}`);
  }
}
