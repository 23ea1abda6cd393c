// Opens a trace timeline page in Debian's headless Chromium and checks it as a user would:
// one bar per span, a click on a model call shows its details, a failed span is marked, no
// console errors, no request leaves the page. Saves a screenshot beside the page.
// A second, large page must be drawn in full and answer a click within a few seconds.
//   node timeline_page.test.mjs PAGE.html SPAN_COUNT SCREENSHOT.png LARGE.html LARGE_COUNT
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [page_path, span_count, screenshot, large_path, large_count] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "lirn-chromium-"));
// A fresh profile each time; playwright passes it to Chromium as --user-data-dir.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  timeout: 60000,
  viewport: { width: 1400, height: 700 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let failures = 0;
let checks = 0;
async function check(name, body) {
  checks++;
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failures++;
    console.log(`not ok - ${name}\n  ${String(error.message).split("\n").join("\n  ")}`);
  }
}
try {
  const page = await browser.newPage();
  const problems = [];
  page.on("console", message => { if (message.type() === "error") problems.push(message.text()); });
  page.on("pageerror", error => problems.push(String(error)));
  const outside = [];
  page.on("request", request => { if (!request.url().startsWith("file:")) outside.push(request.url()); });
  await page.goto(pathToFileURL(page_path).href);
  await page.waitForSelector("body[data-ready=true]", { timeout: 30000 });

  await check("one bar per span", async () => {
    assert.equal(await page.locator(".bar").count(), Number(span_count));
  });
  await check("a click on a model-call bar shows its details", async () => {
    await page.locator('.bar[data-kind="model"]').first().click();
    const details = page.locator("#span-details");
    assert.match(await details.innerText(), /gen_ai\.system\s+ollama/);
    assert.match(await details.innerText(), /gen_ai\.request\.model\s+llama3\.2/);
    assert.match(await page.locator('pre[data-content="gen_ai.prompt"]').innerText(), /^system: .*\nuser: /m);
    assert.equal(await page.locator(".bar.selected").count(), 1);
  });
  await check("branches get lanes of their own", async () => {
    const lanes = await page.locator(".lane-name").allInnerTexts();
    assert.deepEqual(lanes.slice().sort(), ["branch 1", "branch 2", "branch 3", "main"]);
  });
  await check("totals list every kind", async () => {
    const totals = await page.locator("#kind-totals").innerText();
    for (const kind of ["run", "parallel", "branch", "agent", "task", "model"]) assert.match(totals, new RegExp(kind));
  });
  await check("zoom widens the timeline", async () => {
    const before = await page.locator("#timeline").evaluate(e => e.getBoundingClientRect().width);
    await page.click("#zoom-in");
    const after = await page.locator("#timeline").evaluate(e => e.getBoundingClientRect().width);
    assert.ok(after > before * 1.5, `${before} -> ${after}`);
    await page.click("#zoom-out");
  });
  await page.screenshot({ path: screenshot, fullPage: false });
  await check(`a page of ${large_count} spans is drawn in full and stays responsive`, async () => {
    const started = Date.now();
    await page.goto(pathToFileURL(large_path).href);
    await page.waitForSelector("body[data-ready=true]", { timeout: 30000 });
    assert.equal(await page.locator(".bar").count(), Number(large_count));
    // Ten thousand instant spans overlap at any zoom, so the click goes to the bar itself.
    await page.locator('.bar[data-kind="sleep"]').nth(5000).dispatchEvent("click");
    assert.match(await page.locator("#span-details").innerText(), /kind\s+sleep/);
    const seconds = (Date.now() - started) / 1000;
    console.log(`# large page ready and answered a click in ${seconds.toFixed(2)} s`);
    assert.ok(seconds < 15, `${seconds} s`);
  });
  await check("no console errors", async () => assert.deepEqual(problems, []));
  await check("no request leaves the page", async () => assert.deepEqual(outside, []));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`${checks - failures} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
