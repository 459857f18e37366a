// @vitest-environment jsdom
// Links of the program's own scheme: what each one opens, how the window takes them from the core,
// and the cloud place acting on a login or pairing link.
import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { routeLink, requestCloudAction, useDeepLinks, type LinkRoute } from "./deepLinks";
import { useFakeEvents, cloudSignedOut, fakeCore } from "./testCore";
import { SettingsProvider } from "../state/settings";
import CloudTab from "./tabs/CloudTab";

const events = useFakeEvents();

const status = cloudSignedOut;

describe("deep links", () => {
  it("routes each link to the place it names and nothing else", () => {
    const cases: [string, LinkRoute][] = [
      ["velk://login", { kind: "cloud", action: "login" }],
      ["velk://pair", { kind: "cloud", action: "pair" }],
      ["velk://pair/", { kind: "cloud", action: "pair" }],
      ["velk://cloud/login?from=web", { kind: "cloud", action: "login" }],
      ["velk://cloud/pair#x", { kind: "cloud", action: "pair" }],
      ["velk://cloud", { kind: "settings", tab: "cloud" }],
      ["velk://settings/memory", { kind: "settings", tab: "memory" }],
      ["velk://settings/nowhere", { kind: "unknown", link: "velk://settings/nowhere" }],
      ["velk://cloud/logout", { kind: "unknown", link: "velk://cloud/logout" }],
      ["velk://login/extra", { kind: "unknown", link: "velk://login/extra" }],
      ["velk://LOGIN", { kind: "unknown", link: "velk://LOGIN" }],
      ["https://velk.app/login", { kind: "unknown", link: "https://velk.app/login" }],
      ["velk://", { kind: "unknown", link: "velk://" }],
    ];
    for (const [link, route] of cases) expect(routeLink(link), link).toEqual(route);
  });

  it("takes the inbox at start and again when the core says links came", async () => {
    const inbox = [["velk://login"], [], ["velk://cloud/pair", "velk://x"]];
    const calls = fakeCore({ take_links: () => [200, inbox.shift() ?? []] });
    const opened: LinkRoute[] = [];
    const open = (r: LinkRoute) => opened.push(r);
    renderHook(() => useDeepLinks(open));
    await waitFor(() => expect(opened).toEqual([{ kind: "cloud", action: "login" }]));
    window.dispatchEvent(new Event("focus"));
    await waitFor(() => expect(calls.filter((c) => c.name === "take_links")).toHaveLength(2));
    events.source.push("links-pending", {});
    await waitFor(() => expect(opened).toHaveLength(3));
    expect(opened.slice(1)).toEqual([
      { kind: "cloud", action: "pair" },
      { kind: "unknown", link: "velk://x" },
    ]);
  });

  it("a login link signs in; a pairing link pairs once signed in, else signs in first", async () => {
    let signedIn = false;
    const calls = fakeCore({
      cloud_status: () => [200, { ...status, logged_in: signedIn, email: signedIn ? "ada@example.org" : "" }],
      cloud_login: () => [200, "https://velk.app/verify"],
      cloud_pair: () => [200, { url: "https://velk.app/pair/x", qr_svg: "<svg/>", expires_in: 300 }],
      get_settings: () => [200, { phone_confirm: true }],
      get_language_info: () => [200, null],
    });
    requestCloudAction("pair");
    const view = render(
      <SettingsProvider>
        <CloudTab />
      </SettingsProvider>,
    );
    await waitFor(() => expect(calls.filter((c) => c.name === "cloud_login")).toHaveLength(1));
    expect(calls.some((c) => c.name === "cloud_pair")).toBe(false);
    view.unmount();

    signedIn = true;
    render(
      <SettingsProvider>
        <CloudTab />
      </SettingsProvider>,
    );
    await screen.findByText(/ada@example.org/);
    requestCloudAction("pair");
    expect((await screen.findByTestId("cloud-pairing")).textContent).toContain("300 seconds");
    // Signed in already, a login link asks nothing more of the cloud.
    await act(async () => requestCloudAction("login"));
    // A pair request after it is acted on; once it is, the login request before it was too.
    requestCloudAction("pair");
    await waitFor(() => expect(calls.filter((c) => c.name === "cloud_pair")).toHaveLength(2));
    expect(calls.filter((c) => c.name === "cloud_login")).toHaveLength(1);
  });
});
