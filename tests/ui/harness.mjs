// The world the browser tests run in: a real git repository with a build
// script, the real vornake binary serving the built UI on a loopback port,
// nginx in front of it under /ci/ (and /auth/, which asks for a token), and
// Debian's Chromium driven by playwright-core with a fresh profile.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { gunzipSync } from "node:zlib";
import { chromium } from "playwright-core";

const repoRoot = path.resolve(import.meta.dirname, "../..");
export const vornakeBin = process.env.VORNAKE_BIN ?? path.join(repoRoot, "build/src/vornake/vornake");
export const uiDir = process.env.VORNAKE_UI ?? path.join(repoRoot, "build/ui");
export const chromiumBin = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const token = "s3cret-token";

// The build script: "wait FILE" prints a line, waits for FILE, then goes on;
// "hang" sleeps until cancelled; "fail" fails; "lines N" logs N lines; "biglog SIZE SECONDS" makes the log SIZE
// bytes long and then idles (benchmarks); "ansi FILE" writes coloured lines and
// stops in the middle of an escape sequence until FILE exists; anything else
// builds at once. Waits are bounded, so a failed test leaves no process behind
// for long.
const buildScript = `#!/bin/sh
echo "building with: $*"
mkdir -p build_output/images
printf 'BOOT %s\\n' "$1" > build_output/images/boot.bin
printf 'notes\\n' > "build_output/版本说明"
waitfor() { n=0; while [ ! -e "$1" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done; }
case "$1" in
  wait) echo "step 1: waiting"; waitfor "$2"
        echo "step 2: released" ;;
  ansi) printf '\\033[1;32mOK\\033[0m plain\\n'
        printf '\\033[31m<img src=x onerror=alert(1)>\\n'
        printf 'still red\\033[0m\\n'
        printf '\\033[38;5;208mpalette\\033[38;2;10;20;30m rgb\\033[0m\\n'
        printf 'progress\\033[K done\\033]0;title\\007\\n'
        printf 'cut \\033[3'; waitfor "$2"
        printf '1mred\\033[0m\\n' ;;
  hang) echo "hanging"; sleep 60 ;;
  fail) echo "error: missing board file" >&2; exit 2 ;;
  lines) i=0; while [ $i -lt "$2" ]; do echo "line $i of the build log"; i=$((i+1)); done ;;
  catlog) cat "$2"; echo "linking"; sleep "$3" ;;  # the log FILE, then idle (benchmarks)
  biglog) # a log of $2 bytes (sparse) with lines at its end, then idle
    truncate -s "$2" "/proc/$$/fd/1"; exec >>"/proc/$$/fd/1"
    i=0; while [ $i -lt 3000 ]; do echo "compiling unit $i"; i=$((i+1)); done
    echo "linking"; sleep "$3" ;;
esac
i=0
while [ $i -lt 2000 ]; do printf 'APP %s %d\\n' "$1" $i; i=$((i+1)); done > build_output/images/app.bin
echo '{"variant": "'"$1"'"}' > build_output/manifest.json
echo "build finished"
`;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function git(dir, ...args) {
  return execFileSync("git", ["-C", dir, ...args], {
    env: {
      ...process.env,
      GIT_AUTHOR_NAME: "UI Test",
      GIT_AUTHOR_EMAIL: "ui@test.invalid",
      GIT_COMMITTER_NAME: "UI Test",
      GIT_COMMITTER_EMAIL: "ui@test.invalid",
    },
    encoding: "utf8",
  }).trim();
}

function makeRepo(dir) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  fs.writeFileSync(path.join(dir, "mkimg.sh"), buildScript, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, "README"), "firmware\n");
  git(dir, "add", ".");
  git(dir, "commit", "-q", "-m", "First firmware");
  git(dir, "tag", "v1.0");
  fs.writeFileSync(path.join(dir, "version.h"), '#define VERSION "1.1"\n');
  git(dir, "add", ".");
  git(dir, "commit", "-q", "-m", "Bump version <b>1.1</b>");
  git(dir, "checkout", "-q", "-b", "feature/x");
  git(dir, "commit", "-q", "--allow-empty", "-m", "Feature X");
  git(dir, "checkout", "-q", "main");
}

async function waitForHttp(url, child, what) {
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    try {
      const r = await fetch(url);
      if (r.status < 500) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`${what} did not answer at ${url}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function nginxConfig(dir, port, upstream) {
  const tmp = (name) => path.join(dir, name);
  const proxy = `proxy_pass http://127.0.0.1:${upstream}/; proxy_buffering off; proxy_http_version 1.1;`;
  return `${process.getuid?.() === 0 ? "user root;" : ""}
worker_processes 1;
pid ${tmp("nginx.pid")};
error_log ${tmp("nginx-error.log")} warn;
events { worker_connections 64; }
http {
  access_log ${tmp("nginx-access.log")};
  client_body_temp_path ${tmp("body")};
  proxy_temp_path ${tmp("proxy")};
  fastcgi_temp_path ${tmp("fastcgi")};
  uwsgi_temp_path ${tmp("uwsgi")};
  scgi_temp_path ${tmp("scgi")};
  server {
    listen 127.0.0.1:${port};
    location /ci/ { ${proxy} }
    location /auth/ { ${proxy} }
    location /auth/api/ {
      if ($http_authorization != "Bearer ${token}") { return 401; }
      proxy_pass http://127.0.0.1:${upstream}/api/; proxy_buffering off; proxy_http_version 1.1;
    }
  }
}
`;
}

export class World {
  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "vornake-ui-"));
    this.repos = path.join(this.dir, "repos");
    makeRepo(path.join(this.repos, "fw"));
    this.work = path.join(this.dir, "work");
    this.port = await freePort();
    const conf = path.join(this.dir, "vornake.yaml");
    fs.writeFileSync(
      conf,
      [
        `http_port: ${this.port}`,
        `ui: ${uiDir}`,
        `repo: ${this.repos}`,
        `workdir: ${this.work}`,
        "max_concurrent_builds: 4",
        "commit_url: https://git.example.com/{repo}/commit/{commit}",
        "logging:",
        `  path: ${path.join(this.dir, "servicelog")}`,
        "",
      ].join("\n"),
    );
    this.service = spawn(vornakeBin, ["-conf", conf], { stdio: ["ignore", "ignore", "inherit"] });
    this.base = `http://127.0.0.1:${this.port}/`;
    await waitForHttp(`${this.base}api/version`, this.service, "vornake");

    this.nginxPort = await freePort();
    const nginxDir = path.join(this.dir, "nginx");
    fs.mkdirSync(nginxDir);
    fs.writeFileSync(path.join(nginxDir, "nginx.conf"), nginxConfig(nginxDir, this.nginxPort, this.port));
    this.nginx = spawn("nginx", ["-p", nginxDir, "-c", path.join(nginxDir, "nginx.conf"), "-g", "daemon off;"], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    this.subBase = `http://127.0.0.1:${this.nginxPort}/ci/`;
    this.authBase = `http://127.0.0.1:${this.nginxPort}/auth/`;
    await waitForHttp(`${this.subBase}api/version`, this.nginx, "nginx");

    this.profile = path.join(this.dir, "chromium-profile");
    this.downloads = path.join(this.dir, "downloads");
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: chromiumBin,
      headless: true,
      acceptDownloads: true,
      downloadsPath: this.downloads,
      viewport: { width: 1280, height: 800 },
      locale: "en-US",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    return this;
  }

  async stop() {
    await this.context?.close().catch(() => {});
    for (const child of [this.nginx, this.service]) {
      if (child && child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
    }
    if (this.dir && !process.env.VORNAKE_KEEP_TMP) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A page that fails the test on uncaught errors and on any alert.
  async page() {
    const page = await this.context.newPage();
    page.setDefaultTimeout(15_000);
    page.problems = [];
    page.on("pageerror", (e) => page.problems.push(`page error: ${e.message}`));
    page.on("dialog", (d) => {
      if (d.type() === "confirm") return d.accept();
      page.problems.push(`unexpected ${d.type()}: ${d.message()}`);
      return d.dismiss();
    });
    return page;
  }

  async api(pathAndQuery, init) {
    const r = await fetch(this.base + pathAndQuery, init);
    return r.json();
  }

  async createBuild(fields) {
    const body = new URLSearchParams({ repo: "fw", branch: "main", commit: "main", ...fields });
    const reply = await this.api("api/builds", { method: "POST", body });
    if (reply.code !== 200) throw new Error(`create: ${JSON.stringify(reply)}`);
    return reply.data.id;
  }

  // Waits until the running build's log ends with `text` (benchmarks).
  async waitForLogEnd(id, text, ms = 60_000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const r = await fetch(`${this.base}api/builds/${id}/log`, { headers: { Range: "bytes=-16" } });
      if (r.status === 206 && (await r.text()).includes(text)) return;
      if (Date.now() > deadline) throw new Error(`the log of build ${id} did not end with ${text}`);
      await new Promise((done) => setTimeout(done, 200));
    }
  }

  releaseFile(name) {
    return path.join(this.dir, `release-${name}`);
  }

}

// What the build script writes for a first argument `mode`.
export function expectedArtifacts(mode) {
  let app = "";
  for (let i = 0; i < 2000; i++) app += `APP ${mode} ${i}\n`;
  return new Map([
    ["images/app.bin", Buffer.from(app)],
    ["images/boot.bin", Buffer.from(`BOOT ${mode}\n`)],
    ["manifest.json", Buffer.from(`{"variant": "${mode}"}\n`)],
    ["版本说明", Buffer.from("notes\n")],
  ]);
}

// Files of a .tar.gz as name → bytes (regular files; pax names honoured).
export function untar(gz) {
  const tar = gunzipSync(gz);
  const files = new Map();
  let pending = null;
  for (let off = 0; off + 512 <= tar.length; ) {
    const h = tar.subarray(off, off + 512);
    if (h.every((b) => b === 0)) break;
    const str = (a, b) => h.subarray(a, b).toString("utf8").replace(/\0.*$/s, "");
    const size = parseInt(str(124, 136).trim() || "0", 8);
    const type = String.fromCharCode(h[156] || 48);
    const body = tar.subarray(off + 512, off + 512 + size);
    let name = str(345, 500) ? `${str(345, 500)}/${str(0, 100)}` : str(0, 100);
    if (type === "x") {
      const m = /\d+ path=([^\n]*)\n/.exec(body.toString("utf8"));
      pending = m ? m[1] : null;
    } else {
      if (pending) name = pending;
      pending = null;
      if (type === "0") files.set(name, Buffer.from(body));
    }
    off += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}
export { chromium };
