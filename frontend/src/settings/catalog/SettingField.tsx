// One setting of the catalogue with the control its kind asks for: a switch, a menu of its
// choices, a number in its range with its unit, a text, or a list. A protected ("guarded")
// setting asks before it changes; every change is saved at once and answered next to it.
import { useEffect, useId, useRef, useState } from "react";
import { isUnavailable } from "../../api/bridge";
import { useI18n } from "../../i18n";
import { usePhonePaired } from "../../state/phone";
import { useSettings } from "../../state/settings";
import { fill, useCatalogueTexts, type CatalogueTexts } from "./texts";
import type { CatalogueEntry } from "./types";

type Status = { kind: "idle" } | { kind: "saved" } | { kind: "kept"; text: string } | { kind: "unavailable" } | { kind: "error"; text: string };

/** The stored value, or the catalogue's default while the record has none. */
export function valueOf(entry: CatalogueEntry, settings: Record<string, unknown> | null): unknown {
  const v = settings?.[entry.key];
  return v === undefined || v === null ? entry.default : v;
}

/** The choice's value as the record stores it: six choices offer texts for numbers. */
export function choiceValue(entry: CatalogueEntry, option: string): string | number {
  return typeof entry.default === "number" ? Number(option) : option;
}

export function shown(entry: CatalogueEntry, value: unknown, ct: CatalogueTexts): string {
  switch (entry.kind) {
    case "switch":
      return value === true ? ct.on : ct.off;
    case "choice":
      return ct.keys[entry.key]?.options?.[String(value)] ?? String(value);
    case "number":
      return entry.unit ? `${String(value)} ${entry.unit}` : String(value);
    case "list":
      return Array.isArray(value) && value.length ? value.join(", ") : ct.listEmpty;
    default:
      return `“${String(value)}”`;
  }
}

/** How the answer to a change reads when the core kept something else than what was sent: the
 *  list entries it dropped, or the value it stored instead. A list entry kept in another case or
 *  without its blanks counts as kept. */
export function savedOutcome(entry: CatalogueEntry, sent: unknown, kept: unknown, ct: CatalogueTexts): Status {
  if (kept === undefined || JSON.stringify(sent) === JSON.stringify(kept)) return { kind: "saved" };
  if (entry.kind === "list" && Array.isArray(sent)) {
    const form = (v: unknown) => String(v).trim().toLowerCase();
    const keptForms = new Set((Array.isArray(kept) ? kept : []).map(form));
    const dropped = sent.filter((v) => !keptForms.has(form(v))).map(String);
    return dropped.length ? { kind: "kept", text: fill(ct.notKept, dropped.join(", ")) } : { kind: "saved" };
  }
  return { kind: "kept", text: fill(ct.savedAs, shown(entry, kept, ct)) };
}

function message(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function SettingField({ entry }: { entry: CatalogueEntry }) {
  const ct = useCatalogueTexts();
  const { t } = useI18n();
  const { current, patch } = useSettings();
  const id = useId();
  const [status, setStatus] = useState<Status>({ kind: "idle" });
  const [pending, setPending] = useState<{ value: unknown } | null>(null);
  // A change kept back starts the control afresh, showing the stored value again.
  const [round, setRound] = useState(0);
  const value = valueOf(entry, current);
  const text = ct.keys[entry.key] ?? { label: entry.key, hint: "" };
  // The phone is named only where one is paired; otherwise the question says what the setting guards.
  const phone = usePhonePaired();

  const write = async (next: unknown) => {
    setPending(null);
    try {
      const stored = await patch({ [entry.key]: next });
      setStatus(savedOutcome(entry, next, (stored as Record<string, unknown> | null)?.[entry.key], ct));
    } catch (err) {
      setStatus(isUnavailable(err) ? { kind: "unavailable" } : { kind: "error", text: message(err) });
    }
  };
  const change = (next: unknown) => {
    setStatus({ kind: "idle" });
    if (entry.guarded) setPending({ value: next });
    else void write(next);
  };

  const column = entry.kind === "list" || (entry.kind === "text" && entry.long);
  return (
    <div className={"field setting-field" + (column ? " field-column" : "")} data-setting={entry.key} data-kind={entry.kind}>
      <div className="field-text">
        {entry.kind === "list" ? <span className="field-label" id={id + "-label"}>{text.label}</span> : <label htmlFor={id}>{text.label}</label>}
        {text.hint && <p className="field-hint">{text.hint}</p>}
        <StatusNote status={status} ct={ct} savedText={t("common.saved")} unavailableText={t("common.unavailable.short")} />
        {pending && (
          <GuardAsk
            question={fill(phone ? ct.guardAsk : ct.guardAskPlain, text.label, shown(entry, pending.value, ct))}
            ct={ct}
            onChange={() => void write(pending.value)}
            onKeep={() => {
              setPending(null);
              setRound((n) => n + 1);
            }}
          />
        )}
      </div>
      <Control key={round} entry={entry} id={id} value={value} ct={ct} onChange={change} label={text.label} onInvalid={(why) => setStatus({ kind: "error", text: why })} />
    </div>
  );
}

function StatusNote({ status, ct, savedText, unavailableText }: { status: Status; ct: CatalogueTexts; savedText: string; unavailableText: string }) {
  if (status.kind === "saved")
    return (
      <span className="save-note save-ok" role="status">
        {savedText}
      </span>
    );
  if (status.kind === "kept")
    return (
      <span className="save-note save-ok" role="status" data-testid="save-kept">
        {status.text}
      </span>
    );
  if (status.kind === "unavailable")
    return (
      <span className="save-note save-muted" role="status">
        {unavailableText}
      </span>
    );
  if (status.kind === "error")
    return (
      <span className="save-note save-error" role="alert">
        {fill(ct.failed, status.text)}
      </span>
    );
  return null;
}

/** The question a protected setting asks before it changes. */
export function GuardAsk({ question, ct, onChange, onKeep }: { question: string; ct: CatalogueTexts; onChange: () => void; onKeep: () => void }) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div className="guard-ask" role="alertdialog" aria-label={question} data-testid="guard-ask">
      <p>{question}</p>
      <div className="inline-row">
        <button ref={first} type="button" className="btn btn-small btn-primary" onClick={onChange} data-testid="guard-change">
          {ct.guardChange}
        </button>
        <button type="button" className="btn btn-small" onClick={onKeep} data-testid="guard-keep">
          {ct.guardKeep}
        </button>
      </div>
    </div>
  );
}

interface ControlProps {
  entry: CatalogueEntry;
  id: string;
  value: unknown;
  ct: CatalogueTexts;
  label: string;
  onChange: (v: unknown) => void;
  onInvalid: (why: string) => void;
}

function Control(p: ControlProps) {
  switch (p.entry.kind) {
    case "switch":
      return (
        <button id={p.id} type="button" role="switch" aria-checked={p.value === true} className={"switch" + (p.value === true ? " is-on" : "")} onClick={() => p.onChange(p.value !== true)}>
          <span className="switch-knob" />
        </button>
      );
    case "choice":
      return <ChoiceControl {...p} />;
    case "number":
      return <NumberControl {...p} />;
    case "text":
      return <TextControl {...p} />;
    case "list":
      return <ListControl {...p} />;
  }
}

function ChoiceControl({ entry, id, value, ct, onChange }: ControlProps) {
  const options = entry.options ?? [];
  const names = ct.keys[entry.key]?.options ?? {};
  const currentText = String(value);
  return (
    <div className="select-wrap">
      <select id={id} value={currentText} onChange={(e) => onChange(choiceValue(entry, e.target.value))}>
        {!options.includes(currentText) && <option value={currentText}>{currentText}</option>}
        {options.map((o) => (
          <option key={o} value={o}>
            {names[o] ?? o}
          </option>
        ))}
      </select>
    </div>
  );
}

function NumberControl({ entry, id, value, ct, onChange, onInvalid }: ControlProps) {
  const stored = typeof value === "number" ? value : Number(value);
  const [text, setText] = useState(String(stored));
  useEffect(() => setText(String(stored)), [stored]);
  const min = entry.min ?? 0;
  const max = entry.max ?? Number.MAX_SAFE_INTEGER;
  const whole = Number.isInteger(entry.step ?? 1);
  const commit = () => {
    const n = Number(text.trim().replace(",", "."));
    if (text.trim() === "" || !Number.isFinite(n) || n < min || n > max || (whole && !Number.isInteger(n))) {
      onInvalid(fill(whole ? ct.wholeRange : ct.numberRange, min, max));
      setText(String(stored));
      return;
    }
    if (n !== stored) onChange(n);
  };
  return (
    <div className="number-wrap">
      <input
        id={id}
        className="input input-num"
        type="number"
        min={entry.min}
        max={entry.max}
        step={entry.step ?? 1}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => e.key === "Enter" && commit()}
      />
      {entry.unit && <span className="number-unit">{entry.unit}</span>}
    </div>
  );
}

function TextControl({ entry, id, value, onChange }: ControlProps) {
  const stored = typeof value === "string" ? value : "";
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const commit = () => {
    if (text !== stored) onChange(text);
  };
  if (entry.long)
    return <textarea id={id} className="input setting-long" rows={4} value={text} onChange={(e) => setText(e.target.value)} onBlur={commit} />;
  return <input id={id} className="input setting-text" type="text" value={text} onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => e.key === "Enter" && commit()} />;
}

function ListControl({ id, value, ct, label, onChange }: ControlProps) {
  const items = Array.isArray(value) ? value.map(String) : [];
  const [text, setText] = useState("");
  const add = () => {
    const entry = text.trim();
    if (!entry) return;
    setText("");
    if (!items.includes(entry)) onChange([...items, entry]);
  };
  return (
    <div className="setting-list" role="group" aria-labelledby={id + "-label"}>
      <ul className="setting-list-items">
        {items.length === 0 && <li className="field-hint">{ct.listEmpty}</li>}
        {items.map((item) => (
          <li key={item} className="setting-list-item">
            <span>{item}</span>
            <button type="button" className="btn btn-small" aria-label={fill(ct.listRemove, item)} title={fill(ct.listRemove, item)} onClick={() => onChange(items.filter((x) => x !== item))}>
              ×
            </button>
          </li>
        ))}
      </ul>
      <div className="inline-row">
        <input
          id={id}
          className="input"
          type="text"
          aria-label={`${label}: ${ct.listNew}`}
          placeholder={ct.listNew}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && add()}
        />
        <button type="button" className="btn btn-small" onClick={add} disabled={text.trim() === ""}>
          {ct.listAdd}
        </button>
      </div>
    </div>
  );
}
