// The database manager (figures, retention policies, continuous queries,
// users and their roles, database creation) and the retention policies of
// one database.

// A name as a quoted identifier of the query language: between double
// quotes, with backslashes, double quotes and line feeds escaped, so that
// any name reads back as itself and never ends the statement.
function quoteIdent(name) {
  return "\"" + String(name).replace(/\\/g, "\\\\").replace(/"/g, "\\\"").replace(/\n/g, "\\n") + "\"";
}

// ---- How long a retention policy keeps data ----------------------------------

// Both forms take the same texts: INF (for ever) or a whole number with one
// unit, at least an hour. The query language reads such a text as it is;
// the console's database form gets it in minutes or hours.
const retentionHint = "INF keeps the data for ever; otherwise a whole number of minutes (m), hours (h), days (d) or weeks (w), at least 1h: for example 72h, 7d or 4w.";
const retentionUnits = {m: 60, h: 3600, d: 86400, w: 604800};
// What the cluster's count of nanoseconds holds, with room to spare.
const maxRetentionSeconds = 9e9;

// A validation error of the form field `key`, shown under that field.
function fieldError(key, msg) {
  const e = new ApiError(422, "");
  e.details = {[key]: [msg]};
  return e;
}

// The duration typed into a form as {seconds, text} (0 seconds for INF);
// throws a field error for anything the cluster would not take.
function retention(typed) {
  const t = String(typed || "").trim();
  if (/^inf$/i.test(t)) return {seconds: 0, text: "INF"};
  const m = /^([0-9]+)([mhdw])$/.exec(t);
  if (!m) throw fieldError("duration", "is not valid: write INF, or a whole number with m, h, d or w, for example 72h or 7d");
  const seconds = Number(m[1]) * retentionUnits[m[2]];
  if (seconds < 3600) throw fieldError("duration", "must be at least 1h, or INF to keep the data for ever");
  if (seconds > maxRetentionSeconds) throw fieldError("duration", "is too long: write at most 14000w, or INF to keep the data for ever");
  return {seconds, text: String(Number(m[1])) + m[2]};
}

// Seconds as the console's database form takes them: "0" for ever, else
// hours or minutes.
function formDuration(seconds) {
  if (!seconds) return "0";
  return seconds % 3600 === 0 ? (seconds / 3600) + "h" : (seconds / 60) + "m";
}

// A duration text of the cluster's answers ("168h0m0s", "604800000000000ns")
// as nanoseconds; null when it is none.
function durationNs(text) {
  const units = {ns: 1, us: 1e3, "µs": 1e3, ms: 1e6, s: 1e9, m: 60e9, h: 3600e9, d: 86400e9, w: 604800e9};
  let total = 0;
  let rest = String(text).trim();
  if (!rest) return null;
  while (rest) {
    const m = /^([0-9]+(?:\.[0-9]+)?)(ns|us|µs|ms|s|m|h|d|w)/.exec(rest);
    if (!m) return null;
    total += Number(m[1]) * units[m[2]];
    rest = rest.slice(m[0].length);
  }
  return total;
}

// ---- Reading a database --------------------------------------------------------

// The database manager's view of cluster `cid` around database `db`.
async function databaseView(cid, db) {
  return metaApi("GET", "/api/int/v1/" + enc(cid) + "/databases/" + enc(db));
}

// The rows of the first series of a statement's result as objects by
// column.
function rowsOf(result) {
  const s = (result && result.series && result.series[0]) || null;
  if (!s) return [];
  const cols = s.columns || [];
  return (s.values || []).map((v) => Object.fromEntries(cols.map((c, i) => [c, v[i]])));
}

// What a cluster user who may not read the whole view still reads of it,
// through queries a data node answers to any user: the databases, the
// retention policies of `db` and its continuous queries. The figures,
// which come from the monitoring database, stay out.
async function readableView(cid, db) {
  const names = await databaseNames(cid);
  const view = {databases: names.map((n) => ({Name: n, DefaultRetentionPolicy: "", RetentionPolicies: []})),
    queries: [], users: null, databaseStats: null, replicationFactors: []};
  const entry = view.databases.find((d) => d.Name === db);
  const [rps, cqs, cluster] = await Promise.all([
    entry ? query(cid, "SHOW RETENTION POLICIES ON " + quoteIdent(db)).then(firstFailure).catch(() => null) : null,
    entry ? query(cid, "SHOW CONTINUOUS QUERIES").then(firstFailure).catch(() => null) : null,
    api("GET", "/api/int/v1/clusters/" + enc(cid)).catch(() => null),
  ]);
  if (entry && rps) {
    entry.RetentionPolicies = rowsOf(rps[0]).map((r) => ({
      Name: String(r.name), Duration: durationNs(r.duration), ShardGroupDuration: durationNs(r.shardGroupDuration),
      ReplicaN: r.replicaN, ShardGroups: null,
    }));
    const def = rowsOf(rps[0]).find((r) => r.default === true);
    if (def) entry.DefaultRetentionPolicy = String(def.name);
  }
  if (cqs) {
    const s = ((cqs[0] && cqs[0].series) || []).find((x) => x.name === db);
    view.queries = ((s && s.values) || []).map((v) => ({Name: String(v[0]), Query: String(v[1])}));
  }
  const nodes = ((cluster && cluster.data) || []).length;
  for (let i = 1; i <= nodes; i++) view.replicationFactors.push(i);
  return view;
}

// The view of `db`, or, when the cluster refuses part of it for want of a
// permission, what may be read of it: {view, refused}.
async function viewOrReadable(cid, db) {
  try {
    return {view: await databaseView(cid, db), refused: null};
  } catch (e) {
    if (!e.refused) throw e;
    return {view: await readableView(cid, db), refused: e};
  }
}

// The cluster users that hold a permission on database `db` (or on every
// database), on their own or through their roles, as the meta nodes list
// them: [{name, own: [codes], roles: [names]}], by name; null when the
// meta nodes cannot be read.
async function usersOn(cid, db) {
  const [u, r] = await Promise.all([
    api("GET", metaPath(cid, "user")).catch(() => null),
    api("GET", metaPath(cid, "role")).catch(() => null),
  ]);
  if (!u || !r) return null;
  const codesOn = (perms) => {
    const out = new Set();
    for (const [res, codes] of Object.entries(perms || {})) {
      if (res !== "" && res !== db) continue;
      for (const c of codes || []) if (permissionNames.has(c)) out.add(c);
    }
    return [...out];
  };
  const byName = new Map();
  const entry = (name) => {
    if (!byName.has(name)) byName.set(name, {name, own: [], roles: []});
    return byName.get(name);
  };
  for (const user of u.users || []) {
    const own = codesOn(user.permissions);
    if (own.length) entry(user.name).own = own;
  }
  for (const role of r.roles || []) {
    if (!codesOn(role.permissions).length) continue;
    for (const name of role.users || []) entry(name).roles.push(role.name);
  }
  return [...byName.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

function usersCard(cid, db, users, fallback) {
  let body;
  if (users) {
    body = table("Cluster users and their permissions on " + db, ["User", "Own permissions", "Through roles"], users.map((u) => [
      link("/clusters/" + enc(cid) + "/accounts/" + enc(u.name), u.name),
      u.own.map(permissionName).join(", ") || h("span", {class: "muted"}, "none"),
      u.roles.join(", ") || h("span", {class: "muted"}, "none"),
    ]), "No cluster user holds a permission on " + db + ".");
  } else if (fallback) {
    body = table("Cluster users and their roles on " + db, ["User", "Roles"], fallback.map((u) => [
      link("/clusters/" + enc(cid) + "/accounts/" + enc(u.name), u.name), u.roles || ""]), "No role holds a permission on " + db + ".");
  } else {
    body = h("p", {class: "muted"}, "The cluster's users could not be read.");
  }
  return h("div", {class: "card"}, h("h2", {}, "Cluster users"), body);
}

// The names of `db`'s retention policies as the cluster has them now;
// null when they cannot be read.
async function policyNames(cid, db) {
  try {
    return rowsOf(firstFailure(await query(cid, "SHOW RETENTION POLICIES ON " + quoteIdent(db)))[0]).map((r) => String(r.name));
  } catch (e) {
    return null;
  }
}

// Reads the database view until `holds(view)`: the console's copy of the
// cluster's meta data follows a change a moment later. Gives up after a few
// seconds (the screen then shows what the console knows).
async function viewAfterChange(cid, db, holds) {
  for (let i = 0; i < 20; i++) {
    const v = await databaseView(cid, db).catch(() => null);
    if (v && holds(v)) return;
    await new Promise((r) => setTimeout(r, 250));
  }
}

const databaseOf = (view, name) => ((view && view.databases) || []).find((d) => d.Name === name);
const policyOf = (view, db, name) => ((databaseOf(view, db) || {}).RetentionPolicies || []).find((rp) => rp.Name === name);

// ---- Screens -----------------------------------------------------------------

function createDatabaseForm(cid, factors, known, slot) {
  return onSubmit(h("form", {id: "create-database"},
    h("div", {class: "row"},
      field("Database name", {name: "name", required: true, autocomplete: "off"}),
      field("Retention policy", {name: "retention-policy", required: true, value: "autogen"}),
      field("Duration", {name: "duration", required: true, value: "INF"}, retentionHint),
      field("Replication factor", h("select", {name: "replication-factor"},
        (factors.length ? factors : [1]).map((f) => h("option", {value: f}, String(f)))))),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create database")), slot, async (fd) => {
    const name = String(fd.get("name"));
    const policy = String(fd.get("retention-policy"));
    const keep = retention(fd.get("duration"));
    const form = new URLSearchParams(fd);
    form.set("duration", formDuration(keep.seconds));
    form.set("cluster_id", String(cid));
    // Whether it is there already, as the cluster has it now: the console
    // answers an existing database as it answers a new one.
    let before = known;
    try { before = await databaseNames(cid); } catch (e) { /* the screen's list stands in */ }
    let created;
    try {
      created = await api("POST", "/api/int/v1/databases", form);
    } catch (e) {
      throw clusterError(e, "meta nodes");
    }
    const shown = (created && created.Name) || name;
    if (before.includes(name)) {
      noticeNext("The database " + name + " already exists: nothing was created.", "warn");
    } else {
      await viewAfterChange(cid, shown, (v) => Boolean(databaseOf(v, shown)));
      noticeNext("Database " + shown + " created with the retention policy " + policy + ".");
    }
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(shown));
  });
}

// The note that the cluster has no database `name` (`count`: how many it
// has, listed beside the note).
function noSuchDatabase(name, count) {
  return h("div", {class: "alert alert-warn", role: "status", id: "no-such-database"},
    "There is no database " + name + " on this cluster: it may have been dropped. " +
    (count ? "Choose one of its databases." : "The cluster has no database yet."));
}

// What a refusal of part of the database view means for the screen.
function refusedNote(refused, user) {
  const need = refused.permission ? permissionName(refused.permission) + (refused.resource ? " on " + refused.resource : "") : "";
  return h("div", {class: "alert alert-warn", role: "status"},
    h("p", {}, "Part of this screen needs a permission " + (user ? "your cluster user " + user : "you") + " lacks" +
      (need ? ": " + need : "") + ". The rest is shown as far as " + (user || "it") + " may read it."),
    h("p", {class: "detail"}, refused.message));
}

clusterRoute("/clusters/:cluster/databases/manager/:db", "databases", async (p, f) => {
  const cid = p.cluster;
  const {view, refused} = await viewOrReadable(cid, p.db);
  const dbs = (view && view.databases) || [];
  const db = dbs.find((d) => d.Name === p.db);
  // noDatabase names none: the first one is shown. A name the cluster does
  // not have is said so, with the list of those it has.
  if (!db && dbs.length && p.db === noDatabase) {
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(dbs[0].Name), true);
    return h("p", {class: "loading"}, "Loading…");
  }
  if (db) rememberDatabase(cid, p.db);
  const [creating, dropping, users] = await Promise.all([
    may(cid, "CreateDatabase"), may(cid, "DropDatabase", p.db), db ? usersOn(cid, p.db) : null]);
  const stats = (view && view.databaseStats) || null;
  // Each form and button answers beside itself.
  const createSlot = messageSlot();
  const dropSlot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const drop = h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm("Drop the database " + p.db + " with all its data?")) return;
    clearNotices(dropSlot);
    try {
      firstFailure(await query(cid, "DROP DATABASE " + quoteIdent(p.db), "", "POST"));
      await viewAfterChange(cid, noDatabase, (v) => !databaseOf(v, p.db));
      noticeNext("Database " + p.db + " dropped.");
      go("/clusters/" + enc(cid) + "/databases/manager/" + noDatabase, true);
    } catch (e) { dropSlot.error(e); }
  }}, "Drop database");
  const title = db ? "Database " + p.db : "Databases";
  const clusterUser = linkedClusterUser(f.user, cid);
  return [
    screenHeader(title),
    refused ? refusedNote(refused, clusterUser) : null,
    !db && p.db !== noDatabase ? noSuchDatabase(p.db, dbs.length) : null,
    h("nav", {class: "chips", "aria-label": "Databases"}, dbs.map((d) =>
      h("a", {class: "chip", href: "/clusters/" + enc(cid) + "/databases/manager/" + enc(d.Name), "data-nav": "",
        "aria-current": d.Name === p.db ? "page" : false}, d.Name))),
    db ? [
      stats ? h("div", {class: "cards"},
        stat("Measurements", stats.numMeasurements || 0),
        stat("Series", stats.numSeries || 0),
        stat("Disk use", stats.diskBytes || "0"))
        : h("div", {class: "card"}, h("h2", {}, "Figures"),
          h("p", {}, "Measurements, series and disk use are read from the cluster's monitoring database _internal, which " +
            (clusterUser ? "your cluster user " + clusterUser : "you") + " may not read.")),
      h("div", {class: "card"},
        h("h2", {}, "Retention policies"),
        table("Retention policies of " + p.db, ["Name", "Duration", "Replication", "Shard group duration", "Default"], rps.map((rp) => [
          rp.Name, fmtDuration(rp.Duration), String(rp.ReplicaN), fmtDuration(rp.ShardGroupDuration),
          rp.Name === db.DefaultRetentionPolicy ? badge("default", "ok") : "",
        ]), "This database has no retention policy."),
        h("p", {}, link("/clusters/" + enc(cid) + "/databases/retentionpolicies/" + enc(p.db), "Manage retention policies"))),
      h("div", {class: "card"},
        h("h2", {}, "Continuous queries"),
        table("Continuous queries", ["Name", "Query"], ((view && view.queries) || []).map((q) => [q.Name, h("code", {}, q.Query)]),
          "No continuous query.")),
      usersCard(cid, p.db, users, view && view.users),
    ] : dbs.length || p.db !== noDatabase ? null : h("p", {class: "muted"}, "The cluster has no database yet."),
    h("div", {class: "card"},
      h("h2", {}, "Create a database"),
      guarded(createDatabaseForm(cid, (view && view.replicationFactors) || [], dbs.map((d) => d.Name), createSlot), creating),
      createSlot),
    db ? h("div", {class: "card card-danger"},
      h("h2", {}, "Drop this database"),
      h("p", {}, "Drops " + p.db + " with all its retention policies and data on every data node."),
      guarded(drop, dropping),
      dropSlot) : null,
  ];
});

clusterRoute("/clusters/:cluster/databases/retentionpolicies/:db", "databases", async (p, f) => {
  const cid = p.cluster;
  const {view, refused} = await viewOrReadable(cid, p.db);
  const db = ((view && view.databases) || []).find((d) => d.Name === p.db);
  if (!db) {
    return [screenHeader("Retention policies"), noSuchDatabase(p.db, ((view && view.databases) || []).length),
      h("p", {}, link("/clusters/" + enc(cid) + "/databases/manager/" + noDatabase, "The cluster's databases"))];
  }
  const factors = ((view && view.replicationFactors) || []).length ? view.replicationFactors : [1];
  const [creating, dropping] = await Promise.all([may(cid, "CreateDatabase", p.db), may(cid, "DropDatabase", p.db)]);
  // The policies' table and the creation form each answer beside
  // themselves.
  const dropSlot = messageSlot();
  const createSlot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const dropRP = (name) => async () => {
    // The console makes no existing policy the default: only a new one
    // created as the default becomes it.
    const warning = db && name === db.DefaultRetentionPolicy
      ? " " + name + " is the default retention policy of " + p.db + ": once it is dropped, " + p.db +
        " has no default retention policy, which writes and queries that name no policy use. The console cannot make " +
        "another existing policy the default; only a new policy created here as \"Default policy of " + p.db + "\" becomes it."
      : "";
    if (!confirm("Drop the retention policy " + name + " and its data?" + warning)) return;
    clearNotices(dropSlot);
    try {
      firstFailure(await query(cid, "DROP RETENTION POLICY " + quoteIdent(name) + " ON " + quoteIdent(p.db), "", "POST"));
      await viewAfterChange(cid, p.db, (v) => !policyOf(v, p.db, name));
      noticeNext("Retention policy " + name + " dropped.");
      render();
    } catch (e) { dropSlot.error(e); }
  };
  const form = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("Name", {name: "name", required: true, autocomplete: "off"}),
      field("Duration", {name: "duration", required: true, value: "INF"}, retentionHint),
      field("Replication", h("select", {name: "replication"}, factors.map((n) => h("option", {value: n}, String(n)))))),
    checkField("Default policy of " + p.db, {name: "default"}),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create retention policy")), createSlot, async (fd) => {
    const name = String(fd.get("name"));
    // The statement goes to a data node, which would create any name: the
    // console's rule of names is checked here, as the database form's
    // policy name is by the console.
    const bad = nameProblem(name);
    if (bad) throw fieldError("name", bad);
    const keep = retention(fd.get("duration"));
    const before = (await policyNames(cid, p.db)) || rps.map((rp) => rp.Name);
    let q = "CREATE RETENTION POLICY " + quoteIdent(name) + " ON " + quoteIdent(p.db) +
      " DURATION " + keep.text + " REPLICATION " + Number(fd.get("replication"));
    if (fd.get("default")) q += " DEFAULT";
    firstFailure(await query(cid, q, "", "POST"));
    if (before.includes(name)) {
      noticeNext("The retention policy " + name + " already exists on " + p.db + ": nothing was created.", "warn");
    } else {
      await viewAfterChange(cid, p.db, (v) => Boolean(policyOf(v, p.db, name)));
      noticeNext("Retention policy " + name + " created on " + p.db + ".");
    }
    render();
  });
  return [
    screenHeader("Retention policies of " + p.db),
    h("p", {}, link("/clusters/" + enc(cid) + "/databases/manager/" + enc(p.db), "Back to the database")),
    refused ? refusedNote(refused, linkedClusterUser(f.user, cid)) : null,
    h("div", {class: "card"},
      table("Retention policies of " + p.db, ["Name", "Duration", "Replication", "Shard groups", "Action"], rps.map((rp) => [
        rp.Name + (db && rp.Name === db.DefaultRetentionPolicy ? " (default)" : ""), fmtDuration(rp.Duration), String(rp.ReplicaN),
        rp.ShardGroups ? String(rp.ShardGroups.length) : h("span", {class: "muted"}, "not known"),
        guarded(h("button", {type: "button", class: "btn btn-small btn-danger", "aria-label": "Drop " + rp.Name, onclick: dropRP(rp.Name)}, "Drop"), dropping),
      ]), "This database has no retention policy."),
      dropSlot),
    h("div", {class: "card"}, h("h2", {}, "New retention policy"), guarded(form, creating), createSlot),
  ];
});
