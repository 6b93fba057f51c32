// Cluster accounts and roles: the meta nodes' users and roles, read and
// changed through the console's meta proxy, and the role pages' actions.

// The console's permission catalogue: each code with the name people see.
const permissionCatalogue = [
  ["ViewAdmin", "View Admin"], ["ViewTavisketch", "View Tavisketch"], ["CreateDatabase", "Create Database"],
  ["CreateUserAndRole", "Create Users & Roles"], ["AddRemoveNode", "Add/Remove Nodes"], ["ManageShard", "Manage Shards"],
  ["ReadData", "Read"], ["WriteData", "Write"], ["DropDatabase", "Drop Database"], ["DropData", "Drop Data"],
  ["ManageContinuousQuery", "Manage Continuous Queries"], ["ManageQuery", "Manage Queries"],
  ["ManageSubscription", "Manage Subscriptions"], ["Monitor", "Monitor"], ["CopyShard", "Copy Shard"], ["Rebalance", "Rebalance"],
];
const permissionNames = new Map(permissionCatalogue);

// The name of a permission code ("ReadData" gives "Read"); a code the
// catalogue does not know is shown as it is.
function permissionName(code) {
  return permissionNames.get(code) || String(code);
}

function metaPath(cid, endpoint) {
  return "/api/int/v1/clusters/" + enc(cid) + "/meta/" + endpoint;
}

function userRequest(action, user) {
  return {action, user, role: {name: "", permissions: null, Users: null}};
}

function roleRequest(action, role) {
  return {action, user: {name: ""}, role: Object.assign({permissions: null, Users: null}, role)};
}

// Scoped permissions {resource: [codes]} as chips, each once, by the
// catalogue's names; with `onRemove` (unless `locked`) each has a remove
// button.
function permissionChips(perms, onRemove, locked) {
  const chips = [];
  const seen = new Set();
  for (const [res, list] of Object.entries(perms || {})) {
    for (const code of list || []) {
      if (seen.has(res + "\n" + code)) continue;
      seen.add(res + "\n" + code);
      const where = res === "" ? "every database" : res;
      const text = permissionName(code) + " on " + where;
      chips.push(h("span", {class: "chip"}, text,
        onRemove ? h("button", {type: "button", "aria-label": "Remove " + text, disabled: Boolean(locked), onclick: () => onRemove(res, code)}, "×") : null));
    }
  }
  return chips.length ? h("div", {class: "chips"}, chips) : h("p", {class: "muted"}, "No permission.");
}

// The last choice of each page's grant form, so that the form drawn again
// after a grant keeps it instead of falling back to the first entries.
const grantChoices = new Map();

// A form granting one permission on a database (or on every database).
function grantForm(dbs, slot, grant) {
  const key = location.pathname;
  const last = grantChoices.get(key) || {};
  return onSubmit(h("form", {class: "row"},
    field("Permission", h("select", {name: "permission"}, permissionCatalogue.map(([code, name]) =>
      h("option", {value: code, selected: code === last.permission}, name)))),
    field("On", h("select", {name: "resource"}, h("option", {value: ""}, "every database"),
      dbs.map((d) => h("option", {value: d, selected: d === last.resource}, d)))),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn"}, "Grant"))), slot, async (fd) => {
    const choice = {permission: String(fd.get("permission")), resource: String(fd.get("resource"))};
    grantChoices.set(key, choice);
    await grant(choice.resource, choice.permission);
  });
}

async function databasesOf(cid) {
  try { return await databaseNames(cid); } catch (e) { return []; }
}

clusterRoute("/clusters/:cluster/accounts", "accounts", async (p) => {
  const cid = p.cluster;
  const [r, managing] = await Promise.all([metaApi("GET", metaPath(cid, "user")), may(cid, "CreateUserAndRole")]);
  const users = (r && r.users) || [];
  const slot = messageSlot();
  const form = onSubmit(h("form", {class: "row", id: "create-account"},
    field("User name", {name: "name", required: true, autocomplete: "off"}),
    field("Password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn btn-primary"}, "Create cluster account"))), slot, async (fd) => {
    await metaApi("POST", metaPath(cid, "user"), userRequest("create", {name: fd.get("name"), password: fd.get("password")}));
    noticeNext("Cluster account " + fd.get("name") + " created.");
    go("/clusters/" + enc(cid) + "/accounts/" + enc(fd.get("name")));
  });
  return [
    screenHeader("Cluster accounts"),
    h("div", {class: "card"}, h("h2", {}, "New account"), guarded(form, managing), slot),
    h("div", {class: "card"}, table("Users of the cluster", ["Name", "Permissions"], users.map((u) => [
      link("/clusters/" + enc(cid) + "/accounts/" + enc(u.name), u.name),
      plural(Object.values(u.permissions || {}).reduce((n, l) => n + (l || []).length, 0), "permission"),
    ]), "The cluster has no user.")),
  ];
});

clusterRoute("/clusters/:cluster/accounts/:account", "accounts", async (p, f) => {
  const cid = p.cluster;
  const name = p.account;
  const [r, roles, dbs, linked, managing] = await Promise.all([
    metaApi("GET", metaPath(cid, "user") + "?name=" + enc(name)).catch((e) => {
      if (e.status === 404) throw new Error("The cluster has no user " + name + ": it may have been deleted.");
      throw e;
    }),
    metaApi("GET", metaPath(cid, "role")),
    databasesOf(cid),
    api("GET", "/api/int/v1/clusters/" + enc(cid) + "/user_links/batch/" + enc(name)).catch(() => []),
    may(cid, "CreateUserAndRole"),
  ]);
  const own = linkedClusterUser(f.user, cid) === name;
  const account = ((r && r.users) || []).find((u) => u.name === name) || {name, permissions: {}};
  const slot = messageSlot();
  const change = async (action, perms, done) => {
    clearNotices(slot);
    try {
      await metaApi("POST", metaPath(cid, "user"), userRequest(action, {name, permissions: perms}));
      noticeNext(done);
      render();
    } catch (e) { slot.error(e); }
  };
  const memberOf = ((roles && roles.roles) || []).filter((role) => (role.users || []).includes(name));
  const password = onSubmit(h("form", {class: "row"},
    field("New password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn"}, "Change password"))), slot, async (fd) => {
    await metaApi("POST", metaPath(cid, "user"), userRequest("change-password", {name, password: fd.get("password")}));
    password.reset();
    slot.ok("Password of " + name + " changed.");
  });
  // The confirmation names the console users who act as this account.
  const actors = (linked || []).map((u) => userName(u) + " (" + u.email + ")");
  const question = "Delete the cluster account " + name + "?" + (!actors.length ? "" : "\n\n" +
    (actors.length === 1 ? "The console user " + actors[0] + " acts" : "The console users " + actors.join(", ") + " act") +
    " on this cluster as " + name + " and can no longer reach it until linked to another cluster user.");
  const del = h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm(question)) return;
    try {
      await metaApi("POST", metaPath(cid, "user"), userRequest("delete", {name}));
      noticeNext("Cluster account " + name + " deleted.");
      go("/clusters/" + enc(cid) + "/accounts");
    } catch (e) { slot.error(e); }
  }}, "Delete account");
  const where = (res) => (res === "" ? "every database" : res);
  return [
    screenHeader("Cluster account " + name),
    h("p", {}, link("/clusters/" + enc(cid) + "/accounts", "All cluster accounts")),
    slot,
    h("div", {class: "card"}, h("h2", {}, "Permissions"),
      permissionChips(account.permissions, (res, perm) => {
        if (own && !confirm(ownLossQuestion("Take " + permissionName(perm) + " on " + where(res) + " from " + name + "?", name, [perm]))) return;
        change("remove-permissions", {[res]: [perm]}, permissionName(perm) + " on " + where(res) + " taken from " + name + ".");
      }, !managing.ok),
      guarded(grantForm(dbs, slot, (res, perm) => change("add-permissions", {[res]: [perm]},
        permissionName(perm) + " on " + where(res) + " granted to " + name + ".")), managing)),
    h("div", {class: "card"}, h("h2", {}, "Roles"),
      memberOf.length ? h("div", {class: "chips"}, memberOf.map((role) =>
        h("a", {class: "chip", href: "/clusters/" + enc(cid) + "/roles", "data-nav": ""}, role.name))) : h("p", {class: "muted"}, "In no role.")),
    h("div", {class: "card"}, h("h2", {}, "Console users acting as " + name),
      table("Linked console users", ["Name", "E-mail"], (linked || []).map((u) => [userName(u), u.email]), "No console user is linked.")),
    h("div", {class: "card"}, h("h2", {}, "Password"), own ? password : guarded(password, managing)),
    h("div", {class: "card card-danger"}, h("h2", {}, "Delete this account"),
      h("p", {}, "Console users linked to " + name + " can no longer reach the cluster."), guarded(del, managing)),
  ];
});

// The question asked before a change takes permissions from the cluster
// user the signed-in user acts as on the cluster: `what` is the change,
// `codes` the permissions it may take (at least one). Without "Create Users
// & Roles" this console can give nothing back, only the cluster's own tools
// can.
function ownLossQuestion(what, self, codes) {
  const names = [...new Set(codes)].map(permissionName);
  const deeds = [...new Set(codes)].map((c) => permissionDeeds[c]).filter(Boolean);
  let q = what + "\n\nYou act on this cluster as " + self + ", so you lose " + (names.length === 1 ? "the permission " : "the permissions ") +
    names.join(", ") + " yourself, unless you also hold " + (names.length === 1 ? "it" : "them") + " otherwise.";
  if (deeds.length) q += " You may then no longer " + deeds.join(", or ") + " through this console.";
  if (codes.includes("CreateUserAndRole")) {
    q += " Without Create Users & Roles you cannot give it back here: only the cluster's own tools can.";
  }
  return q;
}

// The permission codes of scoped permissions {resource: [codes]}.
function codesOf(perms) {
  return Object.values(perms || {}).flat().filter(Boolean);
}

// The slug the console gives a role name: split at each blank, pieces in
// lower case (ASCII letters only) joined with "-", "-" trimmed at both ends.
function roleSlug(name) {
  return String(name).replace(/[A-Z]/g, (ch) => ch.toLowerCase()).replace(/ /g, "-").replace(/^-+|-+$/g, "");
}

clusterRoute("/clusters/:cluster/roles", "roles", async (p) => {
  const cid = p.cluster;
  const [list, managing] = await Promise.all([metaApi("GET", "/api/int/v1/clusters/" + enc(cid) + "/roles"), may(cid, "CreateUserAndRole")]);
  const roles = list || [];
  const slot = messageSlot();
  const form = onSubmit(h("form", {class: "row", id: "create-role"},
    field("Role name", {name: "roleName", required: true, autocomplete: "off"}),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn btn-primary"}, "Create role"))), slot, async (fd) => {
    const name = String(fd.get("roleName"));
    // The console creates nothing for a name a role has already, in any
    // letter case, and answers as it does for a new role.
    let now = roles;
    try { now = (await metaApi("GET", "/api/int/v1/clusters/" + enc(cid) + "/roles")) || roles; } catch (e) { /* the list shown stands in */ }
    // A name whose slug is a role's slug ("ops team" beside "ops-team") is
    // taken too: the console creates nothing for it either.
    const slug = roleSlug(name);
    const taken = now.find((r) => String(r.name).toLowerCase() === name.toLowerCase() || r.slug === slug);
    const {res, text} = await consoleFetch("/clusters/" + enc(cid) + "/roles/create", {method: "POST", body: new URLSearchParams(fd)});
    // A name the console refuses comes back as the form's validation
    // collection, shown under the field.
    if (!res.ok) throw clusterError(errorOf(res.status, bodyOf(text), res.statusText), "meta nodes");
    noticeNext(taken ? "A role named " + taken.name + " already exists: nothing was created." : "Role " + name + " created.", taken ? "warn" : "ok");
    render();
  });
  return [
    screenHeader("Roles"),
    h("div", {class: "card"}, h("h2", {}, "New role"), guarded(form, managing), slot),
    h("div", {class: "card"}, table("Roles of the cluster", ["Role", "Permissions", "Users"], roles.map((r) => [
      link("/clusters/" + enc(cid) + "/roles/" + enc(r.slug), r.name),
      [...new Set((r.permissions || []).map((perm) => permissionName(perm.Code || perm.Name)))].join(", ") || h("span", {class: "muted"}, "none"),
      (r.users || []).join(", ") || h("span", {class: "muted"}, "none"),
    ]), "The cluster has no role.")),
  ];
});

clusterRoute("/clusters/:cluster/roles/:role", "roles", async (p, f) => {
  const cid = p.cluster;
  const [roles, raw, names, dbs, managing] = await Promise.all([
    metaApi("GET", "/api/int/v1/clusters/" + enc(cid) + "/roles"),
    metaApi("GET", metaPath(cid, "role")).catch(() => null),
    clusterUserNames(cid),
    databasesOf(cid),
    may(cid, "CreateUserAndRole"),
  ]);
  const same = (roles || []).filter((r) => r.slug === p.role);
  const role = same[0];
  if (!role) throw new Error("The cluster has no role " + p.role + ": it may have been deleted.");
  // Roles made on the cluster by other tools may share one address here
  // ("ops team" and "ops-team"); the console acts on neither through it.
  if (same.length > 1) throw new Error("The roles " + same.map((r) => r.name).join(" and ") + " share the address " + p.role + ": change them with the cluster's own tools.");
  const meta = ((raw && raw.roles) || []).find((r) => r.name === role.name) || {permissions: {}, users: role.users};
  const slot = messageSlot();
  const change = async (action, fields, done) => {
    clearNotices(slot);
    try {
      await metaApi("POST", metaPath(cid, "role"), roleRequest(action, Object.assign({name: role.name}, fields)));
      noticeNext(done);
      render();
    } catch (e) { slot.error(e); }
  };
  const where = (res) => (res === "" ? "every database" : res);
  const members = role.users || [];
  const candidates = names.filter((n) => !members.includes(n));
  // The cluster user the signed-in user acts as, when it holds this role:
  // what is taken from the role is taken from him.
  const self = linkedClusterUser(f.user, cid);
  const mine = Boolean(self) && members.includes(self);
  const asked = (what, codes) => !mine || !codes.length || confirm(ownLossQuestion(what, self, codes));
  const addUser = onSubmit(h("form", {class: "row"},
    field("Add a user", h("select", {name: "user"}, candidates.map((n) => h("option", {value: n}, n)))),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn", disabled: !candidates.length}, "Add"))), slot, async (fd) => {
    const n = String(fd.get("user") || "");
    if (n) await change("add-users", {Users: [n]}, n + " now holds the role " + role.name + ".");
  });
  const del = h("form", {method: "post", action: "/clusters/" + enc(cid) + "/roles/" + enc(role.slug),
    onsubmit: (ev) => {
      const what = "Delete the role " + role.name + "?";
      const codes = codesOf(meta.permissions);
      if (!confirm(mine && codes.length ? ownLossQuestion(what, self, codes) : what)) ev.preventDefault();
    }},
    h("input", {type: "hidden", name: "_method", value: "DELETE"}),
    h("button", {type: "submit", class: "btn btn-danger"}, "Delete role"));
  return [
    screenHeader("Role " + role.name),
    h("p", {}, link("/clusters/" + enc(cid) + "/roles", "All roles")),
    slot,
    h("div", {class: "card"}, h("h2", {}, "Permissions"),
      permissionChips(meta.permissions, (res, perm) => {
        if (!asked("Take " + permissionName(perm) + " on " + where(res) + " from the role " + role.name + "?", [perm])) return;
        change("remove-permissions", {permissions: {[res]: [perm]}}, permissionName(perm) + " on " + where(res) + " taken from the role " + role.name + ".");
      }, !managing.ok),
      guarded(grantForm(dbs, slot, (res, perm) => change("add-permissions", {permissions: {[res]: [perm]}},
        permissionName(perm) + " on " + where(res) + " granted to the role " + role.name + ".")), managing)),
    h("div", {class: "card"}, h("h2", {}, "Users"),
      members.length ? h("div", {class: "chips"}, members.map((n) => h("span", {class: "chip"}, n,
        h("button", {type: "button", "aria-label": "Remove " + n, disabled: !managing.ok,
          onclick: () => {
            if (n === self && !asked("Remove " + n + " from the role " + role.name + "?", codesOf(meta.permissions))) return;
            change("remove-users", {Users: [n]}, n + " no longer holds the role " + role.name + ".");
          }}, "×"))))
        : h("p", {class: "muted"}, "No user holds this role."),
      guarded(addUser, managing)),
    h("div", {class: "card card-danger"}, h("h2", {}, "Delete this role"),
      h("p", {}, "Its users lose the permissions they hold through it."), guarded(del, managing)),
  ];
});
