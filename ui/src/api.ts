// Calls to the service. Every URL is relative to the page ("api/..."), so
// the UI works wherever it is mounted. Replies are the service's envelope
// {code, data, mesg}; a refusal becomes an ApiError carrying mesg. When the
// service answers 401, the user is asked for an access token, which is kept
// in localStorage and sent as "Authorization: Bearer <token>" from then on.

export class ApiError extends Error {
  constructor(
    readonly code: number,
    message: string,
  ) {
    super(message);
  }
}

const tokenKey = "vornake.token";

export function storedToken(): string | null {
  try {
    return localStorage.getItem(tokenKey);
  } catch {
    return null;
  }
}

function storeToken(token: string) {
  try {
    localStorage.setItem(tokenKey, token);
  } catch {
    // Private windows may refuse storage; the token then lasts for this page.
  }
  sessionToken = token;
}

let sessionToken: string | null = null;

function currentToken(): string | null {
  return storedToken() ?? sessionToken;
}

// Asks the user for a token; null when the user declines. Installed by the app.
type TokenAsker = () => Promise<string | null>;
let askToken: TokenAsker | null = null;
let pendingAsk: Promise<string | null> | null = null;

export function setTokenAsker(asker: TokenAsker) {
  askToken = asker;
}

// One question at a time, however many calls were refused together.
function askForToken(): Promise<string | null> {
  if (!askToken) return Promise.resolve(null);
  pendingAsk ??= askToken().finally(() => {
    pendingAsk = null;
  });
  return pendingAsk;
}

export function authHeaders(extra?: HeadersInit): Headers {
  const headers = new Headers(extra);
  const token = currentToken();
  if (token) headers.set("Authorization", `Bearer ${token}`);
  return headers;
}

const maxTokenTries = 3;

// fetch with the token; on 401 asks for a token and tries again. A reply
// whose envelope says 401 counts as well.
export async function request(path: string, init: RequestInit = {}): Promise<Response> {
  for (let attempt = 0; ; attempt++) {
    const resp = await fetch(path, { ...init, headers: authHeaders(init.headers), cache: "no-store" });
    if (!(await isUnauthorized(resp)) || attempt >= maxTokenTries) return resp;
    const token = await askForToken();
    if (token === null) return resp;
    storeToken(token);
  }
}

async function isUnauthorized(resp: Response): Promise<boolean> {
  if (resp.status === 401) return true;
  if (!(resp.headers.get("Content-Type") ?? "").includes("json")) return false;
  try {
    const env = await resp.clone().json();
    return typeof env === "object" && env !== null && env.code === 401;
  } catch {
    return false;
  }
}

// The reply's data; throws ApiError with the reply's message on a refusal.
export async function call<T>(path: string, init?: RequestInit): Promise<T> {
  const resp = await request(path, init);
  const text = await resp.text();
  let env: unknown;
  try {
    env = JSON.parse(text);
  } catch {
    throw new ApiError(resp.status, text.trim() || `HTTP ${resp.status} ${resp.statusText}`);
  }
  if (typeof env !== "object" || env === null) throw new ApiError(resp.status, text.trim());
  const { code, data, mesg } = env as { code?: unknown; data?: unknown; mesg?: unknown };
  const ok = resp.ok && (code === undefined || code === 200);
  if (!ok) {
    const c = typeof code === "number" ? code : resp.status;
    throw new ApiError(c, typeof mesg === "string" && mesg ? mesg : `HTTP ${resp.status} (${c})`);
  }
  return data as T;
}

export function form(fields: Record<string, string>): RequestInit {
  return {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields).toString(),
  };
}

export function query(params: Record<string, string | number | boolean | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== "") q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : "";
}

export function seg(s: string | number): string {
  return encodeURIComponent(String(s));
}

// Downloads with a plain link when no token is needed; with a token the file
// is fetched with it (a link cannot carry the header) and saved from memory.
export async function downloadWithToken(url: string, fileName: string) {
  const resp = await request(url);
  if (!resp.ok) throw new ApiError(resp.status, (await resp.text()).trim() || `HTTP ${resp.status}`);
  const blob = await resp.blob();
  const href = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = href;
  a.download = fileName;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 60_000);
}

export type Task = {
  id: number;
  repo: string;
  branch: string;
  commit: string;
  commitMsg: string;
  args: string;
  memo: string;
  status: string;
  created: string;
  started: string;
  finished: string;
  artifacts: boolean;
  log: boolean;
  trigger?: string;
};

export type HeadColumn = { id: string; name?: string; width?: number; sortable?: string; order?: string };
export type Page<T> = { total: number; head: HeadColumn[]; list: T[] };
export type Commit = { hash: string; msg: string; time: string };
export type Artifact = { path: string; size: number; modified: string };
export type Status = { value: string; label: string };

export const activeStatuses = new Set(["queued", "running"]);
