// The database manager (figures, retention policies, continuous queries,
// users and their roles, database creation) and the retention policies of
// one database.

function quoteIdent(name) {
  return "\"" + String(name).replace(/\\/g, "\\\\").replace(/"/g, "\\\"") + "\"";
}

// Duration texts the query language takes: 1h, 7d, 2w, INF.
const durationText = /^(inf|([0-9]+(ns|u|µ|ms|s|m|h|d|w))+)$/i;

function createDatabaseForm(cid, factors, slot) {
  return onSubmit(h("form", {id: "create-database"},
    h("div", {class: "row"},
      field("Database name", {name: "name", required: true, autocomplete: "off"}),
      field("Retention policy", {name: "retention-policy", required: true, value: "autogen"}),
      field("Duration", {name: "duration", required: true, value: "0"},
        "Hours and minutes, for example 72h or 1h30m; 0 keeps the data for ever."),
      field("Replication factor", h("select", {name: "replication-factor"},
        (factors.length ? factors : [1]).map((f) => h("option", {value: f}, String(f)))))),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create database")), slot, async (fd) => {
    const form = new URLSearchParams(fd);
    form.set("cluster_id", String(cid));
    const created = await api("POST", "/api/int/v1/databases", form);
    const name = (created && created.Name) || String(fd.get("name"));
    await viewAfterChange(cid, name, (v) => Boolean(databaseOf(v, name)));
    noticeNext("Database " + name + " created with the retention policy " + String(fd.get("retention-policy")) + ".");
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(name));
  });
}

// The database manager's view of cluster `cid` around database `db`.
async function databaseView(cid, db) {
  return metaApi("GET", "/api/int/v1/" + enc(cid) + "/databases/" + enc(db));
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

clusterRoute("/clusters/:cluster/databases/manager/:db", "databases", async (p) => {
  const cid = p.cluster;
  const view = await databaseView(cid, p.db);
  const dbs = (view && view.databases) || [];
  const db = dbs.find((d) => d.Name === p.db);
  if (!db && dbs.length) {
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(dbs[0].Name), true);
    return h("p", {class: "loading"}, "Loading…");
  }
  rememberDatabase(cid, p.db);
  const [creating, dropping] = await Promise.all([may(cid, "CreateDatabase"), may(cid, "DropDatabase", p.db)]);
  const stats = (view && view.databaseStats) || {};
  const slot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const drop = h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm("Drop the database " + p.db + " with all its data?")) return;
    try {
      firstFailure(await query(cid, "DROP DATABASE " + quoteIdent(p.db), "", "POST"));
      await viewAfterChange(cid, "_", (v) => !databaseOf(v, p.db));
      noticeNext("Database " + p.db + " dropped.");
      go("/clusters/" + enc(cid) + "/databases/manager/_", true);
    } catch (e) { slot.error(e); }
  }}, "Drop database");
  const title = db ? "Database " + p.db : "Databases";
  return [
    screenHeader(title),
    h("nav", {class: "chips", "aria-label": "Databases"}, dbs.map((d) =>
      h("a", {class: "chip", href: "/clusters/" + enc(cid) + "/databases/manager/" + enc(d.Name), "data-nav": "",
        "aria-current": d.Name === p.db ? "page" : false}, d.Name))),
    slot,
    db ? [
      h("div", {class: "cards"},
        stat("Measurements", stats.numMeasurements || 0),
        stat("Series", stats.numSeries || 0),
        stat("Disk use", stats.diskBytes || "0")),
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
      h("div", {class: "card"},
        h("h2", {}, "Cluster users"),
        table("Cluster users and their roles on " + p.db, ["User", "Roles"], ((view && view.users) || []).map((u) => [
          link("/clusters/" + enc(cid) + "/accounts/" + enc(u.name), u.name), u.roles || ""]), "No cluster user.")),
    ] : h("p", {class: "muted"}, "The cluster has no database yet."),
    h("div", {class: "card"},
      h("h2", {}, "Create a database"),
      guarded(createDatabaseForm(cid, (view && view.replicationFactors) || [], slot), creating)),
    db ? h("div", {class: "card card-danger"},
      h("h2", {}, "Drop this database"),
      h("p", {}, "Drops " + p.db + " with all its retention policies and data on every data node."),
      guarded(drop, dropping)) : null,
  ];
});

clusterRoute("/clusters/:cluster/databases/retentionpolicies/:db", "databases", async (p) => {
  const cid = p.cluster;
  const view = await databaseView(cid, p.db);
  const db = ((view && view.databases) || []).find((d) => d.Name === p.db);
  const factors = (view && view.replicationFactors) || [1];
  const [creating, dropping] = await Promise.all([may(cid, "CreateDatabase", p.db), may(cid, "DropDatabase", p.db)]);
  const slot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const dropRP = (name) => async () => {
    if (!confirm("Drop the retention policy " + name + " and its data?")) return;
    try {
      firstFailure(await query(cid, "DROP RETENTION POLICY " + quoteIdent(name) + " ON " + quoteIdent(p.db), "", "POST"));
      await viewAfterChange(cid, p.db, (v) => !policyOf(v, p.db, name));
      noticeNext("Retention policy " + name + " dropped.");
      render();
    } catch (e) { slot.error(e); }
  };
  const form = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("Name", {name: "name", required: true, autocomplete: "off"}),
      field("Duration", {name: "duration", required: true, value: "INF"},
        "For example 72h, 7d or 4w, at least 1h; INF keeps the data for ever."),
      field("Replication", h("select", {name: "replication"}, factors.map((f) => h("option", {value: f}, String(f)))))),
    checkField("Default policy of " + p.db, {name: "default"}),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create retention policy")), slot, async (fd) => {
    const name = String(fd.get("name")).trim();
    const duration = String(fd.get("duration")).trim();
    if (!durationText.test(duration)) {
      const e = new ApiError(422, "");
      e.details = {duration: ["is not valid: write for example 72h, 7d or INF"]};
      throw e;
    }
    let q = "CREATE RETENTION POLICY " + quoteIdent(name) + " ON " + quoteIdent(p.db) +
      " DURATION " + duration + " REPLICATION " + Number(fd.get("replication"));
    if (fd.get("default")) q += " DEFAULT";
    firstFailure(await query(cid, q, "", "POST"));
    await viewAfterChange(cid, p.db, (v) => Boolean(policyOf(v, p.db, name)));
    noticeNext("Retention policy " + name + " created on " + p.db + ".");
    render();
  });
  return [
    screenHeader("Retention policies of " + p.db),
    h("p", {}, link("/clusters/" + enc(cid) + "/databases/manager/" + enc(p.db), "Back to the database")),
    slot,
    h("div", {class: "card"},
      table("Retention policies of " + p.db, ["Name", "Duration", "Replication", "Shard groups", "Action"], rps.map((rp) => [
        rp.Name + (db && rp.Name === db.DefaultRetentionPolicy ? " (default)" : ""), fmtDuration(rp.Duration), String(rp.ReplicaN),
        String((rp.ShardGroups || []).length),
        guarded(h("button", {type: "button", class: "btn btn-small btn-danger", "aria-label": "Drop " + rp.Name, onclick: dropRP(rp.Name)}, "Drop"), dropping),
      ]), "This database has no retention policy.")),
    h("div", {class: "card"}, h("h2", {}, "New retention policy"), guarded(form, creating)),
  ];
});
