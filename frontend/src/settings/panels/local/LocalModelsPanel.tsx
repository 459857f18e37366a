// The "Local models" place of the window: the local model server's status and switch, its setup
// with live progress, the installed models (use, delete), the models recommended for this
// computer and the model library with install buttons.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import * as api from "../../../api/commands";
import { subscribe } from "../../../api/events";
import { Toggle } from "../../../components/MenuSelect";
import { ErrorNote, Loaded } from "../../../components/States";
import { formatPercent, formatSize, useI18n } from "../../../i18n";
import { useCommand } from "../../../state/useCommand";
import { Section } from "../../parts";
import {
  barValue,
  formatGb,
  isFinished,
  progressOf,
  sameModel,
  sortedModels,
  type LocalSetupProgress,
  type LocalStatus,
  type ModelChoice,
  type Recommendations,
} from "./data";
import { modelDescription } from "./descriptions";
import { useLocalText, type LocalTranslate } from "./text";
import "./localModels.css";

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function ProgressView({ progress, onCancel, t }: { progress: LocalSetupProgress; onCancel: () => void; t: LocalTranslate }) {
  if (progress.phase === "idle") return null;
  const { locale } = useI18n();
  const value = barValue(progress);
  const failed = progress.phase === "error";
  return (
    <div className={"local-progress" + (failed ? " is-error" : "")} data-testid="local-progress" data-phase={progress.phase}>
      <div className="local-progress-text" role="status">
        {progress.message}
      </div>
      {progress.active && (
        <div className="local-progress-row">
          {value === null ? <progress aria-label={progress.message} /> : <progress max={100} value={value} aria-label={progress.message} />}
          {value !== null && <span className="local-progress-percent">{formatPercent(locale, value, 1)}</span>}
          <button type="button" className="btn btn-small" onClick={onCancel} data-testid="local-cancel">
            {t("setup.cancel")}
          </button>
        </div>
      )}
    </div>
  );
}

function ModelRow({ model, busy, onInstall, t }: { model: ModelChoice; busy: boolean; onInstall: (tag: string) => void; t: LocalTranslate }) {
  const { locale, lang } = useI18n();
  const description = modelDescription(lang, model.tag, model.description);
  return (
    <li className="local-model" data-tag={model.tag}>
      <div className="local-model-main">
        <div className="local-model-name">
          <strong>{model.label}</strong>
          {model.recommended && <span className="pill pill-accent">{t("library.recommended")}</span>}
          <span className={"pill local-runs local-runs-" + model.runs_on}>{t(`runs.${model.runs_on}`)}</span>
          {model.vision && <span className="pill pill-muted">{t("library.vision")}</span>}
          {model.thinking && <span className="pill pill-muted">{t("library.thinking")}</span>}
        </div>
        {description && <p className="local-model-desc">{description}</p>}
        <p className="local-model-size">{t("library.size", formatGb(model.size_gb, locale), formatGb(model.required_gb, locale))}</p>
      </div>
      {model.installed ? (
        <span className="pill pill-ok">{t("library.installed")}</span>
      ) : (
        <button type="button" className="btn btn-small" disabled={busy} onClick={() => onInstall(model.tag)}>
          {t("library.install")}
        </button>
      )}
    </li>
  );
}

/** `children`: the local model's own settings, shown under its switch. */
export default function LocalModelsPanel({ children }: { children?: ReactNode }) {
  const t = useLocalText();
  const { locale } = useI18n();
  const [status, reloadStatus] = useCommand(() => api.getLocalStatus() as Promise<LocalStatus>);
  const [refresh, setRefresh] = useState(false);
  const [recs, reloadRecs] = useCommand(() => api.getLocalRecommendations({ refresh }) as Promise<Recommendations>, [refresh]);
  const [progress, setProgress] = useState<LocalSetupProgress | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [custom, setCustom] = useState("");

  // The latest progress: from the events, else from the status.
  const current = progress ?? (status.state === "ready" ? status.data.progress : null);
  const busy = current?.active ?? false;

  useEffect(() => {
    const offProgress = subscribe("ollama-event", (payload) => {
      const p = progressOf(payload);
      if (!p) return;
      setProgress(p);
      if (isFinished(p)) {
        reloadStatus();
        reloadRecs();
      }
    });
    const offLlm = subscribe("llm-event", (payload) => {
      const kind = (payload as { kind?: unknown } | null)?.kind;
      if (kind === "local" || kind === "models") reloadStatus();
    });
    return () => {
      offProgress();
      offLlm();
    };
  }, [reloadStatus, reloadRecs]);

  const run = useCallback(
    async (action: () => Promise<unknown>, after: () => void = reloadStatus) => {
      setFailure(null);
      try {
        await action();
      } catch (err) {
        setFailure(errorText(err));
      }
      after();
    },
    [reloadStatus],
  );

  const install = (model?: string) => run(() => api.setupLocalModel(model === undefined ? {} : { model }));

  return (
    <div className="panel local-models" data-testid="local-models">
      <Section title={t("title")}>
        <Loaded value={status} onRetry={reloadStatus}>
          {(s) => (
            <>
              <Toggle setting="local_enabled" checked={s.enabled} label={t("switch.label")} hint={t("switch.hint")} onChange={(on) => run(() => api.setLocalEnabled({ enabled: on }))} />
              <div className="local-server" data-testid="local-server">
                <span className={"pill " + (s.running ? "pill-ok" : "pill-muted")} data-running={s.running}>
                  {s.running ? t("server.running") : s.installed ? t("server.stopped") : t("server.missing")}
                </span>
                {s.version && <span className="local-dim">{t("server.version", s.version)}</span>}
                <span className={"pill " + (s.ready ? "pill-ok" : "pill-muted")} data-testid="local-ready" data-ready={Boolean(s.ready)}>
                  {s.ready ? t("ready.yes") : t("ready.no")}
                </span>
                {!s.running && (
                  <button type="button" className="btn btn-small" disabled={busy} onClick={() => run(() => api.startOllama())} data-testid="local-start">
                    {t("server.start")}
                  </button>
                )}
              </div>
              <dl className="kv">
                <div className="kv-row">
                  <dt>{t("server.address")}</dt>
                  <dd>{s.base_url}</dd>
                </div>
                {s.executable && (
                  <div className="kv-row">
                    <dt>{t("server.program")}</dt>
                    <dd>{s.executable}</dd>
                  </div>
                )}
                <div className="kv-row">
                  <dt>{t("active.title")}</dt>
                  <dd data-testid="local-active">{s.active_model || t("active.none")}</dd>
                </div>
              </dl>
            </>
          )}
        </Loaded>
        {children}
        {current && <ProgressView progress={current} t={t} onCancel={() => run(() => api.cancelLocalSetup(), () => undefined)} />}
        {failure && <ErrorNote message={failure} />}
      </Section>

      <Section title={t("installed.title")}>
        <Loaded value={status}>
          {(s) =>
            s.models.length === 0 ? (
              <p className="local-dim">{t("installed.none")}</p>
            ) : (
              <ul className="local-list" data-testid="local-installed">
                {sortedModels(s.models).map((m) => {
                  const inUse = sameModel(m.name, s.active_model);
                  const loaded = s.loaded.some((l) => l.name === m.name);
                  return (
                    <li key={m.name} className="local-model" data-model={m.name}>
                      <div className="local-model-main">
                        <strong>{m.name}</strong>
                        <p className="local-model-size">
                          {[m.size_bytes > 0 ? formatSize(locale, m.size_bytes) : "—", m.parameter_size, m.quantization].filter(Boolean).join(" · ")}
                          {loaded && ` · ${t("installed.loaded")}`}
                        </p>
                      </div>
                      {inUse ? (
                        <span className="pill pill-accent">{t("installed.inUse")}</span>
                      ) : (
                        <button type="button" className="btn btn-small" onClick={() => run(() => api.setLocalModel({ model: m.name }))}>
                          {t("installed.use")}
                        </button>
                      )}
                      <button
                        type="button"
                        className="btn btn-small"
                        disabled={busy}
                        onClick={() => {
                          if (window.confirm(t("installed.confirmDelete", m.name))) void run(() => api.deleteLocalModel({ model: m.name }), () => {
                            reloadStatus();
                            reloadRecs();
                          });
                        }}
                      >
                        {t("installed.delete")}
                      </button>
                    </li>
                  );
                })}
              </ul>
            )
          }
        </Loaded>
        <form
          className="local-custom"
          onSubmit={(e) => {
            e.preventDefault();
            const name = custom.trim();
            if (name) void install(name);
          }}
        >
          <label htmlFor="local-custom-name">{t("custom.label")}</label>
          <input id="local-custom-name" className="input" value={custom} placeholder={t("custom.placeholder")} onChange={(e) => setCustom(e.target.value)} />
          <button type="submit" className="btn btn-small" disabled={busy || custom.trim() === ""}>
            {t("custom.install")}
          </button>
        </form>
      </Section>

      <Section
        title={t("rec.title")}
        aside={
          <button type="button" className="btn btn-small" onClick={() => (refresh ? reloadRecs() : setRefresh(true))} data-testid="local-refresh">
            {t("rec.refresh")}
          </button>
        }
      >
        <Loaded value={recs} onRetry={reloadRecs}>
          {(r) => (
            <>
              <p className="local-dim" data-testid="local-hardware">
                {t("rec.hardware", formatGb(r.hardware.ram_total_gb, locale), r.hardware.gpu_name ? t("rec.gpu", r.hardware.gpu_name, formatGb(r.hardware.vram_gb, locale)) : t("rec.noGpu"))}
              </p>
              <p className="local-reason" data-testid="local-reason">
                {r.reason}
              </p>
              {r.vision && r.vision !== r.recommended && <p className="local-dim">{t("rec.vision", r.vision)}</p>}
              {r.recommended && (
                <button type="button" className="btn btn-primary" disabled={busy} onClick={() => install()} data-testid="local-setup">
                  {t("setup.recommended")}
                </button>
              )}
              <h4 className="local-subhead">
                {t("library.title")} ·{" "}
                <span className="local-dim">
                  {r.catalog_source === "live"
                    ? t("library.source.live")
                    : r.catalog_source === "cache"
                      ? t("library.source.cache", r.catalog_fetched_at.slice(0, 10))
                      : t("library.source.builtin")}
                </span>
              </h4>
              <ul className="local-list" data-testid="local-library">
                {r.models.map((m) => (
                  <ModelRow key={m.tag} model={m} busy={busy} t={t} onInstall={(tag) => void install(tag)} />
                ))}
              </ul>
            </>
          )}
        </Loaded>
      </Section>
    </div>
  );
}
