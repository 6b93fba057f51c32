/* Placeholder for the browser client bundle. The real bundle is built
 * separately and dropped into this folder unchanged; until then the console
 * pages that mount the client show this notice. */
(function () {
  "use strict";
  function mount() {
    var root = document.getElementById("root") || document.body;
    if (!root) return;
    var note = document.createElement("p");
    note.className = "kq-client-placeholder";
    note.textContent = "The browser client is not included in this build.";
    root.appendChild(note);
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mount);
  } else {
    mount();
  }
})();
//# sourceMappingURL=app.js.map
