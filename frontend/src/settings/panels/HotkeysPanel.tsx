// The window's keyboard shortcuts, each with its combination; a change is stored in the record's
// `hotkeys` map, which keeps only the combinations that differ from the built-in ones.
import { useState } from "react";
import { useI18n } from "../../i18n";
import type { LangCode } from "../../i18n/lang";
import { useSettings } from "../../state/settings";
import { WINDOW_SHORTCUTS, effectiveShortcuts, normalizeCombo, withShortcut, type ShortcutId } from "../../state/hotkeys";
import { Section } from "../parts";

type Words = { title: string; hint: string; bad: string; reset: string; names: Record<ShortcutId, string> };

const WORDS: Record<LangCode, Words> = {
  en: { title: "Keyboard shortcuts", hint: "Type a combination such as Ctrl+Shift+K and leave the field.", bad: "Not saved: “{0}” is no combination of Ctrl or Alt with one key.", reset: "Built-in", names: { new_chat: "New chat", open_settings: "Open the settings" } },
  de: { title: "Tastenkürzel", hint: "Gib eine Kombination wie Strg+Umschalt+K ein (Ctrl+Shift+K) und verlasse das Feld.", bad: "Nicht gespeichert: „{0}“ ist keine Kombination aus Ctrl oder Alt mit einer Taste.", reset: "Standard", names: { new_chat: "Neuer Chat", open_settings: "Einstellungen öffnen" } },
  es: { title: "Atajos de teclado", hint: "Escribe una combinación como Ctrl+Shift+K y sal del campo.", bad: "No guardado: «{0}» no es una combinación de Ctrl o Alt con una tecla.", reset: "Predeterminado", names: { new_chat: "Chat nuevo", open_settings: "Abrir los ajustes" } },
  fr: { title: "Raccourcis clavier", hint: "Saisissez une combinaison comme Ctrl+Shift+K puis quittez le champ.", bad: "Non enregistré : « {0} » n’est pas une combinaison de Ctrl ou Alt avec une touche.", reset: "Par défaut", names: { new_chat: "Nouveau chat", open_settings: "Ouvrir les réglages" } },
  it: { title: "Scorciatoie da tastiera", hint: "Scrivi una combinazione come Ctrl+Shift+K ed esci dal campo.", bad: "Non salvato: «{0}» non è una combinazione di Ctrl o Alt con un tasto.", reset: "Predefinita", names: { new_chat: "Nuova chat", open_settings: "Apri le impostazioni" } },
  zh: { title: "键盘快捷键", hint: "输入如 Ctrl+Shift+K 的组合键，然后离开输入框。", bad: "未保存：“{0}”不是 Ctrl 或 Alt 加一个键的组合。", reset: "默认", names: { new_chat: "新聊天", open_settings: "打开设置" } },
};

export function HotkeysPanel() {
  const { lang } = useI18n();
  const w = WORDS[lang] ?? WORDS.en;
  const { current, patch } = useSettings();
  const [typed, setTyped] = useState<Partial<Record<ShortcutId, string>>>({});
  const [bad, setBad] = useState<string | null>(null);
  if (!current) return null;
  const now = effectiveShortcuts(current.hotkeys);
  const save = (id: ShortcutId, text: string) => {
    setTyped((t) => ({ ...t, [id]: undefined }));
    const combo = normalizeCombo(text);
    if (!combo) {
      setBad(w.bad.replace("{0}", text));
      return;
    }
    setBad(null);
    if (combo !== now[id]) void patch({ hotkeys: withShortcut(current.hotkeys, id, combo) }).catch((err: unknown) => setBad(err instanceof Error ? err.message : String(err)));
  };
  return (
    <Section title={w.title}>
      <div className="setting-group" data-testid="hotkeys">
        <p className="field-hint">{w.hint}</p>
        {WINDOW_SHORTCUTS.map((s) => (
          <div className="field" key={s.id} data-hotkey={s.id}>
            <label className="field-text" htmlFor={`hotkey-${s.id}`}>
              {w.names[s.id]}
            </label>
            <div className="inline-row">
              <input
                id={`hotkey-${s.id}`}
                type="text"
                className="input"
                value={typed[s.id] ?? now[s.id]}
                onChange={(e) => setTyped((t) => ({ ...t, [s.id]: e.target.value }))}
                onBlur={(e) => typed[s.id] !== undefined && save(s.id, e.target.value)}
              />
              {now[s.id] !== s.builtin && (
                <button type="button" className="btn btn-small" onClick={() => save(s.id, s.builtin)}>
                  {w.reset}
                </button>
              )}
            </div>
          </div>
        ))}
        {bad && (
          <p className="save-note save-error" role="alert">
            {bad}
          </p>
        )}
      </div>
    </Section>
  );
}
