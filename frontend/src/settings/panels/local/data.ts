// The records the core answers for the local model server, and small helpers to show them.
import { formatNumber } from "../../../i18n";

export interface LocalSetupProgress {
  active: boolean;
  phase: string;
  message: string;
  model: string;
  completed: number;
  total: number;
  percent: number | null;
  error: string | null;
}

export interface LocalModel {
  name: string;
  size_bytes: number;
  parameter_size: string;
  quantization: string;
  modified_at: string;
}

export interface LoadedModel {
  name: string;
  size_vram: number;
  size: number;
}

export interface LocalStatus {
  installed: boolean;
  running: boolean;
  version: string;
  base_url: string;
  executable: string;
  models: LocalModel[];
  active_model: string;
  active_model_installed: boolean;
  enabled: boolean;
  loaded: LoadedModel[];
  progress: LocalSetupProgress;
  ready?: boolean;
}

export interface HardwareInfo {
  ram_total_gb: number;
  ram_available_gb: number;
  cpu_threads: number;
  gpus: { name: string; vram_gb: number; source: string }[];
  vram_gb: number;
  gpu_name: string;
}

export type RunsOn = "gpu" | "cpu" | "mixed" | "none";

export interface ModelChoice {
  tag: string;
  label: string;
  description: string;
  size_gb: number;
  required_gb: number;
  params_b: number;
  active_b: number | null;
  vision: boolean;
  thinking: boolean;
  updated: string;
  runs_on: RunsOn;
  recommended: boolean;
  installed: boolean;
}

export interface Recommendations {
  hardware: HardwareInfo;
  recommended: string;
  vision: string;
  reason: string;
  models: ModelChoice[];
  catalog_source: string;
  catalog_fetched_at: string;
}

const END_PHASES = new Set(["done", "cancelled", "error"]);

/** A progress record from an "ollama-event" payload; null for anything else. */
export function progressOf(payload: unknown): LocalSetupProgress | null {
  if (!payload || typeof payload !== "object") return null;
  const p = payload as Partial<LocalSetupProgress>;
  if (typeof p.phase !== "string" || typeof p.active !== "boolean") return null;
  return {
    active: p.active,
    phase: p.phase,
    message: typeof p.message === "string" ? p.message : "",
    model: typeof p.model === "string" ? p.model : "",
    completed: typeof p.completed === "number" ? p.completed : 0,
    total: typeof p.total === "number" ? p.total : 0,
    percent: typeof p.percent === "number" && Number.isFinite(p.percent) ? p.percent : null,
    error: typeof p.error === "string" ? p.error : null,
  };
}

/** True once a setup has reached one of its end phases. */
export function isFinished(p: LocalSetupProgress): boolean {
  return !p.active && END_PHASES.has(p.phase);
}

/** The bar's fill between 0 and 100; none while nothing says how far it is. */
export function barValue(p: LocalSetupProgress): number | null {
  if (p.percent === null || p.total === 0) return null;
  return Math.max(0, Math.min(100, p.percent));
}

/** One decimal without a trailing zero, as the user's language writes it ("7.5", "7,5", "12"). */
export function formatGb(value: number, locale: string): string {
  if (!Number.isFinite(value)) return "—";
  return formatNumber(locale, value, { maximumFractionDigits: 1 });
}

/** Installed models first by name; the one in use marked by the caller. */
export function sortedModels(models: LocalModel[]): LocalModel[] {
  return [...models].sort((a, b) => a.name.localeCompare(b.name));
}

/** Whether an installed model's name is the chosen one (":latest" and case ignored). */
export function sameModel(a: string, b: string): boolean {
  const norm = (s: string) => {
    const t = s.trim().toLowerCase();
    return t.includes(":") ? t : `${t}:latest`;
  };
  return a.trim() !== "" && norm(a) === norm(b);
}
