// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../../api/bridge";
import type { AppSettings } from "../../../api/types";
import { I18nContext, makeI18n, type LangCode } from "../../../i18n";
import { ConnectorsPanel, connectorsForm, portValue } from "./ConnectorsPanel";
import { CONNECTOR_TEXTS, connectorText } from "./text";

let calls: { name: string; args: Record<string, unknown> }[];
let answers: Record<string, unknown>;
let failures: Record<string, string>;

beforeEach(() => {
  calls = [];
  answers = {};
  failures = {};
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const key = name === "connector_test" ? `${name}:${String(args.kind)}` : name;
      if (failures[key]) return new Response(JSON.stringify({ error: failures[key] }), { status: 422 });
      return new Response(JSON.stringify(key in answers ? answers[key] : null), { status: 200 });
    },
  });
});

afterEach(() => cleanup());

const stored: AppSettings = {
  connectors: {
    mail_enabled: true,
    mail_address: "ann@example.org",
    mail_user: "",
    mail_password: "••••word",
    imap_host: "imap.example.org",
    imap_port: 993,
    smtp_host: "",
    smtp_port: 0,
    calendar_enabled: false,
    caldav_url: "",
    calendar_user: "",
    calendar_password: "",
    ics_url: "",
    github_mcp: false,
  },
};

function renderPanel(saved: Partial<AppSettings>[] = [], lang: LangCode = "en", settings: AppSettings = stored) {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <ConnectorsPanel
        settings={settings}
        save={async (p) => {
          saved.push(p);
        }}
      />
    </I18nContext.Provider>,
  );
}

describe("the connectors panel", () => {
  it("shows the stored fields with the password only masked", () => {
    renderPanel();
    expect((screen.getByTestId("conn-mail_address") as HTMLInputElement).value).toBe("ann@example.org");
    const password = screen.getByTestId("conn-mail_password") as HTMLInputElement;
    expect(password.type).toBe("password");
    expect(password.value).toBe("••••word");
    expect((screen.getByTestId("conn-calendar_password") as HTMLInputElement).type).toBe("password");
    expect((screen.getByTestId("conn-imap_port") as HTMLInputElement).value).toBe("993");
    expect((screen.getByTestId("conn-smtp_port") as HTMLInputElement).value).toBe("");
  });

  it("tests the settings on screen and shows the sentence or the error", async () => {
    answers["connector_test:mail"] = "Works – newest mail: Hello (2025-01-02 10:00)";
    failures["connector_test:calendar"] = "Calendar: HTTP 401 Unauthorized – check the CalDAV address, user and password.";
    renderPanel();
    fireEvent.change(screen.getByTestId("conn-imap_host"), { target: { value: "mail.example.org" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("conn-test-mail"));
    });
    const mail = await screen.findByTestId("conn-test-mail-result");
    expect(mail.getAttribute("role")).toBe("status");
    expect(mail.textContent).toBe("Works – newest mail: Hello (2025-01-02 10:00)");
    const sent = calls.find((c) => c.name === "connector_test")!.args;
    expect(sent.kind).toBe("mail");
    const record = sent.connectors as Record<string, unknown>;
    expect(record.imap_host).toBe("mail.example.org");
    expect(record.mail_password).toBe("••••word"); // the mask: the core uses the stored password
    expect(record.imap_port).toBe(993);

    await act(async () => {
      fireEvent.click(screen.getByTestId("conn-test-calendar"));
    });
    const calendar = await screen.findByTestId("conn-test-calendar-result");
    expect(calendar.getAttribute("role")).toBe("alert");
    expect(calendar.textContent).toBe("Calendar: HTTP 401 Unauthorized – check the CalDAV address, user and password.");
  });

  it("saves the whole record with ports as numbers and refuses a bad port", async () => {
    const saved: Partial<AppSettings>[] = [];
    renderPanel(saved);
    fireEvent.change(screen.getByTestId("conn-smtp_port"), { target: { value: "99999" } });
    expect((screen.getByTestId("conn-save") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByTestId("conn-smtp_port"), { target: { value: "587" } });
    fireEvent.change(screen.getByTestId("conn-mail_password"), { target: { value: "new secret" } });
    await act(async () => {
      fireEvent.click(screen.getByTestId("conn-save"));
    });
    expect(saved).toHaveLength(1);
    expect(saved[0].connectors).toMatchObject({ smtp_port: 587, imap_port: 993, mail_password: "new secret", mail_enabled: true });
    expect(screen.getByText("Saved")).toBeTruthy();
  });

  it("speaks the window's language", () => {
    renderPanel([], "de");
    expect(screen.getByText("Mail-Verbindung")).toBeTruthy();
    expect(screen.getAllByText("Testen")).toHaveLength(2);
  });
});

describe("connector helpers", () => {
  it("reads ports and fills a record", () => {
    expect(portValue("")).toBe(0);
    expect(portValue(" 993 ")).toBe(993);
    expect(portValue("65536")).toBeNull();
    expect(portValue("9a")).toBeNull();
    expect(connectorsForm(undefined)).toMatchObject({ mail_enabled: false, imap_port: 0, ics_url: "" });
  });

  it("has every text in every language", () => {
    const keys = Object.keys(CONNECTOR_TEXTS.en);
    for (const lang of Object.keys(CONNECTOR_TEXTS) as LangCode[]) {
      expect(Object.keys(CONNECTOR_TEXTS[lang]).sort()).toEqual([...keys].sort());
      for (const k of keys) expect(CONNECTOR_TEXTS[lang][k as keyof typeof CONNECTOR_TEXTS.en]).not.toBe("");
    }
    expect(connectorText("de", "tools.working", "Java")).toBe("Arbeite an Java");
  });
});
