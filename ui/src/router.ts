// Client-side routes live in the URL's fragment ("#/builds/12"), so the page
// itself is always the same file and relative API URLs stay right under any
// mount point.
import { useEffect, useState } from "preact/hooks";

export type Route =
  | { page: "builds" }
  | { page: "build"; id: number }
  | { page: "repos" }
  | { page: "repo"; repo: string }
  | { page: "branch"; repo: string; branch: string }
  | { page: "api" }
  | { page: "missing" };

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "").split("?")[0];
  const parts = path
    .split("/")
    .filter((p) => p !== "")
    .map(decodeURIComponent);
  if (parts.length === 0 || (parts.length === 1 && parts[0] === "builds")) return { page: "builds" };
  if (parts[0] === "builds" && parts.length === 2 && /^[1-9][0-9]*$/.test(parts[1]))
    return { page: "build", id: Number(parts[1]) };
  if (parts[0] === "repos") {
    if (parts.length === 1) return { page: "repos" };
    if (parts.length === 2) return { page: "repo", repo: parts[1] };
    // The branch is one encoded segment, so names with "/" survive.
    if (parts.length === 4 && parts[2] === "branches") return { page: "branch", repo: parts[1], branch: parts[3] };
  }
  if (parts[0] === "api" && parts.length === 1) return { page: "api" };
  return { page: "missing" };
}

const enc = encodeURIComponent;

export const href = {
  builds: () => "#/builds",
  build: (id: number) => `#/builds/${id}`,
  repos: () => "#/repos",
  repo: (repo: string) => `#/repos/${enc(repo)}`,
  branch: (repo: string, branch: string) => `#/repos/${enc(repo)}/branches/${enc(branch)}`,
  api: () => "#/api",
};

export function navigate(to: string) {
  location.hash = to;
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const onChange = () => setRoute(parseRoute(location.hash));
    addEventListener("hashchange", onChange);
    return () => removeEventListener("hashchange", onChange);
  }, []);
  return route;
}

// A line for the next page to show once (what just happened, e.g. a build
// deleted), handed over with the navigation.
let notice = "";

export function navigateWithNotice(to: string, text: string) {
  notice = text;
  navigate(to);
}

export function takeNotice(): string {
  const text = notice;
  notice = "";
  return text;
}
