// Walks the console in headless Chromium against a cluster whose nodes check
// the console's requests with another shared secret: the administrator
// (set up already) signs in, and the screens whose requests the console
// signs say that the shared secrets differ and what to set, not that the
// user lacks a permission or that the cluster is down.
//
//   KQ_CONSOLE_URL   the console's address
//   KQ_CLUSTER_ID    the simulated cluster's ID
//   KQ_SCREENSHOTS   folder for the screenshots
//   KQ_CHROMIUM      the browser (default /usr/bin/chromium)
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { LIMIT, check, heading } from "./common.mjs";

const base = process.env.KQ_CONSOLE_URL;
const cid = process.env.KQ_CLUSTER_ID;
const shots = process.env.KQ_SCREENSHOTS;
if (!base || !cid || !shots) {
  console.error("KQ_CONSOLE_URL, KQ_CLUSTER_ID and KQ_SCREENSHOTS must be set");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

const errors = [];
const differ = /^The cluster refused the console's signature: the shared secrets differ; set the console's SHARED_SECRET \(shared-secret in \[kestrodb\]\) to the clusters' shared secret\./;

const browser = await chromium.launch({
  executablePath: process.env.KQ_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
const context = await browser.newContext({ viewport: { width: 1366, height: 850 } });
context.setDefaultTimeout(LIMIT);
const page = await context.newPage();
page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
page.on("console", (m) => {
  if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(`${page.url()}: ${m.text()}`);
});

const main = () => page.locator("section.screen");

async function walk() {
  await page.goto(`${base}/`);
  await heading(page, "Sign in");
  await page.getByLabel("E-mail address").fill("ada@example.com");
  await page.getByLabel("Password", { exact: true }).fill("correct horse 1");
  await page.getByLabel("Password", { exact: true }).press("Enter");
  await page.waitForURL(/\/clusters\/\d+\/overview/);

  // Cluster accounts are read through the meta nodes with a signed request.
  await page.goto(`${base}/clusters/${cid}/accounts`);
  await heading(page, "Cluster accounts");
  await main().getByRole("alert").getByText(differ).first().waitFor();
  const accounts = await main().innerText();
  check(!/did not answer|lacks the permission|not allowed/.test(accounts), `no outage or refusal said (${accounts})`);
  await page.screenshot({ path: join(shots, "secret-accounts.png"), fullPage: true });

  // A query goes to a data node with a signed request.
  await page.goto(`${base}/clusters/${cid}/tavisketch/data_explorer`);
  await heading(page, "Data explorer");
  const queryBox = page.getByLabel("Query", { exact: true });
  await queryBox.fill("SHOW DATABASES");
  await queryBox.press("Control+Enter");
  await main().getByRole("alert").getByText(differ).first().waitFor();
  await page.screenshot({ path: join(shots, "secret-explorer.png"), fullPage: true });
}

let failed = false;
try {
  await walk();
} catch (e) {
  failed = true;
  console.error(`secret walk failed: ${e.stack || e}`);
  await page.screenshot({ path: join(shots, "secret-failure.png"), fullPage: true }).catch(() => {});
}
await browser.close();
if (errors.length) {
  failed = true;
  console.error("JavaScript errors:\n" + errors.join("\n"));
}
console.log(failed ? "secret walk failed" : "secret walk passed");
process.exit(failed ? 1 : 0);
