// Queries through the console's data proxy: the data explorer with its saved
// explorers, and the running-queries screen.

// The HTTP base of one joined data node of cluster `cid`.
async function dataNodeBase(cid) {
  const nodes = await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/nodes");
  if (!nodes || !nodes.length) throw new Error("No data node of this cluster has joined with an HTTP address.");
  const n = String(nodes[0]);
  return /^https?:\/\//.test(n) ? n.replace(/\/+$/, "") : "http://" + n;
}

// Runs `q` on a data node of cluster `cid` through the data proxy and
// answers the reply's results. POST for statements that change something.
async function query(cid, q, db, method) {
  let node;
  try {
    node = await dataNodeBase(cid);
  } catch (e) {
    throw clusterError(e, "meta nodes");
  }
  let target = node + "/query?epoch=ms&q=" + enc(q);
  if (db) target += "&db=" + enc(db);
  let res;
  try {
    res = await fetch("/clusters/" + enc(cid) + "/proxy?proxy_url=" + enc(target),
      {method: method || "GET", credentials: "same-origin", headers: {Accept: "application/json"}});
  } catch (e) {
    throw new ApiError(0, "The console cannot be reached: " + e.message);
  }
  const text = await res.text();
  let body = null;
  try { body = JSON.parse(text, exactNumbers); } catch (e) { body = text; }
  if (!res.ok) throw clusterError(errorOf(res.status, body, res.statusText), "data node " + node.replace(/^https?:\/\//, ""));
  if (!body || typeof body !== "object") throw new Error("The data node's answer is not JSON.");
  if (body.error) throw new ApiError(res.status, body.error);
  return body.results || [];
}

// A JSON reviver: integers beyond what a JavaScript number holds exactly
// (times in nanoseconds) keep their digits, as text.
function exactNumbers(key, value, context) {
  if (typeof value === "number" && Number.isInteger(value) && !Number.isSafeInteger(value) &&
      context && typeof context.source === "string") {
    return context.source;
  }
  return value;
}

// The error of the first statement of `results` that failed, thrown.
function firstFailure(results) {
  const failed = (results || []).find((r) => r && r.error);
  if (failed) throw new ApiError(400, failed.error);
  return results;
}

const writeStatement = /^\s*(create|drop|alter|grant|revoke|kill|delete|set)\b/i;

async function databaseNames(cid) {
  const results = await query(cid, "SHOW DATABASES");
  const series = (results[0] && results[0].series) || [];
  const names = [];
  for (const s of series) for (const v of s.values || []) names.push(String(v[0]));
  return names;
}

// One cell of a result: times (milliseconds) as ISO times; a value that
// cannot be shown so is shown as it came, never failing the result.
function cellText(v, col) {
  if (v === null || v === undefined) return "";
  if (col === "time") return isoTime(v);
  if (typeof v === "object") {
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  }
  return String(v);
}

// How many rows of a series are drawn at once: a browser tab stays
// responsive with this many, and more follow on request.
const rowsAtOnce = 500;

// "65000" as "65,000".
function count(n) {
  return Number(n).toLocaleString("en");
}

// One series as a table that draws `rowsAtOnce` rows and, when it has more,
// says how many of how many are shown, with a button that draws more.
function seriesView(s) {
  const cols = s.columns || [];
  const values = s.values || [];
  const tags = s.tags ? Object.entries(s.tags).map(([k, v]) => k + "=" + v).join(", ") : "";
  const name = (s.name || "result") + (tags ? " (" + tags + ")" : "");
  if (!values.length) return h("p", {class: "muted"}, name + ": no rows.");
  const body = h("tbody", {});
  const status = h("p", {class: "rows-shown muted", role: "status"});
  const more = h("button", {type: "button", class: "btn btn-small"});
  let shown = 0;
  const drawMore = () => {
    const upto = Math.min(values.length, shown + rowsAtOnce);
    const rows = document.createDocumentFragment();
    for (let i = shown; i < upto; i++) {
      rows.appendChild(h("tr", {}, values[i].map((v, j) => h("td", {}, cellText(v, cols[j])))));
    }
    body.appendChild(rows);
    shown = upto;
    status.textContent = shown < values.length
      ? "Showing the first " + count(shown) + " of " + count(values.length) + " rows."
      : plural(values.length, "row") + ".";
    more.textContent = "Show " + count(Math.min(rowsAtOnce, values.length - shown)) + " more rows";
    more.hidden = shown >= values.length;
  };
  more.addEventListener("click", drawMore);
  drawMore();
  return h("div", {class: "series"},
    h("div", {class: "table-wrap", tabindex: "0", role: "region", "aria-label": name},
      h("table", {}, h("caption", {}, name),
        h("thead", {}, h("tr", {}, cols.map((c) => h("th", {scope: "col"}, c)))), body)),
    h("div", {class: "actions rows-more"}, status, more));
}

// The results of a query as tables, one per series.
function resultView(results) {
  const out = h("div", {class: "query-result"});
  if (!results.length) return append(out, [h("p", {class: "muted"}, "The query gave no result.")]);
  results.forEach((r) => {
    if (r.error) { out.appendChild(errorBox(new ApiError(400, r.error))); return; }
    const series = r.series || [];
    if (!series.length) { out.appendChild(h("p", {class: "muted"}, "Success: no rows.")); return; }
    for (const s of series) out.appendChild(seriesView(s));
  });
  return out;
}

// "312 ms", "2.4 s".
function fmtElapsed(ms) {
  return ms < 1000 ? Math.round(ms) + " ms" : (ms / 1000).toFixed(1) + " s";
}

// Resolves once the browser has drawn what was put on the page.
function drawn() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

// A query box: database, statement, run; the result below. One query runs
// at a time: the button says so. The time shown is what the user waited
// for, from the press to the drawn result; a query that failed says so
// instead.
function queryBox(cid, dbs, initial, onRun) {
  const slot = messageSlot();
  const result = h("div", {});
  const status = h("p", {class: "query-status muted", role: "status"});
  const db = h("select", {name: "db"}, h("option", {value: ""}, "(none)"),
    dbs.map((d) => h("option", {value: d, selected: d === initial.db}, d)));
  const text = h("textarea", {name: "q", class: "code", rows: 4, spellcheck: "false", required: true,
    placeholder: "SELECT * FROM cpu LIMIT 10"});
  text.value = initial.query || "";
  const run = h("button", {type: "submit", class: "btn btn-primary"}, "Run query");
  const form = onSubmit(h("form", {class: "query-form"},
    h("div", {class: "row"}, field("Database", db)),
    field("Query", text, "Ctrl+Enter runs the query."),
    h("div", {class: "actions"}, run, status),
    slot), slot, async (fd) => {
    const q = String(fd.get("q") || "").trim();
    const d = String(fd.get("db") || "");
    if (onRun) onRun({query: q, db: d});
    run.textContent = "Running…";
    status.textContent = "";
    clear(result);
    const started = performance.now();
    try {
      const results = await query(cid, q, d, writeStatement.test(q) ? "POST" : "GET");
      result.appendChild(resultView(results));
      await drawn();
      const failed = results.some((r) => r && r.error);
      status.textContent = (failed ? "Failed after " : "Took ") + fmtElapsed(performance.now() - started) + ".";
    } catch (e) {
      status.textContent = "Failed after " + fmtElapsed(performance.now() - started) + ".";
      throw e;
    } finally {
      run.textContent = "Run query";
    }
  });
  text.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) { ev.preventDefault(); form.requestSubmit(); }
  });
  return h("div", {class: "card"}, form, result);
}

function explorerData(x) {
  try { return JSON.parse(x.data || "{}") || {}; } catch (e) { return {}; }
}

async function explorerScreen(p) {
  const cid = p.cluster;
  let list = (await api("GET", "/api/int/v1/explorers?cluster_id=" + enc(cid))) || [];
  if (!list.length) {
    list = [await api("POST", "/api/int/v1/explorers", {cluster_id: String(cid), data: JSON.stringify({query: "", db: ""})})];
  }
  let current = p.explorer ? list.find((x) => String(x.id) === p.explorer) : null;
  if (!current) current = list.slice().sort((a, b) => String(b.updated_at).localeCompare(String(a.updated_at)))[0];
  let dbs = [];
  let dbError = null;
  try { dbs = await databaseNames(cid); } catch (e) { dbError = e; }
  const slot = messageSlot();
  const base = "/clusters/" + enc(cid) + "/tavisketch/data_explorer";
  const tabs = h("div", {class: "explorer-tabs", role: "group", "aria-label": "Saved explorers"},
    list.map((x) => h("button", {type: "button", class: "btn btn-small", "data-explorer": x.id, "aria-pressed": x.id === current.id ? "true" : "false",
      onclick: () => go(base + "/" + x.id)}, x.name || ("Explorer " + x.id))),
    h("button", {type: "button", class: "btn btn-small", onclick: async () => {
      try {
        const x = await api("POST", "/api/int/v1/explorers", {cluster_id: String(cid), data: JSON.stringify({query: "", db: ""})});
        go(base + "/" + x.id);
      } catch (e) { slot.error(e); }
    }}, "+ New explorer"));
  const nameInput = h("input", {type: "text", name: "name", value: current.name || "", placeholder: "Explorer " + current.id});
  const tabOf = (x) => tabs.querySelector("button[data-explorer=\"" + x.id + "\"]");
  const rename = onSubmit(h("form", {class: "row"},
    field("Explorer name", nameInput),
    h("div", {class: "row-buttons"},
      h("button", {type: "submit", class: "btn"}, "Rename"),
      h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
        if (!confirm("Delete this explorer?")) return;
        try {
          await api("DELETE", "/api/int/v1/explorers/" + current.id);
          noticeNext("Explorer deleted.");
          go(base, true);
        } catch (e) { slot.error(e); }
      }}, "Delete explorer"))), slot, async (fd) => {
    current = await api("PUT", "/api/int/v1/explorers/" + current.id, {name: String(fd.get("name") || "")});
    // Renamed in place: the query and its result stay on the screen.
    const tab = tabOf(current);
    if (tab) tab.textContent = current.name || ("Explorer " + current.id);
    nameInput.placeholder = "Explorer " + current.id;
    slot.ok("Explorer renamed.");
  });
  const box = queryBox(cid, dbs, explorerData(current), (state) => {
    // The explorer keeps the last query run in it.
    api("PUT", "/api/int/v1/explorers/" + current.id, {data: JSON.stringify(state)}).catch((e) => slot.error(e));
  });
  return [
    screenHeader("Data explorer"),
    tabs,
    h("div", {class: "card"}, rename),
    slot,
    dbError ? errorBox(new Error("The database list could not be read: " + dbError.message)) : null,
    box,
  ];
}

clusterRoute("/clusters/:cluster/tavisketch/data_explorer", "explorer", explorerScreen);
clusterRoute("/clusters/:cluster/tavisketch/data_explorer/:explorer", "explorer", explorerScreen);

clusterRoute("/clusters/:cluster/queries", "queries", async (p) => {
  const cid = p.cluster;
  const slot = messageSlot();
  const box = h("div", {});
  const killing = await may(cid, "ManageQuery");
  const load = async () => {
    try {
      const results = await query(cid, "SHOW QUERIES");
      const s = (results[0] && results[0].series && results[0].series[0]) || null;
      if (!s) { clear(box).appendChild(h("p", {class: "muted"}, "No query is running.")); return; }
      const cols = s.columns || [];
      const idCol = cols.indexOf("qid");
      clear(box).appendChild(table("Running queries", cols.concat(["Action"]), (s.values || []).map((row) =>
        row.map((v, i) => cellText(v, cols[i])).concat([idCol < 0 ? "" : guarded(h("button", {type: "button", class: "btn btn-small btn-danger",
          "aria-label": "Kill query " + row[idCol],
          onclick: async () => {
            try {
              firstFailure(await query(cid, "KILL QUERY " + Number(row[idCol]), "", "POST"));
              slot.ok("Query " + row[idCol] + " stopped.");
              load();
            } catch (e) { slot.error(e); }
          }}, "Kill"), killing)]))));
    } catch (e) {
      clear(box).appendChild(errorBox(e, load));
    }
  };
  await load();
  return [
    screenHeader("Running queries", h("button", {type: "button", class: "btn", onclick: load}, "Refresh")),
    slot,
    h("div", {class: "card"}, box),
  ];
});
