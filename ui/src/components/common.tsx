// Small pieces every page uses: the error line, the loading state and a
// hook that loads data and reports failures as text for the user.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "../api";
import { statusLabel, t } from "../i18n";

export function messageOf(err: unknown): string {
  if (err instanceof ApiError) return err.code && err.code !== 200 ? `${err.message} (${err.code})` : err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function ErrorLine({ error }: { error: unknown }) {
  if (error === null || error === undefined) return null;
  return (
    <p class="error" role="alert">
      {messageOf(error)}
    </p>
  );
}

export function StatusBadge({ status }: { status: string }) {
  return <span class={`status status-${status.replace(/[^a-z]/g, "")}`}>{statusLabel(status)}</span>;
}

export type Loaded<T> = { data: T | undefined; error: unknown; loading: boolean; reload: () => Promise<void> };

// Loads with `load` whenever `deps` change; reload() loads again and keeps
// the last data on screen meanwhile.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const d = await load();
      if (mine === generation.current) {
        setData(d);
        setError(null);
      }
    } catch (e) {
      if (mine === generation.current) setError(e);
    } finally {
      if (mine === generation.current) setLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  useEffect(() => {
    reload();
    return () => {
      generation.current++;
    };
  }, [reload]);
  return { data, error, loading, reload };
}

export function Loading() {
  return <p class="muted">{t("loading")}</p>;
}
