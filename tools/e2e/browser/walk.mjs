// Walks the console in headless Chromium as people would: an administrator
// sets it up, signs out and in with the keyboard, follows another site's
// link to the data proxy (refused), queries the sample series,
// creates and drops a database and a retention policy, makes a cluster
// account and a role (names the console refuses are said so under their
// fields), rebalances, invites a user (the link handed over is the
// configured url's, also to a browser that reached the console as
// localhost), links that user to a cluster user that may only read, and
// changes their own settings; the cluster then stops answering for a while
// and comes back; the invited user, who is no administrator, looks around;
// last, a second cluster registers, the administrator renames it, links
// himself to a user of it
// from a screen that says he has no link there (a name the cluster lacks,
// and any name while the cluster does not answer, are refused first), and
// removes it from its page once its processes are gone.
//
// Every screen is checked with axe-core at 1366 and at 390 pixels wide
// (violations of impact "serious" or "critical" fail the walk; the others
// are listed at the end) and must fit the narrow width without sideways
// scrolling. Any uncaught JavaScript error fails the walk. Every step waits
// for what the page shows. Screenshots of each screen go to KQ_SCREENSHOTS.
//
//   KQ_CONSOLE_URL   the console's address; a host name other than
//                    localhost or an IP address is resolved to 127.0.0.1
//                    (plain http under such a name: the browser sends no
//                    fetch metadata, so every call of the data and meta
//                    proxies must carry the console client's header)
//   KQ_CLUSTER_ID    the simulated cluster's ID (connected, no console user
//                    yet; its nodes check permissions as a cluster does)
//   KQ_CONTROL       folder of the hand-shake with the test: the walk writes
//                    "hang" and waits for "hung" (every node of the cluster
//                    holds its answers), then "resume" and waits for
//                    "resumed"; "hold" and waits for "holding" (the data
//                    nodes keep every SELECT running until it is killed),
//                    "await-held" and waits for "one-held" (a SELECT is
//                    held), then "release" and waits for "released";
//                    "register" and waits for "registered" (the second
//                    cluster has registered and the console connected it);
//                    "hang-second" and waits for "second-hung" (the second
//                    cluster's meta nodes hold their answers), then
//                    "resume-second" and waits for "second-resumed";
//                    "stop-second" and waits for "second-stopped" (the
//                    second cluster's nodes are gone for good)
//   KQ_SECOND_CLUSTER_ID  a second simulated cluster, registered only when
//                    the walk asks; it lists the cluster user "keeper"
//   KQ_SCREENSHOTS   folder for the screenshots
//   KQ_CHROMIUM      the browser (default /usr/bin/chromium)
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { LIMIT, NARROW, WIDE, check, heading, signal } from "./common.mjs";

const base = process.env.KQ_CONSOLE_URL;
const cid = process.env.KQ_CLUSTER_ID;
const shots = process.env.KQ_SCREENSHOTS;
const control = process.env.KQ_CONTROL;
if (!base || !cid || !process.env.KQ_SECOND_CLUSTER_ID || !shots || !control) {
  console.error("KQ_CONSOLE_URL, KQ_CLUSTER_ID, KQ_SECOND_CLUSTER_ID, KQ_CONTROL and KQ_SCREENSHOTS must be set");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const errors = [];
const serious = [];        // violations that fail the walk
const lesser = new Map();  // "rule (impact): help" -> screens
const dialogs = [];        // texts of the confirmations asked
let lastPage = null;       // the page a failure is shown on

const consoleHost = new URL(base).hostname;
const loopbackName = consoleHost === "localhost" || /^[0-9.]+$/.test(consoleHost) || consoleHost.startsWith("[");
const browser = await chromium.launch({
  executablePath: process.env.KQ_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
    ...(loopbackName ? [] : [`--host-resolver-rules=MAP ${consoleHost} 127.0.0.1`])],
});

// Every call of the data and meta proxies the pages made: whether it
// carried the console client's header and the browser's fetch metadata.
const proxyCalls = [];
const isProxyCall = (u) => u.pathname.endsWith("/proxy") || /^\/api\/int\/v1\/clusters\/[^/]+\/meta\//.test(u.pathname);
function watchProxyCalls(page) {
  page.on("response", async (res) => {
    const u = new URL(res.url());
    // Another site's link followed (see anotherSite) is no call of a page.
    if (!isProxyCall(u) || res.request().isNavigationRequest()) return;
    const headers = await res.request().allHeaders();
    proxyCalls.push({ path: u.pathname, header: headers["x-console-client"], fetchSite: headers["sec-fetch-site"] });
    if (res.status() === 403 && (await res.text().catch(() => "")).includes("Cross-site request refused")) {
      errors.push(`${page.url()}: the console refused its own page's call ${u.pathname}`);
    }
  });
}

async function newPage() {
  const context = await browser.newContext({ viewport: WIDE });
  context.setDefaultTimeout(LIMIT);
  const page = await context.newPage();
  lastPage = page;
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on("console", (m) => {
    // A failed request is reported by the browser itself; the screens show
    // those. Errors that scripts log are faults.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(`${page.url()}: ${m.text()}`);
  });
  // Confirmations are accepted, and remembered.
  page.on("dialog", (d) => { dialogs.push(d.message()); d.accept(); });
  watchProxyCalls(page);
  return page;
}

let step = 0;
async function shot(page, name) {
  step += 1;
  await page.screenshot({ path: join(shots, `${String(step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

async function axe(page, where) {
  // The proxies serve only calls that carry the console client's header:
  // no link, image, frame or form of a screen may lead to one.
  const plain = await page.evaluate(() => [...document.querySelectorAll("a[href], img[src], iframe[src], form[action], link[href], script[src]")]
    .map((el) => el.href || el.src || el.action || "")
    .filter((u) => { try { const p = new URL(u, location.href).pathname; return p.endsWith("/proxy") || /\/meta\//.test(p); } catch (e) { return false; } }));
  check(plain.length === 0, `${where} has no plain link to a proxy (${plain.join(", ")})`);
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.addScriptTag({ path: axePath });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 4).map((n) => n.target.join(" ")) }));
  });
  for (const v of found) {
    if (v.impact === "serious" || v.impact === "critical") {
      serious.push(`${where}: ${v.id} (${v.impact}) ${v.help}: ${v.nodes.join(" | ")}`);
    } else {
      const key = `${v.id} (${v.impact}): ${v.help}`;
      if (!lesser.has(key)) lesser.set(key, new Set());
      lesser.get(key).add(where);
    }
  }
}

// Checks the screen shown at both widths: accessibility, and at the narrow
// width no sideways scrolling. `narrowChecks` runs at the narrow width.
async function audit(page, name, narrowChecks) {
  await axe(page, `${name} @1366`);
  await shot(page, name);
  await page.setViewportSize(NARROW);
  try {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 1, `${name} fits 390 pixels (${overflow}px too wide)`);
    await axe(page, `${name} @390`);
    if (narrowChecks) await narrowChecks();
    await shot(page, `${name}-390`);
  } finally {
    await page.setViewportSize(WIDE);
  }
}

// The card of the screen under the heading `title`.
const card = (page, title) => page.locator("section.screen .card").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

// Checks that the message `said` stands right beside `control` (just below
// it), where the person who pressed it looks.
async function besideIt(said, control, what) {
  const [m, c] = [await box(said), await box(control)];
  check(m.y >= c.y && m.y - (c.y + c.height) < 120, `${what} stands beside its form (${JSON.stringify({ message: m, control: c })})`);
}

// The box of the first element `locator` finds.
async function box(locator) {
  const b = await locator.first().boundingBox();
  check(b, "the element is shown");
  return b;
}

// The administrator types her address with capitals at set-up; the console
// stores it lower-cased, and it signs in as she typed it.
const admin = { first: "Ada", last: "Lovelace", email: "ada@example.com", typed: "Ada@Example.com", password: "correct horse 1" };
const overview = `${base}/clusters/${cid}/overview`;
const main = (page) => page.locator("section.screen");
const isProxy = (u) => u.pathname.endsWith("/proxy");
const nav = (page) => page.getByRole("navigation", { name: "Cluster screens" });

async function menu(page, name) {
  // At a narrow width the list of screens opens from its button first.
  const toggle = nav(page).getByRole("button", { name: /^Menu/ });
  if (await toggle.isVisible() && (await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await nav(page).getByRole("link", { name, exact: true }).click();
}

async function setUp(page) {
  // First run: "/" leads to the set-up wizard.
  await page.goto(`${base}/`);
  await page.waitForURL(/\/signup\/admin\/1$/);
  await heading(page, "Welcome");
  await page.getByLabel("Cluster name").fill("Simulated cluster");
  await audit(page, "signup-1-cluster-name");
  await page.getByLabel("Cluster name").press("Enter");

  await heading(page, "Cluster user");
  await page.waitForURL(/\/signup\/admin\/2$/);
  await page.getByLabel("User name").fill("root");
  await page.getByLabel("Password", { exact: true }).fill("root pass");
  await page.getByLabel("Repeat the password").fill("root pass");
  await audit(page, "signup-2-cluster-user");
  await page.getByRole("button", { name: "Next" }).click();
  await heading(page, "Administrator");

  // Back, then Next with the same cluster user: the set-up goes on (the
  // user made a moment ago is not made again). The console may ask for a
  // moment while it has not read that user from the cluster yet.
  await page.getByRole("link", { name: "Back" }).click();
  await heading(page, "Cluster user");
  check(await page.getByLabel("User name").inputValue() === "root", "the cluster user's name stays");
  await page.getByLabel("Password", { exact: true }).fill("root pass");
  await page.getByLabel("Repeat the password").fill("root pass");
  const administrator = page.getByRole("heading", { level: 1, name: "Administrator", exact: true });
  const moment = page.getByText(/try again in a moment/);
  for (;;) {
    await page.getByRole("button", { name: "Next" }).click();
    await administrator.or(moment).first().waitFor();
    if (await administrator.isVisible()) break;
  }

  await heading(page, "Administrator");
  await page.getByLabel("First name").fill(admin.first);
  await page.getByLabel("Last name").fill(admin.last);
  await page.getByLabel("E-mail address").fill(admin.typed);
  await page.getByLabel("Password", { exact: true }).fill(admin.password);
  await page.getByLabel("Repeat the password").fill(admin.password);
  await audit(page, "signup-3-administrator");
  await page.getByRole("button", { name: "Create administrator" }).click();

  // Signed in, on the overview of the cluster with its nodes and shards.
  await page.waitForURL(`${overview}?welcome=true`);
  await heading(page, "Cluster overview");
  const dataNodes = page.getByRole("table", { name: "Data nodes of the cluster" });
  await dataNodes.getByRole("row").nth(1).waitFor();
  check((await dataNodes.getByRole("row").count()) >= 3, "the overview lists the data nodes");
  await page.getByRole("table", { name: "Shards of the cluster" }).getByRole("cell", { name: "telegraf" }).first().waitFor();
  check(await page.getByRole("combobox", { name: "Cluster" }).inputValue() === cid, "the switcher shows the cluster");
  await page.getByText("1 database holds shards.").waitFor();
  await audit(page, "overview", async () => {
    // At a phone's width the menu takes one line, the figures stand two a
    // row and a shard takes one line.
    check((await box(nav(page))).height < 140, "the folded menu is short");
    const [a, b] = [await box(page.locator(".stat").nth(0)), await box(page.locator(".stat").nth(1))];
    check(Math.abs(a.y - b.y) < 2, "two figures stand side by side");
    const row = await box(page.getByRole("table", { name: "Shards of the cluster" }).getByRole("row").nth(1));
    check(row.height < 60, `a shard row is one line (${row.height}px)`);
  });

  // The focus ring is a solid outline.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
  check(ring.style === "solid" && ring.width >= 2, `the focus ring is a solid outline (${JSON.stringify(ring)})`);
}

// The texts of the buttons shown that offer more of a query's result.
const moreButtons = (page) => page.evaluate(() => [...document.querySelectorAll(".query-result button")]
  .filter((b) => b.getClientRects().length > 0 && /^Show /.test(b.textContent)).map((b) => b.textContent));

const focused = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

async function signOutAndIn(page) {
  // What a signed-in user was shown is not kept by the browser.
  // (Asked from the page: only the browser resolves the console's name.)
  const kept = await page.evaluate(async () => (await fetch("/api/int/v1/me", { headers: { "Content-Type": "application/json" } })).headers.get("cache-control"));
  check(kept === "no-store", `signed-in JSON is not kept (${kept})`);
  await page.getByRole("link", { name: "Log out" }).first().click();
  await heading(page, "Sign in");
  // Back after sign-out does not show the cluster as signed in.
  await page.goBack();
  await heading(page, "Sign in");
  check(await page.getByRole("navigation", { name: "Cluster screens" }).count() === 0, "Back shows no signed-in screen");
  check(await page.locator('a[href^="/auth/kestrocloud"]').count() === 0, "no cloud sign-in without a provider");
  check(await focused(page) === "email", "sign-in starts in the e-mail field");
  await audit(page, "sign-in");
  // A wrong password: the message, the address kept as typed (as at
  // set-up, with capitals), the focus in the password field.
  await page.keyboard.type(admin.typed);
  await page.keyboard.press("Tab");
  await page.keyboard.type("not the password");
  await page.keyboard.press("Enter");
  await page.getByText("There was a problem with your email/password.").waitFor();
  check(await page.getByLabel("E-mail address").inputValue() === admin.typed, "the address stays as typed");
  check(await focused(page) === "password", "the focus is in the password field after a failed sign-in");
  // The right password with the address as typed at set-up signs in.
  await page.keyboard.type(admin.password);
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/clusters\/\d+\/overview/);
  await heading(page, "Cluster overview");
  await page.getByRole("banner").getByText(`Signed in as ${admin.email}`).waitFor();
}

// Runs `q` through the data proxy from a console page, as its client does.
async function consoleQuery(page, q) {
  return page.evaluate(async ({ cid, q }) => {
    const head = { Accept: "application/json", "Content-Type": "application/json", "X-Console-Client": "1" };
    const nodes = await (await fetch(`/api/int/v1/clusters/${cid}/nodes`, { headers: head })).json();
    const node = /^https?:/.test(nodes[0]) ? nodes[0] : `http://${nodes[0]}`;
    const res = await fetch(`/clusters/${cid}/proxy?proxy_url=` + encodeURIComponent(`${node}/query?q=${encodeURIComponent(q)}`), { headers: head });
    return { status: res.status, body: await res.text(), node };
  }, { cid, q });
}

// Another site's page links to the data proxy with a statement, without a
// Referer. The signed-in browser follows the link with the session cookie
// (a top-level navigation), and over plain http by a host name it sends no
// fetch metadata either, but the link cannot carry the console client's
// header: the console refuses it and nothing runs.
async function anotherSite(page) {
  await page.goto(overview);
  await nav(page).getByRole("link", { name: "Data explorer" }).waitFor();
  const { node } = await consoleQuery(page, "SHOW DATABASES");
  const target = `${base}/clusters/${cid}/proxy?proxy_url=` + encodeURIComponent(`${node}/query?q=CREATE DATABASE elsewhere`);
  await page.route("http://elsewhere.test/", (route) => route.fulfill({ contentType: "text/html",
    body: `<!doctype html><html lang="en"><meta name="referrer" content="no-referrer"><title>Elsewhere</title><a rel="noreferrer" href="${target}">Pictures of cats</a></html>` }));
  await page.goto("http://elsewhere.test/");
  const [followed] = await Promise.all([
    page.waitForResponse((r) => r.url() === target),
    page.getByRole("link", { name: "Pictures of cats" }).click(),
  ]);
  const sent = await followed.request().allHeaders();
  check(sent.cookie && !sent.referer && !sent["sec-fetch-site"], `the link carried the session and nothing else to tell (${JSON.stringify(sent)})`);
  check(followed.status() === 403, `the console refuses another site's link to the data proxy (${followed.status()})`);
  await page.unroute("http://elsewhere.test/");
  await page.goto(overview);
  await nav(page).getByRole("link", { name: "Data explorer" }).waitFor();
  const listed = await consoleQuery(page, "SHOW DATABASES");
  check(listed.status === 200 && !listed.body.includes("elsewhere"), `the statement did not run (${listed.status} ${listed.body})`);
}

async function explore(page) {
  await menu(page, "Data explorer");
  await heading(page, "Data explorer");
  await page.getByLabel("Database").selectOption("telegraf");
  const queryBox = page.getByLabel("Query", { exact: true });
  const run = page.getByRole("button", { name: /^(Run query|Running…)$/ });
  const result = page.locator(".query-result table");

  // The sample series, with times in the precision asked for.
  await queryBox.fill("SELECT * FROM cpu LIMIT 3");
  await queryBox.press("Control+Enter");
  await result.getByRole("cell", { name: "2026-01-05T00:00:00.123Z" }).first().waitFor();
  check((await result.getByRole("columnheader").allTextContents()).join(",") === "time,host,usage_idle,usage_user", "the columns of the sample");
  await page.getByText(/^Took \d/).waitFor();
  // All of it is drawn: the result says how many rows and offers no more.
  await page.locator(".query-result").getByText("3 rows.", { exact: true }).waitFor();
  check((await moreButtons(page)).length === 0, `no button offers more rows (${await moreButtons(page)})`);

  // A value the table cannot show as a time is shown as it came; the rest
  // of the result stays.
  // (Written as text: a JavaScript number cannot hold the nanoseconds.)
  await page.route(isProxy, (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: '{"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","usage_idle"],' +
      '"values":[[1767571200123456789,1.5],["2026-01-05T00:00:10Z",2.5],[1767571220123,3.5]]}]}]}',
  }), { times: 1 });
  await run.click();
  await result.getByRole("cell", { name: "1767571200123456789" }).waitFor();
  await result.getByRole("cell", { name: "2026-01-05T00:00:10Z" }).waitFor();
  await result.getByRole("cell", { name: "2026-01-05T00:00:20.123Z" }).waitFor();
  check(await page.locator(".query-result .alert-error").count() === 0, "no error replaces the result");

  // One query at a time: while it runs the button says so and further
  // clicks send nothing.
  let sent = 0;
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(isProxy, async (route) => { sent += 1; await held; await route.continue(); });
  await queryBox.fill("SELECT used_percent FROM mem");
  await run.click();
  await page.getByRole("button", { name: "Running…" }).waitFor();
  check(await page.getByRole("button", { name: "Running…" }).isDisabled(), "the button is off while the query runs");
  await queryBox.press("Control+Enter");
  await run.click({ force: true });
  check(sent === 1, `one query was sent (${sent})`);
  release();
  await result.getByRole("columnheader", { name: "used_percent" }).waitFor();
  await page.getByText(/^Took \d/).waitFor();
  await page.unroute(isProxy);
  check(sent === 1, `one query ran (${sent})`);
  await audit(page, "data-explorer-query");

  // A statement the cluster cannot run says it failed, with no "Took".
  await queryBox.fill("SELECT FROM");
  await run.click();
  await page.getByText(/^Failed after \d/).waitFor();
  check(await page.getByText(/^Took \d/).count() === 0, "a failed query does not say Took");

  // 65,000 rows: a bounded number is drawn, the screen says how many of how
  // many, and more come on request; the time is taken once they are drawn.
  const many = Array.from({ length: 65000 }, (_, i) => `[${1767571200000 + i * 1000},"host${i % 7}",${(i % 100) / 2}]`).join(",");
  await page.route(isProxy, (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: `{"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","host","usage_idle"],"values":[${many}]}]}]}`,
  }), { times: 1 });
  await queryBox.fill("SELECT host, usage_idle FROM cpu");
  await run.click();
  await page.getByText("Showing the first 500 of 65,000 rows.").waitFor();
  await page.getByText(/^Took \d/).waitFor();
  check(await result.locator("tbody tr").count() === 500, "500 rows are drawn");
  await page.getByRole("button", { name: "Show 500 more rows" }).click();
  await page.getByText("Showing the first 1,000 of 65,000 rows.").waitFor();
  check(await result.locator("tbody tr").count() === 1000, "500 more rows are drawn");
  check((await moreButtons(page)).join() === "Show 500 more rows", `one button offers more (${await moreButtons(page)})`);

  // Renaming the explorer keeps the query and its result on the screen.
  await page.getByLabel("Explorer name").fill("CPU load");
  await page.getByRole("button", { name: "Rename" }).click();
  await page.getByText("Explorer renamed.").waitFor();
  await page.getByRole("group", { name: "Saved explorers" }).getByRole("button", { name: "CPU load" }).waitFor();
  check(await result.locator("tbody tr").count() === 1000, "the result stays after a rename");
  check(await queryBox.inputValue() === "SELECT host, usage_idle FROM cpu", "the query stays after a rename");
  await audit(page, "data-explorer-large-result");

  // The last rows of a result: once they are drawn nothing offers more.
  const some = Array.from({ length: 600 }, (_, i) => `[${1767571200000 + i * 1000},${i}]`).join(",");
  await page.route(isProxy, (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: `{"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","usage_idle"],"values":[${some}]}]}]}`,
  }), { times: 1 });
  await queryBox.fill("SELECT usage_idle FROM cpu");
  await run.click();
  await page.getByText("Showing the first 500 of 600 rows.").waitFor();
  await page.getByRole("button", { name: "Show 100 more rows" }).click();
  await page.locator(".query-result").getByText("600 rows.", { exact: true }).waitFor();
  check(await result.locator("tbody tr").count() === 600, "every row is drawn");
  check((await moreButtons(page)).length === 0, `no button offers more rows (${await moreButtons(page)})`);

  // 2,000 statements in one query, answered by the cluster: the first
  // results are drawn, the screen says how many of how many, and the page
  // answers the button that draws more.
  const statements = Array.from({ length: 2000 }, () => "SELECT usage_idle FROM cpu LIMIT 1").join("; ");
  await queryBox.fill(statements);
  await run.click();
  await page.getByText(/^Took \d/).waitFor();
  check(await result.count() === 50, `50 results are drawn (${await result.count()})`);
  await page.getByText("Showing the first 50 of 2,000 results.").waitFor();
  await page.getByRole("button", { name: "Show 50 more results" }).click();
  await page.getByText("Showing the first 100 of 2,000 results.").waitFor();
  check(await result.count() === 100, `50 more results are drawn (${await result.count()})`);
  await audit(page, "data-explorer-many-statements");

  await menu(page, "Running queries");
  await heading(page, "Running queries");
  await audit(page, "running-queries");

  // A query that keeps running: listed on the running-queries screen,
  // which is checked with it, and killed from there.
  await signal(control, "hold", "holding");
  await menu(page, "Data explorer");
  await heading(page, "Data explorer");
  await page.getByLabel("Database").selectOption("telegraf");
  await queryBox.fill("SELECT usage_user FROM cpu");
  await run.click();
  await page.getByRole("button", { name: "Running…" }).waitFor();
  await signal(control, "await-held", "one-held");
  await menu(page, "Running queries");
  await heading(page, "Running queries");
  const running = page.getByRole("table", { name: "Running queries" });
  await running.getByRole("cell", { name: "SELECT usage_user FROM cpu" }).waitFor();
  const row = running.getByRole("row").filter({ hasText: "SELECT usage_user FROM cpu" });
  await audit(page, "running-queries-with-a-query");
  await row.getByRole("button", { name: /^Kill query \d+$/ }).click();
  await page.getByText(/^Query \d+ stopped\.$/).waitFor();
  await running.getByRole("cell", { name: "SELECT usage_user FROM cpu" }).waitFor({ state: "detached" });
  await signal(control, "release", "released");
}

async function databases(page) {
  await menu(page, "Databases");
  await heading(page, "Database telegraf");
  check((await page.getByRole("table", { name: "Retention policies of telegraf" }).count()) === 1, "the policies of telegraf");
  const durationHint = "INF keeps the data for ever; otherwise a whole number of minutes (m), hours (h), days (d) or weeks (w), at least 1h: for example 72h, 7d or 4w.";
  await page.getByText(durationHint).waitFor();
  await audit(page, "database", async () => {
    // Dropping is not the first thing under the title.
    const drop = await box(page.getByRole("button", { name: "Drop database" }));
    const create = await box(page.getByRole("button", { name: "Create database" }));
    check(drop.y > create.y, "Drop database comes after the creation form");
  });

  // Durations are checked before anything is sent, and the messages go
  // under their fields, with the label.
  let sentDatabases = 0;
  let sentCluster = null;
  let sentDuration = null;
  await page.route((u) => u.pathname === "/api/int/v1/databases", async (route) => {
    sentDatabases += 1;
    const form = new URLSearchParams(route.request().postData() || "");
    sentCluster = form.get("cluster_id");
    sentDuration = form.get("duration");
    await route.continue();
  });
  const durationField = page.locator(".field").filter({ has: page.getByLabel("Duration", { exact: true }) });
  await page.getByLabel("Database name").fill("metrics");
  for (const [typed, said] of [["7 days", /^Duration is not valid: write INF/], ["1h30m", /^Duration is not valid/],
    ["0", /^Duration is not valid/], ["30m", /^Duration must be at least 1h/]]) {
    await page.getByLabel("Duration", { exact: true }).fill(typed);
    await page.getByRole("button", { name: "Create database" }).click();
    await durationField.locator(".field-error").getByText(said).waitFor();
    check(await page.getByLabel("Duration", { exact: true }).getAttribute("aria-invalid") === "true", "the field is marked");
  }
  check(sentDatabases === 0, "nothing was sent for a duration the cluster would refuse");

  // A new database, kept for 7 days: the form sends the cluster it was made
  // on and the duration as the console takes it.
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  await page.getByRole("button", { name: "Create database" }).click();
  await heading(page, "Database metrics");
  await page.getByText("Database metrics created with the retention policy autogen.").waitFor();
  check(sentCluster === cid, `the form names the cluster (${sentCluster})`);
  check(sentDuration === "168h", `7d is sent as 168h (${sentDuration})`);
  await page.getByRole("table", { name: "Retention policies of metrics" }).getByRole("cell", { name: "1w", exact: true }).waitFor();

  // The same again creates nothing, and says so.
  await page.getByLabel("Database name").fill("metrics");
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  await page.getByRole("button", { name: "Create database" }).click();
  await page.getByText("The database metrics already exists: nothing was created.").waitFor();
  check(await page.getByText("Database metrics created", { exact: false }).count() === 0, "no claim that it was created");
  // Another policy for it is refused by the cluster, and nothing is said
  // to be created.
  await page.getByLabel("Database name").fill("metrics");
  await page.getByLabel("Retention policy").fill("other");
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  await page.getByRole("button", { name: "Create database" }).click();
  // The refusal stands beside the form that caused it.
  const creating = card(page, "Create a database");
  await creating.getByRole("alert").getByText(/^The cluster refused: .*conflicts/).waitFor();
  check(!(await main(page).innerText()).includes("created with"), "no claim that it was created");
  await audit(page, "database-refused", async () => {
    await besideIt(creating.getByRole("alert"), page.getByRole("button", { name: "Create database" }), "the refusal of a new database");
  });
  await besideIt(creating.getByRole("alert"), page.getByRole("button", { name: "Create database" }), "the refusal of a new database");
  await page.getByLabel("Retention policy").fill("autogen");
  await page.unroute((u) => u.pathname === "/api/int/v1/databases");

  // Its retention policies: create one, refuse a bad duration, drop it.
  await page.getByRole("link", { name: "Manage retention policies" }).click();
  await heading(page, "Retention policies of metrics");
  await page.getByText(durationHint).waitFor();
  // A blank name, or one longer than 255 characters, is refused under the
  // field in the console's words before any statement is sent.
  let policyStatements = 0;
  const countStatements = (req) => {
    let u = req.url();
    for (let i = 0; i < 3; i++) u = decodeURIComponent(u.replace(/\+/g, " "));
    if (/CREATE RETENTION POLICY/i.test(u)) policyStatements += 1;
  };
  page.on("request", countStatements);
  const policyName = page.locator(".field").filter({ has: page.getByLabel("Name", { exact: true }) });
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  for (const [typed, said] of [[" \u00a0 ", "Name can not be blank."], ["p".repeat(256), "Name must be at most 255 characters long."]]) {
    await page.getByLabel("Name", { exact: true }).fill(typed);
    await page.getByRole("button", { name: "Create retention policy" }).click();
    await policyName.locator(".field-error").getByText(said, { exact: true }).waitFor();
  }
  page.off("request", countStatements);
  check(policyStatements === 0, `no statement was sent for a refused policy name (${policyStatements})`);
  await page.getByLabel("Name", { exact: true }).fill("week");
  for (const [typed, said] of [["7 days", /^Duration is not valid: write INF/], ["1h30m", /^Duration is not valid: write INF/]]) {
    await page.getByLabel("Duration", { exact: true }).fill(typed);
    await page.getByRole("button", { name: "Create retention policy" }).click();
    await durationField.locator(".field-error").getByText(said).waitFor();
  }
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  await page.getByRole("button", { name: "Create retention policy" }).click();
  await page.getByText("Retention policy week created on metrics.").waitFor();
  const policies = page.getByRole("table", { name: "Retention policies of metrics" });
  await policies.getByRole("cell", { name: "week", exact: true }).waitFor();
  // The same policy again creates nothing, and says so.
  await page.getByLabel("Name", { exact: true }).fill("week");
  await page.getByLabel("Duration", { exact: true }).fill("7d");
  await page.getByRole("button", { name: "Create retention policy" }).click();
  await page.getByText("The retention policy week already exists on metrics: nothing was created.").waitFor();
  // The same name kept for another time is refused by the cluster, beside
  // the form.
  await page.getByLabel("Name", { exact: true }).fill("week");
  await page.getByLabel("Duration", { exact: true }).fill("2w");
  await page.getByRole("button", { name: "Create retention policy" }).click();
  const newPolicy = card(page, "New retention policy");
  await newPolicy.getByRole("alert").getByText("The cluster refused: retention policy already exists.").waitFor();
  await besideIt(newPolicy.getByRole("alert"), page.getByRole("button", { name: "Create retention policy" }), "the refusal of a new policy");
  // For ever is INF here too.
  await page.getByLabel("Name", { exact: true }).fill("forever");
  await page.getByLabel("Duration", { exact: true }).fill("INF");
  await page.getByRole("button", { name: "Create retention policy" }).click();
  await page.getByText("Retention policy forever created on metrics.").waitFor();
  await policies.getByRole("row").filter({ hasText: "forever" }).getByRole("cell", { name: "for ever", exact: true }).waitFor();
  await audit(page, "retention-policies");
  await policies.getByRole("button", { name: "Drop week" }).click();
  await page.getByText("Retention policy week dropped.").waitFor();
  check(await policies.getByRole("cell", { name: "week", exact: true }).count() === 0, "the dropped policy is gone");
  check(dialogs.at(-1).includes("week"), "dropping a policy asks first");
  await dropsTheDefaultPolicy(page, "metrics");

  // Dropping the database says so and takes it off the list.
  await page.getByRole("link", { name: "Back to the database" }).click();
  await heading(page, "Database metrics");
  await page.getByRole("button", { name: "Drop database" }).click();
  await page.getByText("Database metrics dropped.").waitFor();
  await heading(page, "Database telegraf");
  check(await page.getByRole("navigation", { name: "Databases" }).getByRole("link", { name: "metrics" }).count() === 0, "the dropped database is gone");

  // Names with quotes, spaces, semicolons and backslashes are created,
  // shown and dropped as themselves.
  const odd = 'bad name"; DROP \\x';
  const oddPolicy = 'rp "1; \\';
  await page.getByLabel("Database name").fill(odd);
  await page.getByRole("button", { name: "Create database" }).click();
  await heading(page, `Database ${odd}`);
  await page.getByText(`Database ${odd} created with the retention policy autogen.`).waitFor();
  await page.getByRole("link", { name: "Manage retention policies" }).click();
  await heading(page, `Retention policies of ${odd}`);
  await page.getByLabel("Name", { exact: true }).fill(oddPolicy);
  await page.getByLabel("Duration", { exact: true }).fill("2w");
  await page.getByRole("button", { name: "Create retention policy" }).click();
  await page.getByText(`Retention policy ${oddPolicy} created on ${odd}.`).waitFor();
  await page.getByRole("button", { name: `Drop ${oddPolicy}` }).click();
  await page.getByText(`Retention policy ${oddPolicy} dropped.`).waitFor();
  await page.getByRole("link", { name: "Back to the database" }).click();
  await heading(page, `Database ${odd}`);
  await page.getByRole("button", { name: "Drop database" }).click();
  await page.getByText(`Database ${odd} dropped.`).waitFor();
  await heading(page, "Database telegraf");
  check(await page.getByRole("navigation", { name: "Databases" }).getByRole("link", { name: odd }).count() === 0, "the odd name is gone");
}

async function accountsAndRoles(page) {
  await menu(page, "Cluster accounts");
  await heading(page, "Cluster accounts");
  await page.getByRole("table", { name: "Users of the cluster" }).getByRole("link", { name: "root" }).waitFor();
  await audit(page, "cluster-accounts");
  await page.getByLabel("User name").fill("reader");
  await page.getByLabel("Password").fill("reader pass");
  await page.getByRole("button", { name: "Create cluster account" }).click();
  await heading(page, "Cluster account reader");
  await page.getByText("Cluster account reader created.").waitFor();
  // Permissions by the catalogue's names; the form keeps its choice for a
  // second grant.
  await page.getByLabel("Permission").selectOption({ label: "Read" });
  await page.getByLabel("On", { exact: true }).selectOption("telegraf");
  await page.getByRole("button", { name: "Grant" }).click();
  await page.getByText("Read on telegraf granted to reader.").waitFor();
  await page.locator(".chip", { hasText: "Read on telegraf" }).waitFor();
  check(await page.getByLabel("Permission").inputValue() === "ReadData", "the permission chosen stays after a grant");
  check(await page.getByLabel("On", { exact: true }).inputValue() === "telegraf", "the database chosen stays after a grant");
  await audit(page, "cluster-account");

  // The database lists the cluster user granted a permission on it.
  await menu(page, "Databases");
  await heading(page, "Database telegraf");
  const holders = page.getByRole("table", { name: "Cluster users and their permissions on telegraf" });
  await holders.getByRole("row").filter({ hasText: "reader" }).getByRole("cell", { name: "Read", exact: true }).waitFor();

  await menu(page, "Roles");
  await heading(page, "Roles");
  await page.getByLabel("Role name").fill("Data Team");
  await page.getByRole("button", { name: "Create role" }).click();
  await page.getByText("Role Data Team created.").waitFor();
  // The same name again, in other letters: nothing is created, and the
  // screen says so.
  await page.getByLabel("Role name").fill("data team");
  await page.getByRole("button", { name: "Create role" }).click();
  await page.getByText("A role named Data Team already exists: nothing was created.").waitFor();
  // A blank name, and one longer than the console's names, are refused
  // with the reason under the field; no role is made.
  const roleRows = await page.getByRole("table", { name: "Roles of the cluster" }).getByRole("row").count();
  const roleField = page.locator(".field").filter({ has: page.getByLabel("Role name") });
  for (const [typed, said] of [["  ", "Role name can not be blank."], ["r".repeat(256), "Role name must be at most 255 characters long."]]) {
    await page.getByLabel("Role name").fill(typed);
    await page.getByRole("button", { name: "Create role" }).click();
    await roleField.locator(".field-error").getByText(said, { exact: true }).waitFor();
    check(await page.getByLabel("Role name").getAttribute("aria-invalid") === "true", "the refused role name is marked");
  }
  check(await page.getByRole("table", { name: "Roles of the cluster" }).getByRole("row").count() === roleRows, "no role was made of a refused name");
  await audit(page, "roles");
  await page.getByRole("table", { name: "Roles of the cluster" }).getByRole("link", { name: "Data Team" }).click();
  await heading(page, "Role Data Team");
  await page.getByLabel("Permission").selectOption({ label: "Read" });
  await page.getByLabel("On", { exact: true }).selectOption("telegraf");
  await page.getByRole("button", { name: "Grant" }).click();
  await page.getByText("Read on telegraf granted to the role Data Team.").waitFor();
  check(await page.locator(".chip", { hasText: "Read on telegraf" }).count() === 1, "the role lists its permission once");
  check(!(await main(page).innerText()).includes("ReadData"), "the role page shows names, not codes");
  await page.getByLabel("Add a user").selectOption("reader");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("button", { name: "Remove reader" }).waitFor();
  await audit(page, "role");
  await menu(page, "Roles");
  await page.getByRole("table", { name: "Roles of the cluster" }).getByRole("cell", { name: "Read", exact: true }).waitFor();
}

async function tasks(page) {
  await menu(page, "Tasks");
  await heading(page, "Tasks");
  const rebalance = page.getByRole("button", { name: "Rebalance the cluster" });
  // A cluster with nothing to move says so.
  await page.route((u) => u.pathname.endsWith("/rebalance"), (route) => route.fulfill({ status: 200, headers: { "Rebalance-Jobs": "0" }, body: "" }), { times: 1 });
  const asked = dialogs.length;
  await rebalance.click();
  await page.getByText(/^Nothing to move/).waitFor();
  check(dialogs.length === asked + 1 && dialogs.at(-1).startsWith("Rebalance the cluster?"), "a rebalance asks first");
  // This one has work: its copies appear in the job list, and the screen
  // says how many of them have started and how many still wait, as the
  // list it shows beside that has them (both come from one read).
  await rebalance.click();
  const planned = main(page).getByText(/^\d+ shard cop(y|ies) planned: .*(waiting to start|is waiting|are waiting)\./);
  await planned.waitFor();
  const [said, rows] = await main(page).evaluate((el) => [
    (el.querySelector(".message-slot .alert-ok") || {}).textContent || "",
    el.querySelectorAll("[aria-label='Shard copies and removals waiting to start'] tbody tr").length]);
  const count = Number(said.split(" ")[0]);
  const told = said.match(/ha(?:s|ve) started and (\d+) (?:is|are) still waiting/) ||
    said.match(/none has started yet; (?:all (\d+) are|it is) waiting/);
  const waiting = told ? Number(told[1] || 1) : /none is waiting/.test(said) ? 0 : NaN;
  check(count > 0 && waiting === Math.min(rows, count), `the message counts the copies the list shows (${said}; ${rows} listed)`);
  check(rows <= count, "no more copies are listed than were planned");
  await card(page, "Jobs").getByText("each leaves this list when it starts", { exact: false }).waitFor();
  // Pressed again while those copies run (each takes several of the queue's
  // polls): nothing more is planned, and the screen says that copies are
  // still queued rather than that there is nothing to move.
  await rebalance.click();
  await main(page).getByText(/^Nothing more to plan: \d+ shard cop(y|ies) of an earlier rebalance (is|are) still queued\./).waitFor();
  check(await main(page).getByText(/^Nothing to move/).count() === 0, "a second rebalance does not say there is nothing to move");
  await audit(page, "tasks");
}

async function invite(page) {
  await menu(page, "Console users");
  await heading(page, "Console users");
  await page.getByLabel("First name").fill("Grace");
  await page.getByLabel("Last name").fill("Hopper");
  await page.getByLabel("E-mail address").fill("grace@example.com");
  await page.getByRole("button", { name: "Invite" }).click();
  const invitation = page.locator("input.activation-link");
  await invitation.waitFor();
  await page.getByText(/sends the invitation e-mail in the background/).waitFor();
  check(await page.getByText("Invitation sent").count() === 0, "no claim that the mail went out");
  await page.getByRole("table", { name: "Console users" }).getByRole("cell", { name: "grace@example.com", exact: true }).waitFor();
  await audit(page, "console-users");
  const activation = await invitation.inputValue();
  // The invited user acts on the cluster as "reader", which may only read.
  await page.getByRole("table", { name: "Console users" }).getByRole("link", { name: "Grace Hopper" }).click();
  await heading(page, "Grace Hopper");
  await page.getByLabel("Acts on this cluster as").selectOption("reader");
  await page.getByRole("button", { name: "Save link" }).click();
  await page.getByText("Linked to reader.").waitFor();
  await audit(page, "console-user");

  // A second invitation, for a user nobody links to a cluster.
  await menu(page, "Console users");
  await heading(page, "Console users");
  await page.getByLabel("First name").fill("Linus");
  await page.getByLabel("Last name").fill("Pauling");
  await page.getByLabel("E-mail address").fill("linus@example.com");
  await page.getByRole("button", { name: "Invite" }).click();
  await page.getByText(/^Invitation created for linus@example\.com/).waitFor();
  const unlinked = await page.locator("input.activation-link").inputValue();

  // An unknown user is said so in plain words.
  await page.goto(`${base}/clusters/${cid}/users/99999`);
  await page.getByText("There is no console user with the ID 99999").waitFor();
  check(!(await main(page).innerText()).includes("sql:"), "no store text");
  await nav(page).getByRole("link", { name: "Overview" }).waitFor();
  return [activation, unlinked];
}

// The only administrator unticks Administrator on his own user's screen:
// the console refuses, and the screen says why.
async function lastAdministrator(page) {
  await menu(page, "Console users");
  await heading(page, "Console users");
  await page.getByRole("table", { name: "Console users" }).getByRole("link", { name: `${admin.first} ${admin.last}` }).click();
  await heading(page, `${admin.first} ${admin.last}`);
  const profile = card(page, "Profile");
  await profile.getByLabel("Administrator").uncheck();
  await profile.getByRole("button", { name: "Save" }).click();
  await profile.getByRole("alert").getByText("You can not remove the last administrator! Make another user an administrator first.").waitFor();
  check(await profile.getByText("Saved.").count() === 0, "the refused change is not said to be saved");
  await audit(page, "last-administrator");
  await page.reload();
  await heading(page, `${admin.first} ${admin.last}`);
  check(await card(page, "Profile").getByLabel("Administrator").isChecked(), "the administrator keeps the flag");
}

async function settings(page) {
  await menu(page, "Account settings");
  await heading(page, "Account settings");
  await page.getByRole("table", { name: "Your cluster users" }).getByRole("cell", { name: "Simulated cluster" }).waitFor();
  await audit(page, "account-settings");
  // A saved profile, then one refused: the message sits under its field
  // and the earlier success is gone.
  const email = page.getByLabel("E-mail address");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Your profile is saved.").waitFor();
  // Another address asks for the current password, which is checked first.
  const current = card(page, "Profile").getByLabel("Current password");
  check(!(await current.isVisible()), "the address as stored asks for no password");
  await email.fill("grace@example.com");
  await current.fill(admin.password);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const emailField = page.locator(".field").filter({ has: email });
  await emailField.locator(".field-error").waitFor();
  const emailError = await emailField.locator(".field-error").innerText();
  check(/^E-mail address /.test(emailError) && !emailError.startsWith("email"), `the message names the field (${emailError})`);
  check(await page.getByText("Your profile is saved.").count() === 0, "the earlier success is gone");
  await email.fill(admin.email);
  check(!(await current.isVisible()), "back to the stored address, no password is asked");
  // A wrong current password.
  const password = card(page, "Password");
  await password.getByLabel("Current password").fill("not my password");
  await password.getByLabel("New password", { exact: true }).fill("another pass 1");
  await password.getByLabel("Repeat the new password").fill("another pass 1");
  await page.getByRole("button", { name: "Change password" }).click();
  const oldField = password.locator(".field").filter({ has: page.getByLabel("Current password") });
  await oldField.locator(".field-error").waitFor();
  const oldError = await oldField.locator(".field-error").innerText();
  check(!oldError.includes("old_password"), `no field key in the message (${oldError})`);
  await audit(page, "account-settings-errors");
}

// The cluster stops answering: the screen says which part did not answer,
// keeps the menu and offers to try again; once the cluster is back, trying
// again shows the screen.
async function clusterDown(page) {
  await menu(page, "Cluster accounts");
  await heading(page, "Cluster accounts");
  await signal(control, "hang", "hung");
  const down = /^The cluster's meta nodes did not answer\./;

  // Account settings need nothing of the cluster: the screen is drawn while
  // the cluster list (read from the meta nodes) is still on its way.
  let releaseList;
  const listHeld = new Promise((r) => { releaseList = r; });
  const isClusterList = (u) => u.pathname === "/api/int/v1/clusters";
  await page.route(isClusterList, async (route) => { await listHeld; await route.continue(); });
  await menu(page, "Account settings");
  await heading(page, "Account settings");
  await page.getByRole("table", { name: "Your cluster users" }).getByRole("cell", { name: `Cluster ${cid}`, exact: true }).waitFor();
  await page.getByRole("button", { name: "Change password" }).waitFor();
  releaseList();
  await page.unroute(isClusterList);

  // Tasks: whether the user may rebalance cannot be asked, and the screen
  // says so; a rebalance pressed anyway says the cluster did not answer.
  await menu(page, "Tasks");
  await heading(page, "Tasks");
  await main(page).getByText(/^The cluster's meta nodes did not answer, so the console cannot tell whether your cluster user root may rebalance/)
    .waitFor({ timeout: 2 * LIMIT });
  await page.getByRole("button", { name: "Rebalance the cluster" }).click();
  await main(page).getByRole("alert").getByText(down).waitFor({ timeout: 2 * LIMIT });
  check(!(await main(page).innerText()).includes("The console answered"), "no bare status for an outage");
  await audit(page, "tasks-cluster-down");

  // Databases: an outage is called one, not a refusal.
  await menu(page, "Databases");
  await main(page).getByRole("alert").getByText(down).waitFor({ timeout: 2 * LIMIT });
  check(!(await main(page).innerText()).includes("refused"), "an outage is not called a refusal");

  // Running queries keep the frame and offer to try again.
  await menu(page, "Running queries");
  await heading(page, "Running queries");
  await main(page).getByRole("alert").getByText(down).waitFor({ timeout: 2 * LIMIT });
  await main(page).getByRole("alert").getByRole("button", { name: "Try again" }).waitFor();
  await nav(page).getByRole("link", { name: "Data explorer" }).waitFor();
  await audit(page, "running-queries-cluster-down");
  // Loaded afresh, the screen is served only once the cluster's control API
  // answers: the console's error page comes instead, and the console's
  // other screens are still there.
  const reloaded = await page.reload({ timeout: 2 * LIMIT });
  check(reloaded.status() >= 500, `the queries screen loaded afresh is an error page (${reloaded.status()})`);
  check(await page.locator("#react-root").count() === 0, "no screen is served without the cluster");
  await shot(page, "running-queries-reloaded-cluster-down");
  await page.goto(new URL(`/clusters/${cid}/overview`, base).href);

  await menu(page, "Overview");
  const alert = main(page).getByRole("alert");
  await alert.getByText("The cluster's meta nodes did not answer.", { exact: false }).waitFor({ timeout: 2 * LIMIT });
  await nav(page).getByRole("link", { name: "Data explorer" }).waitFor();
  await heading(page, "Overview");
  await offersRenameAndRemove(page);
  await audit(page, "cluster-down");
  await signal(control, "resume", "resumed");
  await alert.getByRole("button", { name: "Try again" }).click();
  await heading(page, "Cluster overview");
  await page.getByRole("table", { name: "Data nodes of the cluster" }).waitFor();
}

// The invited user: no administrator, acting as a cluster user that may
// only read. The controls that user lacks are off, with the reason, and
// the cluster refuses a change sent anyway.
async function guest(activation) {
  const page = await newPage();
  await page.goto(activation);
  await heading(page, "Activate your account");
  await page.getByLabel("Password", { exact: true }).fill("grace pass 1");
  await page.getByLabel("Repeat the password").fill("grace pass 1");
  await audit(page, "activation");
  await page.getByRole("button", { name: "Activate" }).click();
  await page.waitForURL(/\/clusters\/\d+\/overview/);
  await heading(page, "Cluster overview");
  check(await page.getByRole("link", { name: "Console users" }).count() === 0, "a user who is not an administrator sees no user management");
  // A user linked to the cluster may rename it.
  await page.getByRole("button", { name: "Rename cluster" }).waitFor();
  await audit(page, "guest-overview");

  // The figures of a database come from the monitoring database, which
  // reader may not read: the screen says which part needs which
  // permission, not that the cluster is down, and shows the rest.
  await menu(page, "Databases");
  await heading(page, "Database telegraf");
  await main(page).getByText("Part of this screen needs a permission your cluster user reader lacks: Read on _internal.", { exact: false }).waitFor();
  check(!(await main(page).innerText()).includes("did not answer"), "a refusal is not called an outage");
  await page.getByRole("table", { name: "Retention policies of telegraf" }).getByRole("cell", { name: "autogen", exact: true }).waitFor();
  await page.getByRole("table", { name: "Cluster users and their permissions on telegraf" }).getByRole("link", { name: "reader" }).waitFor();
  await page.getByText("Your cluster user reader may not create databases or retention policies.").first().waitFor();
  check(await page.getByRole("button", { name: "Create database" }).isDisabled(), "creation is off");
  check(await page.getByRole("button", { name: "Drop database" }).isDisabled(), "dropping is off");
  await audit(page, "guest-database");

  await menu(page, "Cluster accounts");
  await heading(page, "Cluster accounts");
  check(await page.getByRole("button", { name: "Create cluster account" }).isDisabled(), "account creation is off");
  await menu(page, "Roles");
  await heading(page, "Roles");
  check(await page.getByRole("button", { name: "Create role" }).isDisabled(), "role creation is off");
  await menu(page, "Tasks");
  await heading(page, "Tasks");
  await page.getByText("Your cluster user reader may not rebalance this cluster.").waitFor();
  check(await page.getByRole("button", { name: "Rebalance the cluster" }).isDisabled(), "rebalance is off");
  await audit(page, "guest-tasks");

  // Reading works; a change sent anyway is refused by the cluster.
  await menu(page, "Data explorer");
  await heading(page, "Data explorer");
  await page.getByLabel("Database").selectOption("telegraf");
  const queryBox = page.getByLabel("Query", { exact: true });
  await queryBox.fill("SELECT usage_idle FROM cpu LIMIT 1");
  await queryBox.press("Control+Enter");
  await page.locator(".query-result table").getByRole("columnheader", { name: "usage_idle" }).waitFor();
  await queryBox.fill("DROP DATABASE telegraf");
  await queryBox.press("Control+Enter");
  await main(page).getByRole("alert").getByText("The cluster refused: its user reader lacks the permission Drop Database (DropDatabase) on telegraf.").waitFor();
  await audit(page, "guest-explorer-refused");

  await menu(page, "Account settings");
  await heading(page, "Account settings");
  await page.getByRole("table", { name: "Your cluster users" }).getByRole("cell", { name: "Simulated cluster" }).waitFor();
  await page.context().close();
}

// A user whom nobody has linked to a cluster yet: after activation, and on
// every "/", a page in the console's frame says so and whom to ask, with
// the way to the account settings and out.
async function outsider(activation) {
  const page = await newPage();
  await page.goto(activation);
  await heading(page, "Activate your account");
  await page.getByLabel("Password", { exact: true }).fill("linus pass 1");
  await page.getByLabel("Repeat the password").fill("linus pass 1");
  await page.getByRole("button", { name: "Activate" }).click();
  await heading(page, "Your account is not linked to this cluster yet");
  await page.getByText(/Ask an administrator of this console to link your account/).waitFor();
  await audit(page, "not-linked");
  await page.goto(`${base}/`);
  await heading(page, "Your account is not linked to this cluster yet");
  await page.getByRole("main").getByRole("link", { name: "account settings" }).click();
  await heading(page, "Account settings");
  await page.getByText("You are not linked to a cluster user yet: an administrator of the console links you to one.").waitFor();
  await audit(page, "not-linked-settings");
  await page.getByRole("navigation", { name: "Account" }).getByRole("link", { name: "Log out" }).click();
  await heading(page, "Sign in");
  await page.context().close();
}

// A cluster that registers after set-up: its overview lets the
// administrator, who is linked to no user of it, rename it; the switcher
// and the cluster list show the new name from then on.
async function renameRegistered(page) {
  await signal(control, "register", "registered");
  const second = process.env.KQ_SECOND_CLUSTER_ID;
  await page.goto(`${base}/clusters/${second}/overview`);
  await heading(page, "Cluster overview");
  await page.getByRole("table", { name: "Data nodes of the cluster" }).getByRole("row").nth(1).waitFor();
  const switcher = page.getByRole("combobox", { name: "Cluster" });
  const option = (id) => switcher.locator(`option[value="${id}"]`);
  // The switcher holds both clusters once the cluster list has come.
  await switcher.locator("option").nth(1).waitFor({ state: "attached" });
  const registeredAs = await option(second).innerText();
  check(registeredAs !== "Second site", `the cluster starts with its registered name (${registeredAs})`);
  const naming = card(page, "Cluster name");
  const nameField = page.getByLabel("Cluster name");
  await nameField.fill("  ");
  await page.getByRole("button", { name: "Rename cluster" }).click();
  await naming.locator(".field-error").getByText("Cluster name can not be blank.").waitFor();
  await nameField.fill("Second site");
  await page.getByRole("button", { name: "Rename cluster" }).click();
  await naming.getByText("Cluster renamed to Second site.").waitFor();
  check(await option(second).innerText() === "Second site", "the switcher shows the new name");
  await audit(page, "overview-renamed");
  // Kept: after a reload the switcher and the field show the new name, and
  // the first cluster keeps its own.
  await page.reload();
  await heading(page, "Cluster overview");
  await option(second).filter({ hasText: "Second site" }).waitFor({ state: "attached" });
  await page.waitForFunction(() => document.querySelector("#rename-cluster input").value === "Second site");
  check(await option(cid).innerText() === "Simulated cluster", "the first cluster keeps its name");
}

// ---- A cluster with no link, a cluster that is gone, the default policy ----

const secondCid = process.env.KQ_SECOND_CLUSTER_ID;
const notLinkedSaid = /^You are not linked to a user of this cluster: the console acts on each cluster as the cluster user you are linked to there, so it cannot /;

// Every screen that acts as the signed-in user's cluster user says, on the
// registered cluster the administrator is linked to no user of, that he is
// not linked (not a bare "Not Found"), and lets him choose the cluster user
// to act as; once chosen, the screens work.
async function unlinkedScreens(page) {
  await page.goto(`${base}/clusters/${secondCid}/overview`);
  await heading(page, "Cluster overview");
  for (const [entry, title] of [["Data explorer", "Data explorer"], ["Running queries", "Running queries"], ["Databases", "Databases"],
    ["Cluster accounts", "Cluster accounts"], ["Roles", "Roles"], ["Tasks", "Tasks"]]) {
    await menu(page, entry);
    await heading(page, title);
    await main(page).getByText(notLinkedSaid).waitFor();
    const said = await main(page).innerText();
    check(!/Not Found|The console answered/.test(said), `${entry} says why, not a bare status (${said})`);
    await main(page).getByLabel("Acts on this cluster as").waitFor();
    if (entry === "Databases") await audit(page, "not-linked-databases");
  }
  await menu(page, "Cluster accounts");
  await heading(page, "Cluster accounts");
  // Nobody is linked to this cluster yet: the console lists none of its
  // users, and the name is typed. The cluster is asked for the name before
  // it is saved.
  const name = main(page).getByLabel("Acts on this cluster as");
  const save = main(page).getByRole("button", { name: "Save link" });
  const savedLinks = () => page.evaluate(async (id) => {
    const r = await fetch(`/api/int/v1/clusters/${id}/user_links`, { headers: { "Content-Type": "application/json" } });
    return (await r.json()).length;
  }, secondCid);
  // What the form said once it was sent: its refusal, or the notice of the
  // screen drawn again after a saved link.
  const outcome = async () => {
    const said = card(page, "Your cluster user here").getByRole("alert").or(main(page).getByText(/^You now act on this cluster as /));
    await said.first().waitFor();
    return said.first().innerText();
  };
  // A name the cluster does not have is refused: the form stays with it,
  // and nothing is saved.
  await name.fill("nosuchuser");
  await save.click();
  let said = await outcome();
  check(said === 'The cluster has no user named "nosuchuser". Nothing was saved: type the name of a user the cluster has.',
    `a name the cluster lacks is refused (${said})`);
  check(await name.inputValue() === "nosuchuser", "the form stays with the name typed");
  check(await savedLinks() === 0, "nothing was saved for a name the cluster lacks");
  await audit(page, "link-refused-unknown-user");
  // A cluster that does not answer is said so; nothing is saved either.
  await signal(control, "hang-second", "second-hung");
  try {
    await name.fill("keeper");
    await save.click();
    said = await outcome();
  } finally {
    await signal(control, "resume-second", "second-resumed");
  }
  check(said === 'The cluster did not answer in time, so the console cannot tell whether it has a user named "keeper". ' +
    "Nothing was saved: try again once the cluster answers.", `a cluster that does not answer is said so (${said})`);
  check(await name.inputValue() === "keeper", "the form stays with the name typed");
  check(await savedLinks() === 0, "nothing was saved while the cluster did not answer");
  // A name the cluster has is saved.
  await save.click();
  await main(page).getByText("You now act on this cluster as keeper.").waitFor();
  await page.getByRole("table", { name: "Users of the cluster" }).getByRole("link", { name: "keeper" }).waitFor();
  check(await main(page).getByText(notLinkedSaid).count() === 0, "linked, the screen no longer says otherwise");
  await audit(page, "linked-cluster-accounts");
}

// A cluster that stopped answering: its overview says so and still offers
// renaming and removal to those the console lets (checked while the first
// cluster hangs).
async function offersRenameAndRemove(page) {
  await card(page, "Cluster name").getByRole("button", { name: "Rename cluster" }).waitFor();
  await card(page, "Remove this cluster").getByRole("button", { name: "Remove cluster" }).waitFor();
}

// A cluster whose processes are gone for good is removed from its page,
// after a confirmation; the console then shows the cluster left.
async function removeStoppedCluster(page) {
  await signal(control, "stop-second", "second-stopped");
  await page.goto(`${base}/clusters/${secondCid}/overview`);
  await main(page).getByRole("alert").getByText(/did not answer|answered with an error/).first().waitFor({ timeout: 2 * LIMIT });
  await offersRenameAndRemove(page);
  await audit(page, "stopped-cluster");
  const asked = dialogs.length;
  await card(page, "Remove this cluster").getByRole("button", { name: "Remove cluster" }).click();
  await heading(page, "Cluster overview");
  check(dialogs.length === asked + 1 && /^Remove the cluster Second site /.test(dialogs.at(-1)), `removal asks first (${dialogs.at(-1)})`);
  check(page.url().includes(`/clusters/${cid}/`), `the cluster left is shown (${page.url()})`);
  const switcher = page.getByRole("combobox", { name: "Cluster" });
  await switcher.locator("option").filter({ hasText: "Simulated cluster" }).waitFor({ state: "attached" });
  check(await switcher.locator(`option[value="${secondCid}"]`).count() === 0, "the removed cluster is not listed");
}

// Dropping the policy that is its database's default warns that the
// database will have none; dropping another policy does not.
async function dropsTheDefaultPolicy(page, db) {
  check(!dialogs.at(-1).includes("default"), `dropping a policy that is not the default warns of nothing (${dialogs.at(-1)})`);
  const policies = page.getByRole("table", { name: `Retention policies of ${db}` });
  await policies.getByRole("cell", { name: "autogen (default)", exact: true }).waitFor();
  await policies.getByRole("button", { name: "Drop autogen" }).click();
  await page.getByText("Retention policy autogen dropped.").waitFor();
  const asked = dialogs.at(-1);
  check(asked.includes(`autogen is the default retention policy of ${db}`) && asked.includes(`${db} has no default retention policy`),
    `the confirmation warns that ${db} will have no default policy (${asked})`);
}

// ---- Invitations handed over later; a linked cluster user that is gone ----

// The invitations not taken up yet are marked on Console users, and their
// links can be had there again at any time, copied or selected, also on
// the user's own screen; a link that has expired is said so and issued
// again.
async function handOverInvitations(page, unlinked) {
  // Over plain http by a host name the page is no secure context: it may
  // not use the clipboard, and copies the link the old way.
  if (loopbackName) await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  await menu(page, "Console users");
  await heading(page, "Console users");
  const users = page.getByRole("table", { name: "Console users" });
  const row = (email) => users.getByRole("row").filter({ hasText: email });
  await row("linus@example.com").getByText("invited", { exact: true }).waitFor();
  check(await row(admin.email).getByText("invited", { exact: true }).count() === 0, "the administrator is not marked invited");
  await row("linus@example.com").getByRole("button", { name: "Show link for linus@example.com" }).click();
  const box = page.getByRole("textbox", { name: "Activation link of linus@example.com", exact: true });
  check(await box.inputValue() === unlinked, `the list hands over the invitation's link (${await box.inputValue()})`);
  check(await box.getAttribute("readonly") !== null, "the link can be selected, not changed");
  await page.getByRole("button", { name: "Copy link" }).click();
  if (loopbackName) {
    await page.getByText("The activation link of linus@example.com is on the clipboard.").waitFor();
    check(await page.evaluate(() => navigator.clipboard.readText()) === unlinked, "the clipboard holds the link");
  } else {
    await page.getByText(/^(The activation link of linus@example\.com is on the clipboard\.|This page may not use the clipboard: the link in the box is selected, copy it from there\.)$/).waitFor();
    check(await page.evaluate(() => { const el = document.activeElement; return el && el.classList.contains("activation-link") && el.selectionStart === 0 && el.selectionEnd === el.value.length; }),
      "the link is selected in its box");
  }
  await audit(page, "console-users-invited");

  // The user's own screen, with a link that has expired meanwhile (the
  // activation page answers 404 for it): issued again, it works.
  await page.route((u) => u.pathname.startsWith("/users/activate/"), (route) => route.fulfill({ status: 404, body: "" }), { times: 1 });
  await row("linus@example.com").getByRole("link", { name: "Linus Pauling" }).click();
  await heading(page, "Linus Pauling");
  const invitation = card(page, "Invitation");
  check(await invitation.getByRole("textbox", { name: "Activation link of linus@example.com", exact: true }).inputValue() === unlinked, "the user's screen hands over the link");
  await invitation.getByText("This link has expired: it no longer lets linus@example.com in.").waitFor();
  await audit(page, "console-user-invited");
  await invitation.getByRole("button", { name: "Issue the link again" }).click();
  await invitation.getByText("The link works again: hand it over now.").waitFor();
}

// The console reached by another name than its configured url (localhost,
// as through the tunnel the README advises): the link handed over is still
// the one the invitation mail carries, the configured url's. The page is no
// part of the proxy-call checks: the browser sends fetch metadata to a
// loopback name.
async function linkByAnotherName(unlinked) {
  const other = new URL(base);
  other.hostname = consoleHost === "localhost" ? "127.0.0.1" : "localhost";
  const context = await browser.newContext({ viewport: WIDE });
  context.setDefaultTimeout(LIMIT);
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  lastPage = page;
  await page.goto(`${other.origin}/`);
  await heading(page, "Sign in");
  await page.getByLabel("E-mail address").fill(admin.email);
  await page.getByLabel("Password").fill(admin.password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL(/\/clusters\/\d+\/overview/);
  check(new URL(page.url()).hostname === other.hostname, `the console is reached as ${other.hostname}`);
  await menu(page, "Console users");
  await heading(page, "Console users");
  const row = page.getByRole("table", { name: "Console users" }).getByRole("row").filter({ hasText: "linus@example.com" });
  await row.getByRole("button", { name: "Show link for linus@example.com" }).click();
  const link = await page.getByRole("textbox", { name: "Activation link of linus@example.com", exact: true }).inputValue();
  check(link.startsWith(`${base}/users/activate/`) && link === unlinked,
    `reached as ${other.hostname}, the screen hands over the configured url's link (${link})`);
  await context.close();
}

// A cluster account that console users act as is deleted: the confirmation
// names them, Console users marks their link, and the screens of such a user
// say that his cluster user is gone instead of the cluster's bare answer.
async function goneClusterUser(page) {
  await page.goto(`${base}/clusters/${cid}/accounts/reader`);
  await heading(page, "Cluster account reader");
  await card(page, "Console users acting as reader").getByRole("cell", { name: "grace@example.com" }).waitFor();
  await page.getByRole("button", { name: "Delete account" }).click();
  await page.getByText("Cluster account reader deleted.").waitFor();
  check(dialogs.at(-1).includes("Grace Hopper (grace@example.com)"), `the confirmation names the linked console users (${dialogs.at(-1)})`);
  // Once the console's copy of the cluster's meta data has it.
  await page.waitForFunction(async (id) => {
    const r = await fetch("/api/int/v1/clusters", { headers: { "Content-Type": "application/json" } });
    const c = (await r.json()).find((x) => String(x.cluster_id) === id);
    return c && Array.isArray(c.cluster_users) && !c.cluster_users.some((u) => u.name === "reader");
  }, cid, { polling: 200, timeout: LIMIT });
  await menu(page, "Console users");
  await heading(page, "Console users");
  const grace = page.getByRole("table", { name: "Console users" }).getByRole("row").filter({ hasText: "grace@example.com" });
  await grace.getByText("no longer on the cluster").waitFor();
  await audit(page, "console-users-gone-link");
  // The deleted account's own address says so.
  await page.goto(`${base}/clusters/${cid}/accounts/reader`);
  await main(page).getByRole("alert").getByText("The cluster has no user reader: it may have been deleted.").waitFor();
  await page.goBack();
  await heading(page, "Console users");
  await grace.getByRole("link", { name: "Grace Hopper" }).click();
  await heading(page, "Grace Hopper");
  await page.getByText("Grace Hopper acts on this cluster as reader, a user the cluster no longer has").waitFor();
  check(await page.getByLabel("Acts on this cluster as").inputValue() === "reader", "the gone user stays chosen");
  await audit(page, "console-user-gone-link");

  // Grace's own screens.
  const g = await newPage();
  await g.goto(`${base}/`);
  await heading(g, "Sign in");
  await g.getByLabel("E-mail address").fill("grace@example.com");
  await g.getByLabel("Password").fill("grace pass 1");
  await g.getByRole("button", { name: "Sign in" }).click();
  await g.waitForURL(/\/clusters\/\d+\//);
  const gone = "Your cluster user reader no longer exists on this cluster";
  await menu(g, "Data explorer");
  await heading(g, "Data explorer");
  await g.getByLabel("Query", { exact: true }).fill("SHOW DATABASES");
  await g.getByLabel("Query", { exact: true }).press("Control+Enter");
  await main(g).getByRole("alert").getByText(gone, { exact: false }).first().waitFor();
  await menu(g, "Tasks");
  await heading(g, "Tasks");
  await g.getByText(`${gone}, so you may not rebalance this cluster.`).waitFor();
  check(!(await main(g).innerText()).includes("user not found"), "no bare answer of the cluster");
  await audit(g, "gone-cluster-user");
  await g.context().close();
  lastPage = page;
}

async function walk() {
  const page = await newPage();
  await setUp(page);
  await signOutAndIn(page);
  await anotherSite(page);
  await explore(page);
  await databases(page);
  await accountsAndRoles(page);
  await tasks(page);
  const [activation, unlinked] = await invite(page);
  await handOverInvitations(page, unlinked);
  await linkByAnotherName(unlinked);
  lastPage = page;
  await lastAdministrator(page);
  await settings(page);
  await clusterDown(page);
  await guest(activation);
  await goneClusterUser(page);
  await outsider(unlinked);
  lastPage = page;
  await renameRegistered(page);
  await unlinkedScreens(page);
  await removeStoppedCluster(page);

  // Sign-out ends the session: the cluster screens lead back to sign-in.
  await page.getByRole("link", { name: "Log out" }).first().click();
  await heading(page, "Sign in");
  await page.goto(overview);
  await heading(page, "Sign in");
  await shot(page, "signed-out");

  // Both proxies served the screens, every call with the client's header;
  // under a host name of its own, without fetch metadata from the browser.
  check(proxyCalls.some((c) => c.path.endsWith("/proxy")) && proxyCalls.some((c) => c.path.includes("/meta/")),
    "the screens called both proxies");
  const bare = proxyCalls.filter((c) => c.header !== "1");
  check(bare.length === 0, `every proxy call carries the console client's header (${bare.map((c) => c.path).join(", ")})`);
  if (!loopbackName) {
    check(proxyCalls.every((c) => c.fetchSite === undefined), `over plain http by the name ${consoleHost} the browser sends no fetch metadata`);
  }
}

let failed = false;
try {
  await walk();
} catch (e) {
  failed = true;
  console.error(`walk failed after screenshot ${step}: ${e.stack || e}`);
  if (lastPage) await lastPage.screenshot({ path: join(shots, "failure.png"), fullPage: true }).catch(() => {});
}
await browser.close();
if (errors.length) {
  failed = true;
  console.error("JavaScript errors:\n" + errors.join("\n"));
}
if (serious.length) {
  failed = true;
  console.error("Accessibility violations of impact serious or critical:\n" + serious.join("\n"));
}
if (lesser.size) {
  console.log("Remaining accessibility findings of lesser impact:");
  for (const [rule, where] of lesser) console.log(`  ${rule} (${[...where].join(", ")})`);
}
console.log(failed ? "browser walk failed" : `browser walk passed (${step} screenshots in ${shots})`);
process.exit(failed ? 1 : 0);
