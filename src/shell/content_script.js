// Content page script: runs at document start in the content web view and in child windows.
(function () {
  "use strict";
  if (window.__QUILLARET_DESKTOP__) return;
  Object.defineProperty(window, "__QUILLARET_DESKTOP__", {
    value: Object.freeze({ isDesktop: true, platformHint: "linux" }),
    writable: false,
    configurable: false,
  });
})();
