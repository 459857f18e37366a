// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { configureBridge } from "../api/bridge";
import { I18nContext, makeI18n } from "../i18n";
import { SandboxPanel, toBase64 } from "./SandboxPanel";
import { SANDBOX_KEYS, SANDBOX_LANGS, catalogueOf, sandboxText } from "./texts";

interface Call {
  name: string;
  args: Record<string, unknown>;
}

// A small core answering the sandbox commands.
function fakeCore(answers: Record<string, [number, unknown]>) {
  const calls: Call[] = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const [status, body] = answers[name] ?? [422, { error: `Command ${name} is not available yet` }];
      return new Response(JSON.stringify(body), { status });
    },
  });
  return calls;
}

const ready = {
  provisioned: true,
  distro: "VELK-Sandbox",
  workspace: "/home/velk/workspace",
  message: "Ready: Debian GNU/Linux 12 (bookworm).",
  state: "ready",
  os_name: "Debian GNU/Linux 12 (bookworm)",
  target_os: "Linux Mint 22.3 Xfce",
  progress: null,
  detail: "",
  security: null,
};

function renderPanel(lang: "en" | "de" = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SandboxPanel />
    </I18nContext.Provider>,
  );
}

afterEach(cleanup);

describe("sandbox panel", () => {
  it("shows the status, the usage and that this runtime has no limits", async () => {
    fakeCore({
      get_sandbox_status: [200, ready],
      get_sandbox_usage: [200, { cpus: 8, cpu_pct: 12.4, mem_total: 16e9, mem_used: 4e9, disk_total: 100 * 2 ** 30, disk_used: 10 * 2 ** 30, disk_max: 100 * 2 ** 30 }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
    });
    renderPanel();
    expect(await screen.findByText("Ready: Debian GNU/Linux 12 (bookworm).")).toBeTruthy();
    expect(screen.getByTestId("sandbox-status").getAttribute("data-state")).toBe("ready");
    expect(await screen.findByText("12% · 8")).toBeTruthy();
    expect(screen.getByText("4.0 GB / 16.0 GB")).toBeTruthy();
    expect((await screen.findByTestId("sandbox-limits")).textContent).toBe(sandboxText("en", "limitsNotHere"));
  });

  // The daily security update's result: when it ran, what it updated and whether the browser was
  // among it; a run that found nothing to do says so.
  it.each([
    { security: { at: 1_700_000_000, packages: ["openssl", "chromium", "chromium-common"], browser: true }, shown: ["updated: openssl, chromium, chromium-common", "the browser was updated"] },
    { security: { at: 1_700_000_000, packages: [], browser: false }, shown: ["nothing needed an update"] },
  ])("shows what the last security update did ($shown)", async ({ security, shown }) => {
    fakeCore({
      get_sandbox_status: [200, { ...ready, security }],
      get_sandbox_usage: [200, { cpus: 8, cpu_pct: 12.4, mem_total: 16e9, mem_used: 4e9, disk_total: 100 * 2 ** 30, disk_used: 10 * 2 ** 30, disk_max: 100 * 2 ** 30 }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
    });
    renderPanel();
    const line = await screen.findByTestId("sandbox-security");
    expect(line.textContent).toContain(new Date(security.at * 1000).toLocaleString("en"));
    for (const text of shown) expect(line.textContent).toContain(text);
    if (!security.browser) expect(line.textContent).not.toContain("browser");
  });

  // The Linux sandbox lives in the data folder and grows with it: no field to resize a disk that
  // is not there, and no word of another platform's sandbox.
  it.each(["en", "de"] as const)("offers no disk size to set and names no WSL (%s)", async (lang) => {
    fakeCore({
      get_sandbox_status: [200, ready],
      get_sandbox_usage: [200, { cpus: 8, cpu_pct: 12.4, mem_total: 16e9, mem_used: 4e9, disk_total: 100 * 2 ** 30, disk_used: 10 * 2 ** 30, disk_max: 100 * 2 ** 30 }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
    });
    const { container } = renderPanel(lang);
    await screen.findByTestId("sandbox-limits");
    expect(screen.queryByTestId("sandbox-disk")).toBeNull();
    expect(container.textContent).not.toMatch(/WSL/);
  });

  it("says when the sandbox does not run instead of failing", async () => {
    fakeCore({
      get_sandbox_status: [200, { ...ready, state: "missing", provisioned: false, message: "Sandbox not installed." }],
      get_sandbox_usage: [422, { error: "sandbox not running" }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
    });
    renderPanel("de");
    expect(await screen.findByText("Die Sandbox läuft nicht.")).toBeTruthy();
    expect(screen.getByTestId("sandbox-status").getAttribute("data-state")).toBe("missing");
  });

  it("uploads a file as base64, lists the folder and takes a file out", async () => {
    const calls = fakeCore({
      get_sandbox_status: [200, ready],
      get_sandbox_usage: [200, { cpus: 1, cpu_pct: 0, mem_total: 1, mem_used: 0, disk_total: 1, disk_used: 0, disk_max: 1 }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
      upload_to_folder: [200, "/home/velk/workspace/a.bin"],
      list_sandbox_dir: [200, [{ name: "notes", dir: true, size: 4096 }, { name: "a.bin", dir: false, size: 3 }]],
      fetch_from_sandbox: [200, null],
    });
    renderPanel();
    const file = new File([new Uint8Array([0, 255, 7])], "a.bin");
    fireEvent.change(screen.getByTestId("sandbox-upload"), { target: { files: [file] } });
    expect(await screen.findByText("Uploaded to /home/velk/workspace/a.bin")).toBeTruthy();
    const upload = calls.find((c) => c.name === "upload_to_folder");
    expect(upload?.args).toEqual({ dir: "/home/velk/workspace", name: "a.bin", dataB64: "AP8H" });
    const listing = await screen.findByTestId("sandbox-listing");
    expect(listing.textContent).toContain("notes/");
    fireEvent.click(screen.getByText("Take out"));
    expect(await screen.findByText("a.bin waits for your approval to leave the sandbox.")).toBeTruthy();
    expect(calls.find((c) => c.name === "fetch_from_sandbox")?.args).toEqual({ path: "/home/velk/workspace/a.bin" });
  });

  it("runs a diagnosis and saves it where the user says", async () => {
    const calls = fakeCore({
      get_sandbox_status: [200, ready],
      get_sandbox_usage: [422, { error: "sandbox not running" }],
      get_sandbox_limits: [200, { memory_gb: 0, processors: 0, own: [], supported: false }],
      diagnosis_files: [200, ["system.json (3 KB)", "settings.json (1 KB)"]],
      save_diagnosis: [200, null],
    });
    renderPanel();
    fireEvent.click(screen.getByTestId("sandbox-diagnose"));
    expect((await screen.findByTestId("sandbox-diagnosis")).textContent).toBe("system.json (3 KB)settings.json (1 KB)");
    fireEvent.change(screen.getByTestId("sandbox-diagnosis-path"), { target: { value: "/tmp/d.zip" } });
    fireEvent.click(screen.getByText("Save archive"));
    await waitFor(() => expect(calls.find((c) => c.name === "save_diagnosis")?.args).toEqual({ path: "/tmp/d.zip", withTasks: false }));
    expect(await screen.findByText("Saved to /tmp/d.zip")).toBeTruthy();
  });
});

describe("sandbox texts and helpers", () => {
  it("has every text in all six languages", () => {
    for (const lang of SANDBOX_LANGS) {
      for (const key of SANDBOX_KEYS) expect(catalogueOf(lang)[key], `${lang}.${key}`).toBeTruthy();
    }
    expect(SANDBOX_LANGS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
  });

  it("encodes bytes", () => {
    expect(toBase64(new Uint8Array([104, 105]))).toBe("aGk=");
    const big = new Uint8Array(100000).map((_, i) => i & 0xff);
    expect(atob(toBase64(big)).length).toBe(100000);
  });
});
