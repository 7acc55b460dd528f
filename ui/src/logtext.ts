// The loaded part of a build log as lines, kept in chunks of a few hundred
// lines: the page renders only the chunks in view, and a chunk that did not
// change keeps its object, so following a growing log redraws only its end
// and what is known of a chunk (its height, its matches) can be kept by it.
// A chunk holds the style in effect at its start; its lines' colours are
// worked out when it is drawn. Lines
// are split on the raw bytes (a line feed never occurs inside a UTF-8
// character), which keeps every line's byte count exact for the offsets the
// follower asks the service for.
import { parseAnsi, plainStyle, type Style } from "./ansi";

export const chunkLines = 200;
// A line this long without a line feed (a progress bar redrawn with "\r",
// binary output) is shown as it is rather than waited for.
const maxTailBytes = 1 << 20;

export type LogLine = {
  readonly raw: string; // as written, escape sequences included
  readonly plain: string; // what a reader sees
};

export type Chunk = {
  readonly id: number;
  readonly lines: readonly LogLine[];
  readonly bytes: number;
  readonly start: Style; // in effect before its first line
};

const utf8 = new TextDecoder();

// The line and the style in effect after it.
function lineOf(raw: string, start: Style): [LogLine, Style] {
  if (raw.indexOf("\x1b") < 0) return [{ raw, plain: raw }, start];
  const { pieces, end } = parseAnsi(raw, start);
  return [{ raw, plain: pieces.map((p) => p.text).join("") }, end];
}

export class LogText {
  chunks: Chunk[] = [];
  private tailBytes = new Uint8Array(0);
  private endStyle: Style = plainStyle;
  private nextId = 0;
  private firstId = 0;

  // The unfinished last line and the style it starts with.
  tail(): { line: LogLine; start: Style } | null {
    if (this.tailBytes.length === 0) return null;
    return { line: lineOf(utf8.decode(this.tailBytes), this.endStyle)[0], start: this.endStyle };
  }

  bytes(): number {
    return this.chunks.reduce((n, c) => n + c.bytes, 0) + this.tailBytes.length;
  }

  clear() {
    this.chunks = [];
    this.tailBytes = new Uint8Array(0);
    this.endStyle = plainStyle;
  }

  // Adds bytes written after the loaded part.
  append(bytes: Uint8Array) {
    let data = bytes;
    if (this.tailBytes.length) {
      data = new Uint8Array(this.tailBytes.length + bytes.length);
      data.set(this.tailBytes);
      data.set(bytes, this.tailBytes.length);
    }
    let from = 0;
    const lines: string[] = [];
    const sizes: number[] = [];
    for (let nl = data.indexOf(0x0a); nl >= 0; nl = data.indexOf(0x0a, from)) {
      lines.push(utf8.decode(data.subarray(from, nl)));
      sizes.push(nl + 1 - from);
      from = nl + 1;
    }
    if (data.length - from > maxTailBytes) {
      lines.push(utf8.decode(data.subarray(from)));
      sizes.push(data.length - from);
      from = data.length;
    }
    this.tailBytes = data.slice(from);
    this.push(lines, sizes);
  }

  // Adds whole lines written before the loaded part (`bytes` ends with a
  // line feed). A style still in effect at their end carries into the lines
  // after them, which are read again with it.
  prepend(bytes: Uint8Array) {
    const [after, tail, first, end] = [this.chunks, this.tailBytes, this.firstId, this.endStyle];
    this.clear();
    this.append(bytes);
    const before = this.chunks.map((c, i, all) => ({ ...c, id: first - all.length + i }));
    const carried = this.endStyle;
    [this.chunks, this.tailBytes, this.endStyle] = [after, tail, end];
    if (carried !== plainStyle) this.restyle(carried);
    this.chunks = [...before, ...this.chunks];
    this.firstId = first - before.length;
  }

  // Drops whole chunks from the front while more than `keep` bytes are
  // loaded; the number of bytes dropped.
  trimTo(keep: number): number {
    let dropped = 0;
    let total = this.bytes();
    while (this.chunks.length > 1 && total > keep) {
      const c = this.chunks.shift()!;
      dropped += c.bytes;
      total -= c.bytes;
    }
    if (this.chunks.length) this.firstId = this.chunks[0].id;
    return dropped;
  }

  private push(raws: string[], sizes: number[]) {
    let style = this.endStyle;
    let i = 0;
    while (i < raws.length) {
      let last = this.chunks[this.chunks.length - 1];
      if (!last || last.lines.length >= chunkLines) {
        if (!this.chunks.length) this.firstId = this.nextId;
        last = { id: this.nextId++, lines: [], bytes: 0, start: style };
        this.chunks.push(last);
      }
      const lines = last.lines.slice();
      let bytes = last.bytes;
      for (; i < raws.length && lines.length < chunkLines; i++) {
        const [line, end] = lineOf(raws[i], style);
        style = end;
        lines.push(line);
        bytes += sizes[i];
      }
      this.chunks[this.chunks.length - 1] = { ...last, lines, bytes };
    }
    this.endStyle = style;
  }

  // The chunks' start styles again, from `start` on.
  private restyle(start: Style) {
    let style = start;
    this.chunks = this.chunks.map((c) => {
      const chunk = { ...c, start: style };
      for (const l of c.lines) style = lineOf(l.raw, style)[1];
      return chunk;
    });
    this.endStyle = style;
  }
}
