// The cluster overview (nodes, shards, copies under way) and the tasks
// screen (rebalance and the job list).

function stat(label, value) {
  return h("div", {class: "stat"}, h("p", {class: "label"}, label), h("div", {class: "value"}, String(value)));
}

function jobsTable(jobs) {
  return table("Shard copies and removals", ["Shard", "From", "To", "Status"], jobs.map((j) => [
    String(j.id), j.source || "", j.dest || "",
    badge(j.status || "Unknown", j.status === "Finished" ? "ok" : j.status === "Failed" ? "bad" : j.status === "Running" ? "warn" : ""),
  ]), "No shard copies are queued.");
}

// Shows the job list in `box` and asks for it again every few seconds while
// the screen is shown and a job is still planned or running. Calling it
// again for the same box asks at once (one loop per box). `expectJobs`: jobs
// were just requested; the console queues them in the background, so an
// empty list is asked for again for a while.
function pollJobs(box, expectJobs) {
  if (expectJobs) box.expect = 30;
  if (box.kick) { box.kick(); return; }
  let stopped = false;
  let busy = false;
  let again = false;
  let timer = null;
  onLeave(() => { stopped = true; clearTimeout(timer); });
  const tick = async () => {
    if (busy) { again = true; return; }
    busy = true;
    clearTimeout(timer);
    let jobs = [];
    try {
      jobs = (await api("GET", "/api/v1/jobs")) || [];
      clear(box).appendChild(jobsTable(jobs));
    } catch (e) {
      clear(box).appendChild(errorBox(e));
    }
    busy = false;
    if (stopped) return;
    if (again) { again = false; tick(); return; }
    if (jobs.length) box.expect = 0;
    if (jobs.some((j) => j.status === "Planned" || j.status === "Running")) {
      timer = setTimeout(tick, 2000);
    } else if (box.expect > 0) {
      box.expect -= 1;
      timer = setTimeout(tick, 1000);
    }
  };
  box.kick = tick;
  tick();
}

route("/clusters/:cluster/overview", async (p) => {
  const cid = p.cluster;
  const base = "/api/int/v1/clusters/" + enc(cid);
  const [cluster, shards] = await Promise.all([api("GET", base), api("GET", base + "/show-shards")]);
  const data = (cluster && cluster.data) || [];
  const metas = (cluster && cluster.meta) || [];
  const shardList = shards || [];
  const databases = new Set(shardList.map((s) => s.database));
  const under = shardList.filter((s) => (s.owners || []).length < (s["replica-n"] || 1));
  const jobs = h("div", {});
  pollJobs(jobs);
  const welcome = p.query.get("welcome") === "true"
    ? okBox("Welcome! The console is set up. Invite your team from Console users, or run a query in the Data explorer.")
    : null;
  return framed(cid, "overview", [
    screenHeader("Cluster overview"),
    welcome,
    h("div", {class: "cards"},
      stat("Data nodes", data.length),
      stat("Meta nodes", metas.length),
      stat("Shards", shardList.length),
      stat("Under-replicated", under.length)),
    h("div", {class: "card"},
      h("h2", {}, "Data nodes"),
      table("Data nodes of the cluster", ["ID", "HTTP address", "TCP address", "Status"], data.map((n) => [
        String(n.id), n.httpAddr || "", n.tcpAddr || "", badge(n.status || "unknown", n.status === "joined" ? "ok" : "warn"),
      ]), "The cluster reports no data node.")),
    h("div", {class: "card"},
      h("h2", {}, "Meta nodes"),
      table("Meta nodes of the cluster", ["Address"], metas.map((n) => [n.addr]), "The cluster reports no meta node.")),
    h("div", {class: "card"},
      h("h2", {}, "Shards"),
      h("p", {class: "muted"}, databases.size + " database(s) hold shards."),
      table("Shards of the cluster", ["ID", "Database", "Retention policy", "Copies", "Owners", "Ends"], shardList.map((s) => {
        const owners = s.owners || [];
        const want = s["replica-n"] || 1;
        return [String(s.id), s.database, s["retention-policy"],
          badge(owners.length + " of " + want, owners.length < want ? "bad" : "ok"),
          owners.map((o) => o.tcpAddr || ("node " + o.id)).join(", "), fmtTime(s["end-time"])];
      }), "The cluster holds no shards yet.")),
    h("div", {class: "card"},
      h("h2", {}, "Copies under way"),
      jobs),
  ]);
});

route("/clusters/:cluster/tasks", async (p) => {
  const cid = p.cluster;
  const user = await me();
  const slot = messageSlot();
  const jobs = h("div", {});
  // The button shows when the meta node grants the linked cluster user
  // "Rebalance"; when that cannot be asked, the console's own check decides.
  let allowed = true;
  const clusterUser = linkedClusterUser(user, cid);
  if (!clusterUser) {
    allowed = false;
  } else {
    try {
      const q = new URLSearchParams({name: clusterUser, password: "ignoredfieldz", permission: "Rebalance", resource: "\"\""});
      await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/meta/authorized?" + q.toString());
    } catch (e) {
      if (e.status === 401 || e.status === 403) allowed = false;
    }
  }
  const button = h("button", {type: "button", class: "btn btn-primary", id: "rebalance"}, "Rebalance the cluster");
  button.addEventListener("click", async () => {
    button.disabled = true;
    slot.show(null);
    try {
      const res = await fetch("/clusters/" + enc(cid) + "/rebalance", {method: "POST", credentials: "same-origin"});
      if (!res.ok) throw errorOf(res.status, await res.text(), res.statusText);
      slot.ok("Rebalance planned: the copies below run one after another.");
      pollJobs(jobs, true);
    } catch (e) {
      slot.error(e);
    } finally {
      button.disabled = false;
    }
  });
  pollJobs(jobs);
  return framed(cid, "tasks", [
    screenHeader("Tasks"),
    h("div", {class: "card"},
      h("h2", {}, "Rebalance"),
      h("p", {}, "Restores every shard's copies and then spreads the shards evenly over the data nodes."),
      allowed ? button : h("p", {class: "muted"}, clusterUser
        ? "Your cluster user " + clusterUser + " may not rebalance this cluster."
        : "You are not linked to a user of this cluster."),
      slot),
    h("div", {class: "card"}, h("h2", {}, "Jobs"), jobs),
  ]);
});
