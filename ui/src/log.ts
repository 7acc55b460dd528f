// Follows a build log by byte ranges: opens at its last 256 KiB, fetches
// earlier pieces on demand, and then either reads the service's streamed
// reply (?follow=1, the bytes as the build writes them) or, where the
// browser cannot read a reply as it arrives or the service does not stream,
// polls for the bytes after the last one seen with the log's ETag, so an
// unchanged log costs a 304 and a huge log never comes whole. The text shown
// starts at a line start and keeps at most `keepBytes`; older lines are
// dropped from the front and can be fetched again.
import { ApiError, request } from "./api";
import { LogText } from "./logtext";

export const tailBytes = 256 * 1024;
const keepBytes = 4 * 1024 * 1024;

export type LogState = {
  version: number; // changes whenever the text does
  start: number; // offset of the first byte shown
  end: number; // offset after the last byte shown
  size: number; // the log's size when last asked
  exists: boolean;
};

// How a streamed follow ended: with the build ("ended"), or at once because
// the service answered without streaming ("unsupported").
export type FollowEnd = "ended" | "unsupported";

// "bytes a-b/total" or "bytes */total".
export function parseContentRange(value: string | null): { first?: number; last?: number; total?: number } {
  const m = /^bytes (?:(\d+)-(\d+)|\*)\/(\d+|\*)$/.exec((value ?? "").trim());
  if (!m) return {};
  return {
    first: m[1] !== undefined ? Number(m[1]) : undefined,
    last: m[2] !== undefined ? Number(m[2]) : undefined,
    total: m[3] !== "*" ? Number(m[3]) : undefined,
  };
}

// Bytes after the first line feed: a piece cut at an arbitrary offset
// starts at the next whole line.
function fromLineStart(bytes: Uint8Array): Uint8Array {
  const nl = bytes.indexOf(0x0a);
  return nl < 0 ? bytes.subarray(bytes.length) : bytes.subarray(nl + 1);
}

// A log is plain text; the service refuses with its JSON envelope (for
// instance "no log yet" while the build waits). True for "no log yet"; other
// refusals are thrown with their message.
async function isRefusal(resp: Response): Promise<boolean> {
  if (!(resp.headers.get("Content-Type") ?? "").includes("json")) return false;
  let env: { code?: unknown; mesg?: unknown } = {};
  try {
    env = await resp.json();
  } catch {
    // not an envelope after all: shown as a failure below
  }
  if (env.code === 404) return true;
  throw new ApiError(typeof env.code === "number" ? env.code : resp.status, String(env.mesg ?? `HTTP ${resp.status}`));
}

export class LogFollower {
  readonly text = new LogText();
  private etag: string | null = null;
  private version = 0;
  private start = 0;
  private end = 0;
  private size = 0;
  private exists = false;
  private opened = false;
  private opening: Promise<boolean> | null = null;

  constructor(readonly url: string) {}

  state(): LogState {
    return { version: this.version, start: this.start, end: this.end, size: this.size, exists: this.exists };
  }

  // Fetches what is new; true when the text changed.
  async poll(): Promise<boolean> {
    // Asked to open twice at once (a page that starts early, and its first
    // poll), it opens once.
    if (!this.opened) return (this.opening ??= this.open().finally(() => (this.opening = null)));
    const headers: Record<string, string> = { Range: `bytes=${this.end}-` };
    if (this.etag) headers["If-None-Match"] = this.etag;
    const resp = await request(this.url, { headers });
    if (resp.status === 304) return false;
    if (await isRefusal(resp)) return this.reopen();
    if (resp.status === 416) {
      const { total } = parseContentRange(resp.headers.get("Content-Range"));
      this.etag = resp.headers.get("ETag") ?? this.etag;
      if (total !== undefined && total < this.end) return this.reopen();
      return false;
    }
    if (resp.status === 206) {
      const { first, total } = parseContentRange(resp.headers.get("Content-Range"));
      if (first !== this.end) return this.reopen();
      const bytes = new Uint8Array(await resp.arrayBuffer());
      this.etag = resp.headers.get("ETag");
      this.append(bytes);
      this.size = total ?? this.end;
      return bytes.length > 0;
    }
    if (resp.status === 200) return this.reopen();
    return false;
  }

  // Reads the streamed log from the last byte seen until the service ends
  // the reply, calling `changed` as bytes arrive. A reply that is not a
  // stream of the log (a refusal, a reply of known length, a browser that
  // cannot read a body as it arrives) is "unsupported": the caller polls.
  async follow(signal: AbortSignal, changed: () => void): Promise<FollowEnd> {
    const resp = await request(`${this.url}?follow=1`, { headers: { Range: `bytes=${this.end}-` }, signal });
    const streamed =
      (resp.status === 200 || resp.status === 206) &&
      resp.headers.get("Content-Length") === null &&
      !(resp.headers.get("Content-Type") ?? "").includes("json") &&
      typeof resp.body?.getReader === "function";
    // A stream's length is not known: its Content-Range may name only where
    // it starts ("bytes N-"), or nothing (it starts where it was asked to).
    const from = /^bytes (\d+)-/.exec(resp.headers.get("Content-Range") ?? "");
    const first = resp.status === 200 ? 0 : from ? Number(from[1]) : this.end;
    if (!streamed || first > this.end) {
      await resp.body?.cancel().catch(() => {});
      return "unsupported";
    }
    // A stream from an earlier byte repeats what is shown: skipped.
    let skip = this.end - first;
    const reader = resp.body!.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return "ended";
      const fresh = skip > 0 ? value.subarray(Math.min(skip, value.length)) : value;
      skip = Math.max(0, skip - value.length);
      if (fresh.length === 0) continue;
      this.append(fresh);
      this.size = Math.max(this.size, this.end);
      changed();
    }
  }

  // Fetches up to `tailBytes` before the text shown; true when it did.
  async earlier(): Promise<boolean> {
    if (this.start === 0) return false;
    const from = Math.max(0, this.start - tailBytes);
    const resp = await request(this.url, { headers: { Range: `bytes=${from}-${this.start - 1}` } });
    if (resp.status !== 206) return false;
    let bytes: Uint8Array = new Uint8Array(await resp.arrayBuffer());
    const whole = bytes.length;
    if (from > 0) bytes = fromLineStart(bytes);
    this.text.prepend(bytes);
    this.start = from + (whole - bytes.length);
    this.version++;
    return true;
  }

  private reopen(): Promise<boolean> {
    this.text.clear();
    this.etag = null;
    this.opened = false;
    return this.open();
  }

  private async open(): Promise<boolean> {
    const resp = await request(this.url, { headers: { Range: `bytes=-${tailBytes}` } });
    if (await isRefusal(resp)) {
      this.exists = false;
      return false;
    }
    if (resp.status !== 200 && resp.status !== 206 && resp.status !== 416) {
      throw new ApiError(resp.status, `HTTP ${resp.status}`);
    }
    this.exists = true;
    this.opened = true;
    this.etag = resp.headers.get("ETag");
    this.version++;
    if (resp.status === 416) {
      const { total } = parseContentRange(resp.headers.get("Content-Range"));
      this.start = this.end = this.size = total ?? 0;
      return false;
    }
    let bytes: Uint8Array = new Uint8Array(await resp.arrayBuffer());
    const range = parseContentRange(resp.headers.get("Content-Range"));
    const first = resp.status === 206 ? (range.first ?? 0) : 0;
    const whole = bytes.length;
    if (first > 0) bytes = fromLineStart(bytes);
    this.start = first + (whole - bytes.length);
    this.end = first + whole;
    this.size = range.total ?? this.end;
    this.text.clear();
    this.text.append(bytes);
    return true;
  }

  private append(bytes: Uint8Array) {
    this.end += bytes.length;
    this.text.append(bytes);
    this.start += this.text.trimTo(keepBytes);
    this.version++;
  }
}
