// The heartbeat view: the list with each heartbeat's schedule, next run in the user's time and its
// latest results; create, edit, pause, run now and delete. Runs happen in the core; the list follows
// every change through "heartbeat-event".
import { Fragment, useEffect, useState } from "react";
import * as api from "../api/commands";
import { onHeartbeatEvent } from "../api/subscriptions";
import type { Heartbeat } from "../api/types";
import { EmptyState, Loaded } from "../components/States";
import { PulseIcon } from "../components/icons";
import { formatClock, useI18n, type Translate } from "../i18n";
import { Cost } from "../components/Cost";
import { useCommand } from "../state/useCommand";
import { Assistant } from "./heartbeats/Assistant";
import { useHeartbeatText } from "./heartbeats/texts";

export function scheduleText(h: Heartbeat, t: Translate, locale: string): string {
  const s = h.schedule;
  if (s?.kind === "interval" && typeof s.minutes === "number") return t("heartbeats.every", s.minutes);
  if (s?.kind === "weekly" && typeof s.time === "string") return t("heartbeats.weekly", formatClock(locale, s.time));
  return "";
}

/** What the editor holds while the user types. */
export interface Draft {
  id: string;
  name: string;
  prompt: string;
  kind: "interval" | "weekly";
  minutes: string;
  days: number[];
  time: string;
  enabled: boolean;
  base?: Heartbeat;
}

export function draftOf(h?: Heartbeat): Draft {
  if (!h) return { id: "", name: "", prompt: "", kind: "interval", minutes: "60", days: [0, 1, 2, 3, 4], time: "08:00", enabled: true };
  const s = h.schedule ?? { kind: "interval" };
  return {
    id: h.id,
    name: h.name,
    prompt: h.prompt,
    kind: s.kind === "weekly" ? "weekly" : "interval",
    minutes: String(s.minutes ?? 60),
    days: Array.isArray(s.days) ? s.days.slice() : [],
    time: typeof s.time === "string" ? s.time : "08:00",
    enabled: h.enabled,
    base: h,
  };
}

/** The record save_heartbeat gets: the stored record's other fields kept, the schedule from the draft. */
export function heartbeatOf(d: Draft): Heartbeat {
  const schedule =
    d.kind === "weekly"
      ? { kind: "weekly", days: [...d.days].sort((a, b) => a - b), time: d.time }
      : { kind: "interval", minutes: Math.max(0, Math.trunc(Number(d.minutes) || 0)) };
  return { ...(d.base ?? {}), id: d.id, project: d.base?.project ?? "", name: d.name, prompt: d.prompt, enabled: d.enabled, schedule };
}

/** Weekday names for 0 = Monday … 6 = Sunday in the user's locale. */
export function weekdayNames(locale: string): string[] {
  const f = new Intl.DateTimeFormat(locale, { weekday: "short", timeZone: "UTC" });
  return [0, 1, 2, 3, 4, 5, 6].map((i) => f.format(new Date(Date.UTC(2024, 0, 1 + i))));
}

/** The hours of a day for the time menu, each as the language names a full hour ("2 AM", "02 Uhr"). */
export function hourNames(locale: string): string[] {
  const f = new Intl.DateTimeFormat(locale, { hour: "numeric", timeZone: "UTC" });
  return Array.from({ length: 24 }, (_, h) => f.format(Date.UTC(2024, 0, 1, h)));
}

const two = (n: number) => String(n).padStart(2, "0");

/** A moment with its weekday, its date and its time, the hour written as the schedule's clock
 *  writes it ("7:30 PM" in English, "19:30" in German), so the line never shows two clocks. */
export function localTime(ms: number, locale: string): string {
  return new Date(ms).toLocaleString(locale, { weekday: "short", year: "numeric", month: "2-digit", day: "2-digit", hour: "numeric", minute: "2-digit" });
}

const hourOf = (time: string) => Math.min(23, Number(/^(\d{1,2}):/.exec(time)?.[1] ?? 8));
const minuteOf = (time: string) => Math.min(59, Number(/:(\d{2})$/.exec(time)?.[1] ?? 0));

function Editor(props: { draft: Draft; summary?: string; onDone: () => void }) {
  const { locale } = useI18n();
  const h = useHeartbeatText();
  const [d, setD] = useState<Draft>(props.draft);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const days = weekdayNames(locale);
  const hours = hourNames(locale);
  const set = (patch: Partial<Draft>) => setD((old) => ({ ...old, ...patch }));
  const save = async () => {
    setBusy(true);
    setError("");
    try {
      await api.saveHeartbeat({ heartbeat: heartbeatOf(d) });
      props.onDone();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="card hb-editor" data-testid="heartbeat-editor" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      {props.summary && <p className="muted" data-testid="hb-summary">{h("assistProposal", props.summary)}</p>}
      <label className="field">
        {h("name")} <input className="input" type="text" value={d.name} maxLength={60} onChange={(e) => set({ name: e.target.value })} data-testid="hb-name" />
      </label>
      <label className="field">
        {h("prompt")} <textarea className="input" rows={4} value={d.prompt} onChange={(e) => set({ prompt: e.target.value })} data-testid="hb-prompt" />
      </label>
      <label className="field">
        {h("kind")}{" "}
        <select className="input" value={d.kind} onChange={(e) => set({ kind: e.target.value === "weekly" ? "weekly" : "interval" })} data-testid="hb-kind">
          <option value="interval">{h("interval")}</option>
          <option value="weekly">{h("weekly")}</option>
        </select>
      </label>
      {d.kind === "interval" ? (
        <label className="field">
          {h("minutes")} <input className="input input-num" type="number" min={1} max={40320} value={d.minutes} onChange={(e) => set({ minutes: e.target.value })} data-testid="hb-minutes" />
        </label>
      ) : (
        <>
          <fieldset className="field" data-testid="hb-days">
            <legend>{h("days")}</legend>
            {days.map((name, i) => (
              <label key={i} className="check">
                <input type="checkbox" checked={d.days.includes(i)} onChange={(e) => set({ days: e.target.checked ? [...d.days, i] : d.days.filter((x) => x !== i) })} /> {name}
              </label>
            ))}
          </fieldset>
          {/* Two menus rather than the browser's time field, which writes the browser's clock
              ("02:12 AM") whatever the window's language. */}
          <fieldset className="field hb-time" data-testid="hb-time">
            <legend>{h("time")}</legend>
            <select className="input" aria-label={h("hour")} value={hourOf(d.time)} onChange={(e) => set({ time: `${two(Number(e.target.value))}:${two(minuteOf(d.time))}` })} data-testid="hb-hour">
              {hours.map((name, i) => (
                <option key={i} value={i}>
                  {name}
                </option>
              ))}
            </select>
            <select className="input" aria-label={h("minute")} value={minuteOf(d.time)} onChange={(e) => set({ time: `${two(hourOf(d.time))}:${two(Number(e.target.value))}` })} data-testid="hb-minute">
              {Array.from({ length: 60 }, (_, m) => (
                <option key={m} value={m}>
                  {two(m)}
                </option>
              ))}
            </select>
          </fieldset>
        </>
      )}
      <label className="check">
        <input type="checkbox" checked={d.enabled} onChange={(e) => set({ enabled: e.target.checked })} data-testid="hb-enabled" /> {h("enabled")}
      </label>
      {error && <p className="error" role="alert" data-testid="hb-error">{error}</p>}
      <div className="actions">
        <button type="submit" className="btn btn-primary" disabled={busy} data-testid="hb-save">{h("save")}</button>
        <button type="button" className="btn" onClick={props.onDone}>{h("cancel")}</button>
      </div>
    </form>
  );
}

function Row(props: { hb: Heartbeat; onEdit: () => void; onError: (text: string) => void }) {
  const { t, locale } = useI18n();
  const h = useHeartbeatText();
  const hb = props.hb;
  const act = (fn: () => Promise<unknown>) => fn().catch((err) => props.onError(err instanceof Error ? err.message : String(err)));
  const history = Array.isArray(hb.history) ? (hb.history as { at: number; status: string; cost_usd: number; cost_assumed?: boolean }[]) : [];
  const status = (s: string) => (s === "completed" || s === "failed" || s === "cancelled" ? h(s) : s);
  const next = !hb.enabled ? h("paused") : typeof hb.next_run === "number" ? h("nextRun", localTime(hb.next_run, locale)) : h("noNextRun");
  return (
    <li className="row hb-row" data-testid={"heartbeat-" + hb.id}>
      <div className="row-main">
        <span className="row-title">{hb.name}</span>
        {/* One line of text that wraps as a sentence does, its parts apart by a dot only between two
            of them. */}
        <span className="row-sub hb-line" data-testid="hb-line">
          {(
            [
              ["hb-schedule", scheduleText(hb, t, locale)],
              ["hb-next", next],
              ["hb-last", hb.last_run ? t("heartbeats.lastRun", localTime(hb.last_run, locale)) : ""],
            ] as const
          )
            .filter(([, text]) => text)
            .map(([id, text], i) => (
              <Fragment key={id}>
                {i > 0 && " · "}
                <span data-testid={id}>{text}</span>
              </Fragment>
            ))}
        </span>
        <ul className="hb-history" aria-label={h("runs")} data-testid="hb-history">
          {history.length === 0 ? (
            <li className="muted">{h("never")}</li>
          ) : (
            history.slice(-3).reverse().map((r, i) => (
              <li key={i} className={"pill " + (r.status === "completed" ? "pill-ok" : "pill-muted")}>
                {localTime(r.at, locale)} · {status(r.status)}
                {r.cost_usd > 0 && (
                  <>
                    {" · "}
                    <Cost usd={r.cost_usd} assumed={r.cost_assumed === true} />
                  </>
                )}
              </li>
            ))
          )}
        </ul>
      </div>
      <div className="row-actions">
        <button type="button" className="btn" onClick={props.onEdit} data-testid="hb-edit">{h("edit")}</button>
        <button type="button" className="btn" onClick={() => act(() => api.saveHeartbeat({ heartbeat: { ...hb, enabled: !hb.enabled } }))} data-testid="hb-toggle">
          {hb.enabled ? h("pause") : h("resume")}
        </button>
        <button type="button" className="btn" disabled={!hb.enabled} onClick={() => act(() => api.heartbeatRunNow({ id: hb.id }))} data-testid="hb-run">{h("runNow")}</button>
        <button type="button" className="btn btn-danger" onClick={() => { if (window.confirm(h("confirmRemove", hb.name))) void act(() => api.deleteHeartbeat({ id: hb.id })); }} data-testid="hb-delete">{h("remove")}</button>
      </div>
    </li>
  );
}

export function HeartbeatsView() {
  const { t } = useI18n();
  const h = useHeartbeatText();
  const [list, reload] = useCommand(() => api.listHeartbeats());
  const [editing, setEditing] = useState<Draft | null>(null);
  const [summary, setSummary] = useState("");
  const [assisting, setAssisting] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => onHeartbeatEvent(() => reload()), [reload]);
  const done = () => {
    setEditing(null);
    setSummary("");
    reload();
  };
  const fail = (text: string) => {
    setError(text);
    reload();
  };
  return (
    <section className="page" data-testid="heartbeats-view">
      <header className="page-head">
        <h1>{t("heartbeats.title")}</h1>
        <div className="actions hb-head-actions">
          <button type="button" className="btn" onClick={() => { setEditing(null); setAssisting(true); }} data-testid="hb-assist">{h("assist")}</button>
          <button type="button" className="btn btn-primary" onClick={() => { setAssisting(false); setSummary(""); setEditing(draftOf()); }} data-testid="hb-add">{h("add")}</button>
        </div>
      </header>
      <div className="page-body">
        {error && <p className="error" role="alert">{error}</p>}
        {assisting && (
          <Assistant
            onClose={() => setAssisting(false)}
            onDraft={(hb, text) => {
              setAssisting(false);
              setSummary(text);
              setEditing(draftOf(hb));
            }}
          />
        )}
        {editing && <Editor key={(editing.id || "new") + summary} draft={editing} summary={summary} onDone={done} />}
        <Loaded value={list} onRetry={reload}>
          {(items) =>
            items.length === 0 ? (
              <EmptyState icon={<PulseIcon size={26} />} title={t("heartbeats.empty")} body={t("heartbeats.emptyBody")} />
            ) : (
              <ul className="rows">
                {items.map((hb) => (
                  <Row key={hb.id} hb={hb} onEdit={() => { setSummary(""); setEditing(draftOf(hb)); }} onError={fail} />
                ))}
              </ul>
            )
          }
        </Loaded>
      </div>
    </section>
  );
}
