// The frame around the cluster screens: the cluster switcher and the list
// of screens.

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

function rememberDatabase(cid, db) {
  try { localStorage.setItem(lastDatabaseKey(cid), db); } catch (e) { /* storage off */ }
}

function lastDatabase(cid) {
  try { return localStorage.getItem(lastDatabaseKey(cid)) || "_"; } catch (e) { return "_"; }
}

// Screen `body` (an element, or a list) inside the frame of cluster `cid`;
// `current` names the entry of the screen list to mark.
async function framed(cid, current, body) {
  let list = [];
  let user = null;
  try {
    [list, user] = await Promise.all([clusters(), me()]);
  } catch (e) {
    if (e.status === 401) {
      location.assign("/");
      return h("p", {}, "Signing in again…");
    }
    throw e;
  }
  const base = "/clusters/" + enc(cid);
  const entries = [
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
  const switcher = h("select", {
    id: "cluster-switch",
    onchange: (ev) => location.assign("/clusters/" + enc(ev.target.value) + "/overview"),
  }, list.map((c) => h("option", {value: c.cluster_id, selected: String(c.cluster_id) === String(cid)}, clusterName(c))));
  return h("div", {class: "app"},
    h("nav", {class: "app-nav", "aria-label": "Cluster screens"},
      h("div", {class: "cluster-switch"}, h("label", {for: "cluster-switch"}, "Cluster"), switcher),
      h("ul", {}, entries.map(([key, text, href]) =>
        h("li", {}, h("a", {href, "data-nav": "", "aria-current": key === current ? "page" : false}, text))),
        h("li", {}, h("a", {href: "/logout"}, "Log out")))),
    h("section", {class: "screen"}, body));
}

// The screen header: the title and optional buttons.
function screenHeader(title, ...actions) {
  return h("header", {}, h("h1", {}, title), actions.length ? h("div", {class: "actions"}, actions) : null);
}
