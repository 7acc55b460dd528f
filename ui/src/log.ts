// Follows a build log by byte ranges: opens at its last 256 KiB, fetches
// earlier pieces on demand, and polls for the bytes after the last one seen
// with the log's ETag, so an unchanged log costs a 304 and a huge log never
// comes whole. The text shown starts at a line start and keeps at most
// `keepBytes`; older text is dropped from the front and can be fetched again.
import { ApiError, request } from "./api";

export const tailBytes = 256 * 1024;
const keepBytes = 4 * 1024 * 1024;

type Piece = { bytes: number; text: string };

export type LogState = {
  text: string;
  start: number; // offset of the first byte shown
  end: number; // offset after the last byte shown
  size: number; // the log's size when last asked
  exists: boolean;
};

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
  private pieces: Piece[] = [];
  private decoder = new TextDecoder();
  private etag: string | null = null;
  private start = 0;
  private end = 0;
  private size = 0;
  private exists = false;
  private opened = false;

  constructor(private readonly url: string) {}

  state(): LogState {
    return { text: this.pieces.map((p) => p.text).join(""), start: this.start, end: this.end, size: this.size, exists: this.exists };
  }

  // Fetches what is new; true when the text changed.
  async poll(): Promise<boolean> {
    if (!this.opened) return this.open();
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

  // Fetches up to `tailBytes` before the text shown; true when it did.
  async earlier(): Promise<boolean> {
    if (this.start === 0) return false;
    const from = Math.max(0, this.start - tailBytes);
    const resp = await request(this.url, { headers: { Range: `bytes=${from}-${this.start - 1}` } });
    if (resp.status !== 206) return false;
    let bytes: Uint8Array = new Uint8Array(await resp.arrayBuffer());
    const whole = bytes.length;
    if (from > 0) bytes = fromLineStart(bytes);
    // Cut at a line feed, the piece is whole UTF-8.
    this.pieces.unshift({ bytes: bytes.length, text: new TextDecoder().decode(bytes) });
    this.start = from + (whole - bytes.length);
    return true;
  }

  private reopen(): Promise<boolean> {
    this.pieces = [];
    this.decoder = new TextDecoder();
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
    this.pieces = [];
    this.append(bytes, false);
    return true;
  }

  private append(bytes: Uint8Array, advance = true) {
    if (advance) this.end += bytes.length;
    const text = this.decoder.decode(bytes, { stream: true });
    this.pieces.push({ bytes: bytes.length, text });
    let kept = this.pieces.reduce((n, p) => n + p.bytes, 0);
    while (kept > keepBytes && this.pieces.length > 1) {
      const dropped = this.pieces.shift()!;
      kept -= dropped.bytes;
      this.start += dropped.bytes;
    }
  }
}
