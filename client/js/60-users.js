// Console users: the list, invitations, one user with its cluster link.

function userName(u) {
  return (u.name && u.name.trim()) || [u.first_name, u.last_name].filter(Boolean).join(" ") || u.email;
}

// The names of the cluster's users, read through the meta proxy, else from
// the cluster list (which the console reads from the meta nodes itself).
async function clusterUserNames(cid) {
  try {
    const r = await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/meta/user");
    return ((r && r.users) || []).map((u) => u.name);
  } catch (e) {
    const c = (await clusters()).find((x) => String(x.cluster_id) === String(cid));
    return ((c && c.cluster_users) || []).map((u) => u.name);
  }
}

clusterRoute("/clusters/:cluster/users", "users", async (p, f) => {
  const cid = p.cluster;
  if (!f.user.admin) {
    return [screenHeader("Console users"), h("p", {}, "Only administrators manage console users.")];
  }
  const users = (await api("GET", "/api/int/v1/users")) || [];
  const slot = messageSlot();
  const form = onSubmit(h("form", {id: "invite-user"},
    h("div", {class: "row"},
      field("First name", {name: "first_name", required: true, autocomplete: "off"}),
      field("Last name", {name: "last_name", required: true, autocomplete: "off"}),
      field("E-mail address", {type: "email", name: "email", required: true, autocomplete: "off"})),
    checkField("Administrator", {name: "admin"}),
    h("button", {type: "submit", class: "btn btn-primary"}, "Invite")), slot, async (fd) => {
    const created = await api("POST", "/api/int/v1/users", {
      first_name: fd.get("first_name"), last_name: fd.get("last_name"), email: fd.get("email"), admin: Boolean(fd.get("admin")),
    });
    const activation = location.origin + "/users/activate/" + enc(created.invite_nonce || "");
    // The console sends the mail in the background: whether it arrives is
    // not known here.
    slot.show(h("div", {class: "alert alert-ok", role: "status"},
      h("p", {}, "Invitation created for " + created.email + ". The console sends the invitation e-mail in the background; it cannot tell whether it arrives."),
      h("p", {}, "You can also give them this link: ", h("a", {href: activation, class: "activation-link"}, activation))));
    form.reset();
    const list = (await api("GET", "/api/int/v1/users")) || [];
    clear(listBox).appendChild(usersTable(list));
  });
  const usersTable = (list) => table("Console users", ["Name", "E-mail", "Role", "Cluster user here"], list.map((u) => [
    link("/clusters/" + enc(cid) + "/users/" + u.id, userName(u)), u.email,
    u.admin ? badge("administrator", "ok") : "user",
    linkedClusterUser(u, cid) || h("span", {class: "muted"}, "none"),
  ]), "No console user yet.");
  const listBox = h("div", {}, usersTable(users));
  return [
    screenHeader("Console users"),
    h("div", {class: "card"}, h("h2", {}, "Invite a user"), form, slot),
    h("div", {class: "card"}, listBox),
  ];
});

// The choice of the cluster user that console user `u` acts as on cluster
// `cid`, among the cluster user `names`; the outcome goes to `slot`, and
// `saved(clusterUser)`, when given, runs once a choice is stored ("" for a
// removed link). The Console users screen and the note of a screen whose
// administrator has no link there use it.
function clusterLinkForm(cid, u, names, slot, saved) {
  const current = (u.cluster_links || []).find((l) => String(l.cluster_id) === String(cid));
  return onSubmit(h("form", {class: "row"},
    field("Acts on this cluster as", h("select", {name: "cluster_user"},
      h("option", {value: ""}, "(nobody)"),
      names.map((n) => h("option", {value: n, selected: current && current.cluster_user === n}, n)))),
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn"}, "Save link"))), slot, async (fd) => {
    const cu = String(fd.get("cluster_user") || "");
    if (!cu) {
      if (current) await api("DELETE", "/api/int/v1/clusters/" + enc(cid) + "/user_links/" + current.id);
      slot.ok("Link removed.");
    } else {
      await api("POST", "/api/int/v1/clusters/" + enc(cid) + "/user_links", {user_id: u.id, cluster_user: cu, cluster_id: String(cid)});
      slot.ok("Linked to " + cu + ".");
    }
    if (saved) saved(cu);
  });
}

clusterRoute("/clusters/:cluster/users/:user", "users", async (p, f) => {
  const cid = p.cluster;
  const self = f.user;
  if (!self.admin) return [screenHeader("Console users"), h("p", {}, "Only administrators manage console users.")];
  const [u, names] = await Promise.all([api("GET", "/api/int/v1/users/" + enc(p.user)).catch((e) => {
    if (e.status === 404 || /does not exist/.test(e.message)) throw new Error("There is no console user with the ID " + p.user + ": it may have been deleted.");
    throw e;
  }), clusterUserNames(cid)]);
  const slot = messageSlot();
  const linkSlot = messageSlot();
  const back = "/clusters/" + enc(cid) + "/users";
  const profile = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("First name", {name: "first_name", value: u.first_name || "", required: true}),
      field("Last name", {name: "last_name", value: u.last_name || "", required: true}),
      field("E-mail address", {type: "email", name: "email", value: u.email || "", required: true})),
    checkField("Administrator", {name: "admin", checked: u.admin}),
    h("button", {type: "submit", class: "btn btn-primary"}, "Save")), slot, async (fd) => {
    await api("PUT", "/api/int/v1/users/" + u.id, {
      first_name: fd.get("first_name"), last_name: fd.get("last_name"), email: fd.get("email"), admin: Boolean(fd.get("admin")),
    });
    slot.ok("Saved.");
  });
  const linkForm = clusterLinkForm(cid, u, names, linkSlot);
  const del = u.id === self.id ? null : h("button", {type: "button", class: "btn btn-danger", onclick: async () => {
    if (!confirm("Delete the console user " + u.email + "?")) return;
    try {
      await api("DELETE", "/api/int/v1/users/" + u.id);
      noticeNext("Console user " + u.email + " deleted.");
      go(back);
    } catch (e) { slot.error(e); }
  }}, "Delete user");
  return [
    screenHeader(userName(u)),
    h("p", {}, link(back, "All console users")),
    h("div", {class: "card"}, h("h2", {}, "Profile"), profile, slot),
    h("div", {class: "card"}, h("h2", {}, "Cluster user"),
      h("p", {class: "muted"}, "Queries and changes of this console user reach the cluster as this cluster user."),
      linkForm, linkSlot),
    del ? h("div", {class: "card card-danger"}, h("h2", {}, "Delete this user"),
      h("p", {}, "The user can no longer sign in; their saved explorers go with them."), del) : null,
  ];
});
