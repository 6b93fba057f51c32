// The frame around the cluster screens: the cluster switcher and the list
// of screens, drawn before the screen itself so that a cluster that does
// not answer still leaves the menu; what the linked cluster user may do;
// and which part of a cluster failed to answer.

// What the frame needs once per page: the signed-in user and the clusters.
let meCache = null;
async function me() {
  if (!meCache) meCache = await api("GET", "/api/int/v1/me");
  return meCache;
}

async function clusters() {
  return (await api("GET", "/api/int/v1/clusters")) || [];
}

function clusterName(c) {
  return c.display_name || c.name || ("Cluster " + c.cluster_id);
}

// The cluster user that the signed-in user acts as on cluster `cid` ("" for
// none).
function linkedClusterUser(user, cid) {
  for (const l of (user && user.cluster_links) || []) {
    if (String(l.cluster_id) === String(cid)) return l.cluster_user;
  }
  return "";
}

const lastDatabaseKey = (cid) => "kq-db-" + cid;
// The database part of a database screen's path that names no database.
const noDatabase = "_";

function rememberDatabase(cid, db) {
  try { localStorage.setItem(lastDatabaseKey(cid), db); } catch (e) { /* storage off */ }
}

function lastDatabase(cid) {
  try { return localStorage.getItem(lastDatabaseKey(cid)) || noDatabase; } catch (e) { return noDatabase; }
}

// ---- Which part of a cluster failed ----------------------------------------

// The console's text for a cluster that refused the signature of its
// requests: the cluster's shared secret is not the console's.
const secretText = /shared secrets differ/i;

// A text of the console's as a sentence.
function sentence(text) {
  const t = String(text || "");
  return t.charAt(0).toUpperCase() + t.slice(1).replace(/\.?$/, ".");
}

// The cluster's answer to a request signed for a cluster user it does not
// have (one deleted on the cluster while console users stay linked to it).
const goneUserText = /^user not found\.?$/i;

// Says that the cluster user the signed-in user acts as on the cluster of
// the screen shown no longer exists there.
function goneUserWords() {
  const m = /^\/clusters\/([^/]+)/.exec(location.pathname);
  const name = m ? linkedClusterUser(meCache, decodeURIComponent(m[1])) : "";
  return (name ? "Your cluster user " + name : "The cluster user you act as") + " no longer exists on this cluster, so the " +
    "cluster refuses what you ask of it. An administrator of this console can link you to another cluster user (Console users).";
}

// Texts that say a cluster refused a request for want of a permission, and
// texts that say it could not be reached.
const refusalText = /lacks the permission|not authori[sz]ed|permission denied|forbidden/i;
const busyText = /hold every place for calls to it|too many requests are waiting for it/i;
const outageText = /could not be reached|no usable answer|did not answer|timed? ?out|deadline|connection refused|unavailable|^The console answered 5\d\d/i;

// A refusal's text in plain words: "user reader lacks the permission
// ReadData on _internal for: SELECT …" gives "The cluster refused: its user
// reader lacks the permission Read (ReadData) on _internal."
function refusalWords(text) {
  const m = /user (.+?) lacks the permission (\w+)(?: on (.+?))?(?: for: [\s\S]*)?$/.exec(text);
  if (!m) return "The cluster refused: " + text.replace(/\.?$/, ".");
  const name = permissionName(m[2]);
  return "The cluster refused: its user " + m[1] + " lacks the permission " + name + (name !== m[2] ? " (" + m[2] + ")" : "") +
    (m[3] ? " on " + m[3] : "") + ".";
}

// An error of a request the console passes on to the cluster, said as what
// happened: the cluster refused it (a permission its user lacks: `refused`
// is set, with the permission and resource when the text names them), the
// cluster's `part` did not answer (`outage` is set; the console's own text
// is kept as the detail), or the cluster answered with an error of its own.
// Other refusals of the request (4xx) keep their text.
function clusterError(e, part) {
  if (!(e instanceof ApiError) || e.status === 0 || e.refused || e.outage || e.secret || e.gone) return e;
  const text = e.message || "";
  if (e.status === 401 && goneUserText.test(text)) {
    const out = new ApiError(e.status, goneUserWords());
    out.gone = true;
    return out;
  }
  // Not a refusal of the user: no request the console signs gets through.
  if (secretText.test(text)) {
    const out = new ApiError(e.status, sentence(text));
    out.secret = true;
    return out;
  }
  // The console's own refusals (no sign-in, no link to the cluster, another
  // site) are not the cluster's.
  const consoles = /^(Unauthorized( Access)?|You are not linked to this cluster|Cross-site request refused)$|^You are not allowed to do this/;
  if (refusalText.test(text) || (e.status === 403 && !consoles.test(text))) {
    const out = new ApiError(e.status, refusalWords(text));
    out.refused = true;
    const m = /lacks the permission (\w+)(?: on (.+?))?(?: for: |$)/.exec(text);
    if (m) { out.permission = m[1]; out.resource = m[2] || ""; }
    return out;
  }
  // A change the cluster will not make, such as one that conflicts with
  // what it holds.
  if (e.status === 409 || /conflict|already exists/i.test(text)) return new ApiError(e.status, "The cluster refused: " + text.replace(/\.?$/, "."));
  if (e.status < 500) return e;
  // The console's earlier calls to the cluster held every place, so this
  // one was never sent: no node of the cluster is to blame.
  if (busyText.test(text)) {
    const out = new ApiError(e.status, sentence(text));
    out.outage = true;
    return out;
  }
  if (e.status === 502 || e.status === 503 || e.status === 504 || !text || outageText.test(text)) {
    const out = new ApiError(e.status, "The cluster's " + part + " did not answer. The cluster may be down or too busy; try again in a moment.");
    out.detail = text;
    out.outage = true;
    return out;
  }
  const out = new ApiError(e.status, "The cluster's " + part + " answered with an error: " + text.replace(/\.?$/, "."));
  return out;
}

// api() for a route whose answer the console reads from the cluster's meta
// nodes.
async function metaApi(method, path, body) {
  try {
    return await api(method, path, body);
  } catch (e) {
    throw clusterError(e, "meta nodes");
  }
}

// ---- Permissions of the linked cluster user --------------------------------

// What each permission lets one do, for the reason shown beside a control
// the cluster user may not use.
const permissionDeeds = {
  CreateDatabase: "create databases or retention policies",
  DropDatabase: "drop databases or retention policies",
  CreateUserAndRole: "manage cluster accounts and roles",
  Rebalance: "rebalance this cluster",
  ManageQuery: "stop queries",
};

let permissionCache = new Map();
function forgetPermissions() { permissionCache = new Map(); }

// Whether the signed-in user's cluster user on `cid` holds `perm` on
// database `db` (every database when empty), as the meta nodes answer it:
// {ok, reason}. When the meta nodes cannot be asked the control stays
// usable (the console and the cluster still decide) and `unknown` says why.
function may(cid, perm, db) {
  const key = cid + "\n" + perm + "\n" + (db || "");
  if (!permissionCache.has(key)) permissionCache.set(key, askPermission(cid, perm, db || ""));
  return permissionCache.get(key);
}

async function askPermission(cid, perm, db) {
  const user = await me();
  const clusterUser = linkedClusterUser(user, cid);
  const deed = permissionDeeds[perm] || ("use " + perm);
  if (!clusterUser) return {ok: false, reason: "You are not linked to a user of this cluster, so you may not " + deed + "."};
  const q = new URLSearchParams({name: clusterUser, password: "ignoredfieldz", permission: perm, resource: db || "\"\""});
  try {
    await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/meta/authorized?" + q.toString());
    return {ok: true, reason: ""};
  } catch (e) {
    if (secretText.test(e.message || "")) {
      return {ok: true, reason: "", unknown: sentence(e.message) + " Until then the console cannot tell whether your cluster user " +
        clusterUser + " may " + deed + "."};
    }
    if (e.status === 401 && goneUserText.test(e.message || "")) {
      return {ok: false, reason: "Your cluster user " + clusterUser + " no longer exists on this cluster, so you may not " + deed + "."};
    }
    if (e.status === 401 || e.status === 403) {
      return {ok: false, reason: "Your cluster user " + clusterUser + " may not " + deed + (db ? " on " + db : "") + "."};
    }
    return {ok: true, reason: "", unknown: "The cluster's meta nodes did not answer, so the console cannot tell whether your cluster user " +
      clusterUser + " may " + deed + ". The cluster may be down."};
  }
}

let reasonSeq = 0;
// Disables `control` (a button, or a form with all its fields) when the
// verdict says no, and answers it with the reason beside it.
function guarded(control, verdict) {
  if (!verdict || verdict.ok) return control;
  const note = h("p", {class: "reason", id: "reason-" + (++reasonSeq)}, verdict.reason);
  if (control.tagName === "FORM") {
    control.querySelectorAll("input, select, textarea, button").forEach((el) => { el.disabled = true; });
    control.insertBefore(note, control.firstChild);
    control.setAttribute("aria-describedby", note.id);
    return control;
  }
  control.disabled = true;
  control.setAttribute("aria-describedby", note.id);
  return h("span", {class: "guarded"}, control, note);
}

// ---- The frame -------------------------------------------------------------

function screenEntries(cid, user) {
  const base = "/clusters/" + enc(cid);
  return [
    ["overview", "Overview", base + "/overview"],
    ["explorer", "Data explorer", base + "/tavisketch/data_explorer"],
    ["queries", "Running queries", base + "/queries"],
    ["databases", "Databases", base + "/databases/manager/" + enc(lastDatabase(cid))],
    ["users", "Console users", base + "/users"],
    ["accounts", "Cluster accounts", base + "/accounts"],
    ["roles", "Roles", base + "/roles"],
    ["tasks", "Tasks", base + "/tasks"],
    ["settings", "Account settings", base + "/account/settings"],
  ].filter(([key]) => key !== "users" || (user && user.admin));
}

// The frame of cluster `cid` with `current` marked; answers {node, body}
// where body is the screen's place. Waits only for the console's record of
// the signed-in user: the cluster list fills the switcher when it comes.
async function frame(cid, current) {
  let user = null;
  try {
    user = await me();
  } catch (e) {
    if (e.status === 401) {
      toSignIn();
      return {node: h("p", {}, "Signing in again…"), body: null};
    }
    throw e;
  }
  const entries = screenEntries(cid, user);
  const here = entries.find(([key]) => key === current);
  const switcher = h("select", {
    id: "cluster-switch",
    onchange: (ev) => location.assign("/clusters/" + enc(ev.target.value) + "/overview"),
  }, h("option", {value: cid, selected: true}, "Cluster " + cid));
  // Asked once per screen: the switcher and the check that the cluster is
  // registered share it.
  const listed = clusters();
  listed.then((list) => {
    if (!list.length) return;
    clear(switcher);
    // An ID that is not registered stays shown as it is, not as the first
    // cluster of the list.
    const here = list.some((c) => String(c.cluster_id) === String(cid));
    append(switcher, [here ? null : h("option", {value: cid, selected: true, disabled: true}, "Cluster " + cid + " (not registered)"),
      list.map((c) => h("option", {value: c.cluster_id, selected: String(c.cluster_id) === String(cid)}, clusterName(c)))]);
  }, () => { /* the switcher keeps this cluster alone */ });
  // At a phone's width the list folds behind a button.
  const menu = h("ul", {id: "screen-list"}, entries.map(([key, text, href]) =>
    h("li", {}, h("a", {href, "data-nav": "", "aria-current": key === current ? "page" : false}, text))),
    h("li", {}, h("a", {href: "/logout"}, "Log out")));
  const toggle = h("button", {type: "button", class: "menu-toggle", "aria-expanded": "false", "aria-controls": "screen-list"},
    "Menu", here ? h("span", {class: "menu-here"}, ": " + here[1]) : null);
  toggle.addEventListener("click", () => {
    const open = toggle.getAttribute("aria-expanded") !== "true";
    toggle.setAttribute("aria-expanded", open ? "true" : "false");
    nav.classList.toggle("open", open);
  });
  const nav = h("nav", {class: "app-nav", "aria-label": "Cluster screens"},
    h("div", {class: "cluster-switch"}, h("label", {for: "cluster-switch"}, "Cluster"), switcher),
    toggle, menu);
  const body = h("section", {class: "screen"});
  return {node: h("div", {class: "app"}, nav, body), body, title: here ? here[1] : "", user, listed};
}

// ---- A cluster that is not registered ---------------------------------------

// Whether cluster `cid` is in the cluster list `listed` (a promise of it):
// false when the list came and lacks it, null when the list did not come.
// For anything but a registered ID the console serves the first registered
// cluster in its place, so a screen of another ID would show that one's
// data.
async function registered(listed, cid) {
  try {
    return (await listed).some((c) => String(c.cluster_id) === String(cid));
  } catch (e) {
    return null;
  }
}

// The note that no cluster `cid` is registered (an administrator sees every
// registered cluster, anyone else those he is linked to), with the way to
// the clusters that are.
async function unregisteredNote(cid, user, listed) {
  let list = [];
  try { list = await listed; } catch (e) { /* none to offer */ }
  return h("div", {class: "alert alert-warn", role: "status", id: "unregistered"},
    h("p", {}, "No cluster with the ID " + cid + " is registered in this console" + (user && user.admin ? "" : " for you") +
      ". It may have been removed, so nothing is shown under this ID."),
    list.length
      ? [h("p", {}, "Go to a registered cluster:"),
        h("ul", {}, list.map((c) => h("li", {}, link("/clusters/" + enc(c.cluster_id) + "/overview", clusterName(c) + " (ID " + c.cluster_id + ")"))))]
      : h("p", {}, h("a", {href: "/"}, "Back to the start page")));
}

// ---- A user with no link to the cluster -------------------------------------

// What the screens that act as the signed-in user's cluster user do there,
// for the note a user linked to no cluster user of the cluster gets on
// them; `whole`: without a link the screen has nothing else to show.
const linkedWork = {
  explorer: {deed: "run queries on this cluster for you", whole: true},
  queries: {deed: "list this cluster's running queries for you", whole: true},
  databases: {deed: "read this cluster's databases for you", whole: true},
  accounts: {deed: "read this cluster's accounts for you", whole: true},
  roles: {deed: "change this cluster's roles for you", whole: false},
  tasks: {deed: "rebalance this cluster for you", whole: false},
};

// The note that `user` is linked to no cluster user of cluster `cid`, so
// the console cannot do `deed`. An administrator chooses there the cluster
// user to act as (the choice of the Console users screen) and the screen
// is drawn again; anyone else is told whom to ask.
async function notLinkedNote(cid, user, deed) {
  const note = h("div", {class: "alert alert-warn", role: "status"},
    h("p", {}, "You are not linked to a user of this cluster: the console acts on each cluster as the cluster user you are linked to there, so it cannot " + deed + "."));
  if (!user.admin) {
    append(note, [h("p", {}, "Ask an administrator of this console to link your account to a user of this cluster.")]);
    return note;
  }
  let names = [];
  try { names = await clusterUserNames(cid); } catch (e) { /* the cluster list did not come: no name to offer */ }
  const slot = messageSlot();
  const form = clusterLinkForm(cid, user, names, slot, (cu) => {
    if (!cu) return;
    meCache = null;
    noticeNext("You now act on this cluster as " + cu + ".");
    render();
  });
  return [note, h("div", {class: "card"}, h("h2", {}, "Your cluster user here"),
    h("p", {class: "muted"}, names.length
      ? "Choose the cluster user whose permissions you use on this cluster."
      : "The console reads no user of this cluster: make one with the cluster's own tools, then choose it here."),
    form, slot)];
}

// The screens that show nothing of the cluster: drawn without waiting for
// the cluster list.
const clusterFree = new Set(["settings"]);

// Registers a screen of one cluster: the frame is drawn at once with the
// screen's place saying it loads, then `draw(params, frame)` fills the
// place. When drawing fails the place shows the error and a button that
// draws it again, and what the error carries in `along`; the menu stays.
// A screen that acts as the user's cluster user says so when there is
// none.
function clusterRoute(pattern, key, draw) {
  route(pattern, async (p) => {
    const f = await frame(p.cluster, key);
    if (!f.body) return f.node;
    const fill = async () => {
      const seq = p.seq;
      clear(f.body).appendChild(h("p", {class: "loading", role: "status"}, "Loading…"));
      // Every screen but the user's own settings shows the cluster's data,
      // so it waits for the cluster list first.
      const free = clusterFree.has(key);
      const unknown = !free && (await registered(f.listed, p.cluster)) === false;
      const work = linkedWork[key];
      const unlinked = !unknown && Boolean(work) && !linkedClusterUser(f.user, p.cluster);
      let nodes;
      try {
        nodes = unknown || (unlinked && work.whole) ? [screenHeader(f.title)] : [].concat(await draw(p, f));
      } catch (e) {
        nodes = [screenHeader(f.title), errorBox(e, () => { if (current(seq)) fill(); }), e.along || null];
      }
      if (unknown) nodes.push(await unregisteredNote(p.cluster, f.user, f.listed));
      if (unlinked) nodes = [nodes[0], await notLinkedNote(p.cluster, f.user, work.deed), nodes.slice(1)];
      if (!current(seq)) return;
      const notice = takeNotice();
      clear(f.body);
      append(f.body, [nodes]);
      if (notice) {
        const header = f.body.querySelector("header");
        f.body.insertBefore(notice, header ? header.nextSibling : f.body.firstChild);
      }
      titled();
      if (free && (await registered(f.listed, p.cluster)) === false && current(seq) && !f.body.querySelector("#unregistered")) {
        const header = f.body.querySelector("header");
        f.body.insertBefore(await unregisteredNote(p.cluster, f.user, f.listed), header ? header.nextSibling : f.body.firstChild);
      }
    };
    fill();
    return f.node;
  });
}

// ---- The console's error page of a cluster screen ---------------------------

// A cluster screen loaded afresh whose page the console could not serve
// (the running queries of a cluster that does not answer, say) is the
// console's error page; for a signed-in user it names the cluster on its
// ways back, and stands here in that cluster's frame, the screen of its
// path marked, so that the menu stays. Without the frame (the console
// cannot be asked) the page stands alone.
async function frameErrorPage() {
  const ways = document.querySelector(".error-page .ways-back[data-cluster]");
  if (!ways) return;
  const page = ways.closest(".error-page");
  const cid = ways.getAttribute("data-cluster");
  const path = location.pathname;
  const databases = "/clusters/" + enc(cid) + "/databases/";
  const here = screenEntries(cid, {admin: true}).find(([key, , href]) =>
    path === href || path.startsWith(href + "/") || (key === "databases" && path.startsWith(databases)));
  let f;
  try {
    f = await frame(cid, here ? here[0] : "");
  } catch (e) {
    return;
  }
  if (!f.body || !page.parentNode) return;
  page.parentNode.insertBefore(h("div", {class: "app-root"}, f.node), page);
  f.body.appendChild(page);
}

// The screen header: the title and optional buttons.
function screenHeader(title, ...actions) {
  return h("header", {}, h("h1", {}, title), actions.length ? h("div", {class: "actions"}, actions) : null);
}
