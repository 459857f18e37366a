// The mail and calendar connectors (the settings' `connectors`): fields as the user typed them,
// passwords only ever shown masked (a masked value sent back keeps the stored password), a save,
// and the connector test that tries the settings on screen against the real server.
import { useEffect, useState } from "react";
import * as api from "../../../api/commands";
import type { AppSettings, Connectors } from "../../../api/types";
import { Toggle } from "../../../components/MenuSelect";
import { Section } from "../../parts";
import { useConnectorText, type ConnectorKey, type ConnectorTranslate } from "./text";
import "./connectors.css";

type Kind = "mail" | "calendar";
type TestState = { kind: "idle" } | { kind: "running" } | { kind: "ok"; text: string } | { kind: "error"; text: string };

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The record to save or test: ports as numbers (empty is 0). */
export function connectorsForm(c: Connectors | undefined): Connectors {
  return {
    mail_enabled: c?.mail_enabled === true,
    mail_address: c?.mail_address ?? "",
    mail_user: c?.mail_user ?? "",
    mail_password: c?.mail_password ?? "",
    imap_host: c?.imap_host ?? "",
    imap_port: c?.imap_port ?? 0,
    smtp_host: c?.smtp_host ?? "",
    smtp_port: c?.smtp_port ?? 0,
    calendar_enabled: c?.calendar_enabled === true,
    caldav_url: c?.caldav_url ?? "",
    calendar_user: c?.calendar_user ?? "",
    calendar_password: c?.calendar_password ?? "",
    ics_url: c?.ics_url ?? "",
    github_mcp: c?.github_mcp === true,
  };
}

/** A port field's text as the record's number: digits only, 0 for empty, none when out of range. */
export function portValue(text: string): number | null {
  const t = text.trim();
  if (t === "") return 0;
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n <= 65535 ? n : null;
}

function TextField({
  id,
  label,
  hint,
  value,
  onChange,
  type = "text",
  placeholder,
}: {
  id: string;
  label: string;
  hint?: string;
  value: string;
  onChange: (v: string) => void;
  type?: "text" | "password" | "email" | "url";
  placeholder?: string;
}) {
  return (
    <div className="field connector-field">
      <div className="field-text">
        <label htmlFor={id}>{label}</label>
        {hint && <span className="field-hint">{hint}</span>}
      </div>
      <input
        id={id}
        className="input connector-input"
        type={type}
        autoComplete="off"
        spellCheck={false}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        data-testid={id}
      />
    </div>
  );
}

function TestLine({ state, t, onTest, testid }: { state: TestState; t: ConnectorTranslate; onTest: () => void; testid: string }) {
  return (
    <div className="connector-test">
      <button type="button" className="btn btn-small" disabled={state.kind === "running"} onClick={onTest} data-testid={testid}>
        {state.kind === "running" ? t("testing") : t("test")}
      </button>
      {state.kind === "ok" && (
        <span className="connector-result is-ok" role="status" data-testid={testid + "-result"}>
          {state.text}
        </span>
      )}
      {state.kind === "error" && (
        <span className="connector-result is-error" role="alert" data-testid={testid + "-result"}>
          {state.text}
        </span>
      )}
    </div>
  );
}

export function ConnectorsPanel({ settings, save }: { settings: AppSettings; save: (p: Partial<AppSettings>) => Promise<void> }) {
  const t = useConnectorText();
  const [form, setForm] = useState<Connectors>(() => connectorsForm(settings.connectors));
  const [ports, setPorts] = useState(() => ({
    imap: form.imap_port ? String(form.imap_port) : "",
    smtp: form.smtp_port ? String(form.smtp_port) : "",
  }));
  const [tests, setTests] = useState<Record<Kind, TestState>>({ mail: { kind: "idle" }, calendar: { kind: "idle" } });
  const [saveState, setSaveState] = useState<{ kind: "idle" | "saved" | "error"; text?: string }>({ kind: "idle" });

  // A newer stored record (saved elsewhere) replaces the form.
  useEffect(() => {
    const next = connectorsForm(settings.connectors);
    setForm(next);
    setPorts({ imap: next.imap_port ? String(next.imap_port) : "", smtp: next.smtp_port ? String(next.smtp_port) : "" });
  }, [settings.connectors]);

  const set = (key: keyof Connectors, value: unknown) => {
    setForm((f) => ({ ...f, [key]: value }));
    setSaveState({ kind: "idle" });
  };
  const badPort = portValue(ports.imap) === null || portValue(ports.smtp) === null;
  const record = (): Connectors => ({ ...form, imap_port: portValue(ports.imap) ?? 0, smtp_port: portValue(ports.smtp) ?? 0 });

  const runTest = async (kind: Kind) => {
    setTests((s) => ({ ...s, [kind]: { kind: "running" } }));
    try {
      const sentence = await api.connectorTest({ kind, connectors: record() });
      setTests((s) => ({ ...s, [kind]: { kind: "ok", text: String(sentence) } }));
    } catch (err) {
      setTests((s) => ({ ...s, [kind]: { kind: "error", text: errorText(err) } }));
    }
  };
  const store = async () => {
    try {
      await save({ connectors: record() });
      setSaveState({ kind: "saved" });
    } catch (err) {
      setSaveState({ kind: "error", text: errorText(err) });
    }
  };

  const field = (key: keyof Connectors, label: ConnectorKey, hint?: ConnectorKey, type?: "text" | "password" | "email" | "url") => (
    <TextField
      id={"conn-" + String(key)}
      label={t(label)}
      hint={hint ? t(hint) : undefined}
      type={type}
      value={String(form[key] ?? "")}
      placeholder={type === "password" ? t("password.placeholder") : undefined}
      onChange={(v) => set(key, v)}
    />
  );
  const portField = (which: "imap" | "smtp", label: ConnectorKey, hint?: ConnectorKey) => (
    <TextField
      id={"conn-" + which + "_port"}
      label={t(label)}
      hint={hint ? t(hint) : undefined}
      value={ports[which]}
      placeholder={which === "imap" ? "993" : "465"}
      onChange={(v) => {
        setPorts((p) => ({ ...p, [which]: v }));
        setSaveState({ kind: "idle" });
      }}
    />
  );

  return (
    <div className="connectors-panel" data-testid="connectors-panel">
      <Section title={t("mail.title")}>
        <Toggle label={t("mail.enabled")} hint={t("mail.enabledHint")} checked={form.mail_enabled === true} onChange={(v) => set("mail_enabled", v)} />
        {field("mail_address", "mail.address", undefined, "email")}
        {field("mail_user", "mail.user", "mail.userHint")}
        {field("mail_password", "mail.password", "mail.passwordHint", "password")}
        {field("imap_host", "mail.imapHost")}
        {portField("imap", "mail.imapPort")}
        {field("smtp_host", "mail.smtpHost", "mail.smtpHint")}
        {portField("smtp", "mail.smtpPort", "mail.smtpPortHint")}
        <TestLine state={tests.mail} t={t} onTest={() => void runTest("mail")} testid="conn-test-mail" />
      </Section>
      <Section title={t("cal.title")}>
        <Toggle label={t("cal.enabled")} hint={t("cal.enabledHint")} checked={form.calendar_enabled === true} onChange={(v) => set("calendar_enabled", v)} />
        {field("caldav_url", "cal.caldav", "cal.caldavHint", "url")}
        {field("calendar_user", "cal.user")}
        {field("calendar_password", "cal.password", undefined, "password")}
        {field("ics_url", "cal.ics", "cal.icsHint", "url")}
        <TestLine state={tests.calendar} t={t} onTest={() => void runTest("calendar")} testid="conn-test-calendar" />
      </Section>
      <Section>
        <Toggle label={t("github.mcp")} hint={t("github.mcpHint")} checked={form.github_mcp === true} onChange={(v) => set("github_mcp", v)} />
        <div className="connector-save">
          <button type="button" className="btn btn-primary" disabled={badPort} onClick={() => void store()} data-testid="conn-save">
            {t("save")}
          </button>
          {saveState.kind === "saved" && <span className="save-note">{t("saved")}</span>}
          {saveState.kind === "error" && (
            <span className="connector-result is-error" role="alert">
              {saveState.text}
            </span>
          )}
        </div>
      </Section>
    </div>
  );
}
