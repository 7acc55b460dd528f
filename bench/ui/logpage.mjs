// The build page on a 50 MB log with colours: first paint (opening the page
// until the log's last line shows, in 7 fresh pages), scrolling the log box (frames from
// Playwright's Chromium tracing while the box scrolls at a steady speed) and
// the tab's memory, with the page as opened (its last 256 KiB) and after
// "show earlier" has loaded the most the page keeps (4 MiB). Uses the
// browser-test world (tests/ui/harness.mjs) for the service and the
// repository, and a browser of its own, which Playwright can trace.
//   scripts/build-ui build/ui && node bench/ui/logpage.mjs
import fs from "node:fs";
import path from "node:path";
import { World, chromium, chromiumBin } from "../../tests/ui/harness.mjs";

const logBytes = 50 * 1000 * 1000;
const scrollSeconds = 4;
const paintRuns = 7;
// A fast flick's speed, kept up for the whole time.
const scrollPxPerSecond = 5000;

// Lines as a compiler's build prints them, a coloured progress prefix on
// each, now and then a warning in yellow.
function writeLog(file) {
  const out = fs.openSync(file, "w");
  let written = 0;
  for (let i = 0; written < logBytes; i++) {
    let block = "";
    for (let j = 0; j < 1000; j++, i++) {
      const pct = String(Math.floor((written / logBytes) * 100)).padStart(3);
      block +=
        i % 97 === 0
          ? `\x1b[1;33mwarning:\x1b[0m src/drivers/board_${i % 500}.c:${i % 900}: unused variable 'tmp${i}'\n`
          : `\x1b[32m[${pct}%]\x1b[0m Building C object src/modules/m${i % 311}/unit_${i}.c.o\n`;
    }
    fs.writeSync(out, block);
    written += Buffer.byteLength(block);
  }
  fs.closeSync(out);
  return written;
}

// Resident, proportional and private memory of the page's renderer
// process(es); private memory is what the tab alone costs.
async function tabMemory(browser) {
  const cdp = await browser.newBrowserCDPSession();
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  await cdp.detach();
  let rss = 0;
  let pss = 0;
  let own = 0;
  for (const p of processInfo.filter((p) => p.type === "renderer")) {
    try {
      const rollup = fs.readFileSync(`/proc/${p.id}/smaps_rollup`, "utf8");
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1]) * 1024;
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]) * 1024;
      own += ["Private_Clean", "Private_Dirty"].reduce(
        (n, k) => n + Number(new RegExp(`^${k}:\\s+(\\d+)`, "m").exec(rollup)[1]) * 1024,
        0,
      );
    } catch {
      // gone, or not ours to read
    }
  }
  return { rss, pss, own };
}

async function jsHeap(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const { metrics } = await cdp.send("Performance.getMetrics");
  await cdp.detach();
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { heap: get("JSHeapUsedSize"), nodes: get("Nodes") };
}

// Scrolls the log box up from its end at a steady speed for `scrollSeconds`
// under Chromium's tracing; the frames drawn meanwhile.
async function scrollFrames(browser, page) {
  await browser.startTracing(page, {
    categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame", "benchmark"],
  });
  const window = await page.evaluate(async ([seconds, speed]) => {
    const box = document.querySelector("[data-testid=log]");
    box.scrollTop = box.scrollHeight;
    const bottom = box.scrollTop;
    const distance = Math.min(bottom, seconds * speed);
    const start = performance.now();
    const t0 = performance.timeOrigin + start;
    let frames = 0;
    await new Promise((done) => {
      const step = (now) => {
        frames++;
        const f = Math.min(1, (now - start) / (seconds * 1000));
        box.scrollTop = bottom - distance * f;
        if (f < 1) requestAnimationFrame(step);
        else done();
      };
      requestAnimationFrame(step);
    });
    const to = performance.now();
    return { from: t0, to: performance.timeOrigin + to, distance, rafFps: (frames * 1000) / (to - start) };
  }, [scrollSeconds, scrollPxPerSecond]);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const events = trace.traceEvents ?? trace;
  const frames = events.filter((e) => e.name === "DrawFrame").map((e) => e.ts / 1000);
  const dropped = events.filter((e) => e.name === "DroppedFrame").length;
  frames.sort((a, b) => a - b);
  const span = frames.length > 1 ? frames.at(-1) - frames[0] : 0;
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  gaps.sort((a, b) => a - b);
  return {
    fps: span > 0 ? ((frames.length - 1) * 1000) / span : 0,
    frames: frames.length,
    dropped,
    p95GapMs: gaps.length ? gaps[Math.floor(gaps.length * 0.95)] : 0,
    longGaps: gaps.filter((g) => g > 25).length,
    scrolledPx: window.distance,
    rafFps: window.rafFps,
  };
}

function mb(n) {
  return `${(n / 1024 / 1024).toFixed(0)} MiB`;
}

const world = await new World().start();
const browser = await chromium.launch({
  executablePath: chromiumBin,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const logFile = path.join(world.dir, "big.log");
  const size = writeLog(logFile);
  const id = await world.createBuild({ args: `catlog ${logFile} 600` });
  await world.waitForLogEnd(id, "linking", 120_000);

  // First paint in fresh pages, several times: the machine's load moves it.
  const paints = [];
  let page;
  for (let i = 0; i < paintRuns; i++) {
    await page?.close();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const started = performance.now();
    await page.goto(`${world.base}#/builds/${id}`);
    await page.getByTestId("log").getByText("linking", { exact: true }).waitFor({ timeout: 30_000 });
    paints.push(performance.now() - started);
  }
  paints.sort((a, b) => a - b);
  await page.waitForTimeout(1500);
  const opened = { ...(await scrollFrames(browser, page)), ...(await tabMemory(browser)), ...(await jsHeap(page)) };

  // "Show earlier" until the page holds all it keeps (each click brings
  // 256 KiB; older lines are dropped from the end the page holds most).
  const earlier = page.getByRole("button", { name: /Show earlier/ });
  const clicks = 16;
  for (let i = 0; i < clicks; i++) {
    const start = await page.getByTestId("log").getAttribute("data-start");
    await earlier.click();
    await page.waitForFunction((was) => document.querySelector("[data-testid=log]").dataset.start !== was, start);
  }
  await page.waitForTimeout(1500);
  const full = { ...(await scrollFrames(browser, page)), ...(await tabMemory(browser)), ...(await jsHeap(page)) };

  console.log(`log size                               ${(size / 1e6).toFixed(1)} MB, coloured lines`);
  console.log(
    `first paint (log's last line visible)  median ${paints[paintRuns >> 1].toFixed(0)} ms ` +
      `(${paints.map((ms) => ms.toFixed(0)).join(", ")})`,
  );
  for (const [name, m] of [
    ["as opened (last 256 KiB)", opened],
    [`after show earlier ${clicks} times (4 MiB held)`, full],
  ]) {
    console.log(`${name}:`);
    console.log(
      `  scrolling ${m.scrolledPx} px in ${scrollSeconds} s: ${m.fps.toFixed(1)} frames/s ` +
        `(${m.frames} frames, ${m.dropped} dropped; requestAnimationFrame ${m.rafFps.toFixed(1)}/s; 95th percentile gap ${m.p95GapMs.toFixed(1)} ms, ${m.longGaps} gaps > 25 ms)`,
    );
    console.log(
      `  tab memory: private ${mb(m.own)}, PSS ${mb(m.pss)}, RSS ${mb(m.rss)}; JS heap ${mb(m.heap)}; ${m.nodes} DOM nodes`,
    );
  }
  await page.close();
  await fetch(`${world.base}api/builds/${id}/cancel`, { method: "POST" });
} finally {
  await browser.close();
  await world.stop();
}
