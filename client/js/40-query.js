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
  const {res, text} = await consoleFetch("/clusters/" + enc(cid) + "/proxy?proxy_url=" + enc(target),
    {method: method || "GET", headers: {Accept: "application/json"}});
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

// The error of the first statement of `results` that failed, thrown, said
// as the cluster's refusal where it is one.
function firstFailure(results) {
  const failed = (results || []).find((r) => r && r.error);
  if (failed) throw clusterError(new ApiError(400, failed.error), "data node");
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

// How many rows are drawn at once, over all the series shown by one press:
// a browser tab stays responsive with this many, and more follow on
// request.
const rowsAtOnce = 500;
// How many results (a series' table, or a statement's message) are drawn
// at once: a reply to thousands of statements draws its first ones, and
// more follow on request.
const resultsAtOnce = 50;

// "65000" as "65,000".
function count(n) {
  return Number(n).toLocaleString("en");
}

// A line that says how much of a list is shown, with a button that draws
// more: `drawMore()` draws the next part and answers the status text and
// the button's text, or null once everything is drawn (the line then says
// `done` and the button goes).
function moreControl(drawMore, done) {
  const status = h("p", {class: "rows-shown muted", role: "status"});
  const more = h("button", {type: "button", class: "btn btn-small"});
  const line = h("div", {class: "actions rows-more"}, status, more);
  const step = () => {
    const next = drawMore();
    if (!next) {
      more.remove();
      if (done) status.textContent = done; else line.remove();
      return;
    }
    status.textContent = next.status;
    more.textContent = next.button;
  };
  more.addEventListener("click", step);
  line.step = step;
  return line;
}

// One series as a table that draws up to `budget` rows (`rowsAtOnce` when
// not given) and, when it has more, says how many of how many are shown,
// with a button that draws more. `place` ("result 3 of 40") tells the
// scrolling regions of one reply apart.
function seriesView(s, budget, place) {
  const cols = s.columns || [];
  const values = s.values || [];
  const tags = s.tags ? Object.entries(s.tags).map(([k, v]) => k + "=" + v).join(", ") : "";
  const name = (s.name || "result") + (tags ? " (" + tags + ")" : "");
  if (!values.length) return h("p", {class: "muted"}, name + ": no rows.");
  const body = h("tbody", {});
  let shown = 0;
  let first = Math.max(1, Math.min(budget || rowsAtOnce, rowsAtOnce));
  const foot = moreControl(() => {
    const upto = Math.min(values.length, shown + first);
    first = rowsAtOnce;
    const rows = document.createDocumentFragment();
    for (let i = shown; i < upto; i++) {
      const tr = document.createElement("tr");
      const row = Array.isArray(values[i]) ? values[i] : [values[i]];
      for (let j = 0; j < row.length; j++) {
        const td = document.createElement("td");
        td.textContent = cellText(row[j], cols[j]);
        tr.appendChild(td);
      }
      rows.appendChild(tr);
    }
    body.appendChild(rows);
    shown = upto;
    if (shown >= values.length) return null;
    return {status: "Showing the first " + count(shown) + " of " + count(values.length) + " rows.",
      button: "Show " + count(Math.min(rowsAtOnce, values.length - shown)) + " more rows"};
  }, plural(values.length, "row") + ".");
  foot.step();
  return h("div", {class: "series"},
    h("div", {class: "table-wrap", tabindex: "0", role: "region", "aria-label": name + (place ? ", " + place : "")},
      h("table", {}, h("caption", {}, name),
        h("thead", {}, h("tr", {}, cols.map((c) => h("th", {scope: "col"}, c)))), body)),
    foot);
}

// The parts of a query's results in order: a table per series, and a line
// for each statement that failed or gave no series.
function resultParts(results) {
  const parts = [];
  for (const r of results) {
    if (!r || r.error) parts.push({error: (r && r.error) || "The cluster gave no result for this statement."});
    else if (!(r.series || []).length) parts.push({empty: true});
    else for (const s of r.series) parts.push({series: s || {}});
  }
  return parts;
}

// The rows that part `p` takes of a drawing with `budget` rows left.
function partRows(p, budget) {
  return p.series ? Math.min(budget, rowsAtOnce, (p.series.values || []).length) : 0;
}

// The results of a query: a table per series, a message per statement that
// failed or gave none. A reply of many statements or series draws the
// first `resultsAtOnce` of its parts and up to `rowsAtOnce` rows, says how
// many of how many are shown, and draws more on request.
function resultView(results) {
  const out = h("div", {class: "query-result"});
  const parts = resultParts(results);
  if (!parts.length) return append(out, [h("p", {class: "muted"}, "The query gave no result.")]);
  const list = h("div", {});
  let shown = 0;
  // How many parts the next drawing takes: at least one, then while there
  // are rows left to draw.
  const nextBatch = () => {
    let n = 0;
    let budget = rowsAtOnce;
    while (shown + n < parts.length && n < resultsAtOnce && (n === 0 || budget > 0)) {
      budget -= partRows(parts[shown + n], budget);
      n += 1;
    }
    return n;
  };
  const foot = moreControl(() => {
    const upto = shown + nextBatch();
    const drawing = document.createDocumentFragment();
    let budget = rowsAtOnce;
    for (let i = shown; i < upto; i++) {
      const p = parts[i];
      if (p.error) drawing.appendChild(errorBox(new ApiError(400, p.error)));
      else if (p.empty) drawing.appendChild(h("p", {class: "muted"}, "Success: no rows."));
      else drawing.appendChild(seriesView(p.series, Math.max(1, budget),
        parts.length > 1 ? "result " + count(i + 1) + " of " + count(parts.length) : ""));
      budget -= partRows(p, budget);
    }
    list.appendChild(drawing);
    shown = upto;
    if (shown >= parts.length) return null;
    const n = nextBatch();
    return {status: "Showing the first " + count(shown) + " of " + count(parts.length) + " results.",
      button: n === 1 ? "Show 1 more result" : "Show " + count(n) + " more results"};
  });
  foot.step();
  return append(out, [list, shown < parts.length ? foot : null]);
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
  if (p.explorer && !current) {
    // Not another explorer under this one's address: the screen without an
    // ID says what happened and shows the latest.
    noticeNext("There is no saved explorer " + p.explorer + " on this cluster: it may have been deleted. Your latest explorer is shown.", "warn");
    go("/clusters/" + enc(cid) + "/tavisketch/data_explorer", true);
    return h("p", {class: "loading"}, "Loading…");
  }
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
            clearNotices(slot);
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
