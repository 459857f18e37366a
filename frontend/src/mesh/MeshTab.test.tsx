// @vitest-environment jsdom
// The Poolnet place: the node and its switches, the host's offer state with its reasons, the
// credit earned and spent, the buyer's prices, and leaving.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { SettingsProvider } from "../state/settings";
import { fakeCore, type Answers } from "../settings/testCore";
import MeshTab, { type MeshStatus } from "./MeshTab";

const NODE = "ab".repeat(32);

function status(host: Partial<MeshStatus["host"]> = {}, extra: Partial<MeshStatus> = {}): MeshStatus {
  return {
    host: {
      offering: false,
      reason: "",
      detail: "",
      models: [],
      chats: 0,
      answers: 0,
      earned: 0,
      pending_receipts: 0,
      download: "",
      download_pct: 0,
      ...host,
    },
    id: NODE,
    models: [],
    signed_in: true,
    spent: 0,
    tokens: null,
    ...extra,
  };
}

function show(answers: Answers, lang: LangCode = "en") {
  const calls = fakeCore({
    get_settings: () => [200, { mesh_use: false, mesh_offer: true }],
    get_language_info: () => [200, null],
    set_settings: (a) => [200, { mesh_use: false, mesh_offer: true, ...(a.patch as object) }],
    ...answers,
  });
  render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>
        <MeshTab />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  return calls;
}

describe("Poolnet place", () => {
  afterEach(cleanup);

  it("shows the node, the credit and the prices, and saves both switches", async () => {
    const calls = show({
      mesh_status: () => [
        200,
        status(
          { offering: true, models: ["qwen3:8b", "gemma3"], chats: 2, answers: 7, earned: 1_500_000, pending_receipts: 3 },
          { spent: 0.25, models: [{ id: "m1", name: "Model One", price_in: 10, price_out: 30, rate_eur: 1, providers: 4, free: 2, verified: 1 }] },
        ),
      ],
    });
    expect((await screen.findByTestId("mesh-node-id")).textContent).toBe(NODE);
    expect(screen.getByTestId("mesh-account").textContent).toBe("Signed in");
    expect(screen.getByTestId("mesh-offer-state").textContent).toBe("Offering: qwen3:8b, gemma3");
    expect(screen.getByTestId("mesh-earned").textContent).toBe("€1.50");
    expect(screen.getByTestId("mesh-spent").textContent).toBe("€0.25");
    expect(screen.getByTestId("mesh-host-counts").textContent).toContain("7");
    expect(screen.getByTestId("mesh-prices").textContent).toContain("Model One");

    const use = await screen.findByRole("checkbox", { name: "Use Poolnet for model answers" });
    const offer = screen.getByRole("checkbox", { name: "Offer my local models" });
    expect((use as HTMLInputElement).checked).toBe(false);
    expect((offer as HTMLInputElement).checked).toBe(true);
    fireEvent.click(use);
    await waitFor(() => expect(calls.find((c) => c.name === "set_settings")?.args).toEqual({ patch: { mesh_use: true } }));
    fireEvent.click(offer);
    await waitFor(() =>
      expect(calls.filter((c) => c.name === "set_settings").at(-1)?.args).toEqual({ patch: { mesh_offer: false } }),
    );
  });

  it.each([
    ["off", "", "en", "Not offering: sharing is switched off"],
    ["battery", "", "en", "Not offering: running on battery"],
    ["in_use", "", "de", "Kein Angebot: der Computer wird benutzt"],
    ["hot", "", "zh", "未提供：显卡温度过高"],
    ["", "", "en", "Not offering: not started yet"],
    ["no_route", "catalogue: http_503", "en", "Not offering: no_route (catalogue: http_503)"],
  ] as const)("names why the host does not offer (%s, %s)", async (reason, detail, lang, text) => {
    show({ mesh_status: () => [200, status({ reason, detail })] }, lang);
    expect((await screen.findByTestId("mesh-offer-state")).textContent).toBe(text);
  });

  it("shows a running download and the signed-out hint", async () => {
    show({ mesh_status: () => [200, status({ reason: "preparing", download: "qwen3:8b", download_pct: 40 }, { signed_in: false })] });
    expect((await screen.findByTestId("mesh-download")).textContent).toBe("Downloading qwen3:8b: 40 %");
    expect(screen.getByTestId("mesh-account").textContent).toBe("Sign in under VELK Cloud to use Poolnet.");
    expect(screen.queryByTestId("mesh-prices")).toBeNull();
  });

  it("leaves after switching sharing off, and says when leaving failed", async () => {
    let leaveAnswer: [number, unknown] = [200, null];
    const calls = show({ mesh_status: () => [200, status()], mesh_leave: () => leaveAnswer });
    fireEvent.click(await screen.findByRole("button", { name: "Leave Poolnet" }));
    expect((await screen.findByTestId("mesh-left")).textContent).toBe("Left Poolnet.");
    const order = calls.map((c) => c.name).filter((n) => n === "set_settings" || n === "mesh_leave");
    expect(order).toEqual(["set_settings", "mesh_leave"]);
    expect(calls.find((c) => c.name === "set_settings")?.args).toEqual({ patch: { mesh_offer: false } });

    leaveAnswer = [422, { error: "bridge down" }];
    fireEvent.click(screen.getByRole("button", { name: "Leave Poolnet" }));
    expect((await screen.findByTestId("mesh-problem")).textContent).toContain("bridge down");
  });
});
