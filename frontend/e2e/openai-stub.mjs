// OpenAI on loopback: the model list and chat completions, streamed or not, as OpenAI answers
// them (tokens reported, no cost). Each request it serves is kept to be checked: {path, auth, json},
// json null for a list read.
import http from "node:http";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * models: the ids the list names (null: no list, 404 as for any other path);
 * key: the only key the list accepts (null: any);
 * pieces(json): the answer's content pieces for a chat request, streamed with `pause` ms between them;
 * usage: the tokens each answer reports.
 */
export function startOpenAiStub({ models = null, key = null, pieces = () => ["OK."], pause = 0, usage = { prompt_tokens: 20, completion_tokens: 8, total_tokens: 28 } } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const auth = req.headers.authorization ?? "";
      res.setHeader("Content-Type", "application/json");
      if (models && req.method === "GET" && req.url.endsWith("/models")) {
        requests.push({ path: req.url, auth, json: null });
        if (key !== null && auth !== `Bearer ${key}`) {
          res.statusCode = 401;
          res.end(JSON.stringify({ error: { message: "Incorrect API key provided" } }));
          return;
        }
        const m = (id) => ({ id, object: "model", created: 1700000000, owned_by: "system" });
        res.end(JSON.stringify({ object: "list", data: models.map(m) }));
        return;
      }
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.statusCode = 404;
        res.end(JSON.stringify({ error: { message: "not here" } }));
        return;
      }
      const json = JSON.parse(body || "{}");
      requests.push({ path: req.url, auth, json });
      const parts = pieces(json);
      const model = json.model ?? "";
      if (!json.stream) {
        const message = { role: "assistant", content: parts.join("") };
        res.end(JSON.stringify({ id: "chatcmpl-e2e", object: "chat.completion", model, choices: [{ index: 0, message, finish_reason: "stop" }], usage }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      const frame = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
      for (let i = 0; i < parts.length; i++) {
        if (i > 0 && pause > 0) await sleep(pause);
        frame({ id: "chatcmpl-e2e", object: "chat.completion.chunk", model, choices: [{ index: 0, delta: { content: parts[i] }, finish_reason: null }] });
      }
      frame({ id: "chatcmpl-e2e", object: "chat.completion.chunk", model, choices: [{ index: 0, delta: {}, finish_reason: "stop" }] });
      frame({ id: "chatcmpl-e2e", object: "chat.completion.chunk", model, choices: [], usage });
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` })));
}
