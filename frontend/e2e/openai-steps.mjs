// Steps of the official OpenAI client library against VELK's local API, shared by the scripts
// that drive it (openai-client.mjs for the C++ process test, local-api.mjs in the e2e run).
import assert from "node:assert/strict";

export const weatherTool = {
  type: "function",
  function: {
    name: "get_weather",
    description: "The weather of a city",
    parameters: {
      type: "object",
      properties: { city: { type: "string" }, unit: { type: "string", enum: ["celsius", "fahrenheit"] } },
      required: ["city"],
    },
  },
};

/** Runs `fn` and prints "<prefix>: <name> ok" once it passed. */
export function stepper(prefix) {
  return async (name, fn) => {
    await fn();
    console.log(`${prefix}: ${name} ok`);
  };
}

/**
 * A tool round trip as every OpenAI client does it: the model asks for the tool, the client runs
 * it and sends the assistant's turn back with the tool's result. Returns the call the client got.
 */
export async function toolRoundTrip(client, { question, args, result, answer, stream = false }) {
  const messages = [{ role: "user", content: question }];
  const first = await client.chat.completions.create({ messages, tools: [weatherTool] });
  const call = first.choices[0].message.tool_calls?.[0];
  assert.equal(first.choices[0].finish_reason, "tool_calls");
  assert.equal(call?.type, "function");
  assert.equal(call.function.name, "get_weather");
  assert.deepEqual(JSON.parse(call.function.arguments), args);
  messages.push(first.choices[0].message);
  messages.push({ role: "tool", tool_call_id: call.id, content: result });
  if (stream) {
    const second = await client.chat.completions.create({ messages, tools: [weatherTool], stream: true });
    let text = "";
    for await (const chunk of second) text += chunk.choices[0]?.delta?.content ?? "";
    assert.equal(text, answer);
  } else {
    const second = await client.chat.completions.create({ messages, tools: [weatherTool] });
    assert.equal(second.choices[0].message.content, answer);
  }
  return call;
}
