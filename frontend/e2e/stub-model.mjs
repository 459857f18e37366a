// A scripted local model server on loopback: each chat request gets the next reply (the last one
// repeats); the server's other questions (version, model list) get empty answers, and a question
// about the model (/api/show) names the given capabilities when there are any.
import http from "node:http";

export function startStubModel(replies, { capabilities = null } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/api/chat") {
        res.setHeader("Content-Type", "application/json");
        if (req.url === "/api/show" && capabilities) res.end(JSON.stringify({ capabilities, details: { family: "stub" } }));
        else res.end(req.url === "/api/version" ? JSON.stringify({ version: "0.0.0" }) : JSON.stringify({ models: [] }));
        return;
      }
      requests.push({ path: req.url, body });
      const content = replies[Math.min(requests.length - 1, replies.length - 1)];
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ model: "stub-model", message: { role: "assistant", content }, done: true }));
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` })));
}
