// The content page script in real web views: the program's own script text, attached at
// document start as the shell attaches it, on local pages and on a foreign loopback origin.
// The two download commands, the print and the opener are answered by test doubles here, so
// that what the script hands to them can be checked exactly.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "../gtk/harness.hpp"
#include "../support/deployment_values.hpp"
#include "platform/base64/base64.hpp"
#include "quillaret/deployment.hpp"
#include "shell/pages.hpp"
#include "shell/shell.hpp"

using namespace quillaret;
using namespace quillaret::gtk_testing;
using nlohmann::json;

namespace {

// What the script handed to the commands, in order.
struct Seen {
    // Guards every vector below: the command and hook callbacks append from the backend's threads
    // while the test body reads, so all reads go through `copy` or `has_log`.
    std::mutex mutex;
    std::vector<json> saves;      // save_blob_download arguments
    std::vector<json> pdfs;       // download_api_pdf arguments
    std::vector<std::string> logs;  // spike_log messages
    std::vector<std::string> opened;  // open_external_url
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    std::vector<std::string> downloads;  // web-view downloads requested
    // Responders of `save_blob_download` calls left unanswered; the page's save stays open until
    // the test resolves one of them.
    std::vector<platform::Responder> held;  // answers to save_blob_download the test gives later

    // Returns a snapshot taken under the lock, so assertions can walk it while callbacks keep
    // appending to the original.
    template <class T>
    std::vector<T> copy(const std::vector<T>& of) {
        std::lock_guard lock(mutex);
        return of;
    }
    // Matches a whole log message exactly, not a prefix or substring.
    bool has_log(const std::string& message) {
        std::lock_guard lock(mutex);
        return std::find(logs.begin(), logs.end(), message) != logs.end();
    }
};

// Builds the `content` web view covering the 800×560 inner area of `main` at its top-left corner.
// `external` selects an external URL instead of an app page, and every page loaded in the view
// gets the shell's content script as its initialization script.
platform::WebviewConfig content_view(std::string url_or_page, bool external = false) {
    platform::WebviewConfig config;
    config.label = "content";
    config.url = external ? platform::WebviewUrl::external(std::move(url_or_page))
                          : platform::WebviewUrl::app_page(std::move(url_or_page));
    config.position = {0, 0};
    config.size = {800, 560};
    config.initialization_script = std::string(shell::content_page_script());
    return config;
}

// The main window has the same inner size as `content_view`, so the view's viewport coincides with
// the window's inner area, which `click_element` and the click tests rely on to turn page
// coordinates into screen ones.
void create_main(Harness& h) {
    platform::WindowConfig window;
    window.label = "main";
    window.title = "Inhalt";
    window.inner_size = platform::LogicalSize{800, 560};
    window.position = platform::LogicalPosition{40, 40};
    ASSERT_TRUE(h.backend->create_window(window));
}

// Clicks the element `selector` of `content` with the real mouse, at its middle: what only the
// user's own click does (start a navigation as the user's) takes a real one. The page must be
// be able to call the bridge.
void click_element(Harness& h, const std::string& selector) {
    // The report name comes from a hash of the selector, so every call with the same selector
    // waits for a report of the same name.
    const std::string name = "rect-" + std::to_string(std::hash<std::string>{}(selector));
    // Measures the element inside the page and reports the middle of its bounding box in viewport
    // pixels. The selector is JSON-encoded, so quotes in it stay inside the string literal passed
    // to `querySelector`.
    ASSERT_TRUE(h.backend->eval("content", "(function () { var r = document.querySelector(" +
                                               nlohmann::json(selector).dump() +
                                               ").getBoundingClientRect(); window.__quillaretBridge.invoke('report', {name: '" + name +
                                               "', value: {x: r.left + r.width / 2, y: r.top + r.height / 2}}); })()"));
    // Fails the test if the page never reports, for example when the selector matches nothing and
    // the script throws before calling `invoke`.
    auto middle = h.wait_report(name);
    ASSERT_TRUE(middle);
    // The window's inner origin on screen plus the viewport middle gives the screen point: with an
    // origin of (52, 70) and a middle of (250, 160) the pointer goes to (302, 230).
    auto origin = h.backend->inner_position("main");
    ASSERT_TRUE(origin);
    // Coordinates are truncated to whole pixels; `xdotool` then produces real pointer input and a
    // click of button 1.
    run_command("xdotool mousemove " + std::to_string(origin->x + int((*middle)["x"].get<double>())) + " " +
                std::to_string(origin->y + int((*middle)["y"].get<double>())) + " click 1");
}

// Answers the commands the script calls. `save_answer` decides save_blob_download's answer from
// its file name: "true", "false", "held" (kept in `seen.held` for the test to answer), or a
// rejection text.
void answer_commands(Harness& harness, Seen& seen,
                     std::function<std::string(const std::string&)> save_answer,
                     std::function<std::string()> pdf_answer = {}) {
    // Installed as the harness's extra command handler. `seen` is captured by reference and must
    // outlive `harness.run`; the answer functions are copied in.
    harness.extra_commands = [&seen, save_answer, pdf_answer,
                              &harness](platform::Invoke& call) {
        // A call without arguments is treated as an empty object, so each `value` lookup below
        // falls back to its default.
        const json args = call.args.value_or(json::object());
        // Maps the answer text to the responder: "true" and "false" resolve with that boolean, any
        // other text rejects with the text itself as the error.
        auto answer = [&call](const std::string& how) {
            if (how == "true") call.responder.resolve(true);
            else if (how == "false") call.responder.resolve(false);
            else call.responder.reject(how);
        };
        if (call.command == "spike_log") {
            std::lock_guard lock(seen.mutex);
            // A call without `message` is logged as an empty string rather than dropped.
            seen.logs.push_back(args.value("message", std::string()));
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "save_blob_download") {
            {
                std::lock_guard lock(seen.mutex);
                seen.saves.push_back(args);
            }
            // The decision depends only on the file name: in the downloads test "abgelehnt.txt"
            // yields a rejection text and "quillaret-bericht.pdf" yields "false".
            const std::string how = save_answer(args.value("filename", std::string()));
            // A held call is neither resolved nor rejected here; its responder is stored, so the
            // page's promise stays pending until the test answers it.
            if (how == "held") {
                std::lock_guard lock(seen.mutex);
                seen.held.push_back(call.responder);
                return true;
            }
            answer(how);
            return true;
        }
        if (call.command == "download_api_pdf") {
            {
                std::lock_guard lock(seen.mutex);
                seen.pdfs.push_back(args);
            }
            // Without `pdf_answer` every `download_api_pdf` call resolves with true.
            answer(pdf_answer ? pdf_answer() : "true");
            return true;
        }
        if (call.command == "open_external_url") {
            std::lock_guard lock(seen.mutex);
            seen.opened.push_back(args.value("url", std::string()));
            call.responder.resolve(nullptr);
            return true;
        }
        // Any other command is reported as not handled here, so the harness's own handling
        // applies, including `report`.
        return false;
    };
}

void record_hooks(platform::WebviewConfig& view, Seen& seen) {
    // Records every navigation URL, including refused ones, and allows only the `app` and `blob`
    // schemes; https and http navigations end up in the list but are refused.
    view.on_navigation = [&seen](const url::Url& url, const platform::NavigationContext&) {
        std::lock_guard lock(seen.mutex);
        seen.navigations.push_back(url.str());
        return url.scheme() == "app" || url.scheme() == "blob";
    };
    // Each new-window request is recorded and denied, so the page never gets a second view.
    view.on_new_window = [&seen](const url::Url& url, const platform::NavigationContext&, platform::WindowFeatures) {
        std::lock_guard lock(seen.mutex);
        seen.new_windows.push_back(url.str());
        return platform::NewWindowAnswer::deny();
    };
    // Only `DownloadRequested` events are recorded; the hook returns false for every download
    // event.
    view.on_download = [&seen](platform::DownloadEvent& event) {
        if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
            std::lock_guard lock(seen.mutex);
            seen.downloads.push_back(requested->url);
        }
        return false;
    };
}

// The bytes carried in a save's `dataBase64` field, for comparison with what the page put into its
// blob.
std::string decoded(const json& save) {
    std::string bytes;
    if (base64::decode(save.value("dataBase64", std::string()), bytes)) return "<undecodable>";
    return bytes;
}

// The page text with every "API_HOST" replaced by the deployment's API host, as configured, or
// as the engine writes it in the addresses it reports.
std::string with_api_host(std::string text, bool as_reported = false) {
    // `as_reported` takes the host as the engine writes it in the URLs it reports, from the test
    // support values; otherwise the configured deployment constant is used. URLs compared against
    // hook or command arguments need the reported form.
    const std::string host =
        as_reported ? quillaret::testing::deployed::api_host() : std::string(deployment::api_host);
    for (std::size_t at; (at = text.find("API_HOST")) != std::string::npos;) {
        text.replace(at, 8, host);
    }
    return text;
}

}  // namespace

// The content script installs its page global and sidebar style only on local pages; on a foreign
// origin the native `click`, `dispatchEvent` and `print` stay as the engine made them.
TEST(ContentScript, PageGlobalOnLocalPagesAndNothingElsewhere) {
    // A loopback server serves the foreign page, which reports whether the global exists, whether
    // the three prototypes still print as native code and whether the sidebar style element was
    // inserted.
    HttpServer server({{"/fremd.html", {200, "text/html; charset=utf-8",
                                        std::string(page_prelude) + R"(<script>
      report('foreign', {
        global: typeof window.__QUILLARET_DESKTOP__,
        click: HTMLAnchorElement.prototype.click.toString().indexOf('[native code]') >= 0,
        dispatch: EventTarget.prototype.dispatchEvent.toString().indexOf('[native code]') >= 0,
        print: window.print.toString().indexOf('[native code]') >= 0,
        style: document.getElementById('qv-desktop-sidebar-style') !== null
      });
    </script>)", {}}}});
    Harness harness;
    // The local page waits for `load`, then tries to replace the global, redefine it and overwrite
    // one of its members before toggling the sidebar twice.
    harness.pages.add("/lokal.html", std::string(page_prelude) + R"(<script>
    window.addEventListener('load', function () {
      var d = window.__QUILLARET_DESKTOP__;
      var descriptor = Object.getOwnPropertyDescriptor(window, '__QUILLARET_DESKTOP__');
      var replaced = true, redefined = true, member = true;
      window.__QUILLARET_DESKTOP__ = {isDesktop: false};
      replaced = window.__QUILLARET_DESKTOP__ !== d;
      try { Object.defineProperty(window, '__QUILLARET_DESKTOP__', {value: 1}); } catch (e) { redefined = false; }
      var own = d.toggleSidebar;
      d.toggleSidebar = function () { return 'gekapert'; };
      member = d.toggleSidebar !== own;
      var html = document.documentElement;
      var first = d.toggleSidebar();
      var firstClass = html.classList.contains('qv-sidebar-collapsed');
      var second = d.toggleSidebar();
      report('local', {
        isDesktop: d.isDesktop,
        platformHint: d.platformHint === navigator.platform,
        frozen: Object.isFrozen(d),
        writable: descriptor.writable, configurable: descriptor.configurable,
        enumerable: descriptor.enumerable,
        replaced: replaced, redefined: redefined, member: member,
        first: first, firstClass: firstClass, second: second,
        secondClass: html.classList.contains('qv-sidebar-collapsed'),
        styles: document.querySelectorAll('#qv-desktop-sidebar-style').length,
        rule: document.getElementById('qv-desktop-sidebar-style').textContent,
        functions: ['printNative', 'openExternal', 'logSpike', 'toggleSidebar'].every(
            function (k) { return typeof d[k] === 'function'; })
      });
    });
    </script>)");
    harness.run([&](Harness& h) {
        create_main(h);
        ASSERT_TRUE(h.backend->add_webview("main", content_view("lokal.html")));
        auto local = h.wait_report("local");
        ASSERT_TRUE(local);
        // `platformHint` is only compared with `navigator.platform` inside the page, so the value
        // itself never leaves it.
        EXPECT_EQ((*local)["isDesktop"], true);
        EXPECT_EQ((*local)["platformHint"], true);
        EXPECT_EQ((*local)["frozen"], true);
        EXPECT_EQ((*local)["writable"], false);
        EXPECT_EQ((*local)["configurable"], false);
        EXPECT_EQ((*local)["enumerable"], true);
        // The assignment fails silently in the page's non-strict script, leaving the original
        // object in place.
        EXPECT_EQ((*local)["replaced"], false) << "the page global cannot be replaced";
        EXPECT_EQ((*local)["redefined"], false) << "nor redefined";
        // The global is frozen, so the member assignment is ignored and `d.toggleSidebar` still
        // calls the script's own function.
        EXPECT_EQ((*local)["member"], false) << "nor its members changed";
        // `toggleSidebar` returns the new collapsed state: the first call returns true and adds
        // the class to `<html>`, the second returns false and removes it.
        EXPECT_EQ((*local)["first"], true);
        EXPECT_EQ((*local)["firstClass"], true);
        EXPECT_EQ((*local)["second"], false);
        EXPECT_EQ((*local)["secondClass"], false);
        // Exactly one style element with that id, and it carries just the rule that hides the
        // navigation container while collapsed.
        EXPECT_EQ((*local)["styles"], 1);
        EXPECT_EQ((*local)["rule"],
                  "html.qv-sidebar-collapsed .nav-container { display: none !important; }");
        EXPECT_EQ((*local)["functions"], true);

        // The same view moves to the foreign loopback page; the initialization script stays
        // attached, so this checks what it does on a non-local origin.
        ASSERT_TRUE(h.backend->navigate("content", *url::Url::parse(server.url("/fremd.html"))));
        auto foreign = h.wait_report("foreign");
        ASSERT_TRUE(foreign);
        // `typeof` of an absent global is the string "undefined".
        EXPECT_EQ((*foreign)["global"], "undefined");
        EXPECT_EQ((*foreign)["click"], true);
        EXPECT_EQ((*foreign)["dispatch"], true);
        EXPECT_EQ((*foreign)["print"], true);
        EXPECT_EQ((*foreign)["style"], false);
    });
}

TEST(ContentScript, InMemoryDownloadsAreSavedUnderTheirNames) {
    Harness harness;
    Seen seen;
    // Saves of "abgelehnt.txt" are rejected with a text, "quillaret-bericht.pdf" is cancelled by
    // answering false, everything else is saved.
    answer_commands(harness, seen, [](const std::string& name) {
        if (name == "abgelehnt.txt") return std::string("Speichern fehlgeschlagen");
        if (name == "quillaret-bericht.pdf") return std::string("false");
        return std::string("true");
    });
    // The page makes blob anchors and clicks them from script; anchors carrying a `download`
    // attribute, and the data URL one, are expected to be taken over by the content script, the
    // two at the end are not.
    harness.pages.add("/downloads.html", std::string(page_prelude) + R"(<script>
    function take(content, type, name) {
      var a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob([content], {type: type}));
      if (name !== null) a.setAttribute('download', name);
      a.click();
      return a;
    }
    // Bytes 0..255 over several conversion steps.
    var big = new Uint8Array(70000);
    for (var i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
    take(big, 'application/octet-stream', '  Bericht Mai.bin  ');
    take('a;b\n', 'text/csv', '');
    take('%PDF-1.4', 'application/pdf', '');
    take('x', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', '');
    take('x', 'application/vnd.ms-excel', '   ');
    take('x', '', '');
    take('x', 'text/csv-pdf', '');
    take('nein', 'text/plain', 'abgelehnt.txt');
    var data = document.createElement('a');
    data.href = 'data:text/plain;base64,aGFsbG8=';
    data.download = 'daten.txt';
    data.click();
    // Not download anchors: the click goes through to the page's own listener.
    var seen = [];
    function untouched(href, name) {
      var a = document.createElement('a');
      a.href = href;
      if (name !== null) a.setAttribute('download', name);
      a.addEventListener('click', function (e) { e.preventDefault(); seen.push(href.slice(0, 5)); });
      a.click();
    }
    untouched(URL.createObjectURL(new Blob(['x'])), null);
    untouched('https://example.org/datei.csv', 'datei.csv');
    report('untouched', seen);
    </script>)");
    harness.run([&](Harness& h) {
        create_main(h);
        ASSERT_TRUE(h.backend->add_webview("main", content_view("downloads.html")));
        // Both anchors that are not taken over reach the page's listener: a blob URL without
        // `download` and an https URL with it, recorded by their first five characters.
        auto untouched = h.wait_report("untouched");
        ASSERT_TRUE(untouched);
        EXPECT_EQ(*untouched, json::array({"blob:", "https"}));
        // Waits for nine saves (eight blob anchors plus the data URL) and for the saved, cancelled
        // and error diagnostics; the 20 s allow for the 70000-byte blob's trip through base64.
        ASSERT_TRUE(Harness::wait_until([&] {
            return seen.has_log("Blob download error: Speichern fehlgeschlagen") &&
                   seen.has_log("Blob/data download saved: daten.txt") &&
                   seen.has_log("Blob/data download cancelled: quillaret-bericht.pdf") &&
                   seen.copy(seen.saves).size() == 9;
        }, 20s)) << seen.copy(seen.logs).size();
    });
    // A multiset, because the order of saves is not asserted and two saves are identical (two
    // "quillaret-export.xlsx" with "x").
    std::multiset<std::pair<std::string, std::string>> saved;
    for (const json& save : seen.copy(seen.saves)) saved.emplace(save.value("filename", ""), decoded(save));
    // The same byte pattern the page built: byte i is (i * 7) & 255, so i = 37 gives 259 & 255 =
    // 3, covering every value from 0 to 255.
    std::string big(70000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) & 255);
    // Names trimmed or inferred from the type ("text/csv-pdf" counts as CSV, an attribute of
    // blanks as none), and the exact bytes, across several conversion steps.
    const std::multiset<std::pair<std::string, std::string>> expected{
        {"Bericht Mai.bin", big},
        {"quillaret-export.csv", "a;b\n"},
        {"quillaret-bericht.pdf", "%PDF-1.4"},
        {"quillaret-export.xlsx", "x"},
        {"quillaret-export.xlsx", "x"},
        {"quillaret-download.bin", "x"},
        {"quillaret-export.csv", "x"},
        {"abgelehnt.txt", "nein"},
        {"daten.txt", "hallo"},
    };
    EXPECT_TRUE(saved == expected);
    const auto logs = seen.copy(seen.logs);
    const auto has = [&logs](const std::string& line) {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    };
    // The intercept line carries the chosen name, the byte count and the type; a blob with an
    // empty type is logged as "unknown".
    EXPECT_TRUE(has("Intercepted blob/data download: Bericht Mai.bin (70000 bytes, application/octet-stream)"));
    EXPECT_TRUE(has("Intercepted blob/data download: quillaret-download.bin (1 bytes, unknown)"));
    EXPECT_TRUE(has("Blob/data download saved: Bericht Mai.bin"));
    EXPECT_TRUE(has("Blob/data download cancelled: quillaret-bericht.pdf"));
    EXPECT_TRUE(has("Blob download error: Speichern fehlgeschlagen"));
    // A rejected save logs an error and no saved line.
    EXPECT_FALSE(has("Blob/data download saved: abgelehnt.txt"));
}

// A page that revokes its blob URL while the save is still open must still be able to read it; the
// revocation is carried out only after the save ends.
TEST(ContentScript, ARevocationWaitsUntilTheSaveHasEnded) {
    Harness harness;
    Seen seen;
    // Every save is held, so the one save stays open until the test answers it.
    answer_commands(harness, seen, [](const std::string&) { return std::string("held"); });
    harness.pages.add("/revoke.html", std::string(page_prelude) + R"(<script>
    function readable(url) {
      return fetch(url).then(function (r) { return r.text(); }).then(
          function (t) { return t; }, function () { return null; });
    }
    var url = URL.createObjectURL(new Blob(['Inhalt'], {type: 'text/plain'}));
    var other = URL.createObjectURL(new Blob(['anderes']));
    var a = document.createElement('a');
    a.href = url;
    a.download = 'spät.txt';
    a.click();
    // The page library's revocation 250 ms after its click, and one of an unrelated URL.
    setTimeout(function () { URL.revokeObjectURL(url); URL.revokeObjectURL(other); }, 250);
    setTimeout(function () {
      Promise.all([readable(url), readable(other)]).then(function (r) {
        report('during', r);
      });
    }, 500);
    // The revocation follows the last diagnostic of the save: look for it a few times.
    window.afterSave = function () {
      var tries = 0;
      (function look() {
        readable(url).then(function (t) {
          if (t !== null && ++tries < 50) return setTimeout(look, 40);
          report('after', t);
        });
      })();
    };
    </script>)");
    harness.run([&](Harness& h) {
        create_main(h);
        ASSERT_TRUE(h.backend->add_webview("main", content_view("revoke.html")));
        // The page reads both URLs at 500 ms, after revoking both at 250 ms: the download's URL
        // still yields its text, the unrelated one fails and reads as null.
        auto during = h.wait_report("during");
        ASSERT_TRUE(during);
        EXPECT_EQ((*during)[0], "Inhalt") << "the revocation waits while the save is open";
        EXPECT_TRUE((*during)[1].is_null()) << "any other URL is revoked at once";
        // The save ends: answered from another thread, as the real command answers.
        auto held = seen.copy(seen.held);
        // Exactly one held responder shows the save was still pending when the page read the URL.
        ASSERT_EQ(held.size(), 1u) << "the save was not open while the page looked";
        // The answer is given from a backend-spawned thread, not the test thread.
        h.backend->spawn([answer = held[0]] { answer.resolve(true); });
        ASSERT_TRUE(Harness::wait_until([&] { return seen.has_log("Blob/data download saved: spät.txt"); }));
        // `afterSave` re-reads the URL up to 50 times, 40 ms apart (about two seconds), until it
        // stops being readable.
        ASSERT_TRUE(h.backend->eval("content", "afterSave()"));
        auto after = h.wait_report("after");
        ASSERT_TRUE(after);
        EXPECT_TRUE(after->is_null()) << "carried out once the save has ended";
    });
    // The single save carried the blob's exact contents.
    auto saves = seen.copy(seen.saves);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(decoded(saves[0]), "Inhalt");
}

TEST(ContentScript, AVisibleDownloadLinkIsTakenOverOnceThenDownloadsNormally) {
    Harness harness;
    Seen seen;
    answer_commands(harness, seen, [](const std::string&) { return std::string("true"); });
    harness.pages.add("/sichtbar.html", std::string(page_prelude) + R"(
    <style>body { margin: 0 } #link { position: absolute; left: 100px; top: 100px;
      width: 300px; height: 120px; display: block; background: #e80a2d; }</style>
    <a id="link" download="quillaret-sichtbar.csv" href="#">Sichtbar</a>
    <script>
    document.getElementById('link').href =
        URL.createObjectURL(new Blob(['SpalteA;SpalteB\n1;2\n'], {type: 'text/csv'}));
    report('ready', true);
    </script>)");
    // The hooks are installed so the view's own download request gets recorded.
    harness.run([&](Harness& h) {
        create_main(h);
        platform::WebviewConfig view = content_view("sichtbar.html");
        record_hooks(view, seen);
        ASSERT_TRUE(h.backend->add_webview("main", view));
        ASSERT_TRUE(h.wait_report("ready"));
        auto origin = h.backend->inner_position("main");
        ASSERT_TRUE(origin);
        // `--sync` makes `xdotool` wait until the pointer has arrived before clicking.
        auto click = [&](int x, int y) {
            return "xdotool mousemove --sync " + std::to_string(origin->x + x) + " " +
                   std::to_string(origin->y + y) + " click 1";
        };
        // (250, 160) lies inside the link's box, which spans 100–400 by 100–220 in the page.
        run_command(click(250, 160));
        // The first real click is taken over by the script and arrives as one save.
        ASSERT_TRUE(Harness::wait_until([&] { return seen.copy(seen.saves).size() == 1; }));
        // Elsewhere on the link: two clicks on the same spot in quick succession would be a
        // double click.
        run_command(click(330, 200));
        ASSERT_TRUE(Harness::wait_until([&] { return seen.copy(seen.downloads).size() == 1; }))
            << "the second click takes the web view's own download path";
        // Taken over once only. A second take-over would read the link's blob and log it before
        // saving: watched for half a second, far more than that takes for these few bytes (the
        // first click's save arrived at once).
        EXPECT_FALSE(Harness::wait_until([&] { return seen.copy(seen.saves).size() > 1; }, 500ms));
    });
    auto saves = seen.copy(seen.saves);
    ASSERT_EQ(saves.size(), 1u) << "taken over once only";
    EXPECT_EQ(saves[0]["filename"], "quillaret-sichtbar.csv");
    EXPECT_EQ(decoded(saves[0]), "SpalteA;SpalteB\n1;2\n");
    auto downloads = seen.copy(seen.downloads);
    ASSERT_EQ(downloads.size(), 1u);
    // The view's own download is of the link's blob URL under the app origin.
    EXPECT_TRUE(downloads[0].starts_with("blob:app://localhost/")) << downloads[0];
}

TEST(ContentScript, DirectApiPdfLinksGoNativeWithTheTokenAndFallBackToAWindow) {
    Harness harness;
    Seen seen;
    // Counts PDF calls: the first is rejected with "Netzwerkfehler", every later one resolves
    // true. It is captured by reference and lives until the end of the test.
    int pdf_calls = 0;
    answer_commands(harness, seen, [](const std::string&) { return std::string("true"); },
                    [&pdf_calls] {
                        return ++pdf_calls == 1 ? std::string("Netzwerkfehler") : std::string("true");
                    });
    // The page is built with the configured host, the expectations below with the reported form.
    harness.pages.add("/pdf.html", std::string(page_prelude) + with_api_host(R"(<script>
    function link(href) {
      var a = document.createElement('a');
      a.href = href;
      a.textContent = 'PDF';
      document.body.appendChild(a);
      return a;
    }
    window.addEventListener('load', function () {
      localStorage.setItem('accessToken', 'geheim-123');
      link('https://API_HOST/v1/reports?output=pdf&output=csv&m=5').click();
      report('first', true);
    });
    window.second = function () {
      localStorage.removeItem('accessToken');
      link('https://API_HOST/v1/reports?output=pdf').click();
    };
    // Links the user clicks: a block at a place of its own, the one before it gone.
    function offer(href) {
      var old = document.getElementById('offered');
      if (old) old.remove();
      var a = link(href);
      a.id = 'offered';
      a.style.cssText = 'position: absolute; left: 100px; top: 100px; width: 300px; height: 120px; display: block';
    }
    window.notTaken = function () { offer('https://API_HOST/v1/reports?output=PDF'); };
    window.plain = function () { offer('http://API_HOST/v1/reports?output=pdf'); };
    </script>)"));
    // The first link's URL as the engine reports it, used for both the PDF call and the new
    // window.
    const std::string first_url = with_api_host("https://API_HOST/v1/reports?output=pdf&output=csv&m=5", true);
    harness.run([&](Harness& h) {
        create_main(h);
        platform::WebviewConfig view = content_view("pdf.html");
        record_hooks(view, seen);
        ASSERT_TRUE(h.backend->add_webview("main", view));
        ASSERT_TRUE(h.wait_report("first"));
        // The command rejects: a console line, a diagnostic, and the link opens in a new window.
        ASSERT_TRUE(Harness::wait_until([&] {
            return !seen.copy(seen.new_windows).empty() &&
                   seen.has_log("Direct PDF export error: Netzwerkfehler");
        }));
        // `second` removes the token item and clicks a plain PDF link; this call resolves, giving
        // the saved diagnostic.
        ASSERT_TRUE(h.backend->eval("content", "second()"));
        ASSERT_TRUE(Harness::wait_until([&] { return seen.has_log("Direct PDF export saved"); }));
        // An uppercase "output=PDF" is not taken over: the real click becomes a navigation,
        // recorded and refused by the hook.
        ASSERT_TRUE(h.backend->eval("content", "notTaken()"));
        click_element(h, "#offered");
        ASSERT_TRUE(Harness::wait_until([&] { return seen.copy(seen.navigations).size() == 1; }));
        // The same query over http is not taken over either and becomes the second navigation.
        ASSERT_TRUE(h.backend->eval("content", "plain()"));
        click_element(h, "#offered");
        ASSERT_TRUE(Harness::wait_until([&] { return seen.copy(seen.navigations).size() == 2; }));
        // The script takes a link over in its click handler, before the navigation; calls keep
        // their turn, so any call it made for these links has been handled once a report sent
        // after them has arrived.
        ASSERT_TRUE(h.backend->eval("content", "report('links-done', true);"));
        ASSERT_TRUE(h.wait_report("links-done"));
    });
    auto pdfs = seen.copy(seen.pdfs);
    // Two native calls: the rejected first one and the token-less second one.
    ASSERT_EQ(pdfs.size(), 2u) << "only the two direct links of the API host went native";
    EXPECT_EQ(pdfs[0]["url"], first_url);
    EXPECT_EQ(pdfs[0]["bearerToken"], "geheim-123");
    // Without a token item the argument is JSON null, not an empty string.
    EXPECT_TRUE(pdfs[1]["bearerToken"].is_null()) << "no token item: null";
    // Only the failed first link fell back to a new window.
    EXPECT_EQ(seen.copy(seen.new_windows), std::vector<std::string>{first_url});
    EXPECT_EQ(seen.copy(seen.navigations),
              (std::vector<std::string>{with_api_host("https://API_HOST/v1/reports?output=PDF", true),
                                        with_api_host("http://API_HOST/v1/reports?output=pdf", true)}));
    // No diagnostic may contain any part of the stored token.
    for (const std::string& line : seen.copy(seen.logs)) {
        EXPECT_EQ(line.find("geheim"), std::string::npos) << "the token is never logged: " << line;
    }
}

// The application's real connecting page: its website button hands the website to the opener
// command, its retry button navigates the view to the application origin.
TEST(ConnectingPage, ButtonsLoadTheApplicationAndHandTheWebsiteToTheOpener) {
    Harness harness;
    Seen seen;
    answer_commands(harness, seen, [](const std::string&) { return std::string("true"); });
    // The page comes from the shell's embedded pages; the test stops if it is missing.
    auto page = platform::load_page(shell::embedded_pages(), "/index.html");
    ASSERT_TRUE(page);
    harness.pages.add("/index.html", *page);
    harness.run([&](Harness& h) {
        create_main(h);
        platform::WebviewConfig view = content_view("index.html");
        record_hooks(view, seen);
        ASSERT_TRUE(h.backend->add_webview("main", view));
        // The page has no report channel of its own: ask it once it has loaded.
        ASSERT_TRUE(Harness::wait_until([&] {
            (void)h.backend->eval("content",
                                  "document.readyState === 'complete' && window.__quillaretBridge"
                                  ".invoke('report', {name: 'loaded', value: true})");
            return h.reports("loaded").size() > 0;
        }, 15s));
        // A script click is enough for the website button, which only calls the opener command.
        ASSERT_TRUE(h.backend->eval("content", "document.getElementById('website-btn').click()"));
        ASSERT_TRUE(Harness::wait_until([&] { return !seen.copy(seen.opened).empty(); }));
        // The retry button takes a real mouse click, since only a user's click starts the
        // navigation as the user's.
        click_element(h, "#retry-btn");
        ASSERT_TRUE(Harness::wait_until([&] { return !seen.copy(seen.navigations).empty(); }));
    });
    // The website's root and the application origin, as the URL parser writes them.
    EXPECT_EQ(seen.copy(seen.opened),
              std::vector<std::string>{url::Url::parse(deployment::website)->str()});
    auto navigations = seen.copy(seen.navigations);
    ASSERT_FALSE(navigations.empty());
    // The last navigation the hook saw is the application origin.
    EXPECT_EQ(navigations.back(), url::Url::parse(deployment::app_origin)->str());
}
