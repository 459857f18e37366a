// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../../api/bridge";
import { I18nContext, makeI18n } from "../../../i18n";
import { progressPercent, toggled, ToolsetsPanel, type ToolsStatus } from "./ToolsetsPanel";

const sets = [
  { id: "web", size_mb: 260, recommended: false, packages: ["apache2"], zorv: false },
  { id: "node", size_mb: 230, recommended: true, packages: ["nodejs"], zorv: false },
  { id: "python", size_mb: 420, recommended: true, packages: ["python3-dev"], zorv: false },
  { id: "zorv-pdf", size_mb: 107, recommended: false, packages: ["zorv-pdf"], zorv: true },
];

function status(over: Partial<ToolsStatus> = {}): ToolsStatus {
  return {
    busy: false,
    sandbox_ready: true,
    current: null,
    progress: null,
    detail: "",
    items: ["web", "node", "python", "zorv-pdf", "zorvo-launcher"].map((id) => ({ id, state: "missing" as const, error: "" })),
    ...over,
  };
}

let calls: { name: string; args: Record<string, unknown> }[];
let answers: Record<string, unknown>;

beforeEach(() => {
  calls = [];
  answers = { get_toolsets: sets, get_tools_status: status(), set_sandbox_tools: { sandbox_tools: ["python", "node"] } };
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      calls.push({ name, args: JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown> });
      return new Response(JSON.stringify(answers[name] ?? null), { status: 200 });
    },
  });
});

afterEach(() => cleanup());

function renderPanel(selected: string[] = ["python"], zorvVisible = true) {
  return render(
    <I18nContext.Provider value={makeI18n("en")}>
      <ToolsetsPanel settings={{ sandbox_tools: selected, zorv_visible: zorvVisible }} pollMs={20} />
    </I18nContext.Provider>,
  );
}

describe("the tool sets panel", () => {
  // The setting zorv_visible: off, the Zorvo creative programs are not offered; one that is chosen
  // or in the sandbox still shows, so it can be removed.
  it.each([
    [true, [], "missing", true],
    [false, [], "missing", false],
    [false, ["zorv-pdf"], "missing", true],
    [false, [], "installed", true],
  ])("zorv_visible %s, chosen %j, %s in the sandbox: Zorvo PDF offered %s", async (visible, chosen, state, offered) => {
    answers.get_tools_status = status({ items: [{ id: "zorv-pdf", state: state as "missing" | "installed", error: "" }] });
    renderPanel(["python", ...chosen], visible);
    await screen.findByTestId("toolset-python");
    await waitFor(() => expect(calls.some((c) => c.name === "get_tools_status")).toBe(true));
    await waitFor(() => expect(!!screen.queryByTestId("toolset-zorv-pdf")).toBe(offered));
    expect(screen.getByTestId("toolset-web")).toBeTruthy();
  });

  it("lists the sets with the selection and installs a new selection", async () => {
    renderPanel();
    const python = (await screen.findByTestId("toolset-python")) as HTMLInputElement;
    expect(python.checked).toBe(true);
    expect((screen.getByTestId("toolset-node") as HTMLInputElement).checked).toBe(false);
    expect(screen.getByText("Zorvo PDF")).toBeTruthy();
    expect(screen.getAllByText("Recommended")).toHaveLength(2);
    const apply = screen.getByTestId("toolsets-apply") as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    fireEvent.click(screen.getByTestId("toolset-node"));
    expect(apply.disabled).toBe(false);
    await act(async () => {
      fireEvent.click(apply);
    });
    expect(calls.find((c) => c.name === "set_sandbox_tools")?.args).toEqual({ tools: ["python", "node"] });
  });

  it("shows the queue, the progress and a failed set's error", async () => {
    answers.get_tools_status = status({
      busy: true,
      current: "node",
      progress: 0.725,
      detail: "Installing nodejs",
      items: [
        { id: "web", state: "failed", error: "--- /var/log/velk-tools.log ---\nE: Unable to locate package apache2" },
        { id: "node", state: "installing", error: "" },
        { id: "python", state: "queued", error: "" },
        { id: "zorv-pdf", state: "installed", error: "" },
      ],
    });
    renderPanel();
    const progress = await screen.findByTestId("toolsets-progress");
    expect(progress.textContent).toContain("Working on Node.js");
    expect(progress.textContent).toContain("72.5%");
    expect(progress.textContent).toContain("Installing nodejs");
    expect((progress.querySelector("progress") as HTMLProgressElement).value).toBeCloseTo(72.5);
    expect((await screen.findByTestId("toolset-state-node")).textContent).toBe("Installing");
    expect(screen.getByTestId("toolset-state-python").textContent).toBe("Queued");
    expect(screen.getByTestId("toolset-state-web").textContent).toBe("Failed");
    expect(screen.getByTestId("toolset-error-web").textContent).toContain("E: Unable to locate package apache2");
    expect(screen.getByTestId("toolset-state-zorv-pdf").textContent).toBe("Installed");

    // The panel reads the status again: the run ends.
    answers.get_tools_status = status({ items: [{ id: "node", state: "installed", error: "" }] });
    await waitFor(() => expect(screen.queryByTestId("toolsets-progress")).toBeNull());
    expect(screen.getByTestId("toolset-state-node").textContent).toBe("Installed");
  });

  it("says when the sandbox is not set up", async () => {
    answers.get_tools_status = status({ sandbox_ready: false });
    renderPanel([]);
    expect((await screen.findByTestId("toolsets-not-ready")).textContent).toContain("not set up yet");
  });
});

describe("tool set helpers", () => {
  it("computes the bar and the selection", () => {
    expect(progressPercent(null)).toBeNull();
    expect(progressPercent(status({ progress: 0.09 }))).toBe(9);
    expect(progressPercent(status({ progress: 2 }))).toBe(100);
    expect(toggled(["a", "b"], "a", true)).toEqual(["b", "a"]);
    expect(toggled(["a", "b"], "a", false)).toEqual(["b"]);
    expect(toggled(["a"], "c", true)).toEqual(["a", "c"]);
  });
});
