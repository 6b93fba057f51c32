// Walks the console in headless Chromium as a person would: the first-run
// set-up, sign-out and sign-in with the keyboard, the cluster overview, a
// query with its result table, database creation, a cluster account with a
// permission and a role (through the meta proxy and the role pages), a
// rebalance from the tasks screen, a user invitation taken up by the invited
// user, a phone-width look, and sign-out. Every step waits for what the page
// shows; any JavaScript error on a page fails the walk.
// Screenshots of each screen go to KQ_SCREENSHOTS.
//
//   KQ_CONSOLE_URL   the console's address
//   KQ_CLUSTER_ID    the simulated cluster's ID (connected, no console user yet)
//   KQ_SCREENSHOTS   folder for the screenshots
//   KQ_CHROMIUM      the browser (default /usr/bin/chromium)
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";

const base = process.env.KQ_CONSOLE_URL;
const cid = process.env.KQ_CLUSTER_ID;
const shots = process.env.KQ_SCREENSHOTS;
if (!base || !cid || !shots) {
  console.error("KQ_CONSOLE_URL, KQ_CLUSTER_ID and KQ_SCREENSHOTS must be set");
  process.exit(2);
}
mkdirSync(shots, { recursive: true });

// A bound for each wait: a safety net on a loaded machine, never a pause.
const LIMIT = 60000;
const errors = [];
let lastPage = null;  // the page a failure is shown on

const browser = await chromium.launch({
  executablePath: process.env.KQ_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});

async function newPage(viewport) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 860 } });
  context.setDefaultTimeout(LIMIT);
  const page = await context.newPage();
  lastPage = page;
  page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
  page.on("console", (m) => {
    // A failed request is reported by the browser itself; the screens show
    // those. Errors that scripts log are faults.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(`${page.url()}: ${m.text()}`);
  });
  return page;
}

let step = 0;
async function shot(page, name) {
  step += 1;
  await page.screenshot({ path: join(shots, `${String(step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function heading(page, text) {
  await page.getByRole("heading", { level: 1, name: text }).waitFor();
}

const admin = { first: "Ada", last: "Lovelace", email: "ada@example.com", password: "correct horse 1" };
const overview = `${base}/clusters/${cid}/overview`;

async function walk() {
  const page = await newPage();

  // First run: "/" leads to the set-up wizard.
  await page.goto(`${base}/`);
  await page.waitForURL(/\/signup\/admin\/1$/);
  await heading(page, "Welcome");
  await page.getByLabel("Cluster name").fill("Simulated cluster");
  await shot(page, "signup-1-cluster-name");
  await page.getByLabel("Cluster name").press("Enter");

  await heading(page, "Cluster user");
  await page.waitForURL(/\/signup\/admin\/2$/);
  await page.getByLabel("User name").fill("root");
  await page.getByLabel("Password", { exact: true }).fill("root pass");
  await page.getByLabel("Repeat the password").fill("root pass");
  await shot(page, "signup-2-cluster-user");
  await page.getByRole("button", { name: "Next" }).click();

  await heading(page, "Administrator");
  await page.getByLabel("First name").fill(admin.first);
  await page.getByLabel("Last name").fill(admin.last);
  await page.getByLabel("E-mail address").fill(admin.email);
  await page.getByLabel("Password", { exact: true }).fill(admin.password);
  await page.getByLabel("Repeat the password").fill(admin.password);
  await shot(page, "signup-3-administrator");
  await page.getByRole("button", { name: "Create administrator" }).click();

  // Signed in, on the overview of the cluster with its nodes and shards.
  await page.waitForURL(`${overview}?welcome=true`);
  await heading(page, "Cluster overview");
  const dataNodes = page.getByRole("table", { name: "Data nodes of the cluster" });
  await dataNodes.getByRole("row").nth(1).waitFor();
  check((await dataNodes.getByRole("row").count()) >= 3, "the overview lists the data nodes");
  await page.getByRole("table", { name: "Shards of the cluster" }).getByRole("cell", { name: "telegraf" }).first().waitFor();
  check(await page.getByRole("combobox", { name: "Cluster" }).inputValue() === cid, "the switcher shows the cluster");
  await shot(page, "overview");

  // Sign out, then in again with the keyboard alone.
  await page.getByRole("link", { name: "Log out" }).first().click();
  await heading(page, "Sign in");
  await shot(page, "sign-in");
  await page.getByLabel("E-mail address").focus();
  await page.keyboard.type(admin.email);
  await page.keyboard.press("Tab");
  await page.keyboard.type(admin.password);
  await page.keyboard.press("Enter");
  await page.waitForURL(/\/clusters\/\d+\/overview/);
  await heading(page, "Cluster overview");

  // A query through the data explorer, answered as a table.
  await page.getByRole("link", { name: "Data explorer" }).click();
  await heading(page, "Data explorer");
  await page.getByLabel("Database").selectOption("telegraf");
  await page.getByLabel("Query", { exact: true }).fill("SHOW RETENTION POLICIES");
  await page.getByLabel("Query", { exact: true }).press("Control+Enter");
  const result = page.locator(".query-result table");
  await result.getByRole("cell", { name: "autogen" }).waitFor();
  check((await result.getByRole("columnheader").allTextContents()).includes("name"), "the result table has its columns");
  await shot(page, "data-explorer-query");


  // A new database through the database manager.
  await page.getByRole("link", { name: "Databases" }).click();
  await heading(page, "Database telegraf");
  await page.getByLabel("Database name").fill("metrics");
  await page.getByLabel("Duration").fill("168h");
  await page.getByRole("button", { name: "Create database" }).click();
  await heading(page, "Database metrics");
  await page.getByRole("table", { name: "Retention policies of metrics" }).getByRole("cell", { name: "autogen" }).waitFor();
  await shot(page, "database-created");

  // A cluster account with a permission, and a role, on the cluster's meta
  // nodes.
  await page.getByRole("link", { name: "Cluster accounts" }).click();
  await heading(page, "Cluster accounts");
  await page.getByRole("table", { name: "Users of the cluster" }).getByRole("link", { name: "root" }).waitFor();
  await page.getByLabel("User name").fill("reader");
  await page.getByLabel("Password").fill("reader pass");
  await page.getByRole("button", { name: "Create cluster account" }).click();
  await heading(page, "Cluster account reader");
  await page.getByLabel("Permission").selectOption("ReadData");
  await page.getByLabel("On", { exact: true }).selectOption("telegraf");
  await page.getByRole("button", { name: "Grant" }).click();
  await page.getByText("ReadData on telegraf").waitFor();
  await shot(page, "cluster-account");
  await page.getByRole("link", { name: "Roles" }).click();
  await heading(page, "Roles");
  await page.getByLabel("Role name").fill("Data Team");
  await page.getByRole("button", { name: "Create role" }).click();
  await page.getByRole("table", { name: "Roles of the cluster" }).getByRole("link", { name: "Data Team" }).click();
  await heading(page, "Role Data Team");
  await page.getByLabel("Add a user").selectOption("reader");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await page.getByRole("button", { name: "Remove reader" }).waitFor();
  await shot(page, "role");

  // A rebalance from the tasks screen: its copies appear in the job list.
  await page.getByRole("link", { name: "Tasks" }).click();
  await heading(page, "Tasks");
  await page.getByRole("button", { name: "Rebalance the cluster" }).click();
  await page.getByRole("table", { name: "Shard copies and removals" }).getByRole("row").nth(1).waitFor();
  await shot(page, "tasks-rebalance");

  // An invitation; the invited user takes it up in a browser of their own.
  await page.getByRole("link", { name: "Console users" }).click();
  await heading(page, "Console users");
  await page.getByLabel("First name").fill("Grace");
  await page.getByLabel("Last name").fill("Hopper");
  await page.getByLabel("E-mail address").fill("grace@example.com");
  await page.getByRole("button", { name: "Send invitation" }).click();
  const invitation = page.locator("a.activation-link");
  await invitation.waitFor();
  await page.getByRole("table", { name: "Console users" }).getByRole("cell", { name: "grace@example.com" }).waitFor();
  await shot(page, "user-invited");
  const activation = await invitation.getAttribute("href");
  // A user who is not an administrator sees the clusters he is linked to:
  // Grace acts on this one as "reader".
  await page.getByRole("link", { name: "Grace Hopper" }).click();
  await heading(page, "Grace Hopper");
  await page.getByLabel("Acts on this cluster as").selectOption("reader");
  await page.getByRole("button", { name: "Save link" }).click();
  await page.getByText("Linked to reader.").waitFor();

  const guest = await newPage();
  await guest.goto(activation);
  await heading(guest, "Activate your account");
  await guest.getByLabel("Password", { exact: true }).fill("grace pass 1");
  await guest.getByLabel("Repeat the password").fill("grace pass 1");
  await shot(guest, "activation");
  await guest.getByRole("button", { name: "Activate" }).click();
  await guest.waitForURL(/\/clusters\/\d+\/overview/);
  await heading(guest, "Cluster overview");
  check(await guest.getByRole("link", { name: "Console users" }).count() === 0, "a user who is not an administrator sees no user management");
  await guest.context().close();

  // At a phone's width the screens fit without sideways scrolling.
  const phone = await newPage({ width: 390, height: 844 });
  await phone.goto(`${base}/`);
  await heading(phone, "Sign in");
  await shot(phone, "phone-sign-in");
  await phone.getByLabel("E-mail address").fill(admin.email);
  await phone.getByLabel("Password").fill(admin.password);
  await phone.getByRole("button", { name: "Sign in" }).click();
  await heading(phone, "Cluster overview");
  await phone.getByRole("table", { name: "Data nodes of the cluster" }).waitFor();
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 1, `the phone-width overview fits (${overflow}px too wide)`);
  await shot(phone, "phone-overview");
  await phone.context().close();

  // Sign-out ends the session: the cluster screens lead back to sign-in.
  await page.getByRole("link", { name: "Log out" }).first().click();
  await heading(page, "Sign in");
  await page.goto(overview);
  await heading(page, "Sign in");
  await shot(page, "signed-out");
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
console.log(failed ? "browser walk failed" : `browser walk passed (${step} screenshots in ${shots})`);
process.exit(failed ? 1 : 0);
