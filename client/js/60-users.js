// Console users: the list, invitations, one user with its cluster link.

function userName(u) {
  return (u.name && u.name.trim()) || [u.first_name, u.last_name].filter(Boolean).join(" ") || u.email;
}

// The path of the activation page of a user who has not taken up his
// invitation yet ("" for none). The console keeps one nonce per user for
// invitations and password resets alike, and its activation page takes
// either.
function activationPath(u) {
  return u && u.invite_nonce ? "/users/activate/" + enc(u.invite_nonce) : "";
}

// The console's configured address (`url`), as the page carries it; the
// browser's own origin for a page without it.
function consoleURL() {
  const meta = document.querySelector('meta[name="console-url"]');
  return (meta && meta.content) || location.origin;
}

// The activation link the invitation mail carries: the configured address,
// then the activation path. An administrator who reached the console by
// another name (localhost through a tunnel) hands over a link the invited
// user can open.
function activationLink(u) {
  const path = activationPath(u);
  return path ? consoleURL() + path : "";
}

// Puts `text` on the clipboard; where the page may not use it (a console
// reached over plain http by another name than localhost) the text of `box`
// is selected and copied the old way. Answers whether it was copied.
async function copyToClipboard(text, box) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) { /* refused: the old way below */ }
  }
  box.focus();
  box.select();
  try { return document.execCommand("copy"); } catch (e) { return false; }
}

// Whether an activation link still works: the activation page (asked here,
// at `path`, by the name this page was reached by) answers 404 for a link
// that has expired or was used.
async function linkWorks(path) {
  try {
    const res = await fetch(path, {credentials: "same-origin", headers: {Accept: "text/html"}});
    return res.status !== 404;
  } catch (e) {
    return true;  // not known: the link is handed over as it is
  }
}

// An invitation to hand over: its link in a box to select, and a button
// that copies it. With `check`, a link that no longer works is said so,
// with a button that issues it again: a link lasts for a while after it
// was issued, and saving the user unchanged issues it again.
function linkHandover(u, check) {
  const href = activationLink(u);
  const box = h("input", {type: "text", readonly: true, value: href, class: "activation-link", spellcheck: "false",
    onfocus: (ev) => ev.target.select()});
  const said = h("div", {class: "message-slot", "aria-live": "polite"});
  const copy = h("button", {type: "button", class: "btn", onclick: async () => {
    const copied = await copyToClipboard(href, box);
    clear(said).appendChild(copied ? okBox("The activation link of " + u.email + " is on the clipboard.")
      : h("div", {class: "alert alert-warn", role: "status"}, "This page may not use the clipboard: the link in the box is selected, copy it from there."));
  }}, "Copy link");
  const el = h("div", {class: "handover"},
    h("div", {class: "row"}, field("Activation link of " + u.email, box), h("div", {class: "row-buttons"}, copy)), said);
  if (check) {
    linkWorks(activationPath(u)).then((works) => {
      if (works) return;
      const again = h("button", {type: "button", class: "btn btn-small", onclick: async () => {
        again.disabled = true;
        try {
          await api("PUT", "/api/int/v1/users/" + u.id, {});
          clear(said).appendChild((await linkWorks(activationPath(u))) ? okBox("The link works again: hand it over now.")
            : errorBox(new Error("The link still does not work.")));
        } catch (e) {
          clear(said).appendChild(errorBox(e));
        } finally {
          again.disabled = false;
        }
      }}, "Issue the link again");
      clear(said).appendChild(h("div", {class: "alert alert-warn", role: "status"},
        h("p", {}, "This link has expired: it no longer lets " + u.email + " in."), h("p", {}, again)));
    });
  }
  return el;
}

// The current password that a change of one's own e-mail address asks
// for: a field shown, and required, while the address typed in `email`
// differs from the one stored (`stored()`), letter case aside as the
// console compares addresses. Its `sync` updates it after a save.
function currentPasswordForEmail(email, stored) {
  const input = h("input", {type: "password", name: "old_password", autocomplete: "current-password"});
  const el = field("Current password", input, "Needed to change your e-mail address.");
  el.sync = () => {
    const changed = String(email.value).toLowerCase() !== String(stored() || "").toLowerCase();
    el.hidden = !changed;
    input.required = changed;
    if (!changed) input.value = "";
  };
  email.addEventListener("input", el.sync);
  el.sync();
  return el;
}

// The body of a change of one's own profile: the current password only
// when it was asked for.
function withCurrentPassword(body, fd) {
  const old = fd.get("old_password");
  return old ? Object.assign(body, {old_password: old}) : body;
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

// The names of cluster `cid`'s users as the console's cached meta data of
// the cluster holds them (the cluster list), or null when not known.
async function knownClusterUsers(cid) {
  try {
    const c = (await clusters()).find((x) => String(x.cluster_id) === String(cid));
    return c && Array.isArray(c.cluster_users) ? new Set(c.cluster_users.map((u) => u.name)) : null;
  } catch (e) {
    return null;
  }
}

// A linked cluster user as a cell: a user the cluster no longer has is said
// so.
function clusterUserCell(name, known) {
  if (!name) return h("span", {class: "muted"}, "none");
  if (known && !known.has(name)) return [name, " ", badge("no longer on the cluster", "bad")];
  return name;
}

clusterRoute("/clusters/:cluster/users", "users", async (p, f) => {
  const cid = p.cluster;
  if (!f.user.admin) {
    return [screenHeader("Console users"), h("p", {}, "Only administrators manage console users.")];
  }
  const [users, known] = await Promise.all([api("GET", "/api/int/v1/users").then((l) => l || []), knownClusterUsers(cid)]);
  const slot = messageSlot();
  const handover = messageSlot();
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
    // The console sends the mail in the background: whether it arrives is
    // not known here.
    slot.show(h("div", {},
      okBox("Invitation created for " + created.email + ". The console sends the invitation e-mail in the background; it cannot tell whether it arrives."),
      h("p", {}, "You can also hand them this link; it stays in the list below until they use it."),
      linkHandover(created, false)));
    form.reset();
    const list = (await api("GET", "/api/int/v1/users")) || [];
    clear(listBox).appendChild(usersTable(list));
  });
  // An invitation not taken up yet is marked, with the way to its link.
  const account = (u) => (!u.invite_nonce ? "active" : [badge("invited", "warn"), " ",
    h("button", {type: "button", class: "btn btn-small", "aria-label": "Show link for " + u.email, onclick: () => {
      handover.show(linkHandover(u, true));
      handover.querySelector("input").focus();
    }}, "Show link")]);
  const usersTable = (list) => table("Console users", ["Name", "E-mail", "Role", "Account", "Cluster user here"], list.map((u) => [
    link("/clusters/" + enc(cid) + "/users/" + u.id, userName(u)), u.email,
    u.admin ? badge("administrator", "ok") : "user",
    account(u),
    clusterUserCell(linkedClusterUser(u, cid), known),
  ]), "No console user yet.");
  const listBox = h("div", {}, usersTable(users));
  return [
    screenHeader("Console users"),
    h("div", {class: "card"}, h("h2", {}, "Invite a user"), form, slot),
    h("div", {class: "card"}, listBox, handover),
  ];
});

// The cluster user `u` is linked to on cluster `cid` when the cluster's
// users (`names`) no longer hold it; "" otherwise.
function goneClusterUser(cid, u, names) {
  const current = (u.cluster_links || []).find((l) => String(l.cluster_id) === String(cid));
  return current && names.length && !names.includes(current.cluster_user) ? current.cluster_user : "";
}

// Asks cluster `cid` whether it has the user `name` (typed by hand, so not
// from a list the cluster sent) before a link to him is saved: one look-up
// of that user, never the cluster's list. Resolves when the cluster has
// him; otherwise throws an error that says why nothing is saved: the
// cluster has no such user, or it could not be asked.
async function confirmClusterUser(cid, name) {
  try {
    await api("GET", "/api/int/v1/clusters/" + enc(cid) + "/cluster_users?" + new URLSearchParams({name}).toString());
  } catch (e) {
    if (e.status === 404) throw new ApiError(404, e.message + " Nothing was saved: type the name of a user the cluster has.");
    throw new ApiError(e.status, sentence(e.message) + " Nothing was saved: try again once the cluster answers.");
  }
}

// The choice of the cluster user that console user `u` acts as on cluster
// `cid`, among the cluster user `names`; the outcome goes to `slot`, and
// `saved(clusterUser)`, when given, runs once a choice is stored ("" for a
// removed link). The Console users screen and the note of a screen whose
// administrator has no link there use it.
function clusterLinkForm(cid, u, names, slot, saved) {
  const current = (u.cluster_links || []).find((l) => String(l.cluster_id) === String(cid));
  // A linked user the cluster no longer has stays chosen, said so, until
  // another is saved.
  const gone = goneClusterUser(cid, u, names);
  // The console does not list the users of a cluster nobody is linked to
  // yet (what such a cluster sends is not read for every screen): its user
  // is named by hand, and an empty name removes the link. A typed name is
  // saved only once the cluster says it has that user.
  const typed = !names.length;
  const choice = !typed
    ? field("Acts on this cluster as", h("select", {name: "cluster_user"},
      h("option", {value: ""}, "(nobody)"),
      gone ? h("option", {value: gone, selected: true}, gone + " (no longer on the cluster)") : null,
      names.map((n) => h("option", {value: n, selected: current && current.cluster_user === n}, n))))
    : field("Acts on this cluster as", {name: "cluster_user", value: current ? current.cluster_user : "", autocomplete: "off"},
      "The console lists no users of this cluster yet: type the name of the cluster user to act as.");
  return onSubmit(h("form", {class: "row"},
    choice,
    h("div", {class: "row-buttons"}, h("button", {type: "submit", class: "btn"}, "Save link"))), slot, async (fd) => {
    const cu = String(fd.get("cluster_user") || "");
    if (!cu) {
      if (current) await api("DELETE", "/api/int/v1/clusters/" + enc(cid) + "/user_links/" + current.id);
      slot.ok("Link removed.");
    } else {
      if (typed) await confirmClusterUser(cid, cu);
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
  // An administrator's own address, like anyone's, changes only with his
  // current password.
  const email = h("input", {type: "email", name: "email", value: u.email || "", required: true});
  let stored = u.email;
  const current = u.id === self.id ? currentPasswordForEmail(email, () => stored) : null;
  const profile = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("First name", {name: "first_name", value: u.first_name || "", required: true}),
      field("Last name", {name: "last_name", value: u.last_name || "", required: true}),
      field("E-mail address", email)),
    current,
    checkField("Administrator", {name: "admin", checked: u.admin}),
    h("button", {type: "submit", class: "btn btn-primary"}, "Save")), slot, async (fd) => {
    const saved = await api("PUT", "/api/int/v1/users/" + u.id, withCurrentPassword({
      first_name: fd.get("first_name"), last_name: fd.get("last_name"), email: fd.get("email"), admin: Boolean(fd.get("admin")),
    }, fd));
    stored = (saved && saved.email) || fd.get("email");
    if (current) current.sync();
    slot.ok("Saved.");
  });
  const linkForm = clusterLinkForm(cid, u, names, linkSlot);
  const gone = goneClusterUser(cid, u, names);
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
    u.invite_nonce ? h("div", {class: "card"}, h("h2", {}, "Invitation"),
      h("p", {}, userName(u) + " has not used the invitation yet. Hand them this link to choose a password and sign in."),
      linkHandover(u, true)) : null,
    h("div", {class: "card"}, h("h2", {}, "Cluster user"),
      h("p", {class: "muted"}, "Queries and changes of this console user reach the cluster as this cluster user."),
      gone ? h("div", {class: "alert alert-warn", role: "status"}, userName(u) + " acts on this cluster as " + gone +
        ", a user the cluster no longer has, so the cluster refuses what they ask. Choose another cluster user.") : null,
      linkForm, linkSlot),
    del ? h("div", {class: "card card-danger"}, h("h2", {}, "Delete this user"),
      h("p", {}, "The user can no longer sign in; their saved explorers go with them."), del) : null,
  ];
});
