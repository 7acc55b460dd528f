// The live log of a build: its last 256 KiB at first, "show earlier" for
// more, and about one poll a second while the build runs.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { LogFollower, type LogState } from "../log";
import { formatSize, t } from "../i18n";
import { ErrorLine } from "./common";

const pollMs = 1000;

export function LogView({ url, live }: { url: string; live: boolean }) {
  const follower = useRef(new LogFollower(url));
  const [state, setState] = useState<LogState>(follower.current.state());
  const [error, setError] = useState<unknown>(null);
  const box = useRef<HTMLPreElement>(null);
  const stick = useRef(true);
  const liveRef = useRef(live);
  liveRef.current = live;

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let lastRound = false;
    let shown = follower.current.state();
    const tick = async () => {
      try {
        const changed = await follower.current.poll();
        if (stopped) return;
        setError(null);
        const next = follower.current.state();
        if (changed || next.exists !== shown.exists || next.size !== shown.size) {
          shown = next;
          setState(next);
        }
      } catch (e) {
        if (!stopped) setError(e);
      }
      if (stopped) return;
      // One more round after the build ends picks up its last lines.
      if (liveRef.current || !lastRound) {
        if (!liveRef.current) lastRound = true;
        timer = setTimeout(tick, pollMs);
      }
    };
    tick();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [url, live]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [state.text]);

  const earlier = async () => {
    const el = box.current;
    const before = el ? el.scrollHeight - el.scrollTop : 0;
    try {
      if (await follower.current.earlier()) {
        stick.current = false;
        setState(follower.current.state());
        requestAnimationFrame(() => {
          if (el) el.scrollTop = el.scrollHeight - before;
        });
      }
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="log">
      <div class="log-bar">
        {state.start > 0 && (
          <button type="button" class="earlier" onClick={earlier}>
            {t("showEarlier")} ({formatSize(state.start)})
          </button>
        )}
        <span class="muted log-size">{state.exists ? formatSize(state.size) : ""}</span>
        {live && <span class="live">● {t("following")}</span>}
        <a href={url} target="_blank" rel="noopener">
          {t("rawLog")}
        </a>
      </div>
      <ErrorLine error={error} />
      {!state.exists ? (
        <p class="muted">{t("noLog")}</p>
      ) : (
        <pre
          class="log-text"
          ref={box}
          data-testid="log"
          onScroll={(e) => {
            const el = e.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
          }}
        >
          {state.text}
        </pre>
      )}
    </div>
  );
}
