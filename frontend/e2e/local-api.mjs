#!/usr/bin/env node
// End to end: the official OpenAI client library does a tool round trip through the local API of
// the real program (../build/velk-testing, headless), whose paid route goes to a stub of Anthropic's
// messages interface on loopback. The stub checks that the conversation reached it in Anthropic's
// own tool form: the call as a "tool_use" block with the call's id and JSON arguments, the
// client's result as a "tool_result" block under the same id. Skips only when the program has
// not been built.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import OpenAI from "openai";
import { stepper, toolRoundTrip } from "./openai-steps.mjs";
import { invokeDirect, makeHome, startProgram } from "./program.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const velk = process.env.VELK_BINARY ?? path.resolve(here, "..", "..", "build", "velk-testing");
if (!fs.existsSync(velk)) {
  console.log(`local-api: SKIPPED — ${velk} does not exist; build the program first (make build).`);
  process.exit(0);
}

const ARGS = { city: "Paris", unit: "celsius" };
const RESULT = "18 degrees and sunny";
const ANSWER = "It is 18 degrees and sunny in Paris.";

// Anthropic's messages interface: the first request gets a tool call, the next the answer (as
// server-sent events when asked to stream). It records every request body.
function startStubAnthropic() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/v1/messages") {
        res.statusCode = 404;
        res.end();
        return;
      }
      const parsed = JSON.parse(body);
      requests.push({ headers: req.headers, body: parsed });
      const usage = { input_tokens: 12, output_tokens: 6 };
      if (requests.length === 1) {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({
          type: "message",
          role: "assistant",
          content: [{ type: "tool_use", id: "toolu_e2e", name: "get_weather", input: ARGS }],
          stop_reason: "tool_use",
          usage,
        }));
        return;
      }
      const events = [
        { type: "message_start", message: { usage: { input_tokens: 30 } } },
        { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
        { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: ANSWER.slice(0, 10) } },
        { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: ANSWER.slice(10) } },
        { type: "content_block_stop", index: 0 },
        { type: "message_delta", usage: { output_tokens: 9 } },
        { type: "message_stop" },
      ];
      if (parsed.stream) {
        res.setHeader("Content-Type", "text/event-stream");
        for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
        res.end();
      } else {
        res.setHeader("Content-Type", "application/json");
        res.end(JSON.stringify({ type: "message", content: [{ type: "text", text: ANSWER }], usage }));
      }
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const step = stepper("local-api");
const home = makeHome();
let program = null;
let anthropic = null;

try {
  anthropic = await startStubAnthropic();
  const apiPort = await freePort();
  const closed = "http://127.0.0.1:9";
  program = await startProgram({
    command: velk,
    args: ["--headless"],
    home,
    env: {
      VELK_LOCAL_API_PORT: String(apiPort),
      VELK_ENDPOINT_ANTHROPIC: anthropic.url,
      VELK_ENDPOINT_OPENROUTER: closed,
      ...Object.fromEntries(["OPENAI", "GEMINI", "CEREBRAS", "MISTRAL", "GITHUB", "XAI", "OLLAMA"].map((p) => [`VELK_ENDPOINT_${p}`, closed])),
    },
  });

  let client;
  await step("the local API is switched on with the paid route through Anthropic", async () => {
    const patch = {
      local_api: true,
      routing_mode: "paid",
      paid_enabled: true,
      paid_provider: "anthropic",
      paid_model: "anthropic/claude-sonnet-4-5",
      pricey_usd_per_m: 1000,
      local_enabled: false,
      api_keys: { anthropic: "sk-ant-e2e" },
    };
    const set = await invokeDirect(program, "set_settings", { patch });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    const token = await invokeDirect(program, "get_local_api_token");
    assert.equal(token.status, 200, JSON.stringify(token.body));
    client = new OpenAI({ baseURL: `http://127.0.0.1:${apiPort}/v1`, apiKey: token.body, maxRetries: 0, timeout: 20000 });
    // The local API starts with the background tasks: wait until it answers.
    const deadline = Date.now() + 30000;
    for (;;) {
      try {
        await client.models.list();
        break;
      } catch (err) {
        if (Date.now() > deadline) throw err;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });

  let call;
  await step("a tool round trip of the OpenAI client", async () => {
    call = await toolRoundTrip(client, { question: "Weather in Paris?", args: ARGS, result: RESULT, answer: ANSWER, stream: true });
  });

  await step("Anthropic received the tools and the round trip in its own form", async () => {
    assert.equal(anthropic.requests.length, 2);
    const [first, second] = anthropic.requests;
    assert.equal(first.headers["x-api-key"], "sk-ant-e2e", "VELK's key, not the local token");
    assert.equal(first.body.model, "claude-sonnet-4-5");
    assert.equal(first.body.tools?.[0]?.name, "get_weather");
    assert.deepEqual(first.body.tools[0].input_schema.required, ["city"]);
    assert.equal(second.body.stream, true);
    const messages = second.body.messages;
    assert.equal(messages.length, 3, JSON.stringify(messages));
    assert.equal(messages[1].role, "assistant");
    const use = messages[1].content.find((b) => b.type === "tool_use");
    assert.ok(use, JSON.stringify(messages[1]));
    assert.equal(use.id, call.id, "the call's id as the client got it");
    assert.equal(use.name, "get_weather");
    assert.deepEqual(use.input, ARGS, "the call's JSON arguments, whole");
    assert.equal(messages[2].role, "user");
    const result = messages[2].content.find((b) => b.type === "tool_result");
    assert.ok(result, JSON.stringify(messages[2]));
    assert.equal(result.tool_use_id, call.id);
    assert.equal(result.content, RESULT);
    assert.ok(!JSON.stringify(second.body).includes("Observation:"), "no text form");
  });

  await step("the program quits", async () => {
    const res = await fetch(`${program.origin}/quit`, { method: "POST", headers: { "X-Velk-Token": program.token }, body: "" });
    assert.equal(res.status, 200);
    const status = await program.waitExit(20000);
    assert.equal(status.code, 0, JSON.stringify(status));
  });
  console.log("local-api: all steps passed");
} catch (err) {
  console.log("local-api: FAILED");
  console.error(err instanceof Error ? err.stack : err);
  if (program) console.error("--- program output ---\n" + program.output().slice(-6000));
  process.exitCode = 1;
} finally {
  program?.kill();
  anthropic?.server.close();
  fs.rmSync(home, { recursive: true, force: true });
}
