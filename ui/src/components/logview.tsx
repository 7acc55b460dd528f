// The live log of a build: its last 256 KiB at first, "show earlier" for
// more; while the build runs, the service's stream of it, or about one poll a
// second where there is no stream. Colours as the terminal shows them (or
// the raw text), find with next and previous over the loaded part, and the
// first line the failure pattern matches marked. Only the chunks of lines in
// view (and a screen or two around them) are in the page; the others are
// stood in for by their height, measured when they were last drawn or
// estimated from their line count, so a log of 4 MiB scrolls like one of a
// few kilobytes.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { parseAnsi, styleAttributes, type Style } from "../ansi";
import { LogFollower, type LogState } from "../log";
import type { Chunk, LogLine } from "../logtext";
import { formatSize, t } from "../i18n";
import { ErrorLine } from "./common";

const pollMs = 1000;
// Drawn beyond each edge of the visible part.
const marginPx = 1500;

// A line of the loaded part: its chunk and its index there.
type LineRef = { chunk: number; line: number };

const failureLineId = "log-failure";

export function LogView({
  follower: given,
  live,
  failure,
  onFailureLine,
}: {
  follower: LogFollower;
  live: boolean;
  failure: RegExp | null;
  // Told whether a line matches, with a function that shows it.
  onFailureLine?: (show: (() => void) | null) => void;
}) {
  const follower = useRef(given);
  follower.current = given;
  const url = given.url;
  const [state, setState] = useState<LogState>(follower.current.state());
  const [error, setError] = useState<unknown>(null);
  const [raw, setRaw] = useState(false);
  const [query, setQuery] = useState("");
  const [current, setCurrent] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });
  const box = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const heights = useRef(new Map<number, number>());
  const linePx = useRef(18);
  const pendingJump = useRef<string | null>(null);
  const failures = useMemo(() => new WeakMap<Chunk, number>(), [failure]);
  const hitCache = useRef(new WeakMap<Chunk, { query: string; lines: number[] }>());
  const liveRef = useRef(live);
  liveRef.current = live;

  useEffect(() => followLog(follower.current, liveRef, setState, setError), [url, live]);

  const chunks = follower.current.text.chunks;
  const tail = useMemo(() => follower.current.text.tail(), [state.version]);
  const failureAt = useMemo(() => {
    if (!failure) return null;
    for (const c of chunks) {
      let i = failures.get(c);
      if (i === undefined) failures.set(c, (i = c.lines.findIndex((l) => failure.test(l.plain))));
      if (i >= 0) return { chunk: c.id, line: i };
    }
    return null;
  }, [state.version, failures]);
  const hits = useMemo(() => findHits(chunks, query, hitCache.current), [state.version, query]);
  const hit = hits.length ? hits[Math.min(current, hits.length - 1)] : null;

  const heightOf = (c: Chunk) => heights.current.get(c.id) ?? c.lines.length * linePx.current;
  const offsetOf = (id: number) => {
    let top = 0;
    for (const c of chunks) {
      if (c.id === id) return top;
      top += heightOf(c);
    }
    return top;
  };
  // Scrolls the box near the line, draws it, and then puts `selector` in view.
  const jumpTo = (at: LineRef, selector: string) => {
    const el = box.current;
    if (!el) return;
    stick.current = false;
    el.scrollTop = Math.max(0, offsetOf(at.chunk) + at.line * linePx.current - el.clientHeight / 2);
    pendingJump.current = selector;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  const failureKey = failureAt ? `${failureAt.chunk}:${failureAt.line}` : "";
  useEffect(() => {
    onFailureLine?.(failureAt ? () => jumpTo(failureAt, `#${failureLineId}`) : null);
  }, [failureKey]);

  useEffect(() => {
    if (hit) jumpTo(hit, ".ln.current");
  }, [hit?.chunk, hit?.line, query]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    for (const div of el.querySelectorAll<HTMLElement>(".log-chunk[data-chunk]"))
      heights.current.set(Number(div.dataset.chunk), div.offsetHeight);
    const line = el.querySelector<HTMLElement>(".ln");
    if (line && line.offsetHeight > 0) linePx.current = line.offsetHeight;
    if (pendingJump.current) {
      el.querySelector(pendingJump.current)?.scrollIntoView({ block: "center", inline: "nearest" });
      pendingJump.current = null;
    }
    if (view.height === 0 && el.clientHeight > 0) setView({ top: el.scrollTop, height: el.clientHeight });
  });

  // Only new text keeps the end in view: a redraw for a scroll must not
  // pull the box back down under the reader.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [state.version]);

  const step = (by: number) =>
    hits.length && setCurrent((c) => (Math.min(c, hits.length - 1) + by + hits.length) % hits.length);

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

  // The chunks to draw, and the heights that stand in for those before and after.
  const drawn = drawnRange(chunks, heightOf, stick.current ? Infinity : view.top, view.height || 800);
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
        <span class="spacer" />
        <span class="find">
          <input
            type="search"
            placeholder={t("findInLog")}
            aria-label={t("findInLog")}
            data-testid="log-find"
            value={query}
            onInput={(e) => {
              setQuery(e.currentTarget.value);
              setCurrent(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") step(e.shiftKey ? -1 : 1);
            }}
          />
          <button type="button" aria-label={t("previousMatch")} onClick={() => step(-1)} disabled={!hits.length}>
            ↑
          </button>
          <button type="button" aria-label={t("nextMatch")} onClick={() => step(1)} disabled={!hits.length}>
            ↓
          </button>
          {query && (
            <span class="muted" data-testid="log-find-count">
              {hits.length ? `${Math.min(current, hits.length - 1) + 1}/${hits.length}` : t("noMatch")}
            </span>
          )}
        </span>
        <label class="toggle">
          <input
            type="checkbox"
            data-testid="log-raw"
            checked={raw}
            onChange={(e) => setRaw(e.currentTarget.checked)}
          />
          {t("rawText")}
        </label>
        <a href={url} target="_blank" rel="noopener">
          {t("rawLog")}
        </a>
      </div>
      <ErrorLine error={error} />
      {!state.exists ? (
        <p class="muted">{t("noLog")}</p>
      ) : (
        <div
          class={raw ? "log-text raw" : "log-text"}
          ref={box}
          data-testid="log"
          data-start={state.start}
          role="log"
          onScroll={(e) => {
            const el = e.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
            // Redrawn only when other chunks come near view, not for every frame of a scroll.
            requestAnimationFrame(() => {
              const next = drawnRange(chunks, heightOf, stick.current ? Infinity : el.scrollTop, el.clientHeight);
              if (next.first !== drawn.first || next.last !== drawn.last)
                setView({ top: el.scrollTop, height: el.clientHeight });
            });
          }}
        >
          <div key="before" class="log-spacer" style={{ height: `${drawn.before}px` }} />
          {chunks.slice(drawn.first, drawn.last + 1).map((c) => (
            <ChunkView
              key={c.id}
              chunk={c}
              raw={raw}
              query={hits.some((h) => h.chunk === c.id) ? query : ""}
              failureLine={failureAt?.chunk === c.id ? failureAt.line : -1}
              currentLine={hit?.chunk === c.id ? hit.line : -1}
            />
          ))}
          <div key="after" class="log-spacer" style={{ height: `${drawn.after}px` }} />
          {tail && (
            <LineView
              key="tail"
              line={tail.line}
              start={tail.start}
              raw={raw}
              query=""
              failure={false}
              current={false}
            />
          )}
        </div>
      )}
    </div>
  );
}

// Reads the log while the page shows it: a stream where the service and the
// browser offer one, polls otherwise and after a stream fails; one more
// round after the build ends picks up its last lines. Returns the stop.
function followLog(
  follower: LogFollower,
  live: { current: boolean },
  setState: (s: LogState) => void,
  setError: (e: unknown) => void,
): () => void {
  const abort = new AbortController();
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let drawPending = false;
  // Bytes may come in many small pieces: one redraw per frame, or per tenth
  // of a second in a hidden page, which runs no animation frames.
  const show = () => {
    if (drawPending) return;
    drawPending = true;
    const draw = () => {
      if (!drawPending) return;
      drawPending = false;
      if (!stopped) setState(follower.state());
    };
    requestAnimationFrame(draw);
    setTimeout(draw, 100);
  };
  const sleep = (ms: number) => new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)));
  let canStream = typeof ReadableStream === "function";

  const stream = async (): Promise<boolean> => {
    const began = Date.now();
    try {
      if ((await follower.follow(abort.signal, show)) === "unsupported") return false;
    } catch {
      return false;
    }
    // A stream that ends at once (the build just ended) is not asked again at once.
    if (Date.now() - began < pollMs) await sleep(pollMs);
    return true;
  };

  (async () => {
    let lastRound = false;
    while (!stopped) {
      const streaming = live.current && canStream && follower.state().exists;
      if (streaming) canStream = await stream();
      if (stopped) return;
      try {
        await follower.poll();
        setError(null);
        show();
      } catch (e) {
        if (!stopped) setError(e);
      }
      if (stopped) return;
      if (!live.current) {
        if (lastRound) return;
        lastRound = true;
      }
      if (!streaming || !canStream) await sleep(pollMs);
    }
  })();
  return () => {
    stopped = true;
    abort.abort();
    clearTimeout(timer);
  };
}

// The chunks from `first` to `last` cover the part of the box from `top`
// (Infinity: its end) over `height`, with a margin on each side.
function drawnRange(chunks: readonly Chunk[], heightOf: (c: Chunk) => number, top: number, height: number) {
  const sizes = chunks.map(heightOf);
  const total = sizes.reduce((a, b) => a + b, 0);
  const from = (top === Infinity ? total - height : top) - marginPx;
  const to = (top === Infinity ? total : top + height) + marginPx;
  let first = 0;
  let before = 0;
  while (first < chunks.length - 1 && before + sizes[first] < from) before += sizes[first++];
  let last = first;
  let end = before + sizes[first];
  while (last < chunks.length - 1 && end < to) end += sizes[++last];
  return { first, last, before, after: Math.max(0, total - end) };
}

// Every line holding `query`, ignoring letter case; each chunk's lines are
// kept by the chunk, so a growing log is searched again only at its end.
function findHits(chunks: readonly Chunk[], query: string, cache: WeakMap<Chunk, { query: string; lines: number[] }>) {
  if (!query) return [];
  const q = query.toLowerCase();
  const hits: LineRef[] = [];
  for (const c of chunks) {
    let found = cache.get(c);
    if (found?.query !== q) {
      const lines: number[] = [];
      c.lines.forEach((l, i) => l.plain.toLowerCase().includes(q) && lines.push(i));
      cache.set(c, (found = { query: q, lines }));
    }
    for (const line of found.lines) hits.push({ chunk: c.id, line });
  }
  return hits;
}

type ChunkProps = { chunk: Chunk; raw: boolean; query: string; failureLine: number; currentLine: number };

// A chunk redraws only when something it shows changed; off screen the
// browser skips its layout and paint (content-visibility in the style).
class ChunkView extends Component<ChunkProps> {
  shouldComponentUpdate(next: ChunkProps) {
    const p = this.props;
    return (
      next.chunk !== p.chunk ||
      next.raw !== p.raw ||
      next.query !== p.query ||
      next.failureLine !== p.failureLine ||
      next.currentLine !== p.currentLine
    );
  }

  render({ chunk, raw, query, failureLine, currentLine }: ChunkProps) {
    let style = chunk.start;
    return (
      <div class="log-chunk" data-chunk={chunk.id}>
        {chunk.lines.map((line, i) => (
          <LineView
            key={i}
            line={line}
            start={(style = i === 0 ? style : lineEnd(chunk.lines[i - 1], style))}
            raw={raw}
            query={query}
            failure={i === failureLine}
            current={i === currentLine}
          />
        ))}
      </div>
    );
  }
}

// The style in effect after `line`, begun with `start`.
function lineEnd(line: LogLine, start: Style): Style {
  return line.raw.indexOf("\x1b") < 0 ? start : parseAnsi(line.raw, start).end;
}

function LineView({
  line,
  start,
  raw,
  query,
  failure,
  current,
}: {
  line: LogLine;
  start: Style;
  raw: boolean;
  query: string;
  failure: boolean;
  current: boolean;
}) {
  const hit = query !== "" && line.plain.toLowerCase().includes(query.toLowerCase());
  let cls = "ln";
  if (failure) cls += " failure";
  if (hit) cls += current ? " hit current" : " hit";
  return (
    <div class={cls} id={failure ? failureLineId : undefined}>
      {raw ? line.raw.replace(/\x1b/g, "␛") : hit ? marked(line.plain, query) : coloured(line, start)}
      {"\n"}
    </div>
  );
}

function coloured(line: LogLine, start: Style) {
  if (line.raw.indexOf("\x1b") < 0) return line.raw;
  return parseAnsi(line.raw, start).pieces.map((p) => {
    const attrs = styleAttributes(p.style);
    return attrs.class || attrs.style ? <span {...attrs}>{p.text}</span> : p.text;
  });
}

// The line's text with every occurrence of `query` in a <mark>.
function marked(text: string, query: string) {
  const lower = text.toLowerCase();
  const q = query.toLowerCase();
  const out: (string | preact.JSX.Element)[] = [];
  let at = 0;
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, at)) {
    out.push(text.slice(at, i), <mark>{text.slice(i, i + q.length)}</mark>);
    at = i + q.length;
  }
  out.push(text.slice(at));
  return out;
}
