// Cluster accounts and roles: the meta nodes' users and roles, read and
// changed through the console's meta proxy, and the role pages' actions.

const permissionCodes = ["ViewAdmin", "ViewTavisketch", "CreateDatabase", "CreateUserAndRole", "AddRemoveNode",
  "ManageShard", "ReadData", "WriteData", "DropDatabase", "DropData", "ManageContinuousQuery", "ManageQuery",
  "ManageSubscription", "Monitor", "CopyShard", "Rebalance"];

function metaPath(cid, endpoint) {
  return "/api/int/v1/clusters/" + enc(cid) + "/meta/" + endpoint;
}

function userRequest(action, user) {
  return {action, user, role: {name: "", permissions: null, Users: null}};
}

function roleRequest(action, role) {
  return {action, user: {name: ""}, role: Object.assign({permissions: null, Users: null}, role)};
}

// Scoped permissions {resource: [names]} as chips with a remove button.
function permissionChips(perms, onRemove) {
  const chips = [];
  for (const [res, list] of Object.entries(perms || {})) {
    for (const perm of list || []) {
      const where = res === "" ? "every database" : res;
      chips.push(h("span", {class: "chip"}, perm + " on " + where,
        onRemove ? h("button", {type: "button", "aria-label": "Remove " + perm + " on " + where, onclick: () => onRemove(res, perm)}, "×") : null));
    }
  }
  return chips.length ? h("div", {class: "chips"}, chips) : h("p", {class: "muted"}, "No permission.");
}

// A form granting one permission on a database (or on every database).
function grantForm(dbs, slot, grant) {
  return onSubmit(h("form", {class: "row"},
    field("Permission", h("select", {name: "permission"}, permissionCodes.map((c) => h("option", {value: c}, c)))),
    field("On", h("select", {name: "resource"}, h("option", {value: ""}, "every database"), dbs.map((d) => h("option", {value: d}, d)))),
    h("div", {class: "field"}, h("button", {type: "submit", class: "btn"}, "Grant"))), slot, async (fd) => {
    await grant(String(fd.get("resource")), String(fd.get("permission")));
  });
}

async function databasesOf(cid) {
  try { return await databaseNames(cid); } catch (e) { return []; }
}

route("/clusters/:cluster/accounts", async (p) => {
  const cid = p.cluster;
  const r = await api("GET", metaPath(cid, "user"));
  const users = (r && r.users) || [];
  const slot = messageSlot();
  const form = onSubmit(h("form", {class: "row", id: "create-account"},
    field("User name", {name: "name", required: true, autocomplete: "off"}),
    field("Password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    h("div", {class: "field"}, h("button", {type: "submit", class: "btn btn-primary"}, "Create cluster account"))), slot, async (fd) => {
    await api("POST", metaPath(cid, "user"), userRequest("create", {name: fd.get("name"), password: fd.get("password")}));
    go("/clusters/" + enc(cid) + "/accounts/" + enc(fd.get("name")));
  });
  return framed(cid, "accounts", [
    screenHeader("Cluster accounts"),
    h("div", {class: "card"}, h("h2", {}, "New account"), form, slot),
    h("div", {class: "card"}, table("Users of the cluster", ["Name", "Permissions"], users.map((u) => [
      link("/clusters/" + enc(cid) + "/accounts/" + enc(u.name), u.name),
      String(Object.values(u.permissions || {}).reduce((n, l) => n + (l || []).length, 0)),
    ]), "The cluster has no user.")),
  ]);
});

route("/clusters/:cluster/accounts/:account", async (p) => {
  const cid = p.cluster;
  const name = p.account;
  const [r, roles, dbs, linked] = await Promise.all([
    api("GET", metaPath(cid, "user") + "?name=" + enc(name)),
    api("GET", metaPath(cid, "role")),
    databasesOf(cid),
    api("GET", "/api/int/v1/clusters/" + enc(cid) + "/user_links/batch/" + enc(name)),
  ]);
  const account = ((r && r.users) || []).find((u) => u.name === name) || {name, permissions: {}};
  const slot = messageSlot();
  const change = async (action, perms) => {
    try {
      await api("POST", metaPath(cid, "user"), userRequest(action, {name, permissions: perms}));
      render();
    } catch (e) { slot.error(e); }
  };
  const memberOf = ((roles && roles.roles) || []).filter((role) => (role.users || []).includes(name));
  const password = onSubmit(h("form", {class: "row"},
    field("New password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    h("div", {class: "field"}, h("button", {type: "submit", class: "btn"}, "Change password"))), slot, async (fd) => {
    await api("POST", metaPath(cid, "user"), userRequest("change-password", {name, password: fd.get("password")}));
    slot.ok("Password changed.");
  });
  const del = h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm("Delete the cluster account " + name + "?")) return;
    try { await api("POST", metaPath(cid, "user"), userRequest("delete", {name})); go("/clusters/" + enc(cid) + "/accounts"); } catch (e) { slot.error(e); }
  }}, "Delete account");
  return framed(cid, "accounts", [
    screenHeader("Cluster account " + name, del),
    h("p", {}, link("/clusters/" + enc(cid) + "/accounts", "All cluster accounts")),
    slot,
    h("div", {class: "card"}, h("h2", {}, "Permissions"),
      permissionChips(account.permissions, (res, perm) => change("remove-permissions", {[res]: [perm]})),
      grantForm(dbs, slot, (res, perm) => change("add-permissions", {[res]: [perm]}))),
    h("div", {class: "card"}, h("h2", {}, "Roles"),
      memberOf.length ? h("div", {class: "chips"}, memberOf.map((role) =>
        h("a", {class: "chip", href: "/clusters/" + enc(cid) + "/roles", "data-nav": ""}, role.name))) : h("p", {class: "muted"}, "In no role.")),
    h("div", {class: "card"}, h("h2", {}, "Console users acting as " + name),
      table("Linked console users", ["Name", "E-mail"], (linked || []).map((u) => [userName(u), u.email]), "No console user is linked.")),
    h("div", {class: "card"}, h("h2", {}, "Password"), password),
  ]);
});

route("/clusters/:cluster/roles", async (p) => {
  const cid = p.cluster;
  const roles = (await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/roles")) || [];
  const slot = messageSlot();
  const form = onSubmit(h("form", {class: "row", id: "create-role"},
    field("Role name", {name: "roleName", required: true, autocomplete: "off"}),
    h("div", {class: "field"}, h("button", {type: "submit", class: "btn btn-primary"}, "Create role"))), slot, async (fd) => {
    const res = await fetch("/clusters/" + enc(cid) + "/roles/create", {method: "POST", credentials: "same-origin", body: new URLSearchParams(fd)});
    if (!res.ok) throw errorOf(res.status, await res.text(), res.statusText);
    render();
  });
  return framed(cid, "roles", [
    screenHeader("Roles"),
    h("div", {class: "card"}, h("h2", {}, "New role"), form, slot),
    h("div", {class: "card"}, table("Roles of the cluster", ["Role", "Permissions", "Users"], roles.map((r) => [
      link("/clusters/" + enc(cid) + "/roles/" + enc(r.slug), r.name),
      (r.permissions || []).map((perm) => perm.Name).join(", ") || h("span", {class: "muted"}, "none"),
      (r.users || []).join(", ") || h("span", {class: "muted"}, "none"),
    ]), "The cluster has no role.")),
  ]);
});

route("/clusters/:cluster/roles/:role", async (p) => {
  const cid = p.cluster;
  const [roles, raw, names, dbs] = await Promise.all([
    api("GET", "/api/int/v1/clusters/" + enc(cid) + "/roles"),
    api("GET", metaPath(cid, "role")).catch(() => null),
    clusterUserNames(cid),
    databasesOf(cid),
  ]);
  const role = (roles || []).find((r) => r.slug === p.role);
  if (!role) throw new Error("Role not found");
  const meta = ((raw && raw.roles) || []).find((r) => r.name === role.name) || {permissions: {}, users: role.users};
  const slot = messageSlot();
  const change = async (action, fields) => {
    try {
      await api("POST", metaPath(cid, "role"), roleRequest(action, Object.assign({name: role.name}, fields)));
      render();
    } catch (e) { slot.error(e); }
  };
  const members = role.users || [];
  const addUser = onSubmit(h("form", {class: "row"},
    field("Add a user", h("select", {name: "user"}, names.filter((n) => !members.includes(n)).map((n) => h("option", {value: n}, n)))),
    h("div", {class: "field"}, h("button", {type: "submit", class: "btn"}, "Add"))), slot, async (fd) => {
    if (fd.get("user")) await change("add-users", {Users: [String(fd.get("user"))]});
  });
  const del = h("form", {method: "post", action: "/clusters/" + enc(cid) + "/roles/" + enc(role.slug),
    onsubmit: (ev) => { if (!confirm("Delete the role " + role.name + "?")) ev.preventDefault(); }},
    h("input", {type: "hidden", name: "_method", value: "DELETE"}),
    h("button", {type: "submit", class: "btn btn-danger"}, "Delete role"));
  return framed(cid, "roles", [
    screenHeader("Role " + role.name, del),
    h("p", {}, link("/clusters/" + enc(cid) + "/roles", "All roles")),
    slot,
    h("div", {class: "card"}, h("h2", {}, "Permissions by database"),
      table("Permissions of " + role.name, ["Permission", "Databases"], (role.permissions || []).map((perm) =>
        [perm.Name, (perm.Locations || []).map((l) => l.Name).join(", ")]), "This role holds no permission on a database."),
      h("h3", {}, "As the cluster keeps them"),
      permissionChips(meta.permissions, (res, perm) => change("remove-permissions", {permissions: {[res]: [perm]}})),
      grantForm(dbs, slot, (res, perm) => change("add-permissions", {permissions: {[res]: [perm]}}))),
    h("div", {class: "card"}, h("h2", {}, "Users"),
      members.length ? h("div", {class: "chips"}, members.map((n) => h("span", {class: "chip"}, n,
        h("button", {type: "button", "aria-label": "Remove " + n, onclick: () => change("remove-users", {Users: [n]})}, "×"))))
        : h("p", {class: "muted"}, "No user holds this role."),
      addUser),
  ]);
});
