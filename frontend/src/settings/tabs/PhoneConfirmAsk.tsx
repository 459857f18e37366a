// The window's one question about phone confirmation: once a phone is paired and neither the
// answer nor `phone_confirm` is stored, it asks whether the phone's requests wait for a click on
// this computer. The answer sets `phone_confirm`, and `phone_confirm_asked` keeps it from asking again.
import { useState } from "react";
import { useI18n } from "../../i18n";
import { usePhonePaired } from "../../state/phone";
import { useSettings } from "../../state/settings";

export function PhoneConfirmAsk() {
  const { t } = useI18n();
  const { current, patch } = useSettings();
  const paired = usePhonePaired();
  const [failure, setFailure] = useState("");
  if (!paired || !current || current.phone_confirm === true || current.phone_confirm_asked === true) return null;
  const answer = (on: boolean) => {
    setFailure("");
    patch({ phone_confirm: on, phone_confirm_asked: true }).catch((err: unknown) => setFailure(err instanceof Error ? err.message : String(err)));
  };
  return (
    <div className="guard-ask" role="alertdialog" aria-label={t("cloud.phoneConfirmAsk")} data-testid="phone-confirm-ask">
      <p>{t("cloud.phoneConfirmAsk")}</p>
      <div className="inline-row">
        <button type="button" className="btn btn-small btn-primary" onClick={() => answer(true)} data-testid="phone-confirm-yes">
          {t("cloud.phoneConfirmYes")}
        </button>
        <button type="button" className="btn btn-small" onClick={() => answer(false)} data-testid="phone-confirm-no">
          {t("cloud.phoneConfirmNo")}
        </button>
      </div>
      {failure && (
        <p className="save-note save-error" role="alert">
          {t("common.error", failure)}
        </p>
      )}
    </div>
  );
}
