// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { configureBridge } from "../api/bridge";
import { I18nContext, makeI18n } from "../i18n";
import { SandboxPanel } from "./SandboxPanel";
import { setupAction } from "./SetupControls";
import { SETUP_KEYS, SETUP_LANGS, setupCatalogue } from "./setupTexts";

const missing = {
  provisioned: false,
  distro: "VELK-Sandbox",
  workspace: "/home/velk/workspace",
  message: "Sandbox not installed.",
  state: "missing",
  os_name: "",
  target_os: "Linux Mint 22.3 Xfce",
  progress: null,
  detail: "",
  security: null,
};
const runtimeOk = { installed: true, missing: [], wsl_version: "bubblewrap 0.8.0" };

// A core whose status moves through the given answers, one per status request (the last repeats),
// and whose provisioning and move end when the test says so.
function fakeCore(statuses: unknown[], extra: Record<string, unknown> = {}) {
  const calls: string[] = [];
  let finish: (text: string) => void = () => {};
  const provisioned = new Promise<string>((resolve) => (finish = resolve));
  let answerMove: (r: Response) => void = () => {};
  const moved = new Promise<Response>((resolve) => (answerMove = resolve));
  let n = 0;
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url) => {
      const name = url.replace("/invoke/", "");
      calls.push(name);
      let body: unknown;
      if (name === "get_sandbox_status") body = statuses[Math.min(n++, statuses.length - 1)];
      else if (name === "provision_sandbox") body = await provisioned;
      else if (name === "sandbox_move_to_vm") return moved;
      else if (name in extra) body = extra[name];
      else if (name === "get_wsl_status") body = runtimeOk;
      else if (name === "sandbox_engine_info") body = { engine: "wsl", vm_possible: false, nvenc: false, guard: { state: "applied", detail: "", network: true } };
      else return new Response(JSON.stringify({ error: "sandbox not running" }), { status: 422 });
      return new Response(JSON.stringify(body), { status: 200 });
    },
  });
  return { calls, finish, answerMove };
}

function renderPanel() {
  return render(
    <I18nContext.Provider value={makeI18n("en")}>
      <SandboxPanel />
    </I18nContext.Provider>,
  );
}

afterEach(cleanup);

describe("sandbox set-up", () => {
  it("offers set-up or repair by state", () => {
    expect(["missing", "unknown", "legacy", "incomplete", "outdated", "not_answering", "ready", "working"].map((s) => setupAction(s))).toEqual([
      "install",
      "install",
      "repair",
      "repair",
      "repair",
      "repair",
      null,
      null,
    ]);
    expect(setupAction("ready", false)).toBe("install");
    expect(setupAction("working", false)).toBeNull();
  });

  it("offers the set-up to a sandbox that stands on the computer's own folders", async () => {
    const ready = { ...missing, state: "ready", provisioned: true, message: "Ready: Debian GNU/Linux 12." };
    fakeCore([ready], { get_wsl_status: { ...runtimeOk, platform: "linux", sandbox_installed: false } });
    renderPanel();
    expect(await screen.findByText("Set up the sandbox")).toBeTruthy();
  });

  it("starts the set-up, follows its progress and shows the outcome", async () => {
    const working = { ...missing, state: "working", message: "Downloading the Ubuntu 24.04 base system (3 of 30 MB) …", progress: 0.05, detail: "" };
    const ready = { ...missing, state: "ready", provisioned: true, message: "Ready: Linux Mint 22.3." };
    const core = fakeCore([missing, working, working, ready]);
    renderPanel();
    fireEvent.click(await screen.findByText("Set up the sandbox"));
    expect(await screen.findByText("Setting up … this can take a while.")).toBeTruthy();
    expect(await screen.findByText("Downloading the Ubuntu 24.04 base system (3 of 30 MB) …")).toBeTruthy();
    expect((screen.getByTestId("sandbox-progress") as HTMLProgressElement).value).toBeCloseTo(0.05);
    expect(screen.queryByTestId("sandbox-provision")).toBeNull();
    core.finish("Linux Mint 22.3 Xfce is set up.");
    expect(await screen.findByText("Linux Mint 22.3 Xfce is set up.")).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId("sandbox-status").getAttribute("data-state")).toBe("ready"), { timeout: 5000 });
    expect(core.calls.filter((c) => c === "provision_sandbox")).toHaveLength(1);
  });

  it("names what the computer lacks and says when the guard failed", async () => {
    fakeCore([missing], {
      get_wsl_status: { installed: false, missing: ["slirp4netns"], wsl_version: "bubblewrap 0.8.0" },
      sandbox_engine_info: { engine: "wsl", vm_possible: false, nvenc: false, guard: { state: "failed", detail: "iptables-restore: not found", network: false } },
      install_wsl: { success: true, message: "The sandbox runtime has been installed.", exit_code: 0, reboot_required: false },
    });
    renderPanel();
    expect((await screen.findByTestId("sandbox-runtime")).textContent).toContain("Missing: slirp4netns");
    const guard = await screen.findByTestId("sandbox-guard");
    expect(guard.getAttribute("data-state")).toBe("failed");
    expect(guard.textContent).toContain("the sandbox's network stays off. iptables-restore: not found");
    fireEvent.click(screen.getByText("Install what is missing"));
    expect(await screen.findByText("The sandbox runtime has been installed.")).toBeTruthy();
  });

  it("offers the move into the machine only when it can take it, and shows its progress and outcome", async () => {
    const ready = { ...missing, state: "ready", provisioned: true, message: "Ready: Linux Mint 22.3." };
    const backingUp = { ...missing, state: "working", message: "Backing up the workspace of the old sandbox …", progress: 0.01 };
    for (const [engine, vmPossible, offered] of [
      ["wsl", false, false],
      ["vm", false, false],
      ["wsl", true, true],
    ] as const) {
      cleanup();
      const { calls, answerMove } = fakeCore([ready, backingUp, backingUp, ready], {
        sandbox_engine_info: { engine, vm_possible: vmPossible, nvenc: false, guard: { state: "applied", detail: "", network: true } },
      });
      renderPanel();
      // The guard's line shows once the engine's answer is in.
      await screen.findByTestId("sandbox-guard");
      await waitFor(() => expect(screen.getByTestId("sandbox-status").getAttribute("data-state")).toBe("ready"));
      if (!offered) {
        expect(screen.queryByTestId("sandbox-move-to-vm"), `${engine} ${vmPossible}`).toBeNull();
        continue;
      }
      fireEvent.click(await screen.findByText("Move into the virtual machine"));
      expect(await screen.findByText("Moving the sandbox into the virtual machine … this can take a while.")).toBeTruthy();
      expect(await screen.findByText("Backing up the workspace of the old sandbox …")).toBeTruthy();
      expect(screen.queryByTestId("sandbox-move-to-vm")).toBeNull();
      const refusal = "No prebuilt VM image is published for this VELK version yet. The sandbox stays as it is.";
      answerMove(new Response(JSON.stringify({ error: refusal }), { status: 422 }));
      expect(await screen.findByText(refusal)).toBeTruthy();
      expect(calls.filter((c) => c === "sandbox_move_to_vm")).toHaveLength(1);
    }
  });

  it("has every set-up text in all six languages", () => {
    for (const lang of SETUP_LANGS) {
      for (const key of SETUP_KEYS) expect(setupCatalogue(lang)[key], `${lang}.${key}`).toBeTruthy();
    }
    expect([...SETUP_LANGS].sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
  });
});
