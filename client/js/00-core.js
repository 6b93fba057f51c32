// Core of the browser client: building elements, talking to the console's
// JSON routes, showing errors, and the screen router. Every text that comes
// from the server or the cluster is put into the page as text, never as
// markup.

// h("button", {class: "btn", onclick: f}, "Save") builds an element. An
// attribute whose value is false, null or undefined is left out; "on..."
// attributes add event listeners; children may be nested arrays, strings,
// numbers or elements (null and false are skipped).
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k.startsWith("on") && typeof v === "function") {
      el.addEventListener(k.slice(2), v);
    } else if (k === "value" && (tag === "input" || tag === "select" || tag === "textarea")) {
      el.value = v;
    } else if (k === "checked" || k === "selected") {
      el[k] = Boolean(v);
    } else {
      el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  append(el, kids);
  return el;
}

function append(el, kids) {
  for (const kid of kids) {
    if (kid === null || kid === undefined || kid === false) continue;
    if (Array.isArray(kid)) append(el, kid);
    else el.appendChild(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

const enc = encodeURIComponent;

let fieldSeq = 0;
// A labelled form field. `input` is an element or the attributes of an
// <input>; its id is made when it has none.
function field(label, input, hint) {
  if (!(input instanceof Node)) input = h("input", Object.assign({type: "text"}, input));
  if (!input.id) input.id = "f" + (++fieldSeq);
  let hintEl = null;
  if (hint) {
    hintEl = h("div", {class: "hint", id: input.id + "-hint"}, hint);
    input.setAttribute("aria-describedby", hintEl.id);
  }
  const el = h("div", {class: "field"}, h("label", {for: input.id}, label), input, hintEl);
  el.fieldLabel = label;
  el.fieldInput = input;
  return el;
}

// A check box with its label after it.
function checkField(label, attrs) {
  const box = h("input", Object.assign({type: "checkbox"}, attrs));
  if (!box.id) box.id = "f" + (++fieldSeq);
  const el = h("div", {class: "field field-check"}, box, h("label", {for: box.id}, label));
  el.fieldLabel = label;
  el.fieldInput = box;
  return el;
}

// The letters and digits of a name in lower case: "Retention Policy",
// "retention-policy" and "retention_policy" are one key.
function fieldKey(s) {
  return String(s || "").toLowerCase().replace(/[^a-z0-9]/g, "");
}

// "old_password" as "Old Password".
function humanKey(key) {
  return String(key).replace(/[_-]+/g, " ").trim().replace(/\b[a-z]/g, (c) => c.toUpperCase());
}

// One message of a validation answer as a sentence that starts with the
// field's label: "is not valid" under "Duration" gives "Duration is not
// valid."; "Old Password is not correct." under the field labelled "Current
// password" gives "Current password is not correct.".
function fieldMessage(label, key, msg) {
  let text = String(msg).trim();
  const named = humanKey(key);
  if (named && text.toLowerCase().startsWith(named.toLowerCase() + " ")) {
    text = label + text.slice(named.length);
  } else if (!/^[A-Z]/.test(text)) {
    text = label + " " + text;
  }
  return /[.!?]$/.test(text) ? text : text + ".";
}

// The field of `form` a validation key belongs to: the one whose input name
// or label has the same key.
function fieldFor(form, key) {
  const k = fieldKey(key);
  for (const f of form.querySelectorAll(".field")) {
    if (!f.fieldInput) continue;
    if (fieldKey(f.fieldInput.name) === k || fieldKey(f.fieldLabel) === k) return f;
  }
  return null;
}

// Removes the messages showFieldErrors put under the fields of `form`.
function clearFieldErrors(form) {
  form.querySelectorAll(".field-error").forEach((el) => el.remove());
  form.querySelectorAll("[aria-invalid]").forEach((el) => {
    el.removeAttribute("aria-invalid");
    const ids = (el.getAttribute("aria-describedby") || "").split(" ").filter((id) => id && !id.endsWith("-error"));
    if (ids.length) el.setAttribute("aria-describedby", ids.join(" ")); else el.removeAttribute("aria-describedby");
  });
}

// Shows each message of a validation answer under its field; answers the
// messages that belong to no field of the form.
function showFieldErrors(form, details) {
  const rest = [];
  for (const [key, msgs] of Object.entries(details || {})) {
    const f = fieldFor(form, key);
    const label = f ? f.fieldLabel : humanKey(key);
    const lines = [].concat(msgs).map((m) => fieldMessage(label, key, m));
    if (!f) { rest.push(...lines); continue; }
    const input = f.fieldInput;
    const err = h("div", {class: "field-error", id: input.id + "-error"}, lines.join(" "));
    f.appendChild(err);
    input.setAttribute("aria-invalid", "true");
    input.setAttribute("aria-describedby", ((input.getAttribute("aria-describedby") || "") + " " + err.id).trim());
  }
  return rest;
}

// The rule of the names the console has a cluster create (a database, a
// retention policy, a role, a cluster user), as the console itself checks
// them (models::ValidateClusterName): not blank, at most 255 characters
// (code points). Blank is empty or nothing but the white space that
// validate::validators::IsBlank takes.
const maxNameLength = 255;
const blankText = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]*$/;

// What is wrong with a name under that rule, in the console's words
// without the field's label ("can not be blank"); "" for a good name.
function nameProblem(name) {
  const text = String(name);
  if (blankText.test(text)) return "can not be blank";
  if ([...text].length > maxNameLength) return "must be at most " + maxNameLength + " characters long";
  return "";
}

// An error answered by the console or a cluster node.
class ApiError extends Error {
  constructor(status, message, details) {
    super(message);
    this.status = status;
    this.details = details || null;  // {"Field": ["message", ...]} of a validation answer
  }
}

// Texts of the store and the transport that mean nothing to a person, and
// what to say instead.
const internalTexts = [
  [/^sql: no rows in result set$/i, "It does not exist (any more)."],
  [/^record not found$/i, "It does not exist (any more)."],
  // The console's refusal of a signed-in user (an ended session says
  // "Unauthorized Access" and leads to the sign-in page instead).
  [/^Unauthorized$/, "You are not allowed to do this: you lack the permission it needs."],
];

function plainError(status, text) {
  for (const [re, plain] of internalTexts) if (re.test(text)) return plain;
  if (status === 404 && !text) return "It does not exist (any more).";
  return text;
}

// The message of one of the console's error pages, or "".
function errorPageMessage(html) {
  try {
    const el = new DOMParser().parseFromString(html, "text/html").querySelector(".error-page .error-message");
    return el ? el.textContent.trim() : "";
  } catch (e) {
    return "";
  }
}

// The text of an answer's error body: {"error": text}, {"errors": {...}},
// a query reply's {"error"}, or the status line.
function errorOf(status, body, statusText) {
  if (body && typeof body === "object") {
    if (typeof body.error === "string" && body.error) return new ApiError(status, plainError(status, body.error));
    if (body.errors && typeof body.errors === "object") {
      const lines = [];
      for (const [k, msgs] of Object.entries(body.errors)) {
        for (const m of [].concat(msgs)) lines.push(fieldMessage(humanKey(k), k, m));
      }
      return new ApiError(status, lines.join(" ") || "The request was refused.", body.errors);
    }
  }
  if (typeof body === "string" && body.trim() && body.length < 300 && !body.trim().startsWith("<")) {
    return new ApiError(status, plainError(status, body.trim()));
  }
  // A form's post is answered with the console's error page: its message
  // says what failed.
  const pageMessage = typeof body === "string" && body.trim().startsWith("<") ? errorPageMessage(body) : "";
  if (pageMessage) return new ApiError(status, plainError(status, pageMessage));
  // An ended session never gets here (consoleFetch leads to the sign-in
  // page): a signed-in user was refused.
  if (status === 401 || status === 403) return new ApiError(status, "You are not allowed to do this: you lack the permission it needs (" + status + ").");
  return new ApiError(status, "The console answered " + status + (statusText ? " " + statusText : "") + ".");
}

// Sent with every call of the console's routes: the data and meta proxies
// serve only requests that carry it (a page of another site cannot make a
// browser send it), since browsers send no fetch metadata over plain http.
const consoleClientHeader = "X-Console-Client";

// ---- A session that ended ----------------------------------------------------

// What the console answers a request that needs a session it does not have
// (signed out in another tab, say): 401 from its API and the proxies, 403
// from a cluster page asked as JSON, and its 401 page (marked
// data-sign-in="needed") to the API asked with a form; a cluster page asked
// otherwise leads to the sign-in page at "/".
const noSessionText = "Unauthorized Access";

function sessionEnded(res, text) {
  if (res.redirected && new URL(res.url).pathname === "/") return true;
  if (res.status !== 401 && res.status !== 403) return false;
  if (res.status === 401 && /<div[^>]*\sdata-sign-in="needed"/.test(text)) return true;
  try { return JSON.parse(text).error === noSessionText; } catch (e) { return false; }
}

// A change (any request but GET or HEAD) that met an ended session was not
// made. The tab remembers that across the sign-in (sessionStorage, this tab
// only), so that the sign-in page and the screen it leads back to say so.
const unsentKey = "kq-unsent-change";
const unsentText = "Your session had ended, so your last change was not made.";

function rememberUnsent() {
  try { sessionStorage.setItem(unsentKey, JSON.stringify({path: location.pathname + location.search})); } catch (e) { /* storage off */ }
}

function unsentChange() {
  try { return JSON.parse(sessionStorage.getItem(unsentKey)); } catch (e) { return null; }
}

function forgetUnsent() {
  try { sessionStorage.removeItem(unsentKey); } catch (e) { /* storage off */ }
}

// On the sign-in page: the note above its form.
function showUnsentOnSignIn() {
  const form = document.querySelector(".login-page form.login-form");
  if (!form || !unsentChange() || document.getElementById("unsent-change")) return;
  form.parentNode.insertBefore(h("div", {class: "alert alert-error", role: "alert", id: "unsent-change"},
    unsentText + " Sign in, then make it again."), form);
}

// On the first screen drawn once signed in: the note, said once.
function takeUnsentNotice() {
  if (!unsentChange()) return;
  forgetUnsent();
  noticeNext(unsentText + " Nothing of it was saved: make it again now.", "error");
}

let signingIn = false;
// Sends the browser to the sign-in page, which leads back to this address
// once the user has signed in; answers the error that stops what was under
// way. `method` is that of the request refused (GET when not given).
function toSignIn(method) {
  const change = Boolean(method) && !/^(GET|HEAD)$/i.test(method);
  if (change) rememberUnsent();
  if (!signingIn) {
    signingIn = true;
    location.assign("/?return_to=" + enc(location.pathname + location.search));
  }
  const e = new ApiError(401, change ? unsentText + " Sign in again, then make it again."
    : "Your session has ended: sign in again to go on.");
  e.sessionEnded = true;
  return e;
}

// fetch() of one of the console's routes, with the console client's header:
// answers the answer and its body's text. A console that cannot be reached
// throws an ApiError; an answer that says the session ended leads to the
// sign-in page and throws.
async function consoleFetch(path, init) {
  init = Object.assign({credentials: "same-origin"}, init);
  init.headers = Object.assign({[consoleClientHeader]: "1"}, init.headers);
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, "The console cannot be reached: " + e.message);
  }
  const text = await res.text();
  if (sessionEnded(res, text)) throw toSignIn(init.method || "GET");
  return {res, text};
}

// An answer's body text as its JSON value, or as the text itself when it
// is no JSON; null for none.
function bodyOf(text) {
  if (!text) return null;
  try { return JSON.parse(text); } catch (e) { return text; }
}

// Sends a request to the console. `body` is sent as JSON, or form-encoded
// when it is a URLSearchParams. Answers the parsed JSON body (null when the
// answer has none); failures throw an ApiError.
async function api(method, path, body) {
  const init = {method, headers: {Accept: "application/json"}};
  if (body instanceof URLSearchParams) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  } else if (method === "GET" || method === "DELETE") {
    // The console answers JSON errors to JSON requests.
    init.headers["Content-Type"] = "application/json";
  }
  const {res, text} = await consoleFetch(path, init);
  const data = bodyOf(text);
  if (!res.ok) throw errorOf(res.status, data, res.statusText);
  return data;
}

// An alert box for an error (or nothing for none); with `retry`, a button
// that tries again.
function errorBox(e, retry) {
  if (!e) return null;
  return h("div", {class: "alert alert-error", role: "alert"},
    h("p", {}, e.message || String(e)),
    e.detail ? h("p", {class: "detail"}, "Details: " + e.detail) : null,
    retry ? h("p", {}, h("button", {type: "button", class: "btn btn-small", onclick: retry}, "Try again")) : null);
}

function okBox(text) {
  return h("div", {class: "alert alert-ok", role: "status"}, text);
}

// A spot on a screen that shows the outcome of an action.
function messageSlot() {
  const el = h("div", {class: "message-slot", "aria-live": "polite"});
  el.show = (node) => { clear(el); if (node) el.appendChild(node); };
  el.error = (e) => el.show(errorBox(e));
  el.ok = (t) => el.show(okBox(t));
  return el;
}

// Clears what the last action said on the screen of `el`: the notice the
// screen was drawn with and the messages beside its forms and buttons, so
// that the outcome of a new action is never read beside an older one.
function clearNotices(el) {
  const screen = (el && el.closest && el.closest(".screen")) || root;
  if (!screen) return;
  screen.querySelectorAll(".screen-notice").forEach((n) => n.remove());
  screen.querySelectorAll(".message-slot").forEach((slot) => clear(slot));
}

// Runs `work` for a form's submit event, once at a time, with its submit
// buttons disabled. What earlier actions said on the screen (clearNotices)
// and the form's own messages are cleared first; a validation answer's
// messages go under their fields, any other error into `slot`.
function onSubmit(form, slot, work) {
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (form.busy) return;
    form.busy = true;
    const buttons = [...form.querySelectorAll("button[type=submit]")].filter((b) => !b.disabled);
    buttons.forEach((b) => { b.disabled = true; });
    form.setAttribute("aria-busy", "true");
    clearNotices(form);
    slot.show(null);
    clearFieldErrors(form);
    try {
      await work(new FormData(form));
    } catch (e) {
      const rest = e.details ? showFieldErrors(form, e.details) : null;
      if (!rest) slot.error(e);
      else slot.error(new Error(rest.length ? rest.join(" ") : "Some fields need another value: see the messages under them."));
    } finally {
      form.busy = false;
      form.removeAttribute("aria-busy");
      buttons.forEach((b) => { b.disabled = false; });
    }
  });
  return form;
}

// A message for the next screen drawn (after a change that redraws it).
let pendingNotice = null;
function noticeNext(text, kind) { pendingNotice = {text, kind: kind || "ok"}; }
function takeNotice() {
  const n = pendingNotice;
  pendingNotice = null;
  if (!n) return null;
  const box = n.kind === "warn" ? h("div", {class: "alert alert-warn", role: "status"}, n.text)
    : n.kind === "ok" ? okBox(n.text) : errorBox(new Error(n.text));
  box.classList.add("screen-notice");
  return box;
}

// "1 database", "2 databases".
function plural(n, one, many) {
  return n + " " + (n === 1 ? one : (many || one + "s"));
}

function fmtTime(t) {
  if (!t) return "";
  const d = new Date(t);
  if (isNaN(d.getTime()) || d.getUTCFullYear() < 1971) return "";
  return d.toLocaleString();
}

// Milliseconds since 1970 as an ISO time; a value that is no such time
// (another precision, a text) is shown as it came.
function isoTime(v) {
  if (typeof v !== "number" || !Number.isFinite(v)) return String(v);
  const d = new Date(v);
  if (isNaN(d.getTime())) return String(v);
  const y = d.getUTCFullYear();
  if (y < 1900 || y > 2999) return String(v);
  return d.toISOString();
}

// Integer nanoseconds as a duration text: 604800000000000 gives "1w", 0
// (what a policy that keeps its data for ever holds) gives "for ever".
function fmtDuration(ns) {
  if (ns === null || ns === undefined) return "";
  if (!ns) return "for ever";
  let s = Math.round(Number(ns) / 1e9);
  const parts = [];
  for (const [unit, n] of [["w", 604800], ["d", 86400], ["h", 3600], ["m", 60], ["s", 1]]) {
    if (s >= n) { parts.push(Math.floor(s / n) + unit); s %= n; }
  }
  return parts.join("") || "0s";
}

function badge(text, kind) {
  return h("span", {class: "badge" + (kind ? " badge-" + kind : "")}, text);
}

// A table with a caption; `cols` are header texts, `rows` arrays of cells.
// `kind` names a class for the table's own layout. The wrapper scrolls
// sideways when the table is wider than the screen; it is reachable by
// keyboard for that.
function table(caption, cols, rows, empty, kind) {
  if (!rows.length) return h("p", {class: "muted"}, empty || "Nothing to show.");
  return h("div", {class: "table-wrap" + (kind ? " table-" + kind : ""), tabindex: "0", role: "region", "aria-label": caption},
    h("table", {},
      h("caption", {}, caption),
      h("thead", {}, h("tr", {}, cols.map((c) => h("th", {scope: "col"}, c)))),
      h("tbody", {}, rows.map((r) => h("tr", {}, r.map((c) => h("td", {}, c)))))));
}

// ---- Router -------------------------------------------------------------

const routes = [];
// Registers a screen for a path pattern such as "/clusters/:cluster/users/:id".
function route(pattern, screen) {
  const names = [];
  const re = new RegExp("^" + pattern.replace(/:[a-z_]+/g, (m) => { names.push(m.slice(1)); return "([^/]+)"; }) + "/?$");
  routes.push({re, names, screen});
}

function match(path) {
  for (const r of routes) {
    const m = r.re.exec(path);
    if (!m) continue;
    const params = {};
    r.names.forEach((n, i) => { params[n] = decodeURIComponent(m[i + 1]); });
    return {screen: r.screen, params};
  }
  return null;
}

let root = null;
let renderSeq = 0;
const leaveHooks = [];

// Calls `f` when the screen is left (timers of a screen stop there).
function onLeave(f) { leaveHooks.push(f); }

// Whether the screen drawn by render number `seq` is still the one shown.
function current(seq) { return seq === renderSeq; }

// Names the page after the screen's title and, after a move within the
// client, puts the focus on that title.
function titled() {
  const title = root.querySelector("h1");
  if (!title) return;
  document.title = title.textContent + " | Kestro Quillomere Web UI";
  if (navigated) { title.setAttribute("tabindex", "-1"); title.focus(); }
}

// Shows the screen of the current address. A screen answers its element;
// one that draws in steps (the cluster screens) fills it in later itself.
async function render() {
  const seq = ++renderSeq;
  while (leaveHooks.length) { try { leaveHooks.pop()(); } catch (e) { /* already gone */ } }
  forgetPermissions();
  const m = match(location.pathname);
  if (!m) {
    clear(root).appendChild(errorBox(new Error("This page does not exist in the console.")));
    return;
  }
  const params = Object.assign({}, m.params, {query: new URLSearchParams(location.search), seq});
  let node;
  try {
    node = await m.screen(params);
  } catch (e) {
    node = h("div", {class: "screen"}, errorBox(e, () => render()));
  }
  if (!current(seq)) return;  // a later navigation won
  clear(root).appendChild(node);
  titled();
}

let navigated = false;
// Moves to another screen of the client without reloading the page; paths
// the client does not draw are loaded from the server.
function go(path, replace) {
  const url = new URL(path, location.origin);
  if (url.origin !== location.origin || !match(url.pathname)) {
    location.assign(url.href);
    return;
  }
  navigated = true;
  if (replace) history.replaceState(null, "", url.pathname + url.search);
  else history.pushState(null, "", url.pathname + url.search);
  render();
}

function link(href, ...kids) {
  return h("a", {href, "data-nav": ""}, ...kids);
}

function start() {
  root = document.getElementById("react-root");
  if (!root) {
    // A server page: nothing for the client to draw, but the sign-in page
    // says that a change was not made, and the error page of a cluster
    // screen keeps the cluster's menu.
    showUnsentOnSignIn();
    frameErrorPage();
    return;
  }
  // Signed in again after a change met an ended session: the first screen
  // says it was not made.
  if (document.querySelector("header .signed-in")) takeUnsentNotice();
  document.addEventListener("click", (ev) => {
    const a = ev.target.closest && ev.target.closest("a[data-nav]");
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
    ev.preventDefault();
    go(a.getAttribute("href"));
  });
  window.addEventListener("popstate", () => { navigated = true; render(); });
  render();
}
