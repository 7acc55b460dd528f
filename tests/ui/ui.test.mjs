// The web UI in Debian's Chromium against the real service and a real
// repository: browse to a commit, start a build with args and memo, watch
// the log grow live to its end, download an artifact and the archive, cancel
// and delete builds; directly and under /ci/ behind nginx; the token
// question when the service answers 401.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";
import { World, expectedArtifacts, token, untar } from "./harness.mjs";

const xss = "<img src=x onerror=alert(1)>";

let world;
before(async () => {
  world = await new World().start();
});
after(async () => {
  await world?.stop();
});

async function downloadBytes(page, click) {
  const [download] = await Promise.all([page.waitForEvent("download"), click()]);
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

async function statusOf(id) {
  return (await world.api(`api/builds/${id}`)).data?.status;
}

for (const where of ["direct", "behind nginx under /ci/"]) {
  describe(`build flow, ${where}`, () => {
    const base = () => (where === "direct" ? world.base : world.subBase);

    test("browse to a commit, build it, follow the log to success, download", async (t) => {
      const page = await world.page();
      await page.goto(base());
      await page.getByRole("navigation").getByRole("link", { name: "Repositories" }).click();
      await page.getByRole("link", { name: "fw", exact: true }).click();
      await page.getByRole("link", { name: "main", exact: true }).click();
      const rows = page.locator("table.commits tbody tr[data-commit]");
      await assert.doesNotReject(rows.first().waitFor());
      assert.equal(await rows.count(), 2);
      // A commit subject with markup is text.
      assert.equal(await rows.first().locator("td").nth(1).textContent(), "Bump version <b>1.1</b>");

      const release = world.releaseFile(where.replace(/\W+/g, "-"));
      // Whatever happens below, the build gets to its end and frees the branch.
      t.after(() => fs.writeFileSync(release, ""));
      await rows.first().getByRole("button", { name: "Build" }).click();
      await page.fill("table.commits form.build-form input[name=args]", `wait ${release}`);
      await page.fill("table.commits form.build-form input[name=memo]", xss);
      await page.getByRole("button", { name: "Start build" }).click();
      await page.waitForURL(/#\/builds\/\d+$/);
      const id = Number(/#\/builds\/(\d+)$/.exec(page.url())[1]);
      assert.equal(await page.getByTestId("memo").textContent(), xss);
      assert.equal(await page.getByTestId("args").textContent(), `wait ${release}`);
      assert.equal(await page.locator("img").count(), 0);

      const log = page.getByTestId("log");
      await log.filter({ hasText: "step 1: waiting" }).waitFor({ timeout: 20_000 });
      assert.doesNotMatch(await log.textContent(), /build finished/);
      await page.locator(".status", { hasText: "running" }).waitFor();
      await page.locator(".live").waitFor();

      fs.writeFileSync(release, "");
      await log.filter({ hasText: "build finished" }).waitFor({ timeout: 20_000 });
      await page.locator(".status", { hasText: "success" }).waitFor({ timeout: 20_000 });
      assert.equal(await statusOf(id), "success");
      assert.match(await log.textContent(), /step 2: released[\s\S]*build finished/);

      const link = page.getByRole("link", { name: "images/app.bin" });
      await link.waitFor();
      const file = await downloadBytes(page, () => link.click());
      assert.equal(file.name, "app.bin");
      const expected = expectedArtifacts("wait");
      assert.deepEqual(file.bytes, expected.get("images/app.bin"));

      const all = await downloadBytes(page, () => page.getByRole("link", { name: /Download all/ }).click());
      assert.equal(all.name, `fw-main-${id}.tar.gz`);
      const files = untar(all.bytes);
      // The archive ends with the sums of its files, each checked here.
      const sums = files.get("SHA256SUMS").toString();
      files.delete("SHA256SUMS");
      assert.deepEqual(files, expected);
      for (const [name, bytes] of expected) {
        const sum = crypto.createHash("sha256").update(bytes).digest("hex");
        assert.match(sums, new RegExp(`^${sum} [ *]?${name.replace(/\./g, "\\.")}$`, "m"));
      }

      // The list shows it, memo as text, and goes to it.
      await page.getByRole("navigation").getByRole("link", { name: "Builds" }).click();
      const row = page.locator(`table.builds tr[data-id="${id}"]`);
      await row.waitFor();
      assert.match(await row.textContent(), /<img src=x onerror=alert\(1\)>/);
      assert.deepEqual(page.problems, []);
      await page.close();
    });

    test("cancel a queued and a running build, then delete one", async () => {
      const id = await world.createBuild({ args: "hang", memo: "to cancel" });
      // The branch is busy: this one waits, without a log.
      const queued = await world.createBuild({ args: "hang", memo: "waits for the branch" });
      const page = await world.page();
      await page.goto(`${base()}#/builds/${queued}`);
      await page.locator(".status", { hasText: "queued" }).waitFor();
      await page.getByText("No log yet.").waitFor();
      assert.doesNotMatch(await page.locator("main").textContent(), /"code"|日志尚未生成|the log has not been written/);
      await page.getByRole("button", { name: "Cancel build" }).click();
      await page.locator(".status", { hasText: "cancelled" }).waitFor();
      assert.equal(await statusOf(queued), "cancelled");

      await page.goto(`${base()}#/builds/${id}`);
      await page.getByTestId("log").filter({ hasText: "hanging" }).waitFor({ timeout: 20_000 });
      await page.getByRole("button", { name: "Cancel build" }).click();
      await page.locator(".status", { hasText: "cancelled" }).waitFor({ timeout: 20_000 });
      assert.equal(await statusOf(id), "cancelled");

      await page.getByRole("button", { name: "Delete build" }).click();
      await page.waitForURL(/#\/builds$/);
      await page.getByRole("status").filter({ hasText: `Build #${id} was deleted` }).waitFor();
      assert.equal((await world.api(`api/builds/${id}`)).code, 404);
      assert.deepEqual(page.problems, []);
      await page.close();
    });

    test("an unknown deep link loads the app, with its scripts and API calls from the app's root", async () => {
      const page = await world.page();
      const wrong = [];
      page.on("response", (r) => {
        if (r.url().includes("/app/") && r.request().resourceType() !== "document") wrong.push(r.url());
      });
      await page.goto(`${base()}app/settings`);
      await page.locator("table.builds tbody tr").first().waitFor();
      await page.goto(`${base()}app/settings/deeper/#/repos`);
      await page.getByRole("link", { name: "fw", exact: true }).waitFor();
      assert.deepEqual(wrong, []);
      assert.deepEqual(page.problems, []);
      await page.close();
    });

    test("rebuild opens the new build with the same arguments, and the list says what started it", async () => {
      const id = await world.createBuild({ args: "hang", memo: "first try" });
      await world.api(`api/builds/${id}/cancel`, { method: "POST" });
      const page = await world.page();
      await page.goto(`${base()}#/builds/${id}`);
      await page.locator(".status", { hasText: "cancelled" }).waitFor();
      assert.equal(await page.getByTestId("trigger").textContent(), "hand");
      await page.getByRole("button", { name: "Rebuild" }).click();
      await page.waitForURL(new RegExp(`#/builds/(?!${id}$)\\d+$`));
      const again = Number(/#\/builds\/(\d+)$/.exec(page.url())[1]);
      assert.ok(again > id);
      await page.getByTestId("memo").filter({ hasText: `rebuild of #${id}: first try` }).waitFor();
      assert.equal(await page.getByTestId("args").textContent(), "hang");
      assert.equal(await page.getByTestId("trigger").textContent(), "rebuild");
      await world.api(`api/builds/${again}/cancel`, { method: "POST" });

      await page.getByRole("navigation").getByRole("link", { name: "Builds" }).click();
      await page.locator("select[name=trigger]").selectOption("rebuild");
      await page.getByRole("button", { name: "Filter" }).click();
      // The rebuild's row is in the list before the filter too: the filtered
      // list is there once the hand-started build's row has gone.
      await page.locator(`table.builds tr[data-id="${id}"]`).waitFor({ state: "detached" });
      const row = page.locator(`table.builds tr[data-id="${again}"]`);
      await row.waitFor();
      assert.equal(await row.locator("[data-trigger]").textContent(), " rebuild");
      assert.deepEqual(page.problems, []);
      await page.close();
    });
  });
}

describe("pages and refusals", () => {
  test("the build list filters, sorts and pages by the list endpoint", async () => {
    const ids = [];
    // Creation times have whole seconds: one build a second keeps their order.
    for (let i = 0; i < 3; i++) {
      if (i > 0) await new Promise((r) => setTimeout(r, 1050));
      ids.push(await world.createBuild({ branch: "feature/x", commit: "feature/x", memo: `fx ${i}` }));
    }
    for (const id of ids) while ((await statusOf(id)) !== "success") await new Promise((r) => setTimeout(r, 100));
    const page = await world.page();
    await page.goto(world.base);
    await page.fill("form.filters input[name=branch]", "feature/x");
    await page.getByRole("button", { name: "Filter" }).click();
    const rows = page.locator("table.builds tbody tr[data-id]");
    await page.waitForFunction(() => document.querySelectorAll("table.builds tbody tr[data-id]").length === 3);
    assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => Number(r.dataset.id))), [...ids].reverse());

    await page.locator("button.sort[data-sort=created]").click();
    await page.waitForFunction((first) => document.querySelector("table.builds tbody tr[data-id]")?.dataset.id === String(first), ids[0]);
    assert.deepEqual(await rows.evaluateAll((rs) => rs.map((r) => Number(r.dataset.id))), ids);
    assert.match(await page.locator("button.sort[data-sort=created]").textContent(), /▲/);

    await page.selectOption("form.filters select[name=status]", "failed");
    await page.getByRole("button", { name: "Filter" }).click();
    await page.locator("table.builds tbody td.muted").waitFor();
    assert.equal(await rows.count(), 0);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("a long log opens at its last 256 KiB; show earlier brings the rest", async () => {
    const id = await world.createBuild({ args: "lines 15000" });
    while ((await statusOf(id)) !== "success") await new Promise((r) => setTimeout(r, 100));
    const page = await world.page();
    await page.goto(`${world.base}#/builds/${id}`);
    const log = page.getByTestId("log");
    await log.filter({ hasText: "line 14999 of the build log" }).waitFor();
    const whole = Buffer.from(await (await fetch(`${world.base}api/builds/${id}/log`)).arrayBuffer());
    const start = Number(await log.getAttribute("data-start"));
    assert.ok(start > 0 && whole.length - start <= 256 * 1024, `shown from byte ${start} of ${whole.length}`);
    assert.equal(whole[start - 1], 0x0a, "starts at a whole line");
    const tail = await log.textContent();
    assert.match(tail, /^line \d+ of the build log\n/, "starts at a whole line");
    assert.doesNotMatch(tail, /# \$ mkimg.sh/);

    await page.getByRole("button", { name: /Show earlier/ }).click();
    await page.locator("[data-testid=log][data-start='0']").waitFor();
    // Every line is loaded (find counts them) and the top is the log's start.
    await page.getByTestId("log-find").fill("of the build log");
    await page.getByTestId("log-find-count").filter({ hasText: "1/15000" }).waitFor();
    await log.evaluate((b) => (b.scrollTop = 0));
    await log.filter({ hasText: "# $ mkimg.sh lines 15000" }).waitFor();
    const top = Buffer.from(await log.textContent());
    assert.equal(top.toString(), whole.subarray(0, top.length).toString());
    assert.equal(await page.getByRole("button", { name: /Show earlier/ }).count(), 0);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("a refusal is shown with the service's message, never a blank page", async () => {
    const page = await world.page();
    await page.goto(`${world.base}#/builds/999999`);
    await page.getByRole("alert").waitFor();
    // The browser asks for English (en-US), and the service answers in it.
    assert.match(await page.getByRole("alert").textContent(), /no such task/);
    await page.goto(`${world.base}#/repos/nope`);
    await page.getByRole("alert").filter({ hasText: "no such repository" }).waitFor();
    // The API reference: the service's listing, or its refusal as text.
    const listing = await world.api("api");
    await page.goto(`${world.base}#/api`);
    if (listing.code === 200) {
      const archive = page.locator(".api-entry", { hasText: "/api/builds/{id}/artifacts/archive" });
      await archive.waitFor();
      assert.match(await archive.textContent(), /GET/);
      assert.equal(await page.locator(".api-entry").count(), listing.data.length);
    } else {
      await page.getByRole("alert").filter({ hasText: String(listing.code) }).waitFor();
    }
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("a 401 asks for a token, which later calls send", async () => {
    const page = await world.page();
    const auth = [];
    page.on("request", (r) => {
      if (r.url().includes("/auth/api/")) auth.push(r.headers().authorization ?? "");
    });
    await page.goto(`${world.authBase}#/repos`);
    await page.getByRole("dialog").waitFor();
    await page.fill("input[name=token]", token);
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("link", { name: "fw", exact: true }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("vornake.token")), token);
    await page.getByRole("link", { name: "fw", exact: true }).click();
    await page.getByRole("link", { name: "main", exact: true }).waitFor();
    assert.equal(auth.at(-1), `Bearer ${token}`);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("Chinese is chosen from the browser's language", async () => {
    const page = await world.page();
    await page.addInitScript(() => Object.defineProperty(navigator, "languages", { get: () => ["zh-CN", "en"] }));
    await page.goto(`${world.base}#/repos`);
    await page.getByRole("heading", { name: "仓库" }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    await page.close();
  });
});

async function waitStatus(id, done) {
  for (;;) {
    const s = await statusOf(id);
    if (done(s)) return s;
    await new Promise((r) => setTimeout(r, 100));
  }
}
const ended = (s) => ["success", "failed", "cancelled"].includes(s);

describe("the build page", () => {
  test("colours render as styles, markup stays text, a cut sequence waits for its end, raw shows the codes", async (t) => {
    const release = world.releaseFile("ansi");
    t.after(() => fs.writeFileSync(release, ""));
    const id = await world.createBuild({ args: `ansi ${release}`, memo: "colours" });
    const page = await world.page();
    // Which log requests the page makes: the streamed one first, byte
    // ranges after it where the service does not stream.
    const logRequests = [];
    page.on("request", (r) => {
      if (r.url().includes(`/api/builds/${id}/log`)) logRequests.push(r.url().includes("follow=1") ? "follow" : "range");
    });
    await page.goto(`${world.base}#/builds/${id}`);
    const log = page.getByTestId("log");
    await log.filter({ hasText: "cut" }).waitFor({ timeout: 20_000 });
    assert.equal(await log.locator("span.fg2.sgr-bold").first().textContent(), "OK");
    assert.equal(await page.locator("img").count(), 0);
    const red = log.locator("span.fg1");
    assert.deepEqual(await red.allTextContents(), ["<img src=x onerror=alert(1)>", "still red"]);
    const colour = (text) => log.getByText(text, { exact: true }).evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour("palette"), "rgb(255, 135, 0)");
    assert.equal(await colour(" rgb"), "rgb(10, 20, 30)");
    const text = await log.textContent();
    assert.match(text, /^progress done$/m);
    // The log ends inside "ESC[31m": nothing of it shows until the rest comes.
    assert.match(text, /^cut $/m);
    assert.doesNotMatch(text, /\x1b|␛|\[3|\[K|title/);

    fs.writeFileSync(release, "");
    await log.filter({ hasText: "cut red" }).waitFor({ timeout: 20_000 });
    assert.equal(await red.last().textContent(), "red");
    // The page asked for the streamed log, which brought the rest as the
    // build wrote it.
    assert.ok(logRequests.includes("follow"), logRequests.join(","));

    await page.getByTestId("log-raw").check();
    await log.filter({ hasText: "␛[1;32mOK␛[0m plain" }).waitFor();
    assert.match(await log.textContent(), /^cut ␛\[31mred␛\[0m$/m);
    assert.equal(await log.locator("span").count(), 0);
    await page.getByTestId("log-raw").uncheck();
    await log.locator("span.fg2").first().waitFor();
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("find in the log steps through its matches; a failed build links the first failing line", async () => {
    const lines = await world.createBuild({ args: "lines 300" });
    const failed = await world.createBuild({ branch: "feature/x", commit: "feature/x", args: "fail" });
    await waitStatus(lines, ended);
    assert.equal(await waitStatus(failed, ended), "failed");
    const page = await world.page();
    await page.goto(`${world.base}#/builds/${lines}`);
    const log = page.getByTestId("log");
    await log.filter({ hasText: "line 299 of the build log" }).waitFor();
    const count = page.getByTestId("log-find-count");
    const current = log.locator(".ln.current");
    await page.getByTestId("log-find").fill("LINE 12");
    // "line 12 " and "line 120" to "line 129", letter case ignored.
    await count.filter({ hasText: "1/11" }).waitFor();
    assert.equal(await current.textContent(), "line 12 of the build log\n");
    assert.equal(await current.locator("mark").textContent(), "line 12");
    await page.getByTestId("log-find").press("Enter");
    await count.filter({ hasText: "2/11" }).waitFor();
    assert.equal(await current.textContent(), "line 120 of the build log\n");
    await page.getByRole("button", { name: "Previous match" }).click();
    await page.getByRole("button", { name: "Previous match" }).click();
    await count.filter({ hasText: "11/11" }).waitFor();
    assert.equal(await current.textContent(), "line 129 of the build log\n");
    assert.ok(await current.isVisible());
    await page.getByTestId("log-find").fill("no such text");
    await count.filter({ hasText: "no match" }).waitFor();
    assert.equal(await log.locator(".ln.hit").count(), 0);
    // A build that succeeded points at no failing line.
    assert.equal(await page.getByTestId("failed-at").count(), 0);

    await page.goto(`${world.base}#/builds/${failed}`);
    await page.getByTestId("failed-at").click();
    const marked = log.locator(".ln.failure");
    assert.equal(await marked.count(), 1);
    assert.equal(await marked.textContent(), "error: missing board file\n");
    await page.waitForFunction(() => {
      const line = document.querySelector(".ln.failure").getBoundingClientRect();
      const box = document.querySelector("[data-testid=log]").getBoundingClientRect();
      return line.top >= box.top && line.bottom <= box.bottom && line.top >= 0 && line.bottom <= innerHeight;
    });
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("time counts up while running and stays as the duration; artifacts wait for the end; the commit links out", async (t) => {
    const release = world.releaseFile("elapsed");
    t.after(() => fs.writeFileSync(release, ""));
    const id = await world.createBuild({ args: `wait ${release}` });
    await waitStatus(id, (s) => s === "running");
    const page = await world.page();
    await page.goto(`${world.base}#/builds/${id}`);
    const elapsed = page.getByTestId("elapsed");
    await elapsed.filter({ hasText: /^running for \d+s$/ }).waitFor();
    const first = await elapsed.textContent();
    await page.waitForFunction((was) => {
      const now = document.querySelector("[data-testid=elapsed]")?.textContent;
      return now !== was && /^running for \d+s$/.test(now) && parseInt(now.slice(12)) > parseInt(was.slice(12));
    }, first, { timeout: 20_000 });
    await page.getByText("Artifacts are listed here after the build.").waitFor();
    const task = (await world.api(`api/builds/${id}`)).data;
    assert.equal(
      await page.getByTestId("commit-link").getAttribute("href"),
      `https://git.example.com/fw/commit/${task.commit}`,
    );

    fs.writeFileSync(release, "");
    await elapsed.filter({ hasText: /^took \d+s$/ }).waitFor({ timeout: 20_000 });
    const took = await elapsed.textContent();
    await page.getByRole("link", { name: "images/boot.bin" }).waitFor();
    await page.waitForTimeout(1500);
    assert.equal(await elapsed.textContent(), took);

    // The list shows the same duration.
    await page.goto(world.base);
    const row = page.locator(`table.builds tr[data-id="${id}"]`);
    await row.waitFor();
    const column = await page.locator("table.builds th").evaluateAll((ths) => ths.findIndex((th) => th.textContent === "Duration"));
    assert.equal(await row.locator("td").nth(column).textContent(), took.replace("took ", ""));
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("a download is saved under the file's own name, also when it is not ASCII", async () => {
    const id = await world.createBuild({ args: "names" });
    await waitStatus(id, ended);
    const page = await world.page();
    await page.goto(`${world.base}#/builds/${id}`);
    // Straight to the URL, as a browser does without the page's help.
    for (const [path, name] of [
      ["images/app.bin", "app.bin"],
      ["版本说明", "版本说明"],
    ]) {
      const url = `${world.base}api/builds/${id}/artifacts/download?path=${encodeURIComponent(path)}`;
      const { name: saved } = await downloadBytes(page, () => page.evaluate((u) => (location.href = u), url));
      assert.equal(saved, name);
    }
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("on a 390 px phone the list, the branch and the build pages never scroll sideways", async () => {
    const anyBuild = (await world.api("api/builds?limit=1")).data.list[0].id;
    const page = await world.page();
    await page.setViewportSize({ width: 390, height: 844 });
    for (const [where, ready] of [
      [world.base, "table.builds tbody tr[data-id]"],
      [`${world.base}#/repos/fw/branches/main`, "table.commits tbody tr"],
      [`${world.base}#/builds/${anyBuild}`, "[data-testid=log]"],
    ]) {
      await page.goto(where);
      await page.locator(ready).first().waitFor();
      const layout = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        headerBottom: document.querySelector("header.top").getBoundingClientRect().bottom,
        mainTop: document.querySelector("main").getBoundingClientRect().top,
      }));
      assert.ok(layout.page <= 390, `${where}: the page is ${layout.page} px wide`);
      assert.ok(layout.mainTop >= layout.headerBottom, `${where}: the header covers the content`);
    }
    // The list's table is wider than the phone: it scrolls in its box.
    await page.goto(world.base);
    const box = page.locator(".table-box").first();
    await box.locator("tr[data-id]").first().waitFor();
    assert.ok(await box.evaluate((b) => b.scrollWidth > b.clientWidth && b.clientWidth <= 390));
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
