// The cluster overview (nodes, shards, copies waiting, the cluster's name)
// and the tasks screen (rebalance and the job list).

function stat(label, value) {
  return h("div", {class: "stat"}, h("p", {class: "label"}, label), h("div", {class: "value"}, String(value)));
}

// What the job list holds: the console's queue lists the jobs still
// waiting, and a job leaves it when it starts.
const jobsListed = "The shard copies and removals still waiting to start. The console runs them one at a time, and each leaves this list when it starts.";

function jobsTable(jobs) {
  return table("Shard copies and removals waiting to start", ["Shard", "From", "To", "Status"], jobs.map((j) => [
    String(j.id), j.source || "", j.dest || "",
    badge(j.status || "Unknown", j.status === "Finished" ? "ok" : j.status === "Failed" ? "bad" : j.status === "Running" ? "warn" : ""),
  ]), "No shard copy or removal is waiting to start.");
}

// Shows the job list of cluster `cid` (its own copies only: shard IDs and
// node addresses may repeat on another cluster) in `box` and asks for it
// again every few seconds while the screen is shown and a job is still
// planned or running. Calling it again for the same box asks at once (one
// loop per box). `expectJobs`: jobs were just requested; the console queues
// them in the background, so an empty list is asked for again for a while.
// After each list read, `box.onList` (when set) gets the jobs read and
// whether the list will be asked for again.
function pollJobs(box, cid, expectJobs) {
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
    let read = false;
    try {
      jobs = (await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/jobs")) || [];
      clear(box).appendChild(jobsTable(jobs));
      read = true;
    } catch (e) {
      clear(box).appendChild(errorBox(e));
    }
    busy = false;
    if (stopped) return;
    if (again) { again = false; tick(); return; }
    if (jobs.length) box.expect = 0;
    let more = true;
    if (jobs.some((j) => j.status === "Planned" || j.status === "Running")) {
      timer = setTimeout(tick, 2000);
    } else if (box.expect > 0) {
      box.expect -= 1;
      timer = setTimeout(tick, 1000);
    } else {
      more = false;
    }
    if (read && box.onList) box.onList(jobs, more);
  };
  box.kick = tick;
  tick();
}

// What the Tasks screen says of a rebalance that planned `planned` copies
// once the job list shows them: `waiting` of the cluster's copies wait in
// it. The copies run in the order they were queued and the new ones come
// last, so those of them still listed are the last `waiting`; the others
// have started (and left the list).
function rebalanceProgress(planned, waiting) {
  const still = Math.min(waiting, planned);
  const started = planned - still;
  const head = plural(planned, "shard copy", "shard copies") + " planned: ";
  const order = " They run one after another; each leaves the job list below when it starts.";
  if (still === 0) return head + (planned === 1 ? "it has started, and none is waiting to start." :
    "all " + planned + " have started, and none is waiting to start.");
  if (started === 0) return head + "none has started yet; " + (still === 1 ? "it is" : "all " + still + " are") +
    " waiting to start." + order;
  return head + started + (started === 1 ? " has" : " have") + " started and " + still +
    (still === 1 ? " is" : " are") + " still waiting to start." + order;
}

// The entry of cluster `cid` in the frame's cluster switcher, which shows
// its name once the cluster list has come.
function switcherOption(cid) {
  return [...document.querySelectorAll("#cluster-switch option")].find((o) => o.value === String(cid));
}

// The name the console shows for cluster `cid`, and a form that changes
// it. Administrators and the users linked to the cluster may rename it, as
// the console allows; for anyone else there is no form. The name now held
// fills the field when the cluster list comes, unless something was typed
// already.
function renameCard(cid, user) {
  if (!user || !(user.admin || linkedClusterUser(user, cid))) return null;
  const slot = messageSlot();
  const input = h("input", {type: "text", name: "display_name", required: true, autocomplete: "off"});
  let typed = false;
  input.addEventListener("input", () => { typed = true; });
  clusters().then((list) => {
    const c = list.find((x) => String(x.cluster_id) === String(cid));
    if (!c || typed) return;
    input.value = c.display_name || "";
    input.placeholder = clusterName(c);
  }, () => { /* the field starts empty */ });
  const form = onSubmit(h("form", {class: "row", id: "rename-cluster"},
    field("Cluster name", input, "How the console shows cluster " + cid + " to everyone."),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn"}, "Rename cluster"))), slot, async (fd) => {
    const name = String(fd.get("display_name") || "").trim();
    if (!name) throw fieldError("display_name", "can not be blank");
    const row = await api("PUT", "/api/int/v1/clusters/" + enc(cid), {display_name: name});
    const shown = (row && row.display_name) || name;
    input.value = shown;
    typed = true;
    // The cluster switcher of the frame shows the new name at once.
    const option = switcherOption(cid);
    if (option) option.textContent = shown;
    slot.ok("Cluster renamed to " + shown + ".");
  });
  return h("div", {class: "card"}, h("h2", {}, "Cluster name"), form, slot);
}

// Removing cluster `cid` from the console, after a confirmation: its rows
// and the links of console users to it go, the cluster itself is left as
// it is. Offered to administrators only, as the console lets only them
// remove it; a user linked to the cluster is told so. The console then
// shows the start page.
function removeCard(cid, user) {
  if (!user || !(user.admin || linkedClusterUser(user, cid))) return null;
  if (!user.admin) {
    return h("div", {class: "card"}, h("h2", {}, "Remove this cluster"),
      h("p", {}, "Only an administrator of the console can remove this cluster: removing it takes every console user's link to it."));
  }
  const form = h("form", {method: "post", action: "/clusters/" + enc(cid), onsubmit: (ev) => {
    const option = switcherOption(cid);
    const name = option ? option.textContent : "Cluster " + cid;
    if (!confirm("Remove the cluster " + name + " (ID " + cid + ") from the console? The links of console users to it go too; " +
      "the cluster and its data stay as they are.")) ev.preventDefault();
  }},
    h("input", {type: "hidden", name: "_method", value: "DELETE"}),
    h("button", {type: "submit", class: "btn btn-danger"}, "Remove cluster"));
  return h("div", {class: "card card-danger"}, h("h2", {}, "Remove this cluster"),
    h("p", {}, "For a cluster that is gone for good. Its nodes may register it again; an administrator then links its users anew."),
    form);
}

clusterRoute("/clusters/:cluster/overview", "overview", async (p, f) => {
  const cid = p.cluster;
  const base = "/api/int/v1/clusters/" + enc(cid);
  let cluster, shards;
  try {
    [cluster, shards] = await Promise.all([metaApi("GET", base), metaApi("GET", base + "/show-shards")]);
  } catch (e) {
    // A cluster that does not answer may still be renamed, or removed.
    e.along = [renameCard(cid, f.user), removeCard(cid, f.user)];
    throw e;
  }
  const data = (cluster && cluster.data) || [];
  const metas = (cluster && cluster.meta) || [];
  const shardList = shards || [];
  const databases = new Set(shardList.map((s) => s.database));
  const under = shardList.filter((s) => (s.owners || []).length < (s["replica-n"] || 1));
  const jobs = h("div", {});
  pollJobs(jobs, cid);
  const welcome = p.query.get("welcome") === "true"
    ? okBox("Welcome! The console is set up. Invite your team from Console users, or run a query in the Data explorer.")
    : null;
  return [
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
      h("p", {class: "muted"}, plural(databases.size, "database") + (databases.size === 1 ? " holds" : " hold") + " shards."),
      table("Shards of the cluster", ["ID", "Database", "Retention policy", "Copies", "Owners", "Ends"], shardList.map((s) => {
        const owners = s.owners || [];
        const want = s["replica-n"] || 1;
        return [String(s.id), s.database, s["retention-policy"],
          badge(owners.length + " of " + want, owners.length < want ? "bad" : "ok"),
          owners.map((o) => o.tcpAddr || ("node " + o.id)).join(", "), fmtTime(s["end-time"])];
      }), "The cluster holds no shards yet.", "shards")),
    h("div", {class: "card"},
      h("h2", {}, "Copies waiting to start"),
      h("p", {class: "muted"}, jobsListed),
      jobs),
    renameCard(cid, f.user),
  ];
});

clusterRoute("/clusters/:cluster/tasks", "tasks", async (p) => {
  const cid = p.cluster;
  const slot = messageSlot();
  const jobs = h("div", {});
  // The button is usable when the meta nodes grant the linked cluster user
  // "Rebalance"; the console checks again when it is pressed.
  const verdict = await may(cid, "Rebalance");
  const button = h("button", {type: "button", class: "btn btn-primary", id: "rebalance"}, "Rebalance the cluster");
  button.addEventListener("click", async () => {
    if (!confirm("Rebalance the cluster? Missing shard copies are made again and shards move between data nodes; this takes a while and loads the nodes.")) return;
    button.disabled = true;
    clearNotices(slot);
    try {
      // Asked as JSON, the console answers its failures as JSON with their
      // text.
      const {res, text} = await consoleFetch("/clusters/" + enc(cid) + "/rebalance", {method: "POST",
        headers: {Accept: "application/json", "Content-Type": "application/json"}});
      if (res.status === 401) throw new Error(linkedClusterUser(await me(), cid)
        ? "The cluster refused: your cluster user " + linkedClusterUser(await me(), cid) + " may not rebalance this cluster."
        : "You are not linked to a user of this cluster, so you may not rebalance it.");
      if (!res.ok) {
        let body = text;
        try { body = JSON.parse(text); } catch (e) { /* a text answer */ }
        throw clusterError(errorOf(res.status, body, res.statusText), "meta nodes");
      }
      const planned = Number(res.headers.get("Rebalance-Jobs"));
      // Copies an earlier rebalance planned that have still to run: the plan
      // counts on them, so nothing more to move is not "nothing to move".
      const queued = Number(res.headers.get("Rebalance-Queued")) || 0;
      jobs.onList = null;
      if (planned === 0 && queued > 0) {
        slot.ok("Nothing more to plan: " + plural(queued, "shard copy", "shard copies") + " of an earlier rebalance " +
          (queued === 1 ? "is" : "are") + " still queued. The job list below shows those still waiting; each leaves it when it starts.");
        pollJobs(jobs, cid, true);
      } else if (planned === 0) {
        slot.ok("Nothing to move: every shard has all its copies and the data nodes hold their share.");
      } else if (planned > 0) {
        // The copies join the job list a moment after this answer, behind
        // those queued before: they are counted once the list holds more
        // than those did, or once the list is no longer asked for.
        slot.ok(plural(planned, "shard copy", "shard copies") + " planned: they run one after another, " +
          (queued > 0 ? "after the " + plural(queued, "copy", "copies") + " queued before, " : "") +
          "and each leaves the job list below when it starts.");
        let joined = false;
        jobs.onList = (list, more) => {
          if (list.length > queued || !more) joined = true;
          if (joined) slot.ok(rebalanceProgress(planned, list.length));
        };
        pollJobs(jobs, cid, true);
      } else {
        slot.ok("Rebalance planned: the copies run one after another, and each leaves the job list below when it starts.");
        pollJobs(jobs, cid, true);
      }
    } catch (e) {
      slot.error(e);
    } finally {
      button.disabled = false;
    }
  });
  pollJobs(jobs, cid);
  return [
    screenHeader("Tasks"),
    verdict.unknown ? h("div", {class: "alert alert-warn", role: "status"}, verdict.unknown) : null,
    h("div", {class: "card"},
      h("h2", {}, "Rebalance"),
      h("p", {}, "Restores every shard's copies and then spreads the shards evenly over the data nodes."),
      guarded(button, verdict),
      slot),
    h("div", {class: "card"}, h("h2", {}, "Jobs"),
      h("p", {class: "muted"}, jobsListed),
      jobs),
  ];
});
