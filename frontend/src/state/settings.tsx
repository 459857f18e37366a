// The settings record as the page holds it, with the writes the views use. Every write answers
// the record as saved, which replaces the page's copy.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isUnavailable } from "../api/bridge";
import * as api from "../api/commands";
import { onSettingsChanged } from "../api/subscriptions";
import type { AppSettings, LanguageInfo } from "../api/types";
import { failureOf, type Loadable } from "./useCommand";

export interface SettingsValue {
  settings: Loadable<AppSettings>;
  current: AppSettings | null;
  languageInfo: LanguageInfo | null;
  /** Both first answers (settings and language) are in, successful or not. */
  settled: boolean;
  reload: () => void;
  patch: (patch: Partial<AppSettings>) => Promise<AppSettings>;
  setLanguage: (language: string) => Promise<AppSettings>;
  setTheme: (theme: string) => Promise<AppSettings>;
}

const SettingsContext = createContext<SettingsValue | null>(null);

export function useSettings(): SettingsValue {
  const v = useContext(SettingsContext);
  if (!v) throw new Error("useSettings outside SettingsProvider");
  return v;
}

/** The settings where a provider holds them; null for a view drawn on its own (a part of the
 *  window that can live without the settings shows nothing then). */
export function useOptionalSettings(): SettingsValue | null {
  return useContext(SettingsContext);
}

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Loadable<AppSettings>>({ state: "loading" });
  const [languageInfo, setLanguageInfo] = useState<LanguageInfo | null>(null);
  const [languageSettled, setLanguageSettled] = useState(false);
  const [tick, setTick] = useState(0);

  const reload = useCallback(() => setTick((n) => n + 1), []);

  useEffect(() => {
    let live = true;
    api.getSettings().then(
      (s) => live && setSettings({ state: "ready", data: s ?? {} }),
      (err) => live && setSettings(failureOf(err)),
    );
    api
      .getLanguageInfo()
      .then(
        (info) => live && setLanguageInfo(info),
        () => live && setLanguageInfo(null),
      )
      .finally(() => live && setLanguageSettled(true));
    return () => {
      live = false;
    };
  }, [tick]);

  useEffect(() => onSettingsChanged(reload), [reload]);

  const accept = useCallback((s: AppSettings) => {
    setSettings({ state: "ready", data: s ?? {} });
    return s;
  }, []);

  const patch = useCallback(
    async (p: Partial<AppSettings>) => accept(await api.setSettings({ patch: p })),
    [accept],
  );

  const setLanguage = useCallback(
    async (language: string) => {
      let saved: AppSettings;
      try {
        saved = await api.setLanguage({ language });
      } catch (err) {
        if (!isUnavailable(err)) throw err;
        saved = await api.setSettings({ patch: { language } });
      }
      accept(saved);
      api.getLanguageInfo().then(setLanguageInfo, () => undefined);
      return saved;
    },
    [accept],
  );

  const setTheme = useCallback(
    async (theme: string) => {
      try {
        return accept(await api.setUiTheme({ theme }));
      } catch (err) {
        if (!isUnavailable(err)) throw err;
        return accept(await api.setSettings({ patch: { ui_theme: theme } }));
      }
    },
    [accept],
  );

  const value = useMemo<SettingsValue>(
    () => ({
      settings,
      current: settings.state === "ready" ? settings.data : null,
      languageInfo,
      settled: settings.state !== "loading" && languageSettled,
      reload,
      patch,
      setLanguage,
      setTheme,
    }),
    [settings, languageInfo, languageSettled, reload, patch, setLanguage, setTheme],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}
