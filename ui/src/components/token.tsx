import { useState } from "preact/hooks";
import { t } from "../i18n";

export function TokenDialog({ onAnswer }: { onAnswer: (token: string | null) => void }) {
  const [token, setToken] = useState("");
  return (
    <div class="overlay" role="dialog" aria-modal="true" aria-labelledby="token-title">
      <form
        class="dialog"
        onSubmit={(e) => {
          e.preventDefault();
          if (token.trim()) onAnswer(token.trim());
        }}
      >
        <h2 id="token-title">{t("tokenTitle")}</h2>
        <p>{t("tokenText")}</p>
        <label>
          {t("token")}
          <input
            name="token"
            type="password"
            autocomplete="off"
            autoFocus
            value={token}
            onInput={(e) => setToken(e.currentTarget.value)}
          />
        </label>
        <div class="buttons">
          <button type="submit" class="primary">
            {t("save")}
          </button>
          <button type="button" onClick={() => onAnswer(null)}>
            {t("cancel")}
          </button>
        </div>
      </form>
    </div>
  );
}
