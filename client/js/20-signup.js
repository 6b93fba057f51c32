// The first run: name the cluster, create its first cluster user, create the
// first console administrator. The answers of the first two steps are kept
// in the browser's session storage until the last step sends them.

const signupKey = "kq-signup";

function signupState() {
  try { return JSON.parse(sessionStorage.getItem(signupKey)) || {}; } catch (e) { return {}; }
}

function saveSignupState(s) {
  try { sessionStorage.setItem(signupKey, JSON.stringify(s)); } catch (e) { /* storage off */ }
}

function signupPage(step, ...body) {
  const names = ["Name the cluster", "Cluster user", "Administrator"];
  return h("div", {class: "signup-page"},
    h("ol", {class: "steps", "aria-label": "Set-up steps"}, names.map((n, i) =>
      h("li", {class: i + 1 < step ? "done" : false, "aria-current": i + 1 === step ? "step" : false}, (i + 1) + ". " + n))),
    body);
}

route("/signup/admin/1", async () => {
  const slot = messageSlot();
  const c = (await clusters())[0];
  if (!c) {
    // Asks again while no cluster has registered.
    const timer = setInterval(() => render(), 3000);
    onLeave(() => clearInterval(timer));
    return signupPage(1, h("h1", {}, "Welcome"),
      h("p", {}, "No cluster has registered with this console yet. Start the cluster's meta nodes with this console's address; this page goes on as soon as one registers."),
      h("p", {class: "loading"}, "Waiting for a cluster…"),
      h("button", {type: "button", class: "btn", onclick: () => render()}, "Check again"));
  }
  const s = signupState();
  const name = h("input", {type: "text", name: "display_name", required: true, value: s.displayName || clusterName(c), autocomplete: "off"});
  const form = onSubmit(h("form", {},
    field("Cluster name", name, "How the console shows cluster " + c.cluster_id + "."),
    slot,
    h("button", {type: "submit", class: "btn btn-primary"}, "Next")), slot, async (fd) => {
    saveSignupState(Object.assign(signupState(), {clusterId: String(c.cluster_id), displayName: fd.get("display_name").trim()}));
    go("/signup/admin/2");
  });
  return signupPage(1, h("h1", {}, "Welcome"),
    h("p", {}, "Set up the console in three steps. First give the cluster a name."), form);
});

route("/signup/admin/2", async () => {
  const s = signupState();
  if (!s.clusterId) { go("/signup/admin/1", true); return h("p", {}, ""); }
  const slot = messageSlot();
  const form = onSubmit(h("form", {},
    field("User name", {name: "username", required: true, autocomplete: "off", value: s.clusterUser || ""}),
    field("Password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    field("Repeat the password", {type: "password", name: "confirmation", required: true, autocomplete: "new-password"}),
    slot,
    h("div", {class: "actions"},
      h("button", {type: "submit", class: "btn btn-primary"}, "Next"),
      link("/signup/admin/1", "Back"))), slot, async (fd) => {
    if (fd.get("password") !== fd.get("confirmation")) throw new Error("The two passwords differ.");
    const username = fd.get("username").trim();
    await api("POST", "/api/v1/setup/cluster_user", {cluster_id: s.clusterId, username, password: fd.get("password")});
    await api("POST", "/api/v1/setup/clusters/" + enc(s.clusterId), {display_name: s.displayName});
    saveSignupState(Object.assign(signupState(), {clusterUser: username}));
    go("/signup/admin/3");
  });
  return signupPage(2, h("h1", {}, "Cluster user"),
    h("p", {}, "The console reaches the cluster as a cluster user with every permission. Choose its name and password."), form);
});

route("/signup/admin/3", async () => {
  const s = signupState();
  if (!s.clusterUser) { go("/signup/admin/2", true); return h("p", {}, ""); }
  const slot = messageSlot();
  const form = onSubmit(h("form", {},
    field("First name", {name: "first_name", required: true, autocomplete: "given-name"}),
    field("Last name", {name: "last_name", required: true, autocomplete: "family-name"}),
    field("E-mail address", {type: "email", name: "email", required: true, autocomplete: "email"}),
    field("Password", {type: "password", name: "password", required: true, autocomplete: "new-password"}),
    field("Repeat the password", {type: "password", name: "confirmation", required: true, autocomplete: "new-password"}),
    slot,
    h("div", {class: "actions"},
      h("button", {type: "submit", class: "btn btn-primary"}, "Create administrator"),
      link("/signup/admin/2", "Back"))), slot, async (fd) => {
    const body = {
      first_name: fd.get("first_name"), last_name: fd.get("last_name"), email: fd.get("email"),
      password: fd.get("password"), confirmation: fd.get("confirmation"),
      cluster_links: [{cluster_id: s.clusterId, cluster_user: s.clusterUser}],
    };
    await api("POST", "/api/v1/setup/admin", body);
    try { sessionStorage.removeItem(signupKey); } catch (e) { /* storage off */ }
    location.assign("/?welcome=true");
  });
  return signupPage(3, h("h1", {}, "Administrator"),
    h("p", {}, "Last, the first console administrator, who acts on the cluster as " + s.clusterUser + "."), form);
});
