// What the browser walks share: the bound for each wait, the two screen
// sizes they look at, and their small checks.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// A bound for each wait: a safety net on a loaded machine, never a pause.
export const LIMIT = 60000;
export const WIDE = { width: 1366, height: 850 };
export const NARROW = { width: 390, height: 844 };

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

// Waits for the page's main heading to read `text`.
export async function heading(page, text) {
  await page.getByRole("heading", { level: 1, name: text, exact: true }).waitFor();
}

// One step of the hand-shake with the test that runs the walk: asks for
// `what` by creating that file in the `control` folder, then waits for the
// test's `answer` file.
export async function signal(control, what, answer) {
  writeFileSync(join(control, what), "");
  const deadline = Date.now() + LIMIT;
  while (!existsSync(join(control, answer))) {
    if (Date.now() > deadline) throw new Error(`the test never answered ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
