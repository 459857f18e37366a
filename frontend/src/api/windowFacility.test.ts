import { beforeEach, describe, expect, it, vi } from "vitest";
import { configureBridge, setOnline } from "./bridge";
import { closeWindow } from "./windowFacility";

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

beforeEach(() => {
  configureBridge({ baseUrl: "http://127.0.0.1:4242", token: null });
  setOnline(true);
});

describe("closeWindow", () => {
  it("asks the shell to close the main window and reports whether there was one", async () => {
    const urls: string[] = [];
    const bodies: unknown[] = [];
    let answer = json(200, null);
    configureBridge({
      fetch: vi.fn(async (url: string, init?: RequestInit) => {
        urls.push(url);
        bodies.push(JSON.parse(String(init?.body)));
        return answer;
      }),
    });
    expect(await closeWindow()).toBe(true);
    answer = json(422, { error: "no_window" });
    expect(await closeWindow()).toBe(false);
    expect(urls.map(decodeURIComponent)).toEqual([
      "http://127.0.0.1:4242/invoke/plugin:window|close",
      "http://127.0.0.1:4242/invoke/plugin:window|close",
    ]);
    expect(bodies[0]).toEqual({ label: "main" });
  });
});
