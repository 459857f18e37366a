#!/usr/bin/env node
// The official OpenAI client library against VELK's local API: models, a plain completion, a
// streamed one, a tool call and its answer, a streamed tool call, and a wrong token. The program
// and the model stub are started by the caller (src/proxy/local_api_process_test.cpp), which
// scripts the stub's answers in this order and checks what the stub was sent.
//   LOCAL_API_BASE        http://127.0.0.1:<port>/v1
//   LOCAL_API_TOKEN_FILE  the program's local-api.token
// Prints one line "openai-client: <step> ok" per step; any failure ends with a non-zero exit.
import assert from "node:assert/strict";
import fs from "node:fs";
import OpenAI from "openai";
import { stepper, toolRoundTrip, weatherTool } from "./openai-steps.mjs";

const baseURL = process.env.LOCAL_API_BASE;
const token = fs.readFileSync(process.env.LOCAL_API_TOKEN_FILE, "utf8").trim();
const client = new OpenAI({ baseURL, apiKey: token, maxRetries: 0, timeout: 20000 });

const step = stepper("openai-client");

await step("models", async () => {
  const page = await client.models.list();
  const ids = page.data.map((m) => m.id);
  assert.deepEqual(ids, ["qwen/qwen3-coder:free"]);
  assert.equal(page.data[0].object, "model");
});

await step("plain completion", async () => {
  const done = await client.chat.completions.create({
    model: "any-model",
    messages: [{ role: "user", content: "Say hello" }],
  });
  assert.equal(done.object, "chat.completion");
  assert.match(done.id, /^velk-[0-9a-f]{8}$/);
  assert.equal(done.choices[0].message.content, "Hello from VELK");
  assert.equal(done.choices[0].finish_reason, "stop");
  assert.equal(done.model, "openai/gpt-4.1");
});

await step("streamed completion", async () => {
  const stream = await client.chat.completions.create({
    messages: [{ role: "user", content: "Count to three" }],
    stream: true,
  });
  let text = "";
  let finish = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    text += chunk.choices[0]?.delta?.content ?? "";
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(text, "one, two, three");
  assert.equal(finish, "stop");
  // The role, the text (the provider's pieces may arrive, and so go out, together) and the finish.
  assert.ok(chunks >= 3, `${chunks} chunks`);
});

await step("tool call and its answer", async () => {
  await toolRoundTrip(client, {
    question: "Weather in Paris?",
    args: { city: "Paris" },
    result: "18 degrees and sunny",
    answer: "It is 18 degrees and sunny in Paris.",
  });
});

await step("streamed tool call", async () => {
  const stream = await client.chat.completions.create({
    messages: [{ role: "user", content: "Weather in Rome?" }],
    tools: [weatherTool],
    stream: true,
  });
  let name = "";
  let args = "";
  let finish = null;
  for await (const chunk of stream) {
    for (const c of chunk.choices[0]?.delta?.tool_calls ?? []) {
      name += c.function?.name ?? "";
      args += c.function?.arguments ?? "";
    }
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.equal(name, "get_weather");
  assert.deepEqual(JSON.parse(args), { city: "Rome" });
  assert.equal(finish, "tool_calls");
});

await step("wrong token", async () => {
  const wrong = new OpenAI({ baseURL, apiKey: "0".repeat(64), maxRetries: 0 });
  await assert.rejects(wrong.models.list(), (err) => err instanceof OpenAI.AuthenticationError && err.status === 401);
});

console.log("openai-client: all steps passed");
