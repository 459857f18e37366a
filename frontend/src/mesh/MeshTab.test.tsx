// @vitest-environment jsdom
// The Poolnet place: the node and its switches, the host's offer state with its reasons, the
// credit earned and spent, the buyer's prices, and leaving.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { SettingsProvider } from "../state/settings";
import { fakeCore, type Answers } from "../settings/testCore";
import MeshTab, { hoursValid, type MeshStatus } from "./MeshTab";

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

const SETTINGS = {
  mesh_use: false,
  mesh_offer: true,
  mesh_verified_only: true,
  mesh_ac_only: false,
  mesh_idle_only: true,
  mesh_max_temp: 83,
  mesh_slots: 2,
  mesh_hours: "22-7",
};

function show(answers: Answers, lang: LangCode = "en") {
  const calls = fakeCore({
    get_settings: () => [200, SETTINGS],
    get_language_info: () => [200, null],
    set_settings: (a) => [200, { ...SETTINGS, ...(a.patch as object) }],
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

  it("saves buying's and sharing's conditions under their own keys", async () => {
    const calls = show({ mesh_status: () => [200, status()] });
    const patches = () => calls.filter((c) => c.name === "set_settings").map((c) => c.args);
    // Buying only from verified hosts is a protected setting: it asks before it changes.
    const cases = [
      ["Buy only from verified hosts", true, { mesh_verified_only: false }, true],
      ["Share only on mains power", false, { mesh_ac_only: true }, false],
      ["Share only while the computer is idle", true, { mesh_idle_only: false }, false],
    ] as const;
    for (const [name, checked, patch, guarded] of cases) {
      const box = (await screen.findByRole("checkbox", { name })) as HTMLInputElement;
      expect(box.checked).toBe(checked);
      const before = patches().length;
      fireEvent.click(box);
      if (guarded) {
        const ask = await screen.findByRole("alertdialog");
        expect(ask.textContent).toContain("Buy only from verified hosts");
        expect(patches().length).toBe(before);
        fireEvent.click(within(ask).getByRole("button", { name: "Change" }));
      }
      await waitFor(() => expect(patches().at(-1)).toEqual({ patch }));
    }

    const temp = screen.getByTestId("mesh-max-temp") as HTMLSelectElement;
    expect(temp.value).toBe("83");
    expect([...temp.options].map((o) => o.textContent)).toEqual(["No limit", "75 °C", "80 °C", "83 °C", "87 °C"]);
    fireEvent.change(temp, { target: { value: "0" } });
    await waitFor(() => expect(patches().at(-1)).toEqual({ patch: { mesh_max_temp: 0 } }));

    const slots = screen.getByRole("spinbutton", { name: "Answers served at once" }) as HTMLInputElement;
    expect(slots.value).toBe("2");
    const saved = patches().length;
    for (const bad of ["9", "0", "2.5", ""]) {
      fireEvent.change(slots, { target: { value: bad } });
      fireEvent.blur(slots);
      expect(slots.value).toBe("2");
    }
    expect(patches().length).toBe(saved);
    fireEvent.change(slots, { target: { value: "8" } });
    fireEvent.keyDown(slots, { key: "Enter" });
    await waitFor(() => expect(patches().at(-1)).toEqual({ patch: { mesh_slots: 8 } }));

    const hours = screen.getByRole("textbox", { name: "Sharing hours" }) as HTMLInputElement;
    expect(hours.value).toBe("22-7");
    const before = patches().length;
    fireEvent.change(hours, { target: { value: "25-3" } });
    fireEvent.blur(hours);
    expect(hours.value).toBe("22-7");
    expect(patches().length).toBe(before);
    fireEvent.change(hours, { target: { value: " 8 - 18 " } });
    fireEvent.blur(hours);
    await waitFor(() => expect(patches().at(-1)).toEqual({ patch: { mesh_hours: "8-18" } }));
  });

  it.each([
    ["", true],
    ["22-7", true],
    [" 0 - 23 ", true],
    ["7-7", false],
    ["24-1", false],
    ["1-24", false],
    ["22", false],
    ["a-b", false],
    ["-3-4", false],
  ] as const)("takes %j as sharing hours: %s", (text, ok) => {
    expect(hoursValid(text)).toBe(ok);
  });

  it("lists the offered models and the recent purchases, newest first as the core sends them", async () => {
    const host = "cd".repeat(32);
    show({
      mesh_status: () => [
        200,
        status(
          { offering: true, models: ["qwen3:8b", "gemma3"] },
          {
            purchases: [
              { model: "qwen3:8b", host, cost: 0.0125, prompt: 120, answer: 40, at: 1_700_000_100 },
              { model: "gemma3", host: "ef".repeat(32), cost: 0.5, prompt: 7, answer: 3, at: 1_700_000_000 },
            ],
          },
        ),
      ],
    });
    const offered = await screen.findByTestId("mesh-offered");
    expect([...offered.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["qwen3:8b", "gemma3"]);
    const rows = [...screen.getByTestId("mesh-purchases").querySelectorAll("tbody tr")];
    expect(rows).toHaveLength(2);
    const cells = [...rows[0].querySelectorAll("td")];
    expect(cells[0].textContent).toBe(new Date(1_700_000_100_000).toLocaleString(makeI18n("en").locale));
    expect(cells.slice(1).map((c) => c.textContent)).toEqual(["qwen3:8b", "cdcdcdcdcdcd…", "120 / 40", "€0.0125"]);
    expect(cells[2].getAttribute("title")).toBe(host);
    expect(rows[1].textContent).toContain("gemma3");
    expect(screen.queryByTestId("mesh-purchases-none")).toBeNull();
  });

  it.each([
    ["en", "Nothing bought yet."],
    ["de", "Noch nichts gekauft."],
    ["zh", "尚未购买任何内容。"],
  ] as const)("says when nothing was bought yet (%s)", async (lang, text) => {
    show({ mesh_status: () => [200, status({}, { purchases: [] })] }, lang);
    expect((await screen.findByTestId("mesh-purchases-none")).textContent).toBe(text);
    expect(screen.queryByTestId("mesh-purchases")).toBeNull();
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
    expect((await screen.findByTestId("mesh-download")).textContent).toBe("Downloading qwen3:8b: 40%");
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
