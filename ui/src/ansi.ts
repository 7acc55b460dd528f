// Colours and styles of build output: the SGR escape sequences a terminal
// understands ("ESC[1;32m"), turned into styled pieces of text. The pieces
// are rendered as text nodes, never as markup, so a log cannot inject HTML.
// Other escape sequences (cursor moves, erasing, titles, hyperlinks) are
// dropped; a sequence cut off at the end of what has arrived is hidden until
// the rest of it comes.

// A colour: 0–255 of the 256-colour palette, or "#rrggbb".
export type Colour = number | string;

export type Style = {
  readonly bold: boolean;
  readonly dim: boolean;
  readonly italic: boolean;
  readonly underline: boolean;
  readonly strike: boolean;
  readonly inverse: boolean;
  readonly fg: Colour | null;
  readonly bg: Colour | null;
};

export const plainStyle: Style = Object.freeze({
  bold: false,
  dim: false,
  italic: false,
  underline: false,
  strike: false,
  inverse: false,
  fg: null,
  bg: null,
});

export type Piece = { text: string; style: Style };

// CSI (ESC [ params intermediates final), OSC (ESC ] ... BEL or ESC \),
// character-set designations (ESC ( B) and the other two-byte escapes.
const sequence = /\x1b(?:\[([0-?]*)[ -/]*([@-~])|\][^\x07\x1b]*(?:\x07|\x1b\\)|[()*+][ -~]|[ -~])/g;
// What is left of a sequence that the text ends in the middle of.
const cutSequence = /\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*\x1b?|[()*+])?$/;

// The 6×6×6 cube and the grey ramp of the 256-colour palette.
function paletteHex(index: number): string {
  if (index >= 232) {
    const v = 8 + (index - 232) * 10;
    return rgbHex(v, v, v);
  }
  const i = index - 16;
  const level = (n: number) => (n === 0 ? 0 : 55 + n * 40);
  return rgbHex(level(Math.floor(i / 36)), level(Math.floor(i / 6) % 6), level(i % 6));
}

function rgbHex(r: number, g: number, b: number): string {
  return "#" + [r, g, b].map((v) => Math.min(255, Math.max(0, v)).toString(16).padStart(2, "0")).join("");
}

// "38;5;n" or "38;2;r;g;b" starting at params[i]; the colour and how many
// parameters it took.
function extendedColour(params: number[], i: number): [Colour | null, number] {
  if (params[i + 1] === 5) {
    const n = params[i + 2];
    return [n !== undefined && n >= 0 && n <= 255 ? n : null, 3];
  }
  if (params[i + 1] === 2) {
    const [r, g, b] = params.slice(i + 2, i + 5);
    return [r !== undefined && g !== undefined && b !== undefined ? rgbHex(r, g, b) : null, 5];
  }
  return [null, 1];
}

// The style after one SGR sequence's parameters ("" is a reset).
export function applySgr(style: Style, paramText: string): Style {
  const params = paramText === "" ? [0] : paramText.split(/[;:]/).map((p) => (p === "" ? 0 : Number(p)));
  const s = { ...style };
  for (let i = 0; i < params.length; i++) {
    const p = params[i];
    if (p === 0) Object.assign(s, plainStyle);
    else if (p === 1) s.bold = true;
    else if (p === 2) s.dim = true;
    else if (p === 3) s.italic = true;
    else if (p === 4) s.underline = true;
    else if (p === 7) s.inverse = true;
    else if (p === 9) s.strike = true;
    else if (p === 21 || p === 22) s.bold = s.dim = false;
    else if (p === 23) s.italic = false;
    else if (p === 24) s.underline = false;
    else if (p === 27) s.inverse = false;
    else if (p === 29) s.strike = false;
    else if (p >= 30 && p <= 37) s.fg = p - 30;
    else if (p >= 90 && p <= 97) s.fg = p - 90 + 8;
    else if (p === 39) s.fg = null;
    else if (p >= 40 && p <= 47) s.bg = p - 40;
    else if (p >= 100 && p <= 107) s.bg = p - 100 + 8;
    else if (p === 49) s.bg = null;
    else if (p === 38 || p === 48) {
      const [colour, used] = extendedColour(params, i);
      if (colour !== null) s[p === 38 ? "fg" : "bg"] = colour;
      i += used - 1;
    }
  }
  const plain = (Object.keys(plainStyle) as (keyof Style)[]).every((k) => s[k] === plainStyle[k]);
  return plain ? plainStyle : Object.freeze(s);
}

// The styled pieces of `text` written with `start` in effect, and the style
// in effect after it (for the next line).
export function parseAnsi(text: string, start: Style = plainStyle): { pieces: Piece[]; end: Style } {
  const pieces: Piece[] = [];
  let style = start;
  const cut = text.indexOf("\x1b") < 0 ? null : cutSequence.exec(text);
  const body = cut && cut[0] !== "" ? text.slice(0, cut.index) : text;
  let at = 0;
  const push = (piece: string) => {
    if (piece === "") return;
    const last = pieces[pieces.length - 1];
    if (last && last.style === style) last.text += piece;
    else pieces.push({ text: piece, style });
  };
  sequence.lastIndex = 0;
  for (let m = sequence.exec(body); m; m = sequence.exec(body)) {
    push(body.slice(at, m.index));
    if (m[2] === "m") style = applySgr(style, m[1]);
    at = m.index + m[0].length;
  }
  push(body.slice(at));
  return { pieces, end: style };
}

// The text a reader sees, without any escape sequence (searching and the
// failure pattern look at this).
export function stripAnsi(text: string): string {
  if (text.indexOf("\x1b") < 0) return text;
  return parseAnsi(text)
    .pieces.map((p) => p.text)
    .join("");
}

// Class names and inline colours of a style: the 16 basic colours by class
// (the log's theme picks them), palette and RGB colours inline.
export function styleAttributes(style: Style): { class?: string; style?: Record<string, string> } {
  if (style === plainStyle) return {};
  let fg = style.fg;
  let bg = style.bg;
  if (style.inverse) [fg, bg] = [bg ?? "inverse-fg", fg ?? "inverse-bg"];
  const classes: string[] = [];
  const inline: Record<string, string> = {};
  const colour = (c: Colour | null, kind: "fg" | "bg") => {
    if (c === null) return;
    if (typeof c === "number" && c < 16) classes.push(`${kind}${c}`);
    else if (typeof c === "number") inline[kind === "fg" ? "color" : "background-color"] = paletteHex(c);
    else if (c.startsWith("#")) inline[kind === "fg" ? "color" : "background-color"] = c;
    else classes.push(c);
  };
  colour(fg, "fg");
  colour(bg, "bg");
  if (style.bold) classes.push("sgr-bold");
  if (style.dim) classes.push("sgr-dim");
  if (style.italic) classes.push("sgr-italic");
  if (style.underline) classes.push("sgr-underline");
  if (style.strike) classes.push("sgr-strike");
  return {
    class: classes.length ? classes.join(" ") : undefined,
    style: Object.keys(inline).length ? inline : undefined,
  };
}
