// The menu control of the settings: a labelled native select, so keyboards, screen readers and
// the system's own menus work as expected.
import { useId } from "react";

export interface MenuOption {
  value: string;
  label: string;
}

export function MenuSelect({
  label,
  hint,
  value,
  options,
  onChange,
  disabled,
  testId,
  setting,
}: {
  label: string;
  hint?: string;
  value: string;
  options: MenuOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  testId?: string;
  /** The settings key the menu writes, marked on the field for the settings' checks. */
  setting?: string;
}) {
  const id = useId();
  const known = options.some((o) => o.value === value);
  return (
    <div className="field" data-setting={setting}>
      <div className="field-text">
        <label htmlFor={id}>{label}</label>
        {hint && <p className="field-hint">{hint}</p>}
      </div>
      <div className="select-wrap">
        <select id={id} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)} data-testid={testId}>
          {!known && <option value={value}>{value}</option>}
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
  testId,
}: {
  value: T;
  options: { value: T; label: string; icon?: React.ReactNode }[];
  onChange: (v: T) => void;
  label: string;
  testId?: string;
}) {
  return (
    <div className="segmented" role="radiogroup" aria-label={label} data-testid={testId}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={o.value === value ? "is-on" : ""}
          onClick={() => onChange(o.value)}
          data-value={o.value}
        >
          {o.icon}
          <span>{o.label}</span>
        </button>
      ))}
    </div>
  );
}

/** `setting`: the settings key the switch writes, marked on the field for the settings' checks. */
export function Toggle({ checked, onChange, label, hint, setting }: { checked: boolean; onChange: (v: boolean) => void; label: string; hint?: string; setting?: string }) {
  const id = useId();
  return (
    <div className="field" data-setting={setting}>
      <div className="field-text">
        <label htmlFor={id}>{label}</label>
        {hint && <p className="field-hint">{hint}</p>}
      </div>
      <button id={id} type="button" role="switch" aria-checked={checked} className={"switch" + (checked ? " is-on" : "")} onClick={() => onChange(!checked)}>
        <span className="switch-knob" />
      </button>
    </div>
  );
}
