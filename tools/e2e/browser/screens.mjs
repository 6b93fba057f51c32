// Walks the console in headless Chromium where what an address names is not
// there, or where one click would cost the signed-in user his own means:
//   - a cluster ID that no cluster has, and a cluster just removed: every
//     cluster screen says that no cluster with that ID is registered, shows
//     none of another cluster's data and leads to a registered cluster;
//   - a database the cluster does not have: said so, with its databases;
//     the same for a saved explorer;
//   - taking a permission from the cluster user the administrator acts as,
//     or that user from a role, asks first and says what is lost;
//   - the page of a registered cluster that is not connected asks before it
//     removes the cluster, by keyboard and without the client's scripts;
//   - an invitation link that was used says so, still with 404.
// Every such screen is checked with axe-core at 1366 and at 390 pixels wide
// (violations of impact "serious" or "critical" fail the walk). Each part
// runs even when an earlier one failed, and every failure is listed.
//
//   KQ_CONSOLE_URL        the console's address (set up; the administrator
//                         ada@example.com acts as "root" on the first cluster)
//   KQ_CLUSTER_ID         the connected cluster
//   KQ_REMOVED_CLUSTER_ID a cluster removed from the console
//   KQ_GONE_CLUSTER_ID    a registered cluster the console cannot reach
//   KQ_USED_LINK          the path of an invitation link already used
//   KQ_SCREENSHOTS        folder for the screenshots
//   KQ_CHROMIUM           the browser (default /usr/bin/chromium)
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { LIMIT, NARROW, WIDE, check, heading } from "./common.mjs";

const env = process.env;
const base = env.KQ_CONSOLE_URL;
const cid = env.KQ_CLUSTER_ID;
const removedCid = env.KQ_REMOVED_CLUSTER_ID;
const goneCid = env.KQ_GONE_CLUSTER_ID;
const usedLink = env.KQ_USED_LINK;
const shots = env.KQ_SCREENSHOTS;
if (!base || !cid || !removedCid || !goneCid || !usedLink || !shots) {
  console.error("KQ_CONSOLE_URL, KQ_CLUSTER_ID, KQ_REMOVED_CLUSTER_ID, KQ_GONE_CLUSTER_ID, KQ_USED_LINK and KQ_SCREENSHOTS must be set");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const failures = [];
const errors = [];
const serious = [];
const dialogs = [];
// What the next confirmation gets: true accepts it, false dismisses it.
let answer = false;

const browser = await chromium.launch({
  executablePath: env.KQ_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});

async function newPage(options) {
  const context = await browser.newContext({ viewport: WIDE, ...options });
  context.setDefaultTimeout(LIMIT);
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(`${page.url()}: ${m.text()}`);
  });
  page.on("dialog", (d) => { dialogs.push(d.message()); if (answer) d.accept(); else d.dismiss(); });
  return page;
}

// Serious and critical axe findings of the page at both widths; the
// scripts are added to the page for the check (also to one whose own are
// off).
async function audit(page, name) {
  for (const size of [WIDE, NARROW]) {
    await page.setViewportSize(size);
    const where = `${name} @${size.width}`;
    await page.addScriptTag({ path: axePath });
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id} (${v.impact}) ${v.help}: ${v.nodes.slice(0, 4).map((n) => n.target.join(" ")).join(" | ")}`);
    });
    for (const v of found) serious.push(`${where}: ${v}`);
    await page.screenshot({ path: join(shots, `${name}-${size.width}.png`), fullPage: true });
  }
  await page.setViewportSize(WIDE);
}

const main = (page) => page.locator("section.screen");
const unregistered = (id) => new RegExp(`^No cluster with the ID ${id} is registered in this console\\. It may have been removed`);

async function signIn(page) {
  await page.goto(`${base}/`);
  await heading(page, "Sign in");
  await page.getByLabel("E-mail address").fill("ada@example.com");
  await page.getByLabel("Password", { exact: true }).fill("correct horse 1");
  await page.getByLabel("Password", { exact: true }).press("Enter");
  await page.waitForURL(/\/clusters\/\d+\/overview/);
}

// A cluster screen of an ID that is not registered says so, with the way to
// the registered cluster, and shows nothing of that cluster under the ID.
async function saysNotRegistered(page, id, path, title) {
  await page.goto(`${base}/clusters/${id}/${path}`);
  await heading(page, title);
  await main(page).getByText(unregistered(id)).waitFor();
  const shown = await main(page).innerText();
  check(!/You are not linked|Data nodes|Meta nodes|Rename cluster|Users of the cluster|Create database/.test(shown),
    `no other cluster's data nor its forms under ${id} (${shown})`);
  const way = main(page).locator(`a[href="/clusters/${cid}/overview"]`);
  check(await way.count() === 1, "the registered cluster is offered");
  const chosen = await page.locator("#cluster-switch option:checked").innerText();
  check(chosen === `Cluster ${id} (not registered)`, `the switcher shows the ID as not registered (${chosen})`);
  return way;
}

async function unknownClusters(page) {
  const unknown = "4242424242";
  await saysNotRegistered(page, unknown, "overview", "Overview");
  await audit(page, "unknown-cluster-overview");
  for (const [path, title] of [["accounts", "Cluster accounts"], ["databases/manager/_", "Databases"], ["tasks", "Tasks"]]) {
    await saysNotRegistered(page, removedCid, path, title);
  }
  await audit(page, "removed-cluster-tasks");
  const way = await saysNotRegistered(page, removedCid, "roles", "Roles");
  await way.click();
  await heading(page, "Cluster overview");
  await page.getByRole("table", { name: "Data nodes of the cluster" }).waitFor();
  // The user's own settings show nothing of the cluster and say the same.
  await page.goto(`${base}/clusters/${unknown}/account/settings`);
  await heading(page, "Account settings");
  await main(page).getByText(unregistered(unknown)).waitFor();
}

async function unknownDatabase(page) {
  await page.goto(`${base}/clusters/${cid}/databases/manager/nosuchdb`);
  await heading(page, "Databases");
  await main(page).getByText(/^There is no database nosuchdb on this cluster: it may have been dropped\. Choose one of its databases\./).waitFor();
  check(page.url().endsWith("/databases/manager/nosuchdb"), `the address stays (${page.url()})`);
  const list = main(page).getByRole("navigation", { name: "Databases" }).getByRole("link");
  check(await list.count() > 0, "the cluster's databases are offered");
  check(await main(page).getByRole("heading", { name: "Retention policies" }).count() === 0, "no other database is shown");
  await audit(page, "unknown-database");
  const first = await list.first().innerText();
  await list.first().click();
  await heading(page, `Database ${first}`);

  await page.goto(`${base}/clusters/${cid}/databases/retentionpolicies/nosuchdb`);
  await heading(page, "Retention policies");
  await main(page).getByText(/^There is no database nosuchdb on this cluster/).waitFor();
  check(await main(page).getByRole("button", { name: "Create retention policy" }).count() === 0, "no form for a missing database");

  // A saved explorer that is not there: said so, not another one under its
  // address.
  await page.goto(`${base}/clusters/${cid}/tavisketch/data_explorer/987654`);
  await heading(page, "Data explorer");
  await main(page).getByText(/^There is no saved explorer 987654 on this cluster: it may have been deleted\./).waitFor();
  check(page.url().endsWith("/tavisketch/data_explorer"), `the explorer's address is left (${page.url()})`);
}

// Runs `act` and answers the text of the confirmation it asks (answered
// as `answer` says); fails when it asks none.
async function asked(page, act, what) {
  const shown = page.waitForEvent("dialog", { timeout: LIMIT }).catch(() => null);
  await act();
  check(await shown, `${what} asks first`);
  return dialogs.at(-1);
}

async function ownPermissions(page) {
  await page.goto(`${base}/clusters/${cid}/accounts/root`);
  await heading(page, "Cluster account root");
  const chip = main(page).getByRole("button", { name: "Remove Create Users & Roles on every database", exact: true });
  answer = false;
  const q = await asked(page, () => chip.click(), "taking a permission from the cluster user the user acts as");
  check(q.startsWith("Take Create Users & Roles on every database from root?") && q.includes("You act on this cluster as root") &&
    q.includes("manage cluster accounts and roles") && q.includes("only the cluster's own tools"), `it says what is lost (${q})`);
  await page.reload();
  await heading(page, "Cluster account root");
  await chip.waitFor();

  // A role that root holds: taking root out of it asks too; once accepted,
  // it is done.
  await page.goto(`${base}/clusters/${cid}/roles`);
  await heading(page, "Roles");
  await page.getByLabel("Role name").fill("keepers");
  await page.getByRole("button", { name: "Create role" }).click();
  await page.getByRole("link", { name: "keepers", exact: true }).click();
  await heading(page, "Role keepers");
  await page.getByLabel("Permission", { exact: true }).selectOption("CreateUserAndRole");
  await page.getByLabel("On", { exact: true }).selectOption("");
  await page.getByRole("button", { name: "Grant" }).click();
  await main(page).getByText("Create Users & Roles on every database granted to the role keepers.").waitFor();
  await page.getByLabel("Add a user").selectOption("root");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await main(page).getByText("root now holds the role keepers.").waitFor();
  const member = main(page).getByRole("button", { name: "Remove root", exact: true });
  const r = await asked(page, () => member.click(), "taking the user's own cluster user out of a role");
  check(r.startsWith("Remove root from the role keepers?") && r.includes("the permission Create Users & Roles"), `it says what is lost (${r})`);
  check(await main(page).getByText("root no longer holds the role keepers.").count() === 0, "nothing changed when refused");
  await audit(page, "role-own-user");
  answer = true;
  await asked(page, () => member.click(), "taking the user's own cluster user out of a role again");
  await main(page).getByText("root no longer holds the role keepers.").waitFor();
  answer = false;
}

// The server's page of a registered cluster the console cannot reach asks
// before removing it; it works by keyboard, also without scripts.
async function notConnected(page) {
  const yes = (p) => p.getByRole("button", { name: `Yes, remove cluster ${goneCid}`, exact: true });
  const openStep = async (p) => {
    const res = await p.goto(`${base}/clusters/${goneCid}/overview`);
    check(res.status() === 404, `the page answers 404 (${res.status()})`);
    await heading(p, "Cluster not connected");
    check(!(await yes(p).isVisible()), "the removal is not one click away");
    await p.locator("summary", { hasText: `Remove cluster ${goneCid}` }).focus();
    await p.keyboard.press("Enter");
    await yes(p).waitFor();
    await p.getByText(/deletes the console's registration of cluster/).waitFor();
  };
  await openStep(page);
  await audit(page, "not-connected-asked");
  // Without the client's scripts the same step asks, and removes.
  const plain = await newPage({ javaScriptEnabled: false, storageState: await page.context().storageState() });
  try {
    await openStep(plain);
    await yes(plain).focus();
    await plain.keyboard.press("Enter");
    await plain.waitForURL((u) => !u.pathname.startsWith(`/clusters/${goneCid}`));
  } finally {
    await plain.context().close();
  }
  await saysNotRegistered(page, goneCid, "overview", "Overview");
}

async function usedInvitation(page) {
  const res = await page.goto(`${base}${usedLink}`);
  check(res.status() === 404, `a used link answers 404 (${res.status()})`);
  await heading(page, "This invitation link no longer works");
  await page.getByText("The link was used already or has expired.").waitFor();
  await page.getByRole("link", { name: "sign in" }).waitFor();
  await page.getByText(/ask an administrator of this console for a new link/).waitFor();
  await audit(page, "used-invitation");
}

const page = await newPage();
try {
  await signIn(page);
  for (const [name, part] of [["unknown clusters", unknownClusters], ["unknown database", unknownDatabase],
    ["own permissions", ownPermissions], ["cluster not connected", notConnected], ["used invitation", usedInvitation]]) {
    try {
      await part(page);
    } catch (e) {
      failures.push(`${name}: ${e.message}`);
      await page.screenshot({ path: join(shots, `failure-${name.replace(/ /g, "-")}.png`), fullPage: true }).catch(() => {});
    }
  }
} catch (e) {
  failures.push(`sign-in: ${e.stack || e}`);
}
await browser.close();
if (errors.length) failures.push("JavaScript errors:\n" + errors.join("\n"));
if (serious.length) failures.push("Accessibility violations of impact serious or critical:\n" + serious.join("\n"));
if (failures.length) console.error(failures.join("\n"));
console.log(failures.length ? "screens walk failed" : "screens walk passed");
process.exit(failures.length ? 1 : 0);
