// Runs every end-to-end script against the real program, a few side by side: each script starts
// its own program in a home of its own, on ports of the system's choosing, with its own browser
// profile, so they share nothing but the machine. Each script's output is shown whole when it
// ends, with its time; the run fails if any script fails, and says which.
//   node e2e/all.mjs                 every script (VELK_E2E_JOBS at a time, else half the cores, 2 to 4)
//   node e2e/all.mjs walk truth      only these
import { spawn } from "node:child_process";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

// The longest first, so the short ones fill in beside them.
const SCRIPTS = ["walk", "settings", "run", "desktop", "models", "local-api", "truth", "offline-paid", "local-api-state", "tasks-away", "terminal-size", "git-refused", "keeps", "code-answers", "code-steps-language", "talk-picture", "chat-picture", "costs", "panel-head", "heartbeat-wait", "memory-step", "damaged", "drafts-quit", "code-size", "han-glyphs"];

export function jobCount(env = process.env, cores = os.availableParallelism()) {
  const asked = Number.parseInt(env.VELK_E2E_JOBS ?? "", 10);
  if (Number.isInteger(asked) && asked >= 1) return asked;
  return Math.max(2, Math.min(4, Math.floor(cores / 2)));
}

function runScript(name) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(process.execPath, [path.join(here, `${name}.mjs`)], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    child.on("close", (code, signal) => {
      const seconds = Math.round((Date.now() - started) / 1000);
      resolve({ name, ok: code === 0, how: signal ? `signal ${signal}` : `exit ${code}`, seconds, out });
    });
  });
}

async function main() {
  const asked = process.argv.slice(2);
  const unknown = asked.filter((n) => !SCRIPTS.includes(n));
  if (unknown.length) {
    console.error(`e2e: no such script: ${unknown.join(", ")} (there are: ${SCRIPTS.join(", ")})`);
    process.exit(2);
  }
  const queue = asked.length ? [...asked] : [...SCRIPTS];
  const jobs = jobCount();
  console.log(`e2e: ${queue.length} scripts, ${jobs} at a time`);
  const results = [];
  const worker = async () => {
    for (let name = queue.shift(); name; name = queue.shift()) {
      const r = await runScript(name);
      process.stdout.write(`\n===== e2e ${name}: ${r.ok ? "passed" : `FAILED (${r.how})`} in ${r.seconds} s\n${r.out}`);
      results.push(r);
    }
  };
  await Promise.all(Array.from({ length: jobs }, worker));
  const failed = results.filter((r) => !r.ok);
  console.log(`\ne2e: ${results.length - failed.length} of ${results.length} scripts passed` +
    (failed.length ? `; failed: ${failed.map((r) => r.name).join(", ")}` : ""));
  process.exitCode = failed.length ? 1 : 0;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
