// Walks the console in headless Chromium as a new user finds it on a first
// day, where a screen could leave him without a way on:
//   - a screen loaded afresh while its cluster does not answer: the
//     console's page in its frame, the cluster's menu kept, says what
//     failed (a read: nothing is said to be under way on the cluster) and
//     leads back, and "Try again" shows the screen once the cluster answers;
//   - a tab whose session ended in another tab: the next action leads to
//     the sign-in page, and signing in leads back to where he was; a change
//     pressed then is said not made, on the sign-in page and back on the
//     screen, and it was not;
//   - a form sent again: the notice of the earlier submission goes, so an
//     old success is never read beside a new refusal;
//   - two clusters, a rebalance queued on the second: its Tasks screen says
//     how many of the planned copies started and how many still wait, and
//     the first cluster's Overview and Tasks show none of its copies.
// Every such screen is checked with axe-core at 1366 and at 390 pixels wide
// (violations of impact "serious" or "critical" fail the walk). Each part
// runs even when an earlier one failed, and every failure is listed.
//
//   KQ_CONSOLE_URL  the console's address (set up; the administrator
//                   ada@example.com acts as "root" on the cluster)
//   KQ_CLUSTER_ID   the cluster (its sample database "telegraf")
//   KQ_SECOND_CLUSTER_ID a second cluster, where ada may rebalance; the
//                   first copy a rebalance starts there stays under way
//   KQ_CONTROL      folder of the hand-shake with the test: the walk writes
//                   "hang" and waits for "hung" (the cluster's nodes hold
//                   their answers), then "resume" and waits for "resumed"
//   KQ_SCREENSHOTS  folder for the screenshots
//   KQ_CHROMIUM     the browser (default /usr/bin/chromium)
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { LIMIT, NARROW, WIDE, check, heading, signal } from "./common.mjs";

const env = process.env;
const base = env.KQ_CONSOLE_URL;
const cid = env.KQ_CLUSTER_ID;
const secondCid = env.KQ_SECOND_CLUSTER_ID;
const control = env.KQ_CONTROL;
const shots = env.KQ_SCREENSHOTS;
if (!base || !cid || !secondCid || !control || !shots) {
  console.error("KQ_CONSOLE_URL, KQ_CLUSTER_ID, KQ_SECOND_CLUSTER_ID, KQ_CONTROL and KQ_SCREENSHOTS must be set");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const failures = [];
const errors = [];
const serious = [];

const browser = await chromium.launch({
  executablePath: env.KQ_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
const context = await browser.newContext({ viewport: WIDE });
context.setDefaultTimeout(LIMIT);

function watch(page) {
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(`${page.url()}: ${m.text()}`);
  });
  // Confirmations are accepted.
  page.on("dialog", (d) => d.accept());
  return page;
}

// Serious and critical axe findings of the page at both widths.
async function audit(page, name) {
  for (const size of [WIDE, NARROW]) {
    await page.setViewportSize(size);
    await page.addScriptTag({ path: axePath });
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}) ${v.help}: ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | ")}`);
    });
    for (const v of found) serious.push(`${name} @${size.width}: ${v}`);
    await page.screenshot({ path: join(shots, `${name}-${size.width}.png`), fullPage: true });
  }
  await page.setViewportSize(WIDE);
}

const main = (page) => page.locator("section.screen");
const policies = `${base}/clusters/${cid}/databases/retentionpolicies/telegraf`;

async function signIn(page, landing) {
  await heading(page, "Sign in");
  await page.getByLabel("E-mail address").fill("ada@example.com");
  await page.getByLabel("Password", { exact: true }).fill("correct horse 1");
  await page.getByLabel("Password", { exact: true }).press("Enter");
  await page.waitForURL(landing);
}

// Loaded afresh while the cluster does not answer, the running-queries
// screen is the console's page: in its frame with the cluster's menu,
// saying what failed, with the ways back; "Try again" shows the screen once
// the cluster answers.
async function pausedCluster(page) {
  const queries = `${base}/clusters/${cid}/queries`;
  await page.goto(queries);
  await heading(page, "Running queries");
  await signal(control, "hang", "hung");
  let res;
  try {
    res = await page.reload({ timeout: 2 * LIMIT });
    check(res.status() === 504, `the screen loaded afresh answers 504 (${res.status()})`);
    const type = res.headers()["content-type"] || "";
    check(type.startsWith("text/html"), `it is a page, not bare text (${type}: ${(await page.innerText("body")).slice(0, 200)})`);
    await heading(page, "504 — No answer in time");
    await page.getByRole("alert").getByText(/^The cluster did not answer in time; it may be down or too busy/).waitFor();
    check(await page.getByText(/may still carry out/).count() === 0, "a read is not said to be under way on the cluster");
    // The cluster's menu stays, the screen of the address marked.
    const menu = page.getByRole("navigation", { name: "Cluster screens" });
    await menu.getByRole("link", { name: "Running queries" }).and(page.locator("[aria-current=page]")).waitFor();
    await menu.getByRole("link", { name: "Overview" }).waitFor();
    const banner = page.getByRole("banner");
    await banner.getByText("Signed in as ada@example.com").waitFor();
    await banner.getByRole("link", { name: "Log out" }).waitFor();
    for (const way of ["Try again", "Back to the cluster's overview", "Back to the start page"]) {
      await page.getByRole("link", { name: way, exact: true }).waitFor();
    }
    await audit(page, "queries-cluster-paused");
  } finally {
    await signal(control, "resume", "resumed");
  }
  await page.getByRole("link", { name: "Try again", exact: true }).click();
  await heading(page, "Running queries");
  check(new URL(page.url()).pathname === `/clusters/${cid}/queries`, `the same screen again (${page.url()})`);
}

// Waits until the overview shown has read what it reads by itself after
// its heading: the job list (shown, or its failure) and the cluster list
// that names the cluster in the rename form.
async function settledOverview(page) {
  await main(page).getByRole("region", { name: "Shard copies and removals waiting to start" })
    .or(main(page).getByText("No shard copy or removal is waiting to start."))
    .or(main(page).locator(".card .alert-error")).first().waitFor();
  await page.locator("#rename-cluster input[name=display_name][placeholder]").waitFor({ state: "attached" });
}

// A form sent a second time: the notice of the first goes, whatever the
// second answers.
async function noticesOfTheLastSubmission(page) {
  await page.goto(policies);
  await heading(page, "Retention policies of telegraf");
  const create = async (duration) => {
    await page.getByLabel("Name", { exact: true }).fill("short");
    await page.getByLabel("Duration", { exact: true }).fill(duration);
    await page.getByRole("button", { name: "Create retention policy" }).click();
  };
  const created = main(page).getByText("Retention policy short created on telegraf.");
  await create("1h");
  await created.waitFor();
  await create("2h");
  await main(page).getByText("The cluster refused: retention policy already exists.").waitFor();
  check(await created.count() === 0, "the notice of the earlier creation is gone");
  await audit(page, "policy-refused-after-created");
}

// Signed out in another tab, the tab left behind leads to the sign-in page
// at its next action, and back once signed in: a form sent through the data
// proxy (a page route) and one through the internal API.
async function endedSession(page) {
  const other = watch(await context.newPage());
  try {
    const endElsewhere = async () => {
      await other.goto(`${base}/logout`);
      await heading(other, "Sign in");
    };
    // The retention-policy form asks the data proxy.
    await page.goto(policies);
    await heading(page, "Retention policies of telegraf");
    await endElsewhere();
    await page.getByLabel("Name", { exact: true }).fill("late");
    await page.getByRole("button", { name: "Create retention policy" }).click();
    await page.waitForURL((u) => u.pathname === "/" && u.searchParams.get("return_to") !== null);
    check(new URL(page.url()).searchParams.get("return_to") === `/clusters/${cid}/databases/retentionpolicies/telegraf`,
      `the sign-in page knows where the user was (${page.url()})`);
    check(await page.getByText(/Signed in as/).count() === 0, "no one is said to be signed in");
    await audit(page, "sign-in-after-ended-session");
    await signIn(page, policies);
    await heading(page, "Retention policies of telegraf");

    // Renaming the cluster asks the internal API. The overview reads its
    // job list and the cluster's name after its heading is shown: once
    // both are in, the screen asks nothing more by itself, so the session
    // ends before the change and not before one of those reads (which
    // would lead to the sign-in page before anything was typed).
    await page.getByRole("navigation", { name: "Cluster screens" }).getByRole("link", { name: "Overview" }).click();
    await heading(page, "Cluster overview");
    await settledOverview(page);
    await endElsewhere();
    await page.getByLabel("Cluster name").fill("Renamed late");
    await page.getByRole("button", { name: "Rename cluster" }).click();
    await page.waitForURL((u) => u.pathname === "/" && u.searchParams.get("return_to") === `/clusters/${cid}/overview`);
    const notMade = /^Your session had ended, so your last change was not made\./;
    await page.getByRole("alert").getByText(notMade).waitFor();
    await signIn(page, `${base}/clusters/${cid}/overview`);
    await heading(page, "Cluster overview");
    await main(page).getByRole("alert").getByText(notMade).waitFor();
    check(await page.getByLabel("Cluster name").inputValue() !== "Renamed late", "the cluster was not renamed");
    await audit(page, "change-not-made-after-ended-session");
    // Said once: the next screen drawn does not say it again.
    await page.getByRole("navigation", { name: "Cluster screens" }).getByRole("link", { name: "Tasks" }).click();
    await heading(page, "Tasks");
    check(await main(page).getByText(notMade).count() === 0, "the note is not repeated on the next screen");
  } finally {
    await other.close();
  }
}

// A rebalance of the second cluster: its Tasks screen counts the planned
// copies by the job list it shows (the first stays under way, so one has
// started and the others wait).
async function rebalanceCounted(page) {
  await page.goto(`${base}/clusters/${secondCid}/tasks`);
  await heading(page, "Tasks");
  await page.getByRole("button", { name: "Rebalance the cluster" }).click();
  const counted = main(page).getByText(/^\d+ shard copies planned: 1 has started and \d+ (is|are) still waiting to start\./);
  const list = main(page).getByRole("region", { name: "Shard copies and removals waiting to start" });
  await counted.waitFor().catch(async (e) => {
    const slot = await main(page).locator(".message-slot").first().innerText().catch(() => "");
    const listed = await list.locator("tbody tr").count().catch(() => 0);
    throw new Error(`${e.message.split("\n")[0]}: the screen says "${slot}", its list holds ${listed} copies`);
  });
  const said = await counted.innerText();
  const [planned, waiting] = said.match(/^(\d+) shard copies planned: 1 has started and (\d+)/).slice(1).map(Number);
  check(waiting === planned - 1, `the copies still waiting are those not started (${said})`);
  const rows = await list.locator("tbody tr").count();
  check(rows === waiting, `the list holds the ${waiting} copies said to wait (${rows})`);
  await audit(page, "tasks-rebalance-counted");
}

// The first cluster's Overview and Tasks, while the second's rebalance is
// queued: their job lists are read and show none of the second's copies
// or node addresses (its shard IDs exist on the first cluster too).
async function firstClusterShowsItsOwnCopies(page) {
  const shown = await page.request.get(`${base}/api/int/v1/clusters/${secondCid}`, { headers: { "Content-Type": "application/json" } });
  const second = await shown.json();
  const addresses = [...(second.data || []).flatMap((n) => [n.tcpAddr, n.httpAddr]), ...(second.meta || []).map((n) => n.addr)]
    .filter(Boolean);
  check(addresses.length > 0, `the second cluster's nodes are known (${JSON.stringify(second)})`);
  await page.goto(`${base}/clusters/${secondCid}/tasks`);
  await heading(page, "Tasks");
  const list = main(page).getByRole("region", { name: "Shard copies and removals waiting to start" });
  await list.waitFor();
  const own = await list.innerText();
  check(addresses.some((a) => own.includes(a)), `the second cluster's list names its nodes (${own})`);

  for (const [path, title] of [["overview", "Cluster overview"], ["tasks", "Tasks"]]) {
    await page.goto(`${base}/clusters/${cid}/${path}`);
    await heading(page, title);
    const jobs = main(page).getByRole("region", { name: "Shard copies and removals waiting to start" })
      .or(main(page).getByText("No shard copy or removal is waiting to start."));
    await jobs.waitFor();
    const text = await main(page).innerText();
    const leaked = addresses.filter((a) => text.includes(a));
    check(leaked.length === 0, `the first cluster's ${path} shows none of the second's nodes (shows ${leaked.join(", ")}:\n${text})`);
    check(await main(page).getByText("No shard copy or removal is waiting to start.").count() === 1,
      `the first cluster's ${path} lists no copy waiting`);
  }
}

const page = watch(await context.newPage());
try {
  await page.goto(`${base}/`);
  await signIn(page, /\/clusters\/\d+\/overview/);
  for (const [name, part] of [["paused cluster", pausedCluster], ["notices of the last submission", noticesOfTheLastSubmission],
    ["ended session", endedSession], ["rebalance counted", rebalanceCounted],
    ["first cluster shows its own copies", firstClusterShowsItsOwnCopies]]) {
    try {
      await part(page);
    } catch (e) {
      failures.push(`${name}: ${e.message}`);
      await page.screenshot({ path: join(shots, `failure-${name.replace(/ /g, "-")}.png`), fullPage: true }).catch(() => {});
      // The next part starts signed in.
      if (await page.getByRole("heading", { level: 1, name: "Sign in", exact: true }).count().catch(() => 0)) {
        await signIn(page, /\/clusters\//).catch(() => {});
      }
    }
  }
} catch (e) {
  failures.push(`sign-in: ${e.stack || e}`);
}
await browser.close();
if (errors.length) failures.push("JavaScript errors:\n" + errors.join("\n"));
if (serious.length) failures.push("Accessibility violations of impact serious or critical:\n" + serious.join("\n"));
if (failures.length) console.error(failures.join("\n"));
console.log(failures.length ? "first-day walk failed" : "first-day walk passed");
process.exit(failures.length ? 1 : 0);
