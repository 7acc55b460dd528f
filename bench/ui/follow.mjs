// What the build page costs a browser: the first paint of a running build
// whose log is 2 GiB (time until the log's last line shows, bytes over the
// wire), the bytes per second while it follows that build idling, and the
// size of the built UI. Uses the browser-test world (tests/ui/harness.mjs):
// the real service, a real repository, Debian's Chromium.
//   scripts/build-ui build/ui && node bench/ui/follow.mjs
import fs from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { World, uiDir } from "../../tests/ui/harness.mjs";

const logSize = 2 * 1024 ** 3;
const idleSeconds = 10;

function uiSize(dir) {
  let raw = 0;
  let gz = 0;
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (!e.name.endsWith(".gz")) {
        const b = fs.readFileSync(p);
        raw += b.length;
        gz += gzipSync(b).length;
      }
    }
  };
  walk(dir);
  return { raw, gz };
}

// Bytes received by the page (headers and bodies, as Chromium counts them).
async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  const counter = { bytes: 0, requests: 0, urls: new Set() };
  cdp.on("Network.loadingFinished", (e) => {
    counter.bytes += e.encodedDataLength;
    counter.requests++;
  });
  cdp.on("Network.requestWillBeSent", (e) => counter.urls.add(new URL(e.request.url).host));
  return counter;
}

const world = await new World().start();
try {
  const id = await world.createBuild({ args: `biglog ${logSize} ${idleSeconds + 20}` });
  await world.waitForLogEnd(id, "linking");

  const page = await world.page();
  const counter = await countBytes(page);
  const started = performance.now();
  await page.goto(`${world.base}#/builds/${id}`);
  await page.getByTestId("log").filter({ hasText: "linking" }).waitFor({ timeout: 30_000 });
  const firstPaintMs = performance.now() - started;
  const firstBytes = counter.bytes;

  // Let the first polls settle, then count an idle stretch.
  await new Promise((r) => setTimeout(r, 3000));
  const before = counter.bytes;
  await new Promise((r) => setTimeout(r, idleSeconds * 1000));
  const idleRate = (counter.bytes - before) / idleSeconds;

  const size = uiSize(uiDir);
  const hosts = [...counter.urls].filter((h) => h !== new URL(world.base).host);
  console.log(`log size                          ${(logSize / 1024 ** 3).toFixed(1)} GiB`);
  console.log(`first paint (log's end visible)   ${firstPaintMs.toFixed(0)} ms`);
  console.log(`bytes until then                  ${(firstBytes / 1024).toFixed(1)} KiB (${counter.requests} responses so far)`);
  console.log(`following an idle running build   ${idleRate.toFixed(0)} bytes/s`);
  console.log(`built UI                          ${(size.raw / 1024).toFixed(1)} KiB, ${(size.gz / 1024).toFixed(1)} KiB gzip`);
  console.log(`requests to other hosts           ${hosts.length ? hosts.join(", ") : "none"}`);
  await page.close();
  await fetch(`${world.base}api/builds/${id}/cancel`, { method: "POST" });
} finally {
  await world.stop();
}
