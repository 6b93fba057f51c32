/* Small helpers shared by the console's server-rendered pages. */
(function (window) {
  "use strict";
  var kq = window.KestroQuillomere = window.KestroQuillomere || {};

  // Reads the JSON object a page embeds in <script type="application/json"
  // id="...">; returns an empty object when the element is missing or invalid.
  kq.pageData = function (id) {
    var el = window.document.getElementById(id);
    if (!el) return {};
    try {
      return JSON.parse(el.textContent || "{}");
    } catch (e) {
      return {};
    }
  };
})(window);
