// Starts the program headless in a throw-away home and finds the page address it announces.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

const ADDRESS = /http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z]+)/;

export function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velk-e2e-home-"));
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.mkdirSync(path.join(home, "run"), { recursive: true, mode: 0o700 });
  return home;
}

export function programEnv(home, { sandbox = false, extra = {} } = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_RUNTIME_DIR: path.join(home, "run"),
    // Nothing in this test may reach the maker's cloud; the sandbox (the host's folders bound
    // read-only, nothing downloaded) only where a run asks for it.
    VELK_CLOUD_URL: "http://127.0.0.1:9",
    VELK_ENDPOINT_CLOUD: "http://127.0.0.1:9",
    // Nor the update server.
    VELK_ENDPOINT_UPDATES: "http://127.0.0.1:9",
    // Nor the model library site or the local model server's release downloads.
    VELK_ENDPOINT_OLLAMA_LIBRARY: "http://127.0.0.1:9",
    VELK_ENDPOINT_OLLAMA_DOWNLOAD: "http://127.0.0.1:9",
    // The local API on a port of the system's choosing, never the fixed one.
    VELK_LOCAL_API_PORT: process.env.VELK_LOCAL_API_PORT ?? "0",
    VELK_ENDPOINT_OPENROUTER: process.env.VELK_ENDPOINT_OPENROUTER ?? "http://127.0.0.1:9",
  };
  Object.assign(env, extra);
  if (!sandbox) env.VELK_TEST_NO_SANDBOX = "1";
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

/**
 * Runs `command args…` with the e2e environment (plus `env`) and resolves once the page address
 * shows up on standard output, standard error or in <home>/.velk/logs/velk.log.
 */
export async function startProgram({ command, args, home, sandbox = false, env = {}, timeoutMs = 30000 }) {
  const logFile = path.join(home, ".velk", "logs", "velk.log");
  // The log is appended to across runs: only what this run writes counts.
  const logStart = fileSize(logFile);
  const child = spawn(command, args, { env: programEnv(home, { sandbox, extra: env }), stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let exited = null;
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  const exitPromise = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    });
  });
  const readLog = () => {
    try {
      const all = fs.readFileSync(logFile);
      return (all.length >= logStart ? all.subarray(logStart) : all).toString("utf8");
    } catch {
      return "";
    }
  };

  const deadline = Date.now() + timeoutMs;
  let match = null;
  while (!match) {
    match = ADDRESS.exec(out) ?? ADDRESS.exec(readLog());
    if (match) break;
    if (exited) throw new Error(`the program ended before announcing its page (${JSON.stringify(exited)}):\n${out}\n${readLog()}`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`no page address within ${timeoutMs} ms:\n${out}\n${readLog()}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const port = Number(match[1]);
  return {
    pid: child.pid,
    /** What the program wrote to its own standard output and standard error (not the log file). */
    console: () => out,
    url: match[0],
    origin: `http://127.0.0.1:${port}`,
    token: match[2],
    output: () => out + "\n--- velk.log ---\n" + readLog(),
    exited: () => exited,
    /** Resolves with the exit status, or rejects when the program has not ended in time. */
    waitExit: (ms = 20000) =>
      Promise.race([exitPromise, new Promise((_, reject) => setTimeout(() => reject(new Error(`the program did not end within ${ms} ms`)), ms))]),
    kill: () => {
      if (!exited) child.kill("SIGKILL");
    },
  };
}

/** Calls a command the way a non-browser client does: with the X-Velk-Token header. */
export async function invokeDirect(program, name, args = {}) {
  const res = await fetch(`${program.origin}/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Velk-Token": program.token },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

/** Ends the program the way the window's Quit does, and waits until it has exited. */
export async function quitProgram(program, timeoutMs = 30000) {
  await fetch(`${program.origin}/quit`, { method: "POST", headers: { "X-Velk-Token": program.token } });
  await program.waitExit(timeoutMs);
}

/** Ends the program if it still runs and waits until it has, so that its home can go next. */
export async function endProgram(program) {
  if (!program || program.exited()) return;
  program.kill();
  await program.waitExit().catch(() => undefined);
}

/** Says why a run failed, with the end of the program's output, and marks the run as failed. */
export function reportFailure(err, program, tail = 4000) {
  console.log("FAILED");
  console.error(err instanceof Error ? err.stack : err);
  if (program) console.error("--- program output ---\n" + program.output().slice(-tail));
  process.exitCode = 1;
}
