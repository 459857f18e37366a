import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BridgeError,
  CommandError,
  CommandUnavailableError,
  adoptTokenFromLocation,
  bridgeConfig,
  configureBridge,
  invoke,
  isOnline,
  onConnectionChange,
  quitApp,
  setOnline,
} from "./bridge";

interface Seen {
  url: string;
  init: RequestInit;
}

function fakeFetch(respond: (url: string) => Response | Promise<Response>) {
  const seen: Seen[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    seen.push({ url, init: init ?? {} });
    return respond(url);
  });
  configureBridge({ fetch });
  return seen;
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

beforeEach(() => {
  configureBridge({ baseUrl: "http://127.0.0.1:4242", token: null });
  setOnline(true);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("invoke: request shape", () => {
  it("posts one JSON object to /invoke/<name>, with the token header only when the page has one", async () => {
    const seen = fakeFetch(() => json(200, { language: "de" }));
    await invoke("get_settings");
    configureBridge({ token: "ab".repeat(32) });
    await invoke("set_language", { language: "fr" });

    expect(seen[0].url).toBe("http://127.0.0.1:4242/invoke/get_settings");
    expect(seen[0].init.method).toBe("POST");
    expect(seen[0].init.body).toBe("{}");
    const h0 = seen[0].init.headers as Record<string, string>;
    expect(h0["Content-Type"]).toBe("application/json");
    expect(h0["X-Velk-Token"]).toBeUndefined();

    expect(JSON.parse(String(seen[1].init.body))).toEqual({ language: "fr" });
    expect((seen[1].init.headers as Record<string, string>)["X-Velk-Token"]).toBe("ab".repeat(32));
  });

  it("answers the parsed result, and null for an empty 200 body", async () => {
    fakeFetch((url) => (url.endsWith("save_chat") ? new Response("", { status: 200 }) : json(200, { name: "VELK", version: "1.2.10" })));
    await expect(invoke("get_app_info")).resolves.toEqual({ name: "VELK", version: "1.2.10" });
    await expect(invoke("save_chat", { chat: { id: "a" } })).resolves.toBeNull();
  });

  it("refuses a 200 answer that is not JSON as a protocol error", async () => {
    fakeFetch(() => new Response("<html>", { status: 200 }));
    const err = await invoke("get_settings").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as BridgeError).kind).toBe("protocol");
  });
});

describe("invoke: failures", () => {
  const cases: { name: string; status: number; body: string; type: unknown; code?: string; kind?: string }[] = [
    { name: "a command's own error code", status: 422, body: JSON.stringify({ error: "agent_busy" }), type: CommandError, code: "agent_busy" },
    { name: "a command without a body yet", status: 422, body: JSON.stringify({ error: "Command mesh_status is not available yet" }), type: CommandUnavailableError, code: "Command mesh_status is not available yet" },
    { name: "a name the core does not know", status: 422, body: JSON.stringify({ error: "Command foo not found" }), type: CommandUnavailableError },
    { name: "a plain-text failure", status: 422, body: "invalid chat id", type: CommandError, code: "invalid chat id" },
    { name: "a refused request", status: 403, body: "forbidden", type: BridgeError, kind: "forbidden" },
    { name: "a server error", status: 500, body: "", type: BridgeError, kind: "http" },
  ];
  for (const c of cases) {
    it(`maps ${c.name}`, async () => {
      fakeFetch(() => new Response(c.body, { status: c.status }));
      const err = await invoke("x_cmd").catch((e: unknown) => e);
      expect(err).toBeInstanceOf(c.type);
      if (c.type === CommandError) expect(err).not.toBeInstanceOf(CommandUnavailableError);
      if (c.code) expect((err as CommandError).code).toBe(c.code);
      if (c.kind) expect((err as BridgeError).kind).toBe(c.kind);
    });
  }

  it("reports a network failure, and the connection state follows the requests", async () => {
    const changes: boolean[] = [];
    const off = onConnectionChange((o) => changes.push(o));
    let up = false;
    fakeFetch(() => {
      if (!up) throw new TypeError("Failed to fetch");
      return json(200, {});
    });
    const err = await invoke("get_settings").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect((err as BridgeError).kind).toBe("network");
    expect(isOnline()).toBe(false);
    up = true;
    await invoke("get_settings");
    expect(isOnline()).toBe(true);
    expect(changes).toEqual([false, true]);
    off();
  });
});

describe("quit and token", () => {
  it("quits with an empty POST /quit and reports a refusal", async () => {
    const seen = fakeFetch((url) => new Response("", { status: url.endsWith("/quit") ? 200 : 500 }));
    await quitApp();
    expect(seen[0].url).toBe("http://127.0.0.1:4242/quit");
    expect(seen[0].init.method).toBe("POST");
    expect(seen[0].init.body).toBeUndefined();
    fakeFetch(() => new Response("", { status: 403 }));
    await expect(quitApp()).rejects.toBeInstanceOf(BridgeError);
  });

  it("takes the token from the address and removes it from the address bar", () => {
    const replaced: string[] = [];
    const hist = { state: null, replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) } as unknown as History;
    const loc = { search: "?token=" + "c".repeat(64) + "&view=x", pathname: "/", hash: "#a" } as Location;
    expect(adoptTokenFromLocation(loc, hist)).toBe("c".repeat(64));
    expect(bridgeConfig().token).toBe("c".repeat(64));
    expect(replaced).toEqual(["/?view=x#a"]);

    configureBridge({ token: null });
    expect(adoptTokenFromLocation({ search: "", pathname: "/", hash: "" } as Location, hist)).toBeNull();
    expect(bridgeConfig().token).toBeNull();
  });
});
