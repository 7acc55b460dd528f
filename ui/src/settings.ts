// What the service's configuration tells the UI (GET api/settings), asked
// once per page load: the failure pattern, the commit link template and the
// service's clock. Build times are the service's local time without a zone,
// so "how long ago" is measured on the service's clock, not the browser's.
import { useEffect, useState } from "preact/hooks";
import { call } from "./api";

export const defaultFailurePattern = String.raw`error:|Error |FAILED|make: \*\*\*`;

export type Settings = {
  failure: RegExp | null; // null: the pattern does not compile here
  commitUrl: string;
  clockOffsetMs: number; // the service's local time as if UTC, minus Date.now()
};

type Reply = { failurePattern?: string; commitUrl?: string; now?: string };

let loading: Promise<Settings> | null = null;

export function loadSettings(): Promise<Settings> {
  loading ??= fetchSettings();
  return loading;
}

async function fetchSettings(): Promise<Settings> {
  const asked = Date.now();
  // An older service has no settings: the defaults and the browser's clock.
  const reply = await call<Reply>("api/settings").catch((): Reply => ({}));
  const answered = Date.now();
  const now = reply.now ? stampMs(reply.now) : NaN;
  return {
    failure: compileFailure(reply.failurePattern || defaultFailurePattern),
    commitUrl: reply.commitUrl ?? "",
    clockOffsetMs: Number.isNaN(now) ? -new Date().getTimezoneOffset() * 60_000 : now - (asked + answered) / 2,
  };
}

// The service checks the pattern's syntax with RE2 at start-up, in the
// part both engines read alike; without the "u" flag RegExp reads it as RE2
// does.
function compileFailure(pattern: string): RegExp | null {
  try {
    return new RegExp(pattern);
  } catch {
    return null;
  }
}

// "YYYY-MM-DD HH:MM:SS" read as if it were UTC; NaN for anything else.
export function stampMs(stamp: string): number {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)/.exec(stamp ?? "");
  if (!m) return NaN;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s);
}

// The service's clock now, in the same reading as stampMs.
export function serviceNowMs(settings: Settings | undefined): number {
  return Date.now() + (settings?.clockOffsetMs ?? -new Date().getTimezoneOffset() * 60_000);
}

// "45s", "2m 05s", "1h 02m".
export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms)) return "";
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(s)}s`;
  return `${s}s`;
}

// What a build took (ended), or has taken so far (queued: since it was
// created; running: since it started).
export function buildDuration(
  task: { status: string; created: string; started: string; finished: string },
  settings: Settings | undefined,
): number {
  if (task.status === "queued") return serviceNowMs(settings) - stampMs(task.created);
  if (task.status === "running") return serviceNowMs(settings) - stampMs(task.started);
  return stampMs(task.finished) - stampMs(task.started);
}

// The commit's page at the forge from the configured template; "" when
// there is no template.
export function commitLink(template: string, task: { repo: string; branch: string; commit: string }): string {
  if (!template) return "";
  const values: Record<string, string> = { repo: task.repo, branch: task.branch, commit: task.commit };
  return template.replace(/\{(repo|branch|commit)\}/g, (_, k: string) => encodeURIComponent(values[k]));
}

// The settings, undefined until they have come.
export function useSettings(): Settings | undefined {
  const [settings, setSettings] = useState<Settings | undefined>(undefined);
  useEffect(() => {
    let live = true;
    loadSettings().then((s) => live && setSettings(s));
    return () => {
      live = false;
    };
  }, []);
  return settings;
}

// Re-renders every `ms` while `on`, for times that count up.
export function useTicker(on: boolean, ms = 1000) {
  const [, setTick] = useState(0);
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => setTick((n) => n + 1), ms);
    return () => clearInterval(timer);
  }, [on, ms]);
}
