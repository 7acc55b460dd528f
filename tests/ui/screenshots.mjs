// Screenshots of the main pages at 1280x800 (and two at a phone's 390x844),
// from the browser-test world with a few builds of a sample repository:
//   node tests/ui/screenshots.mjs docs/screenshots
import fs from "node:fs";
import path from "node:path";
import { World } from "./harness.mjs";

const out = path.resolve(process.argv[2] ?? "docs/screenshots");
fs.mkdirSync(out, { recursive: true });

const world = await new World().start();
const until = async (id, done) => {
  for (;;) {
    const s = (await world.api(`api/builds/${id}`)).data?.status;
    if (done(s)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
};
const final = (s) => ["success", "failed", "cancelled"].includes(s);
try {
  const release = world.releaseFile("shots");
  const made = [];
  for (const [branch, args, memo] of [
    ["main", "release", "nightly image"],
    ["feature/x", "debug", "feature X bring-up"],
    ["main", "fail", "board file check"],
    ["feature/x", "release", "RC1 for QA"],
  ]) {
    const id = await world.createBuild({ branch, commit: branch, args, memo });
    await until(id, final);
    made.push(id);
    await new Promise((r) => setTimeout(r, 1000));
  }
  const running = await world.createBuild({ args: `wait ${release}`, memo: "release candidate 2" });
  await until(running, (s) => s === "running");

  const page = await world.page();
  const shot = async (name, url, ready) => {
    await page.goto(url);
    await page.locator(ready).first().waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, `${name}.png`) });
  };
  await shot("builds", world.base, "table.builds tbody tr[data-id]");
  await shot("commits", `${world.base}#/repos/fw/branches/main`, "table.commits tbody tr");
  await shot("build-running", `${world.base}#/builds/${running}`, ".live");
  fs.writeFileSync(release, "");
  await until(running, final);
  await shot("build-success", `${world.base}#/builds/${running}`, "table.artifacts");
  await shot("api", `${world.base}#/api`, ".api-entry, .error");

  // Colours, a search in the log and the failing line marked.
  const coloured = await world.createBuild({ args: `ansi ${release}`, memo: "coloured output" });
  await until(coloured, final);
  await page.goto(`${world.base}#/builds/${coloured}`);
  await page.getByTestId("log").getByText("still red").waitFor();
  await page.getByTestId("log-find").fill("red");
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(out, "build-log-find.png") });
  await page.goto(`${world.base}#/builds/${made[2]}`);
  await page.getByTestId("failed-at").click();
  await page.waitForTimeout(600);
  await page.screenshot({ path: path.join(out, "build-failed.png") });

  await page.setViewportSize({ width: 390, height: 844 });
  await shot("builds-phone", world.base, "table.builds tbody tr[data-id]");
  await shot("build-phone", `${world.base}#/builds/${running}`, "table.artifacts");
  await page.close();

  const zh = await world.page();
  await zh.addInitScript(() => Object.defineProperty(navigator, "languages", { get: () => ["zh-CN"] }));
  await zh.goto(`${world.base}#/builds/${made[2]}`);
  await zh.locator(".status-failed").waitFor();
  await zh.getByTestId("log").filter({ hasText: "missing board file" }).waitFor();
  await zh.waitForTimeout(300);
  await zh.screenshot({ path: path.join(out, "build-failed-zh.png") });
  await zh.close();
  console.log(`screenshots in ${out}`);
} finally {
  await world.stop();
}
