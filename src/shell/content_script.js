// Content page script: runs at document start in the top frame of the content web view and of
// every child window. It acts only on the web application and the local pages; every other
// document gets nothing, not even the page global.
(function () {
  "use strict";

  // The deployment's addresses as the browser writes origins (host in lower case, no default
  // port), so that they compare with location.origin and URL.origin however they were configured.
  function originOf(address) {
    try {
      return new URL(address).origin;
    } catch (ignored) {
      return address;
    }
  }
  var APP_ORIGIN = originOf("@QUILLARET_APP_ORIGIN@");
  var API_ORIGIN = originOf("https://@QUILLARET_API_HOST@");
  var ALLOWED_ORIGINS = new Set([
    APP_ORIGIN,
    "app://localhost",
    originOf("http://@QUILLARET_LOCAL_PAGE_HTTP_HOST@"),
    originOf("https://@QUILLARET_LOCAL_PAGE_HTTP_HOST@"),
  ]);
  var BRIDGE_WAIT_MS = 3000;
  var POLL_MS = 25;
  var CHUNK_SIZE = 0x8000;
  var SIDEBAR_STYLE_ID = "qv-desktop-sidebar-style";
  var SIDEBAR_CLASS = "qv-sidebar-collapsed";

  if (!ALLOWED_ORIGINS.has(window.location.origin)) return;

  var platformText = navigator.platform || "";
  var IS_MACOS = /Mac|Macintosh/i.test(platformText || navigator.userAgent || "");

  var activeBlobUrls = new Set();
  var deferredRevokes = new Set();
  var handledAnchors = new WeakSet();

  var nativeRevoke =
    typeof URL.revokeObjectURL === "function" ? URL.revokeObjectURL.bind(URL) : null;
  var nativeAnchorClick = HTMLAnchorElement.prototype.click;
  var nativeDispatchEvent = EventTarget.prototype.dispatchEvent;
  var nativePrint = typeof window.print === "function" ? window.print.bind(window) : null;

  function safeLocationLabel() {
    return window.location.origin + window.location.pathname;
  }

  function errorText(error) {
    return error && error.message ? error.message : String(error);
  }

  // The bridge is looked up on every call and never kept: it may appear after this script.
  function waitForInvoke(timeoutMs) {
    var limit = timeoutMs === undefined ? BRIDGE_WAIT_MS : timeoutMs;
    var started = Date.now();
    return new Promise(function (resolve, reject) {
      (function look() {
        var bridge = window.__quillaretBridge;
        var invoke = bridge && bridge.invoke;
        if (typeof invoke === "function") {
          resolve(invoke);
        } else if (Date.now() - started >= limit) {
          reject(new Error("The desktop command bridge is unavailable"));
        } else {
          setTimeout(look, POLL_MS);
        }
      })();
    });
  }

  function invokeNative(command, args) {
    return waitForInvoke(BRIDGE_WAIT_MS).then(function (invoke) {
      return invoke(command, args);
    });
  }

  function logQuietly(message) {
    return invokeNative("spike_log", { message: message }).catch(function () {});
  }

  function arrayBufferToBase64(buffer) {
    var bytes = new Uint8Array(buffer);
    var parts = [];
    for (var i = 0; i < bytes.length; i += CHUNK_SIZE) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK_SIZE)));
    }
    return btoa(parts.join(""));
  }

  function inferFilename(anchor, fallbackMime) {
    var attribute = (anchor.getAttribute("download") || "").trim();
    if (attribute) return attribute;
    var type = fallbackMime || "";
    if (type) {
      if (type.indexOf("csv") !== -1) return "quillaret-export.csv";
      if (type.indexOf("pdf") !== -1) return "quillaret-bericht.pdf";
      if (type.indexOf("spreadsheetml") !== -1 || type.indexOf("excel") !== -1) {
        return "quillaret-export.xlsx";
      }
    }
    return "quillaret-download.bin";
  }

  // A revocation asked for while the URL is still being read waits until its save has ended.
  if (nativeRevoke) {
    URL.revokeObjectURL = function (url) {
      if (activeBlobUrls.has(url)) {
        deferredRevokes.add(url);
        return;
      }
      return nativeRevoke(url);
    };
  }

  function releaseBlobUrl(url) {
    activeBlobUrls.delete(url);
    if (deferredRevokes.has(url) && nativeRevoke) {
      deferredRevokes.delete(url);
      try {
        nativeRevoke(url);
      } catch (ignored) {}
    }
  }

  function startBlobOrDataDownload(anchor) {
    var href = anchor.href || "";
    var isBlob = href.indexOf("blob:") === 0;
    if (!isBlob && href.indexOf("data:") !== 0) return false;
    var explicitName = (anchor.getAttribute("download") || anchor.download || "").trim();
    if (isBlob) activeBlobUrls.add(href);

    // The read starts in this turn, before any revocation the page has scheduled.
    var reading = fetch(href).then(function (response) {
      return response.blob();
    });
    var fileName = "";
    reading
      .then(function (blob) {
        return blob.arrayBuffer().then(function (buffer) {
          fileName = explicitName || inferFilename(anchor, blob.type);
          var dataBase64 = arrayBufferToBase64(buffer);
          return logQuietly(
            "Intercepted blob/data download: " + fileName + " (" + blob.size + " bytes, " +
              (blob.type || "unknown") + ")"
          ).then(function () {
            return invokeNative("save_blob_download", {
              filename: fileName,
              dataBase64: dataBase64,
            });
          });
        });
      })
      .then(function (saved) {
        return logQuietly(
          "Blob/data download " + (saved === true ? "saved" : "cancelled") + ": " + fileName
        );
      })
      .catch(function (error) {
        console.error("[quillaret-desktop] Blob download interception failed:", error);
        logQuietly("Blob download error: " + errorText(error));
      })
      .finally(function () {
        if (isBlob) releaseBlobUrl(href);
      });
    return true;
  }

  function isBlobDownloadAnchor(el) {
    if (!el || el.tagName !== "A") return false;
    var href = el.href || "";
    if (href.indexOf("blob:") !== 0 && href.indexOf("data:") !== 0) return false;
    return el.hasAttribute("download") || !!el.download;
  }

  function isDirectApiPdfLink(anchor) {
    if (!anchor || anchor.tagName !== "A" || !anchor.href) return false;
    var url;
    try {
      url = new URL(anchor.href);
    } catch (ignored) {
      return false;
    }
    return url.origin === API_ORIGIN && url.searchParams.get("output") === "pdf";
  }

  function readBearerToken() {
    try {
      var token = window.localStorage.getItem("accessToken");
      return token ? token : null;
    } catch (ignored) {
      return null;
    }
  }

  function handleDirectApiPdfLink(anchor) {
    var url = anchor.href;
    invokeNative("download_api_pdf", { url: url, bearerToken: readBearerToken() }).then(
      function (saved) {
        return logQuietly("Direct PDF export " + (saved === true ? "saved" : "cancelled"));
      },
      function (error) {
        var text = errorText(error);
        console.error("[quillaret-desktop] Direct PDF download failed, opening fallback:", text);
        logQuietly("Direct PDF export error: " + text);
        window.open(url, "_blank");
      }
    );
  }

  HTMLAnchorElement.prototype.click = function () {
    if (isBlobDownloadAnchor(this)) {
      handledAnchors.add(this);
      startBlobOrDataDownload(this);
      return;
    }
    return nativeAnchorClick.call(this);
  };

  EventTarget.prototype.dispatchEvent = function (event) {
    if (
      event &&
      event.type === "click" &&
      this instanceof HTMLAnchorElement &&
      !handledAnchors.has(this) &&
      isBlobDownloadAnchor(this)
    ) {
      handledAnchors.add(this);
      startBlobOrDataDownload(this);
      return false;
    }
    return nativeDispatchEvent.call(this, event);
  };

  document.addEventListener(
    "click",
    function (event) {
      if (event.defaultPrevented) return;
      var target = event.target;
      var anchor = target && typeof target.closest === "function" ? target.closest("a") : null;
      if (!anchor || handledAnchors.has(anchor)) return;
      if (isBlobDownloadAnchor(anchor)) {
        event.preventDefault();
        handledAnchors.add(anchor);
        startBlobOrDataDownload(anchor);
      } else if (isDirectApiPdfLink(anchor)) {
        event.preventDefault();
        handleDirectApiPdfLink(anchor);
      }
    },
    true
  );

  if (nativePrint) {
    window.print = function () {
      logQuietly("window.print() called on " + safeLocationLabel());
      if (IS_MACOS) {
        invokeNative("print_current_window", {}).catch(function (error) {
          console.error("[quillaret-desktop] Native print failed:", error);
          nativePrint();
        });
        return;
      }
      return nativePrint();
    };
  }

  function ensureSidebarStyle() {
    if (document.getElementById(SIDEBAR_STYLE_ID)) return;
    var style = document.createElement("style");
    style.id = SIDEBAR_STYLE_ID;
    style.textContent = "html." + SIDEBAR_CLASS + " .nav-container { display: none !important; }";
    (document.head || document.documentElement).appendChild(style);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ensureSidebarStyle, { once: true });
  } else {
    ensureSidebarStyle();
  }

  Object.defineProperty(window, "__QUILLARET_DESKTOP__", {
    value: Object.freeze({
      isDesktop: true,
      platformHint: platformText,
      printNative: function () {
        return invokeNative("print_current_window", {});
      },
      openExternal: function (url) {
        return invokeNative("open_external_url", { url: url });
      },
      logSpike: function (message) {
        return invokeNative("spike_log", { message: message });
      },
      toggleSidebar: function () {
        ensureSidebarStyle();
        return document.documentElement.classList.toggle(SIDEBAR_CLASS);
      },
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
})();
