// Helpers of the scripts whose checks each run on their own: a failed check is told and counted,
// and the ones after it still run, so one failure does not hide the others' outcome.
import assert from "node:assert/strict";
import { invokeDirect } from "./program.mjs";

/** `step(name, fn)` runs one check under `label`; `needed` ones end the script when they fail. */
export function checkList(label) {
  const failed = [];
  async function step(name, fn, { needed = false } = {}) {
    process.stdout.write(`${label}: ${name} … `);
    try {
      await fn();
      console.log("ok");
    } catch (err) {
      console.log("FAILED");
      if (needed) throw err;
      console.error(err instanceof Error ? err.message : err);
      failed.push(name);
    }
  }
  return { step, failed };
}

/** A command through the bridge that must succeed; its answer. */
export async function expectOk(program, name, args) {
  const r = await invokeDirect(program, name, args);
  assert.equal(r.status, 200, `${name}: ${JSON.stringify(r.body)}`);
  return r.body;
}

/** Two frames after the event: whatever React renders for it is on the page by then. */
export const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Polls `probe` until it gives a truthy value (the event itself, not a fixed time); fails after
 * `ms` with `what`, a text or a function giving one. */
export async function until(probe, what, ms = 90000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${typeof what === "function" ? what() : what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
