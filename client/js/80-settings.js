// The signed-in user's own settings.

async function settingsBody(p) {
  const user = await me();
  const slot = messageSlot();
  const pwSlot = messageSlot();
  // A new e-mail address needs the current password.
  const email = h("input", {type: "email", name: "email", value: user.email || "", required: true, autocomplete: "email"});
  const current = currentPasswordForEmail(email, () => (meCache || user).email);
  const profile = onSubmit(h("form", {},
    h("div", {class: "row"},
      field("First name", {name: "first_name", value: user.first_name || "", required: true, autocomplete: "given-name"}),
      field("Last name", {name: "last_name", value: user.last_name || "", required: true, autocomplete: "family-name"})),
    field("E-mail address", email),
    current,
    h("button", {type: "submit", class: "btn btn-primary"}, "Save")), slot, async (fd) => {
    meCache = await api("PUT", "/api/int/v1/me", withCurrentPassword({first_name: fd.get("first_name"), last_name: fd.get("last_name"), email: fd.get("email")}, fd));
    current.sync();
    slot.ok("Your profile is saved.");
  });
  const password = onSubmit(h("form", {},
    field("Current password", {type: "password", name: "old_password", required: true, autocomplete: "current-password"}),
    field("New password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    field("Repeat the new password", {type: "password", name: "confirmation", required: true, autocomplete: "new-password"}),
    h("button", {type: "submit", class: "btn"}, "Change password")), pwSlot, async (fd) => {
    if (fd.get("password") !== fd.get("confirmation")) {
      const e = new ApiError(422, "");
      e.details = {confirmation: ["The two new passwords differ."]};
      throw e;
    }
    await api("PUT", "/api/int/v1/me", {old_password: fd.get("old_password"), password: fd.get("password"), confirmation: fd.get("confirmation")});
    password.reset();
    pwSlot.ok("Password changed. Other browsers signed in as you are signed out.");
  });
  const links = user.cluster_links || [];
  // Nothing here needs a cluster: the clusters' names replace their IDs
  // when the list comes (it is read from the clusters' meta nodes).
  const names = new Map();
  const nameCell = (id) => {
    const el = h("span", {"data-cluster": id}, "Cluster " + id);
    names.set(String(id), (names.get(String(id)) || []).concat([el]));
    return el;
  };
  const back = h("p", {});
  const body = [
    screenHeader("Account settings"),
    h("div", {class: "card"}, h("h2", {}, "Profile"), profile, slot),
    h("div", {class: "card"}, h("h2", {}, "Password"), password, pwSlot),
    h("div", {class: "card"}, h("h2", {}, "Cluster users"),
      table("Your cluster users", ["Cluster", "Acts as"], links.map((l) => [nameCell(l.cluster_id), l.cluster_user]),
        "You are not linked to a cluster user yet: an administrator of the console links you to one.")),
    h("p", {}, h("a", {href: "/logout", class: "btn"}, "Log out")),
  ];
  if (!p.cluster) body.splice(1, 0, back);
  clusters().then((list) => {
    for (const c of list) for (const el of names.get(String(c.cluster_id)) || []) el.textContent = clusterName(c);
    const first = list.find((c) => links.some((l) => String(l.cluster_id) === String(c.cluster_id))) || (user.admin ? list[0] : null);
    if (first) append(back, [link("/clusters/" + enc(first.cluster_id) + "/overview", "Back to " + clusterName(first))]);
  }, () => { /* the IDs stand in for the names */ });
  return body;
}

route("/account/settings", async (p) => h("div", {class: "screen"}, await settingsBody(p)));
clusterRoute("/clusters/:cluster/account/settings", "settings", settingsBody);

start();
