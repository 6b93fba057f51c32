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
      field("Duration", {name: "duration", required: true, value: "0"}, "For example 168h; 0 keeps the data for ever."),
      field("Replication factor", h("select", {name: "replication-factor"},
        (factors.length ? factors : [1]).map((f) => h("option", {value: f}, String(f)))))),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create database")), slot, async (fd) => {
    const created = await api("POST", "/api/int/v1/databases", new URLSearchParams(fd));
    const name = (created && created.Name) || String(fd.get("name"));
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(name));
  });
}

route("/clusters/:cluster/databases/manager/:db", async (p) => {
  const cid = p.cluster;
  const view = await api("GET", "/api/int/v1/" + enc(cid) + "/databases/" + enc(p.db));
  const dbs = (view && view.databases) || [];
  const db = dbs.find((d) => d.Name === p.db);
  if (!db && dbs.length) {
    go("/clusters/" + enc(cid) + "/databases/manager/" + enc(dbs[0].Name), true);
    return h("p", {class: "loading"}, "Loading…");
  }
  rememberDatabase(cid, p.db);
  const stats = (view && view.databaseStats) || {};
  const slot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const drop = h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm("Drop the database " + p.db + " with all its data?")) return;
    try {
      await query(cid, "DROP DATABASE " + quoteIdent(p.db), "", "POST");
      go("/clusters/" + enc(cid) + "/databases/manager/_", true);
    } catch (e) { slot.error(e); }
  }}, "Drop database");
  return framed(cid, "databases", [
    screenHeader("Database " + p.db, drop),
    h("nav", {class: "chips", "aria-label": "Databases"}, dbs.map((d) =>
      h("a", {class: "chip", href: "/clusters/" + enc(cid) + "/databases/manager/" + enc(d.Name), "data-nav": "",
        "aria-current": d.Name === p.db ? "page" : false}, d.Name))),
    h("p", {}),
    slot,
    h("div", {class: "cards"},
      stat("Measurements", stats.numMeasurements || 0),
      stat("Series", stats.numSeries || 0),
      stat("Disk use", stats.diskBytes || "0")),
    h("div", {class: "card"},
      h("h2", {}, "Retention policies"),
      table("Retention policies of " + p.db, ["Name", "Duration", "Replication", "Shard group duration", ""], rps.map((rp) => [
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
    h("div", {class: "card"},
      h("h2", {}, "Create a database"),
      createDatabaseForm(cid, (view && view.replicationFactors) || [], slot)),
  ]);
});

route("/clusters/:cluster/databases/retentionpolicies/:db", async (p) => {
  const cid = p.cluster;
  const view = await api("GET", "/api/int/v1/" + enc(cid) + "/databases/" + enc(p.db));
  const db = ((view && view.databases) || []).find((d) => d.Name === p.db);
  const factors = (view && view.replicationFactors) || [1];
  const slot = messageSlot();
  const rps = (db && db.RetentionPolicies) || [];
  const dropRP = (name) => async () => {
    if (!confirm("Drop the retention policy " + name + " and its data?")) return;
    try {
      await query(cid, "DROP RETENTION POLICY " + quoteIdent(name) + " ON " + quoteIdent(p.db), "", "POST");
      render();
    } catch (e) { slot.error(e); }
  };
  const form = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("Name", {name: "name", required: true, autocomplete: "off"}),
      field("Duration", {name: "duration", required: true, value: "INF"}, "For example 7d or INF."),
      field("Replication", h("select", {name: "replication"}, factors.map((f) => h("option", {value: f}, String(f))))),
      h("div", {class: "field"}, h("label", {}, h("input", {type: "checkbox", name: "default"}), " Default policy"))),
    h("button", {type: "submit", class: "btn btn-primary"}, "Create retention policy")), slot, async (fd) => {
    const duration = String(fd.get("duration")).trim();
    if (!durationText.test(duration)) throw new Error("The duration " + duration + " is not valid (for example 7d or INF).");
    let q = "CREATE RETENTION POLICY " + quoteIdent(fd.get("name")) + " ON " + quoteIdent(p.db) +
      " DURATION " + duration + " REPLICATION " + Number(fd.get("replication"));
    if (fd.get("default")) q += " DEFAULT";
    const results = await query(cid, q, "", "POST");
    const failed = results.find((r) => r.error);
    if (failed) throw new Error(failed.error);
    slot.ok("Retention policy created.");
    render();
  });
  return framed(cid, "databases", [
    screenHeader("Retention policies of " + p.db),
    h("p", {}, link("/clusters/" + enc(cid) + "/databases/manager/" + enc(p.db), "Back to the database")),
    slot,
    h("div", {class: "card"},
      table("Retention policies of " + p.db, ["Name", "Duration", "Replication", "Shard groups", ""], rps.map((rp) => [
        rp.Name + (db && rp.Name === db.DefaultRetentionPolicy ? " (default)" : ""), fmtDuration(rp.Duration), String(rp.ReplicaN),
        String((rp.ShardGroups || []).length),
        h("button", {type: "button", class: "btn btn-small btn-danger", onclick: dropRP(rp.Name)}, "Drop"),
      ]), "This database has no retention policy.")),
    h("div", {class: "card"}, h("h2", {}, "New retention policy"), form),
  ]);
});
